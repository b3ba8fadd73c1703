// What the engine asks of the answer cache, the negative cache and the
// block lists: their lookups alone. The engine holds these, never the
// stores themselves, so a test or fuzzer can hand it fresh ones.
#pragma once
#include <cstddef>
#include <cstdint>

// Uncompressed SOA RDATA: two names of at most 255 bytes and five numbers.
constexpr size_t kSoaRdataMax = 255 + 255 + 20;

// The SOA record that proves a negative answer: owner (lower case, no
// trailing dot, "" for the root), the RDATA as on the wire without
// compression.
struct NegativeSoa {
  char owner[256];
  uint8_t rdata[kSoaRdataMax];
  uint16_t rdlength;
};

// A live negative answer; the SOA's TTL is what is left of it.
struct NegativeHit {
  bool nxdomain;
  uint32_t ttl;
  NegativeSoa soa;
};

// Each writes the records it finds for the name (lower-case, no trailing
// dot) at *pos, each only when it ends before end, moves *pos behind them
// and returns how many it wrote.
class AnswerLookups {
 public:
  virtual int LookupAddress(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t type) = 0;
  virtual int LookupNS(const char* name, int length, uint8_t** pos, uint8_t* end) = 0;
  // name: a reverse name "d.c.b.a.in-addr.arpa" or the 32 nibbles under
  // ip6.arpa; at most one record.
  virtual int LookupPTR(const char* name, int length, uint8_t** pos, uint8_t* end) = 0;
  // Also answers from wildcard owners: "*.example.com" covers mail.example.com.
  virtual int LookupMX(const char* name, int length, uint8_t** pos, uint8_t* end) = 0;
  virtual int LookupSRV(const char* name, int length, uint8_t** pos, uint8_t* end) = 0;
  // chase_type 0: no chase; A or AAAA: the targets' addresses follow,
  // counted in *chased. Returns the CNAME records written.
  virtual int LookupCNAME(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t chase_type,
                          uint32_t* chased) = 0;

 protected:
  ~AnswerLookups() = default;
};

class NegativeLookups {
 public:
  // name: lower case, no trailing dot.
  virtual bool LookupNegative(const char* name, size_t length, uint16_t type, NegativeHit* hit) = 0;

 protected:
  ~NegativeLookups() = default;
};

class BlockLookups {
 public:
  // When blocking is on and the name is blocked: writes one A or AAAA
  // record with the block address at *pos (if it ends before end), moves
  // *pos, increases *count and returns 1. Else 0 and nothing is written.
  virtual int WriteBlockedAnswer(uint16_t type, const char* name, int length, uint8_t** pos, uint8_t* end,
                                 uint32_t* count) = 0;

 protected:
  ~BlockLookups() = default;
};
