// The answer cache: records taken from the external servers' replies, kept
// in 256 hash buckets, each a list ordered by last use (a hit moves to the
// front, so the "CacheEntries" cut drops the least used). It lives for the
// life of the process and survives restarts in "cache.dmp" when "CacheDump"
// is on.
//
// Every function below takes the cache's own lock itself; never call one
// holding it. Lock order: the zone's lock, then the cache's, the log last.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "common/cache_entry.h"
#include "server/store/store_lookups.h"

// The clock of expiry times; tests replace it.
using CacheClockFunction = time_t (*)();
extern CacheClockFunction CacheClock;

class AnswerCache final : public AnswerLookups {
 public:
  AnswerCache();
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // Adds one record. name and a text target are stored lower-cased. data:
  // nullptr for none; with data_length 0 it is NUL-terminated text (NS,
  // CNAME, MX, SRV targets), else that many bytes (the 16 AAAA bytes, or the
  // 16 bytes of the IPv6 address a PTR entry names, with key 0).
  // absolute 1: ttl is the expiry time and the entry goes to the end of its
  // bucket (dump loading); 0: ttl is in seconds and the entry goes to the
  // front. Returns the new entry's handle, or 0 when refused (duplicate,
  // per-name limit, CNAME already cached for the name, over-long text, no
  // memory).
  uint64_t Add(int absolute, uint32_t type, const char* name, uint32_t key, uint16_t aux, const char* data,
               int data_length, uint32_t ttl);

  int LookupAddress(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t type) override;
  int LookupNS(const char* name, int length, uint8_t** pos, uint8_t* end) override;
  int LookupPTR(const char* name, int length, uint8_t** pos, uint8_t* end) override;
  int LookupMX(const char* name, int length, uint8_t** pos, uint8_t* end) override;
  int LookupSRV(const char* name, int length, uint8_t** pos, uint8_t* end) override;
  int LookupCNAME(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t chase_type,
                  uint32_t* chased) override;
  // See CacheLookupStale.
  int LookupStale(const char* name, int length, uint16_t type, uint8_t** pos, uint8_t* end, uint32_t max_age,
                  uint32_t ttl);

  int LoadDump();
  int WriteDump();
  void Clear();
  int Remove(uint64_t handle);
  size_t CopyEntry(uint64_t cursor, void* out, size_t capacity);
  // Empty, handles from 1 again, the real clock.
  void Reset();
  // Live entries now.
  size_t Size();

 private:
  struct Table;
  std::unique_ptr<Table> table_;  // reached only under its own lock
};

// The process's cache; the functions below act on it.
AnswerCache& ProcessAnswerCache();

// Adds one record. name and a text target are stored lower-cased. data:
// nullptr for none; with data_length 0 it is NUL-terminated text (NS, CNAME,
// MX, SRV targets), else that many bytes (the 16 AAAA bytes, or the 16
// bytes of the IPv6 address a PTR entry names, with key 0). absolute 1:
// ttl is the expiry time and the entry goes to the end of its bucket (dump
// loading); 0: ttl is in seconds and the entry goes to the front. Returns
// the new entry's handle, or 0 when refused (duplicate, per-name limit,
// CNAME already cached for the name, over-long text, no memory).
inline uint64_t CacheAdd(int absolute, uint32_t type, const char* name, uint32_t key, uint16_t aux, const char* data,
                         int data_length, uint32_t ttl) {
  return ProcessAnswerCache().Add(absolute, type, name, key, aux, data, data_length, ttl);
}

// The address a.b.c.d named by "d.c.b.a.in-addr.arpa" (lower case), in
// network order: the key of a PTR entry, whoever adds or looks it up.
// 0 for any other name and for 0.0.0.0. An IPv6 PTR entry holds the
// address ParseIp6ReverseName reads from its name as data instead; the
// dump writes it as "<32 nibbles>.ip6.arpa PTR host expiry".
int ReverseNameAddress(const char* name, size_t length, uint32_t* address);

// Lookups in the answer cache. Each writes the records it finds for the
// name (lower-case, no trailing dot) at *pos, each only when it ends before
// end, moves *pos behind them and returns how many it wrote.
inline int CacheLookupAddress(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t type) {
  return ProcessAnswerCache().LookupAddress(name, length, pos, end, type);
}
inline int CacheLookupNS(const char* name, int length, uint8_t** pos, uint8_t* end) {
  return ProcessAnswerCache().LookupNS(name, length, pos, end);
}
// name: a reverse name "d.c.b.a.in-addr.arpa" or the 32 nibbles under
// ip6.arpa; at most one record.
inline int CacheLookupPTR(const char* name, int length, uint8_t** pos, uint8_t* end) {
  return ProcessAnswerCache().LookupPTR(name, length, pos, end);
}
// Also answers from wildcard owners: "*.example.com" covers mail.example.com.
inline int CacheLookupMX(const char* name, int length, uint8_t** pos, uint8_t* end) {
  return ProcessAnswerCache().LookupMX(name, length, pos, end);
}
inline int CacheLookupSRV(const char* name, int length, uint8_t** pos, uint8_t* end) {
  return ProcessAnswerCache().LookupSRV(name, length, pos, end);
}
// chase_type 0: no chase; A or AAAA: the targets' addresses follow, counted
// in *chased. Returns the CNAME records written.
inline int CacheLookupCNAME(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t chase_type,
                            uint32_t* chased) {
  return ProcessAnswerCache().LookupCNAME(name, length, pos, end, chase_type, chased);
}

// Stale answers. While Config().forwarding.ServeStale is above 0, an entry is kept
// that many seconds past its expiry (never answering the lookups above, never
// dumped). This writes what the cache holds for a question of that type at
// the name, live or expired at most max_age seconds ago, each record with
// the given ttl: A and AAAA (or, without them, the name's CNAME and its
// target's addresses), CNAME, NS, MX and SRV. Returns the records written.
inline int CacheLookupStale(const char* name, int length, uint16_t type, uint8_t** pos, uint8_t* end, uint32_t max_age,
                            uint32_t ttl) {
  return ProcessAnswerCache().LookupStale(name, length, type, pos, end, max_age, ttl);
}

// "cache.dmp" in Config().paths.Directory. Both do nothing unless Config().settings.CacheDump
// is on. Load returns the entries added; it stops at the first line the
// cache refuses. Write replaces the file atomically and returns 1, or 0
// when nothing was written (the old file stays as it was).
inline int LoadCacheDump() { return ProcessAnswerCache().LoadDump(); }
inline int WriteCacheDump() { return ProcessAnswerCache().WriteDump(); }

// Empties the cache, then rewrites the dump (left empty when it is on).
inline void ClearCache() { ProcessAnswerCache().Clear(); }
// 1 when the entry with that handle was found and removed, else 0.
inline int RemoveCacheEntry(uint64_t handle) { return ProcessAnswerCache().Remove(handle); }

// The walk of the control socket. Copies the entry named by cursor (0: the
// first entry of the first non-empty bucket) to out, 40 + name + data
// bytes, and returns that length; 0 when the cache is empty, the cursor
// names no entry or capacity is too small. The copy's Next is the entry
// after it in its bucket, or the first entry of the next non-empty bucket,
// 0 after the last; following Next visits every entry once. Expired
// entries are returned too: the reader compares Expiry with its own clock.
inline size_t CopyCacheEntry(uint64_t cursor, void* out, size_t capacity) {
  return ProcessAnswerCache().CopyEntry(cursor, out, capacity);
}

// For tests: an empty process cache, handles from 1 again, the real clock.
inline void ResetCache() { ProcessAnswerCache().Reset(); }
