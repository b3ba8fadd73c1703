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
#include <memory>

#include "server/store/store_lookups.h"

constexpr uint32_t kNegativeTtlCeiling = 3 * 3600;
// Entries at most; beyond, a new answer is not kept until old ones expire.
constexpr size_t kNegativeEntriesMax = 16384;

class NegativeCache final : public NegativeLookups {
 public:
  NegativeCache();
  ~NegativeCache();
  NegativeCache(const NegativeCache&) = delete;
  NegativeCache& operator=(const NegativeCache&) = delete;

  // name: lower case, no trailing dot. nxdomain: the name does not exist
  // (the type is then ignored). ttl: seconds from now, already the negative
  // TTL.
  void Add(const char* name, size_t length, uint16_t type, bool nxdomain, const NegativeSoa& soa, uint32_t ttl);
  bool LookupNegative(const char* name, size_t length, uint16_t type, NegativeHit* hit) override;
  void Clear();
  size_t Size();

 private:
  struct Table;
  std::unique_ptr<Table> table_;  // reached only under its own lock
};

// The process's negative cache; the functions below act on it.
NegativeCache& ProcessNegativeCache();

inline void NegativeCacheAdd(const char* name, size_t length, uint16_t type, bool nxdomain, const NegativeSoa& soa,
                             uint32_t ttl) {
  ProcessNegativeCache().Add(name, length, type, nxdomain, soa, ttl);
}
inline bool NegativeCacheLookup(const char* name, size_t length, uint16_t type, NegativeHit* hit) {
  return ProcessNegativeCache().LookupNegative(name, length, type, hit);
}
inline void ClearNegativeCache() { ProcessNegativeCache().Clear(); }
inline size_t NegativeCacheSize() { return ProcessNegativeCache().Size(); }
