// One answer-cache entry as it crosses the control socket (little-endian):
// this 40-byte head, the owner text with its NUL at offset 34 and the data
// behind it (target text with its NUL, or the 16 AAAA bytes). A copy is
// exactly 40 + NameLength + DataLength bytes.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

struct CacheEntry {
  uint64_t Handle;    // names the entry while it exists; never reused
  uint64_t Next;      // handle of the next entry of the walk, 0 at the end
  uint32_t Expiry;    // absolute, seconds since 1970 (UTC)
  uint32_t Key;       // A and IPv4 PTR: the address (network order); MX: preference;
                      // SRV: priority << 16 | weight; else 0
  uint16_t Reserved;  // 0
  uint16_t Aux;       // SRV port, else 0
  uint32_t Type;
  uint8_t DataLength;  // target text length (NUL not counted), 16 for AAAA and for an IPv6
                       // PTR (the address it names), 0 for A and IPv4 PTR
  uint8_t NameLength;
};
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(CacheEntry) == 40);
static_assert(offsetof(CacheEntry, Handle) == 0);
static_assert(offsetof(CacheEntry, Next) == 8);
static_assert(offsetof(CacheEntry, Expiry) == 16);
static_assert(offsetof(CacheEntry, Key) == 20);
static_assert(offsetof(CacheEntry, Reserved) == 24);
static_assert(offsetof(CacheEntry, Aux) == 26);
static_assert(offsetof(CacheEntry, Type) == 28);
static_assert(offsetof(CacheEntry, DataLength) == 32);
static_assert(offsetof(CacheEntry, NameLength) == 33);

constexpr size_t kCacheEntryOwnerOffset = 34;

inline const char* CacheEntryOwner(const CacheEntry* e) {
  return reinterpret_cast<const char*>(e) + kCacheEntryOwnerOffset;
}
inline char* CacheEntryOwner(CacheEntry* e) { return reinterpret_cast<char*>(e) + kCacheEntryOwnerOffset; }
inline const char* CacheEntryData(const CacheEntry* e) { return CacheEntryOwner(e) + e->NameLength + 1; }
inline char* CacheEntryData(CacheEntry* e) { return CacheEntryOwner(e) + e->NameLength + 1; }
inline size_t CacheEntrySize(const CacheEntry* e) { return 40u + e->NameLength + e->DataLength; }
