#include "server/store/negative_cache.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/guarded.h"
#include "server/store/answer_cache.h"

namespace {

struct Entry {
  uint32_t expiry;  // CacheClock seconds
  bool nxdomain;
  NegativeSoa soa;
};

// The transparent hash and comparison let find() take a string_view over the stack buffer, so a
// lookup allocates no std::string.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The key is the name, a NUL and the type's two bytes; type 0 holds the
// name's NXDOMAIN.
struct NegativeEntries {
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
  uint32_t swept_at = 0;
};

constexpr size_t kKeyMax = 256 + 3;

// False for a name too long to be one.
bool MakeKey(const char* name, size_t length, uint16_t type, char (&key)[kKeyMax], size_t* key_length) {
  // 255 name bytes, the NUL and two type bytes make 258, which fits kKeyMax. For "www" and type 28
  // the key is w w w 0 0 28, 6 bytes long.
  if (length > 255) return false;
  memcpy(key, name, length);
  key[length] = '\0';
  key[length + 1] = static_cast<char>(type >> 8);
  key[length + 2] = static_cast<char>(type & 0xFF);
  *key_length = length + 3;
  return true;
}

uint32_t Now() { return static_cast<uint32_t>(CacheClock()); }

// Drops expired entries, at most once a second: a full table is only
// looked at again when some may have expired.
void Sweep(NegativeEntries& cache, uint32_t now) {
  if (cache.swept_at == now) return;
  cache.swept_at = now;
  std::erase_if(cache.entries, [now](const auto& item) { return item.second.expiry <= now; });
}

}  // namespace

struct NegativeCache::Table : Guarded<NegativeEntries> {};

NegativeCache::NegativeCache() : table_(std::make_unique<Table>()) {}
NegativeCache::~NegativeCache() = default;

NegativeCache& ProcessNegativeCache() {
  // Never destroyed: threads may still ask it while the process exits.
  static NegativeCache* cache = new NegativeCache;
  return *cache;
}

void NegativeCache::Add(const char* name, size_t length, uint16_t type, bool nxdomain, const NegativeSoa& soa,
                        uint32_t ttl) {
  char key[kKeyMax];
  size_t key_length;
  if (ttl == 0 || soa.rdlength > kSoaRdataMax || !MakeKey(name, length, nxdomain ? 0 : type, key, &key_length)) return;
  if (ttl > kNegativeTtlCeiling) ttl = kNegativeTtlCeiling;
  uint32_t now = Now();
  auto cache = table_->Lock();
  auto found = cache->entries.find(std::string_view(key, key_length));
  if (found == cache->entries.end()) {
    if (cache->entries.size() >= kNegativeEntriesMax) Sweep(*cache, now);
    if (cache->entries.size() >= kNegativeEntriesMax) return;
    found = cache->entries.emplace(std::string(key, key_length), Entry{}).first;
  }
  found->second.expiry = now + ttl;
  found->second.nxdomain = nxdomain;
  found->second.soa = soa;
}

bool NegativeCache::LookupNegative(const char* name, size_t length, uint16_t type, NegativeHit* hit) {
  char key[kKeyMax];
  size_t key_length;
  if (!MakeKey(name, length, type, key, &key_length)) return false;
  uint32_t now = Now();
  auto cache = table_->Lock();
  // The name's NXDOMAIN speaks for every type, its NODATA for one.
  for (uint16_t t : {static_cast<uint16_t>(0), type}) {
    key[length + 1] = static_cast<char>(t >> 8);
    key[length + 2] = static_cast<char>(t & 0xFF);
    auto found = cache->entries.find(std::string_view(key, key_length));
    if (found == cache->entries.end()) continue;
    if (found->second.expiry <= now) {
      cache->entries.erase(found);
      continue;
    }
    hit->nxdomain = found->second.nxdomain;
    hit->ttl = found->second.expiry - now;
    hit->soa = found->second.soa;
    return true;
  }
  return false;
}

void NegativeCache::Clear() {
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> old;
  {
    auto cache = table_->Lock();
    old.swap(cache->entries);
    cache->swept_at = 0;
  }
}

size_t NegativeCache::Size() { return table_->Lock()->entries.size(); }
