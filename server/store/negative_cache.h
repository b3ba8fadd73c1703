// Negative answers of the external servers (RFC 2308): a name that does not
// exist (NXDOMAIN, for every type) or has no records of one type (NODATA),
// kept with the SOA record that came with it for the smaller of that
// record's TTL and its MINIMUM field, at most kNegativeTtlCeiling. Kept and
// answered only while "CacheAddresses" is on.
//
// Every function takes the table's own lock itself; it is never held together
// with another lock.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kNegativeTtlCeiling = 3 * 3600;
// Entries at most; beyond, a new answer is not kept until old ones expire.
constexpr size_t kNegativeEntriesMax = 16384;
// Uncompressed SOA RDATA: two names of at most 255 bytes and five numbers.
constexpr size_t kSoaRdataMax = 255 + 255 + 20;

// The SOA record that proves the answer: owner (lower case, no trailing
// dot, "" for the root), the RDATA as on the wire without compression.
struct NegativeSoa {
  char owner[256];
  uint8_t rdata[kSoaRdataMax];
  uint16_t rdlength;
};

// name: lower case, no trailing dot. nxdomain: the name does not exist (the
// type is then ignored). ttl: seconds from now, already the negative TTL.
void NegativeCacheAdd(const char* name, size_t length, uint16_t type, bool nxdomain, const NegativeSoa& soa,
                      uint32_t ttl);

// A live answer for the question; the SOA's TTL is what is left of it.
struct NegativeHit {
  bool nxdomain;
  uint32_t ttl;
  NegativeSoa soa;
};
bool NegativeCacheLookup(const char* name, size_t length, uint16_t type, NegativeHit* hit);

void ClearNegativeCache();
size_t NegativeCacheSize();
