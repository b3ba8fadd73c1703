#include "server/store/answer_cache.h"

#include "platform/atomic_file.h"
#include "platform/data_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/guarded.h"
#include "common/dns_message.h"
#include "common/reverse_name.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

CacheClockFunction CacheClock = [] { return time(nullptr); };

namespace {

constexpr int kBuckets = 256;
constexpr int kMaxAddresses = 16;  // addresses in one answer
constexpr int kMaxChased = 4;      // CNAME targets whose addresses follow
constexpr char kReverseSuffix[] = ".in-addr.arpa";
constexpr size_t kReverseSuffixLength = sizeof kReverseSuffix - 1;
constexpr uint32_t kWheelSeconds = 4096;  // a power of two
constexpr uint32_t kFirstIndexSlots = 1024;
constexpr uint32_t kMaxIndexSlots = 1u << 28;

struct CacheNode;

// The links of one intrusive list. A list is its first node, whose prev is
// the last node (so appending needs no walk); the last node's next is
// nullptr.
struct Link {
  CacheNode* next;
  CacheNode* prev;
};

// One entry and the lists it is on. entry.Next is not kept up to date in
// memory; only copies for the control socket carry it.
struct CacheNode {
  Link order;            // its bucket, most recently used first
  Link by_name;          // its slot of the name index
  Link by_key;           // PTR entries: their slot of the address index
  Link by_due;           // its second on the expiry wheel
  int64_t place;         // smaller is nearer the front of its bucket
  uint32_t hash;         // NameHash of the owner; its low 8 bits are the bucket
  uint32_t address_key;  // PTR entries: what the address index files them under
  uint32_t due;          // when it next changes: its expiry, then the end of its stale time
  uint16_t wheel_slot;   // its list on the wheel
  bool live;             // not expired at the last sweep; only live entries count
  CacheEntry entry;      // followed by owner and data
};

// A hash table of lists, its size a power of two.
struct Index {
  CacheNode** slots = nullptr;
  uint32_t mask = 0;
  uint32_t count = 0;  // nodes on it
};

// Reached only under its AnswerCache's lock. The buckets fix the order everything is seen in
// (lookups, the cut, the walk and the dump); the indexes find a name's
// entries, and a PTR entry's by address, without walking a bucket. A
// name's entries stay in the order of its bucket on its index slot.
struct CacheTable {
  CacheNode* buckets[kBuckets] = {};
  int32_t live[kBuckets] = {};  // live entries of each bucket
  // Entries by the second they next change, modulo the wheel's size.
  CacheNode* wheel[kWheelSeconds] = {};
  uint32_t swept = 0;  // every second up to this one is done
  Index names;
  Index keys;
  uint32_t seed = 0;  // keeps index slots unpredictable from outside
  uint32_t wildcard_mx = 0;
  // Each move to the front takes a place below every other, each entry
  // added at the end one above.
  int64_t front_place = 0;
  int64_t back_place = 0;
  uint64_t next_handle = 1;
  // The entry named by the Next the last copy gave out: a walk asks for it
  // next, and finding it here spares a search of the whole table.
  const CacheNode* walk_node = nullptr;
};

uint32_t Now() { return static_cast<uint32_t>(CacheClock()); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

uint32_t CharTerm(char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))); }

// A name's bucket is the low 8 bits of this hash of its text.
uint32_t NameHash(const char* name, size_t n, uint32_t hash = 5381) {
  for (size_t i = 0; i < n; i++) hash = hash * 33 + CharTerm(name[i]);
  return hash;
}

int BucketOf(uint32_t hash) { return static_cast<int>(hash & 0xFF); }
int BucketOf(const CacheNode* node) { return BucketOf(node->hash); }

// Spreads the bits of a hash over an index's slots.
uint32_t Mix(CacheTable& cache, uint32_t h) {
  h ^= cache.seed;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

bool Expired(const CacheEntry& e, uint32_t now) { return e.Expiry <= now; }

// Seconds past expiry an entry is kept for stale answers; 0 frees it at
// expiry.
uint32_t StaleSeconds() {
  return Config().forwarding.ServeStale > 0 ? static_cast<uint32_t>(Config().forwarding.ServeStale) : 0;
}

// Live, or expired at most max_age seconds ago.
bool StaleUsable(const CacheEntry& e, uint32_t now, uint32_t max_age) {
  return !Expired(e, now) || now - e.Expiry <= max_age;
}

// A PTR entry names an IPv4 address by its key (no data), an IPv6 one by
// its 16 bytes of data (key 0).
bool SamePtrAddress(const CacheEntry& e, uint32_t key, const char* data, size_t d) {
  if (d == 16) return e.DataLength == 16 && memcmp(CacheEntryData(&e), data, 16) == 0;
  return e.DataLength == 0 && e.Key == key;
}

// A stale entry that a fresh record of the type replaces: the same data
// (the same address), or any CNAME, since a name has only one.
bool SameRecord(const CacheEntry& e, uint32_t type, uint32_t key, const char* data, size_t d) {
  if (e.Type != type) return false;
  switch (type) {
    case kTypeA:
      return e.Key == key;
    case kTypePTR:
      return SamePtrAddress(e, key, data, d);
    case kTypeCNAME:
      return true;
    default:
      return e.DataLength == d && memcmp(CacheEntryData(&e), data, d) == 0;
  }
}

bool NameIs(const CacheEntry& e, const char* name, size_t n) {
  return e.NameLength == n && memcmp(CacheEntryOwner(&e), name, n) == 0;
}

bool IsWildcardMx(const CacheEntry& e) {
  return e.Type == kTypeMX && e.NameLength > 0 && CacheEntryOwner(&e)[0] == '*';
}

// The root, or labels of 1 to 63 characters in at most 253: the names that
// can be written as labels. Cached names come from the wire and the dump
// file and may be anything else.
bool IsWireName(const char* name, size_t n) { return n == 0 || IsEncodableName(name, n); }

size_t WireNameLength(size_t n) { return n == 0 ? 1 : n + 2; }

uint8_t* PutName(uint8_t* p, const char* name, size_t n) {
  if (n == 0) {
    *p = 0;
    return p + 1;
  }
  return EncodeName(p, name, n);
}

bool ValidQuery(const char* name, int length) {
  return name != nullptr && length >= 0 && length <= 255 && IsWireName(name, static_cast<size_t>(length));
}

// Owner, type, class IN, TTL and RDLENGTH, when the whole record ends
// before end. Returns where the RDATA goes, or nullptr (nothing written).
uint8_t* BeginRecord(uint8_t* pos, const uint8_t* end, const char* owner, size_t n, uint16_t type, uint32_t ttl,
                     size_t rdlength) {
  size_t need = WireNameLength(n) + 10 + rdlength;
  if (pos >= end || static_cast<size_t>(end - pos) <= need) return nullptr;
  uint8_t* p = PutName(pos, owner, n);
  p = Put16(p, type);
  p = Put16(p, kClassIN);
  p = Put32(p, ttl);
  return Put16(p, static_cast<uint16_t>(rdlength));
}

uint32_t SentTTL(const CacheEntry& e, uint32_t now) {
  uint32_t left = e.Expiry - now;
  uint32_t ceiling = static_cast<uint32_t>(Config().settings.ClientTTL);
  return left < ceiling ? left : ceiling;
}

// --- Lists ---------------------------------------------------------------

template <Link CacheNode::*L>
CacheNode* Last(CacheNode* head) {
  return head ? (head->*L).prev : nullptr;
}

template <Link CacheNode::*L>
CacheNode* Before(const CacheNode* head, const CacheNode* node) {
  return node == head ? nullptr : (node->*L).prev;
}

template <Link CacheNode::*L>
void PushFront(CacheNode*& head, CacheNode* node) {
  Link& link = node->*L;
  link.next = head;
  link.prev = head ? (head->*L).prev : node;
  if (head) (head->*L).prev = node;
  head = node;
}

template <Link CacheNode::*L>
void PushBack(CacheNode*& head, CacheNode* node) {
  Link& link = node->*L;
  link.next = nullptr;
  if (head == nullptr) {
    link.prev = node;
    head = node;
    return;
  }
  CacheNode* last = (head->*L).prev;
  (last->*L).next = node;
  link.prev = last;
  (head->*L).prev = node;
}

template <Link CacheNode::*L>
void Unlink(CacheNode*& head, CacheNode* node) {
  Link& link = node->*L;
  if (node == head) {
    head = link.next;
    if (head) (head->*L).prev = link.prev;
    return;
  }
  (link.prev->*L).next = link.next;
  if (link.next) {
    (link.next->*L).prev = link.prev;
  } else {
    (head->*L).prev = link.prev;
  }
}

// --- The indexes ---------------------------------------------------------

uint32_t NameSlot(CacheTable& cache, uint32_t hash) { return Mix(cache, hash) & cache.names.mask; }

// The address index's key of a PTR entry: the IPv4 address itself, or the
// 16 bytes of an IPv6 one folded with the seed, so that outsiders cannot
// pick addresses that share a slot.
uint32_t AddressKey(CacheTable& cache, uint32_t key, const char* data, size_t d) {
  if (d != 16) return key;
  uint32_t h = cache.seed;
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t word;
    memcpy(&word, data + i, 4);
    h = Mix(cache, h ^ word);
  }
  return h;
}

uint32_t KeySlot(CacheTable& cache, uint32_t key) { return Mix(cache, key) & cache.keys.mask; }

// Makes room for one more node: a first table, or one twice the size once
// the nodes outnumber the slots. Nodes keep their order within each slot.
// False only when there is no table at all.
template <Link CacheNode::*L, typename SlotOf>
bool Reserve(CacheTable& cache, Index& index, SlotOf slot_of) {
  if (index.slots && (index.count <= index.mask || index.mask + 1 >= kMaxIndexSlots)) return true;
  if (cache.names.slots == nullptr && cache.keys.slots == nullptr &&
      getrandom(&cache.seed, sizeof cache.seed, GRND_NONBLOCK) != sizeof cache.seed) {
    cache.seed = static_cast<uint32_t>(time(nullptr)) * 2654435761u;
  }
  uint32_t size = index.slots ? (index.mask + 1) * 2 : kFirstIndexSlots;
  auto** slots = static_cast<CacheNode**>(calloc(size, sizeof(CacheNode*)));
  if (slots == nullptr) return index.slots != nullptr;
  for (uint32_t i = 0; index.slots && i <= index.mask; i++) {
    for (CacheNode* node = index.slots[i]; node;) {
      CacheNode* next = (node->*L).next;
      PushBack<L>(slots[slot_of(node) & (size - 1)], node);
      node = next;
    }
  }
  free(index.slots);
  index.slots = slots;
  index.mask = size - 1;
  return true;
}

bool ReserveName(CacheTable& cache) {
  return Reserve<&CacheNode::by_name>(cache, cache.names,
                                      [&cache](const CacheNode* node) { return Mix(cache, node->hash); });
}

bool ReserveKey(CacheTable& cache) {
  return Reserve<&CacheNode::by_key>(cache, cache.keys,
                                     [&cache](const CacheNode* node) { return Mix(cache, node->address_key); });
}

bool OwnerIs(const CacheNode* node, uint32_t hash, const char* name, size_t n) {
  return node->hash == hash && NameIs(node->entry, name, n);
}

// The name's first entry in the order of its bucket, or nullptr.
CacheNode* FirstOfName(CacheTable& cache, uint32_t hash, const char* name, size_t n) {
  if (cache.names.slots == nullptr) return nullptr;
  CacheNode* node = cache.names.slots[NameSlot(cache, hash)];
  while (node && !OwnerIs(node, hash, name, n)) node = node->by_name.next;
  return node;
}

// The entry of the same name behind node.
CacheNode* NextOfName(const CacheNode* node) {
  const char* owner = CacheEntryOwner(&node->entry);
  CacheNode* next = node->by_name.next;
  while (next && !OwnerIs(next, node->hash, owner, node->entry.NameLength)) next = next->by_name.next;
  return next;
}

// The first MX owner "*" + tail, or nullptr.
CacheNode* FirstOfWildcard(CacheTable& cache, uint32_t hash, const char* tail, size_t k) {
  if (cache.names.slots == nullptr) return nullptr;
  for (CacheNode* node = cache.names.slots[NameSlot(cache, hash)]; node; node = node->by_name.next) {
    const char* owner = CacheEntryOwner(&node->entry);
    if (node->hash == hash && node->entry.NameLength == k + 1 && owner[0] == '*' && memcmp(owner + 1, tail, k) == 0)
      return node;
  }
  return nullptr;
}

// --- Entries in and out --------------------------------------------------

// Nodes taken out under the lock, freed once it is released (declare it
// before the lock guard).
struct Graveyard {
  CacheNode* nodes = nullptr;
  CacheNode** tables[2] = {};
  void Add(CacheNode* node) {
    node->order.next = nodes;
    nodes = node;
  }
  Graveyard() = default;
  Graveyard(const Graveyard&) = delete;
  Graveyard& operator=(const Graveyard&) = delete;
  ~Graveyard() {
    while (nodes) {
      CacheNode* next = nodes->order.next;
      free(nodes);
      nodes = next;
    }
    free(tables[0]);
    free(tables[1]);
  }
};

// Files the node on the wheel at its due second; one already past waits
// for the next second swept.
void Schedule(CacheTable& cache, CacheNode* node) {
  uint32_t second = node->due > cache.swept ? node->due : cache.swept + 1;
  node->wheel_slot = static_cast<uint16_t>(second & (kWheelSeconds - 1));
  PushFront<&CacheNode::by_due>(cache.wheel[node->wheel_slot], node);
}

// Takes the node off every list into the graveyard.
void Bury(CacheTable& cache, CacheNode* node, Graveyard& gone) {
  int bucket = BucketOf(node);
  Unlink<&CacheNode::order>(cache.buckets[bucket], node);
  Unlink<&CacheNode::by_name>(cache.names.slots[NameSlot(cache, node->hash)], node);
  cache.names.count--;
  if (node->entry.Type == kTypePTR) {
    Unlink<&CacheNode::by_key>(cache.keys.slots[KeySlot(cache, node->address_key)], node);
    cache.keys.count--;
  }
  Unlink<&CacheNode::by_due>(cache.wheel[node->wheel_slot], node);
  if (node->live) cache.live[bucket]--;
  if (IsWildcardMx(node->entry)) cache.wildcard_mx--;
  if (cache.walk_node == node) cache.walk_node = nullptr;
  gone.Add(node);
}

// A due node: it stops being live at its expiry and is kept "ServeStale"
// seconds past it (the setting as it is now), then it goes.
void Advance(CacheTable& cache, CacheNode* node, uint32_t now, uint32_t keep, Graveyard& gone) {
  if (node->live) {
    node->live = false;
    cache.live[BucketOf(node)]--;
  }
  uint64_t end = static_cast<uint64_t>(node->entry.Expiry) + keep + 1;
  if (keep == 0 || end <= now) {
    Bury(cache, node, gone);
    return;
  }
  Unlink<&CacheNode::by_due>(cache.wheel[node->wheel_slot], node);
  node->due = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
  Schedule(cache, node);
}

// Brings the entries up to now. Each lookup and add starts with it, so that
// nothing expired is counted and nothing spent lingers.
void Sweep(CacheTable& cache, uint32_t now, Graveyard& gone) {
  if (now < cache.swept) {
    // The clock was set back: entries added now must not wait for the old
    // time to come round again before they expire.
    cache.swept = now;
    return;
  }
  if (now == cache.swept) return;
  const uint32_t keep = StaleSeconds();
  uint32_t seconds = now - cache.swept < kWheelSeconds ? now - cache.swept : kWheelSeconds;
  for (uint32_t i = 1; i <= seconds; i++) {
    CacheNode* node = cache.wheel[(cache.swept + i) & (kWheelSeconds - 1)];
    while (node) {
      CacheNode* next = node->by_due.next;
      if (node->due <= now) Advance(cache, node, now, keep, gone);
      node = next;
    }
  }
  cache.swept = now;
}

// A hit goes to the front of its bucket and of its name's entries.
void MoveToFront(CacheTable& cache, CacheNode* node) {
  CacheNode*& head = cache.buckets[BucketOf(node)];
  if (head == node) return;
  Unlink<&CacheNode::order>(head, node);
  PushFront<&CacheNode::order>(head, node);
  node->place = --cache.front_place;
  CacheNode*& slot = cache.names.slots[NameSlot(cache, node->hash)];
  Unlink<&CacheNode::by_name>(slot, node);
  PushFront<&CacheNode::by_name>(slot, node);
}

// The k-th live entry of the bucket counted from its end (k >= 1, at most
// the bucket's live entries).
const CacheNode* LiveFromEnd(CacheTable& cache, int bucket, int32_t k) {
  const CacheNode* head = cache.buckets[bucket];
  for (const CacheNode* node = Last<&CacheNode::order>(cache.buckets[bucket]); node;
       node = Before<&CacheNode::order>(head, node)) {
    if (node->live && --k == 0) return node;
  }
  return nullptr;
}

// Drops everything behind the first limit live entries of the bucket.
void Cut(CacheTable& cache, int bucket, int32_t limit, Graveyard& gone) {
  if (cache.live[bucket] < limit) return;
  while (CacheNode* last = Last<&CacheNode::order>(cache.buckets[bucket])) {
    if (last->live && cache.live[bucket] == limit) break;
    Bury(cache, last, gone);
  }
}

// Names from the wire may hold any byte; keep the log one line per event.
const char* Printable(const char* text, size_t n, char (&buffer)[kNameBufferSize]) {
  if (n == 0) return ".";
  size_t i = 0;
  for (; i < n && i + 1 < sizeof buffer; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    buffer[i] = c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
  }
  buffer[i] = '\0';
  return buffer;
}

// Writes one cached record with the given owner and TTL and logs it under
// label ("cache", or "cache stale"). False when it does not fit or its data
// has no wire form.
bool WriteRecord(uint8_t** pos, const uint8_t* end, const char* owner, size_t n, const CacheEntry& e, uint32_t ttl,
                 const char* label) {
  const char* data = CacheEntryData(&e);
  size_t d = e.DataLength;
  char safe_owner[kNameBufferSize];
  char safe_data[kNameBufferSize];
  uint8_t* p;
  switch (e.Type) {
    case kTypeA: {
      if (!(p = BeginRecord(*pos, end, owner, n, kTypeA, ttl, 4))) return false;
      memcpy(p, &e.Key, 4);
      *pos = p + 4;
      char text[kIPv4TextSize];
      LOG(1, "%s %s %s %u IN A %s\n", label, Printable(owner, n, safe_owner), ttl, FormatIPv4(e.Key, text));
      return true;
    }
    case kTypeAAAA: {
      if (d != 16 || !(p = BeginRecord(*pos, end, owner, n, kTypeAAAA, ttl, 16))) return false;
      memcpy(p, data, 16);
      *pos = p + 16;
      char text[kIPv6TextSize];
      LOG(1, "%s %s %s %u IN AAAA %s\n", label, Printable(owner, n, safe_owner), ttl,
          FormatIPv6(reinterpret_cast<const uint8_t*>(data), text));
      return true;
    }
    case kTypeNS:
    case kTypeCNAME: {
      uint16_t type = static_cast<uint16_t>(e.Type);
      if (!IsWireName(data, d) || !(p = BeginRecord(*pos, end, owner, n, type, ttl, WireNameLength(d)))) return false;
      *pos = PutName(p, data, d);
      LOG(1, "%s %s %s %u IN %s %s\n", label, Printable(owner, n, safe_owner), ttl, type == kTypeNS ? "NS" : "CNAME",
          Printable(data, d, safe_data));
      return true;
    }
    case kTypeMX: {
      if (!IsWireName(data, d) || !(p = BeginRecord(*pos, end, owner, n, kTypeMX, ttl, 2 + WireNameLength(d))))
        return false;
      p = Put16(p, static_cast<uint16_t>(e.Key));
      *pos = PutName(p, data, d);
      LOG(1, "%s %s %s %u MX %u %s\n", label, Printable(owner, n, safe_owner), ttl, e.Key & 0xFFFF,
          Printable(data, d, safe_data));
      return true;
    }
    case kTypeSRV: {
      if (!IsWireName(data, d) || !(p = BeginRecord(*pos, end, owner, n, kTypeSRV, ttl, 6 + WireNameLength(d))))
        return false;
      p = Put16(p, static_cast<uint16_t>(e.Key >> 16));
      p = Put16(p, static_cast<uint16_t>(e.Key));
      p = Put16(p, e.Aux);
      *pos = PutName(p, data, d);
      LOG(1, "%s %s %s %u SRV %u %u %u %s\n", label, Printable(owner, n, safe_owner), ttl, e.Key >> 16, e.Key & 0xFFFF,
          e.Aux, Printable(data, d, safe_data));
      return true;
    }
    default:
      return false;
  }
}

bool WriteEntry(uint8_t** pos, const uint8_t* end, const char* owner, size_t n, const CacheEntry& e, uint32_t now) {
  return WriteRecord(pos, end, owner, n, e, SentTTL(e, now), "cache");
}

std::string DumpPath() { return std::string(Config().paths.Directory) + "cache.dmp"; }

// --- The dump file -------------------------------------------------------

// Fields are separated by white space and a line starting with '#' is a
// comment: a text holding white space or control bytes would change the
// line it is written in, so such entries stay out of the file. The root
// (an empty name) is written as ".".
bool DumpableText(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

const char* DumpText(const char* text) { return text[0] ? text : "."; }

void AppendLine(std::string& out, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) out.append(line, static_cast<size_t>(n));
}

void AppendEntry(std::string& out, const CacheEntry& e) {
  const char* name = CacheEntryOwner(&e);
  const char* data = CacheEntryData(&e);
  if (!DumpableText(name, e.NameLength) || name[0] == '#') return;
  bool text_data = e.Type == kTypeNS || e.Type == kTypeCNAME || e.Type == kTypeMX || e.Type == kTypeSRV;
  if (text_data && !DumpableText(data, e.DataLength)) return;
  switch (e.Type) {
    case kTypeA: {
      char address[kIPv4TextSize];
      AppendLine(out, "%s\tA\t%s\t%u\n", DumpText(name), FormatIPv4(e.Key, address), e.Expiry);
      break;
    }
    case kTypeNS:
      AppendLine(out, "%s\tNS\t%s\t%u\n", DumpText(name), DumpText(data), e.Expiry);
      break;
    case kTypeCNAME:
      AppendLine(out, "%s\tCNAME\t%s\t%u\n", DumpText(name), DumpText(data), e.Expiry);
      break;
    case kTypePTR: {
      if (e.DataLength == 16) {
        char reverse[kIp6ReverseNameSize];
        FormatIp6ReverseName(reinterpret_cast<const uint8_t*>(data), reverse);
        AppendLine(out, "%s\tPTR\t%s\t%u\n", reverse, DumpText(name), e.Expiry);
        break;
      }
      uint8_t b[4];
      memcpy(b, &e.Key, 4);
      AppendLine(out, "%u.%u.%u.%u.in-addr.arpa\tPTR\t%s\t%u\n", b[3], b[2], b[1], b[0], DumpText(name), e.Expiry);
      break;
    }
    case kTypeMX:
      AppendLine(out, "%s\tMX\t%u\t%s\t%u\n", DumpText(name), e.Key & 0xFFFF, DumpText(data), e.Expiry);
      break;
    case kTypeAAAA: {
      if (e.DataLength != 16) break;
      char address[kIPv6TextSize];
      AppendLine(out, "%s\tAAAA\t%s\t%u\n", DumpText(name), FormatIPv6(reinterpret_cast<const uint8_t*>(data), address),
                 e.Expiry);
      break;
    }
    case kTypeSRV:
      AppendLine(out, "%s\tSRV\t%u\t%u\t%u\t%s\t%u\n", DumpText(name), e.Key >> 16, e.Key & 0xFFFF, e.Aux,
                 DumpText(data), e.Expiry);
      break;
    default:
      break;
  }
}

enum class LineRead { kEnd, kLine, kSpoiled };

// One line of at most 1023 characters without its line end. A longer line
// (or one holding a NUL byte) is read to its end and reported spoiled, so
// that its tail is never taken for a line of its own.
LineRead ReadLine(FILE* f, char (&line)[1024]) {
  size_t n = 0;
  bool spoiled = false;
  int c;
  while ((c = getc_unlocked(f)) != EOF && c != '\n') {
    if (c == '\0' || n + 1 >= sizeof line) {
      spoiled = true;
    } else {
      line[n++] = static_cast<char>(c);
    }
  }
  line[n] = '\0';
  if (c == EOF && n == 0 && !spoiled) return LineRead::kEnd;
  return spoiled ? LineRead::kSpoiled : LineRead::kLine;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Plain decimal digits that fit 32 bits (the file is written that way).
bool ParseNumber(const char* text, uint32_t max, uint32_t* value) {
  uint64_t v = 0;
  if (*text == '\0') return false;
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*text - '0');
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int ReverseNameAddress(const char* name, size_t length, uint32_t* address) {
  if (name == nullptr || length < kReverseSuffixLength || length >= kNameBufferSize ||
      memcmp(name + length - kReverseSuffixLength, kReverseSuffix, kReverseSuffixLength) != 0)
    return 0;
  char front[kNameBufferSize];
  memcpy(front, name, length - kReverseSuffixLength);
  front[length - kReverseSuffixLength] = '\0';
  // The labels name the address lowest byte first.
  uint32_t reversed;
  if (!ParseIPv4(front, &reversed) || reversed == 0) return 0;
  *address = __builtin_bswap32(reversed);
  return 1;
}

namespace {

// The root is written as ".".
const char* RootAware(const char* text) { return strcmp(text, ".") == 0 ? "" : text; }

// 1 added, 0 skipped, -1 refused by the cache (ends the load).
int LoadLine(AnswerCache& into, char* line, uint32_t now) {
  char* p = line;
  while (IsSpace(*p)) p++;
  if (*p == '\0' || *p == '#') return 0;
  // Limits of the fields: name, type, then values.
  constexpr size_t kLimit[7] = {255, 31, 255, 255, 255, 255, 255};
  char* field[7];
  int count = 0;
  while (*p && count < 7) {
    char* start = p;
    while (*p && !IsSpace(*p)) p++;
    if (static_cast<size_t>(p - start) > kLimit[count]) return 0;
    if (*p) *p++ = '\0';
    field[count++] = start;
    while (IsSpace(*p)) p++;
  }
  if (count < 3) return 0;
  const char* name = RootAware(field[0]);
  const char* type_text = field[1];
  uint32_t type;
  uint32_t key = 0;
  uint32_t aux = 0;
  const char* data = nullptr;
  int data_length = 0;
  uint8_t address6[16];
  const char* expiry_text;
  if (strcasecmp(type_text, "A") == 0) {
    if (count < 4 || !ParseIPv4(field[2], &key) || key == 0) return 0;
    type = kTypeA;
    expiry_text = field[3];
  } else if (strcasecmp(type_text, "NS") == 0 || strcasecmp(type_text, "CNAME") == 0) {
    if (count < 4) return 0;
    type = strcasecmp(type_text, "NS") == 0 ? kTypeNS : kTypeCNAME;
    data = RootAware(field[2]);
    expiry_text = field[3];
  } else if (strcasecmp(type_text, "MX") == 0) {
    if (count < 5 || !ParseNumber(field[2], 0xFFFF, &key)) return 0;
    type = kTypeMX;
    data = RootAware(field[3]);
    expiry_text = field[4];
  } else if (strcasecmp(type_text, "AAAA") == 0) {
    if (count < 4 || !ParseIPv6(field[2], address6)) return 0;
    type = kTypeAAAA;
    data = reinterpret_cast<const char*>(address6);
    data_length = 16;
    expiry_text = field[3];
  } else if (strcasecmp(type_text, "SRV") == 0) {
    uint32_t priority, weight;
    if (count < 7 || !ParseNumber(field[2], 0xFFFF, &priority) || !ParseNumber(field[3], 0xFFFF, &weight) ||
        !ParseNumber(field[4], 0xFFFF, &aux))
      return 0;
    type = kTypeSRV;
    key = priority << 16 | weight;
    data = RootAware(field[5]);
    expiry_text = field[6];
  } else if (strcasecmp(type_text, "PTR") == 0) {
    if (count < 4) return 0;
    if (!ReverseNameAddress(field[0], strlen(field[0]), &key)) {
      if (!ParseIp6ReverseName(field[0], strlen(field[0]), address6)) return 0;
      data = reinterpret_cast<const char*>(address6);
      data_length = 16;
    }
    type = kTypePTR;
    name = RootAware(field[2]);
    expiry_text = field[3];
  } else {
    return 0;
  }
  uint32_t expiry;
  if (!ParseNumber(expiry_text, 0xFFFFFFFF, &expiry) || expiry < now) return 0;
  return into.Add(1, type, name, key, static_cast<uint16_t>(aux), data, data_length, expiry) ? 1 : -1;
}

// --- Lookups -------------------------------------------------------------

// Visits the entries of the name that match accepts, in the order of their
// bucket; visit may move the entry it is given to the front.
template <typename Match, typename Visit>
void ForEachOfName(CacheTable& cache, const char* name, size_t n, Match match, Visit visit) {
  uint32_t hash = NameHash(name, n);
  for (CacheNode* node = FirstOfName(cache, hash, name, n); node;) {
    CacheNode* next = NextOfName(node);
    if (match(node->entry)) visit(node);
    node = next;
  }
}

// Writes every live match of the name, each moved to the front as it is
// found (so that repeated lookups alternate their order).
template <typename Match>
int WriteMatches(CacheTable& cache, const char* name, size_t n, uint8_t** pos, const uint8_t* end, uint32_t now,
                 Match match) {
  int written = 0;
  ForEachOfName(
      cache, name, n, [&](const CacheEntry& e) { return !Expired(e, now) && match(e); },
      [&](CacheNode* node) {
        MoveToFront(cache, node);
        if (WriteEntry(pos, end, name, n, node->entry, now)) written++;
      });
  return written;
}

// Where an MX lookup stands in one owner's entries.
struct MxOwner {
  CacheNode* node;  // the next match, nullptr when done
  int order;        // -1 for the bucket of the name asked, else the bucket
};

// The owners whose MX entries answer for name, each standing on its first
// match: the name and, while the cache holds wildcard MX entries, every
// "*" + tail of it ("*.example.com", "*om", "*" for mail.example.com).
// Sorted as their buckets are visited: the name's own, then by number.
template <typename Match>
int MxOwners(CacheTable& cache, const char* name, size_t n, Match match, MxOwner (&owners)[kNameBufferSize + 1]) {
  uint32_t hash = NameHash(name, n);
  int own = BucketOf(hash);
  int count = 0;
  auto add = [&](CacheNode* node, uint32_t owner_hash) {
    while (node && !match(node->entry)) node = NextOfName(node);
    if (node == nullptr) return;
    int order = BucketOf(owner_hash) == own ? -1 : BucketOf(owner_hash);
    int i = count++;
    for (; i > 0 && owners[i - 1].order > order; i--) owners[i] = owners[i - 1];
    owners[i] = {node, order};
  };
  add(FirstOfName(cache, hash, name, n), hash);
  if (cache.wildcard_mx == 0) return count;
  // The hash of "*" + the last k characters, built from the end:
  // hash("*") * 33^k plus the tail's own terms.
  const uint32_t star = NameHash("*", 1);
  uint32_t power = 1;
  uint32_t tail = 0;
  for (size_t k = 0; k < n; k++) {
    uint32_t owner_hash = star * power + tail;
    // "*" + all but the first character is the name itself when that is "*".
    if (k + 1 < n || name[0] != '*') add(FirstOfWildcard(cache, owner_hash, name + n - k, k), owner_hash);
    tail += CharTerm(name[n - k - 1]) * power;
    power *= 33;
  }
  return count;
}

// Goes through the MX matches for name bucket by bucket, each bucket's in
// its own order, as walks of those buckets would meet them. write returns
// whether it wrote the record; move sends each match to the front.
template <typename Match, typename Write>
int ForEachMx(CacheTable& cache, const char* name, size_t n, bool move, Match match, Write write) {
  MxOwner owners[kNameBufferSize + 1];
  int count = MxOwners(cache, name, n, match, owners);
  int written = 0;
  for (int first = 0; first < count;) {
    int last = first;
    while (last < count && owners[last].order == owners[first].order) last++;
    for (;;) {
      int pick = -1;
      for (int i = first; i < last; i++) {
        if (owners[i].node && (pick < 0 || owners[i].node->place < owners[pick].node->place)) pick = i;
      }
      if (pick < 0) break;
      CacheNode* node = owners[pick].node;
      CacheNode* next = NextOfName(node);
      while (next && !match(next->entry)) next = NextOfName(next);
      owners[pick].node = next;
      if (move) MoveToFront(cache, node);
      if (write(node->entry)) written++;
    }
    first = last;
  }
  return written;
}

// Whether the cache refuses a record for the name: a live CNAME is there,
// the name holds "CacheA" addresses ("CacheAAAA" for AAAA) or the same
// record. Only the first limit live entries of the bucket count: the rest
// are cut before anything is added. stale: the name has expired entries.
bool Refuses(CacheTable& cache, int bucket, uint32_t hash, const char* owner, size_t n, uint32_t key,
             const char* target, size_t d, bool has_data, int32_t limit, bool* stale) {
  const CacheNode* beyond =
      cache.live[bucket] > limit ? LiveFromEnd(cache, bucket, cache.live[bucket] - limit) : nullptr;
  int32_t a_count = 0;
  int32_t aaaa_count = 0;
  for (const CacheNode* node = FirstOfName(cache, hash, owner, n); node; node = NextOfName(node)) {
    if (beyond && node->place >= beyond->place) break;
    if (!node->live) {
      *stale = true;
      continue;
    }
    const CacheEntry& e = node->entry;
    bool same_data = has_data && e.DataLength == d && memcmp(CacheEntryData(&e), target, d) == 0;
    switch (e.Type) {
      case kTypeCNAME:
        return true;
      case kTypeA:
        if (++a_count >= Config().settings.CacheA || e.Key == key) return true;
        break;
      case kTypePTR:
        if (SamePtrAddress(e, key, target, d)) return true;
        break;
      case kTypeNS:
      case kTypeMX:
      case kTypeSRV:
        if (same_data) return true;
        break;
      case kTypeAAAA:
        if (++aaaa_count >= Config().settings.CacheAAAA || same_data) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void TakeAll(CacheTable& cache, Graveyard& gone);

}  // namespace

struct AnswerCache::Table : Guarded<CacheTable> {};

AnswerCache::AnswerCache() : table_(std::make_unique<Table>()) {}

AnswerCache::~AnswerCache() {
  Graveyard gone;
  auto locked = table_->Lock();
  TakeAll(*locked, gone);
}

size_t AnswerCache::Size() {
  auto locked = table_->Lock();
  size_t total = 0;
  for (int32_t live : locked->live) total += static_cast<size_t>(live);
  return total;
}

AnswerCache& ProcessAnswerCache() {
  // Never destroyed: threads may still ask it while the process exits.
  static AnswerCache* cache = new AnswerCache;
  return *cache;
}

uint64_t AnswerCache::Add(int absolute, uint32_t type, const char* name, uint32_t key, uint16_t aux, const char* data,
                          int data_length, uint32_t ttl) {
  if (name == nullptr) return 0;
  char owner[kNameBufferSize];
  size_t n = strnlen(name, sizeof owner);
  if (n >= sizeof owner) return 0;
  for (size_t i = 0; i <= n; i++) owner[i] = LowerAscii(name[i]);
  char target[kNameBufferSize];
  size_t d = 0;
  if (data != nullptr) {
    if (data_length == 0) {
      d = strnlen(data, sizeof target);
      if (d >= sizeof target) return 0;
      for (size_t i = 0; i < d; i++) target[i] = LowerAscii(data[i]);
    } else {
      if (data_length < 0 || data_length >= static_cast<int>(sizeof target)) return 0;
      d = static_cast<size_t>(data_length);
      memcpy(target, data, d);
    }
  }
  target[d] = '\0';

  const uint32_t hash = NameHash(owner, n);
  const int bucket = BucketOf(hash);
  uint32_t server_ttl = static_cast<uint32_t>(Config().settings.ServerTTL);
  if (ttl < server_ttl) ttl = server_ttl;
  const int32_t limit = Config().settings.CacheEntries > 0 ? Config().settings.CacheEntries : 0;

  uint32_t now;
  uint32_t expiry;
  uint64_t handle = 0;
  Graveyard gone;
  {
    auto locked = table_->Lock();
    CacheTable& cache = *locked;
    now = Now();
    // A minimum TTL near 2^32 means "keep it": never let it wrap into the past.
    expiry = absolute ? ttl : (ttl > UINT32_MAX - now ? UINT32_MAX : now + ttl);
    Sweep(cache, now, gone);
    bool stale = false;
    if (Refuses(cache, bucket, hash, owner, n, key, target, d, data != nullptr, limit, &stale)) return 0;
    if (stale) {
      // A fresh copy replaces its stale one.
      for (CacheNode* node = FirstOfName(cache, hash, owner, n); node;) {
        CacheNode* next = NextOfName(node);
        if (!node->live && SameRecord(node->entry, type, key, target, d)) Bury(cache, node, gone);
        node = next;
      }
    }
    Cut(cache, bucket, limit, gone);
    auto* fresh = static_cast<CacheNode*>(calloc(1, offsetof(CacheNode, entry) + 40 + n + d));
    if (fresh != nullptr && (!ReserveName(cache) || (type == kTypePTR && !ReserveKey(cache)))) {
      free(fresh);
      fresh = nullptr;
    }
    if (fresh != nullptr) {
      CacheEntry& e = fresh->entry;
      e.Handle = handle = cache.next_handle++;
      e.Expiry = expiry;
      e.Key = key;
      e.Aux = aux;
      e.Type = type;
      e.DataLength = static_cast<uint8_t>(d);
      e.NameLength = static_cast<uint8_t>(n);
      memcpy(CacheEntryOwner(&e), owner, n + 1);
      memcpy(CacheEntryData(&e), target, d + 1);
      fresh->hash = hash;
      CacheNode*& slot = cache.names.slots[NameSlot(cache, hash)];
      if (absolute) {
        // Loaded entries keep the order of the file.
        PushBack<&CacheNode::order>(cache.buckets[bucket], fresh);
        PushBack<&CacheNode::by_name>(slot, fresh);
        fresh->place = ++cache.back_place;
      } else {
        PushFront<&CacheNode::order>(cache.buckets[bucket], fresh);
        PushFront<&CacheNode::by_name>(slot, fresh);
        fresh->place = --cache.front_place;
      }
      cache.names.count++;
      if (type == kTypePTR) {
        fresh->address_key = AddressKey(cache, key, target, d);
        PushFront<&CacheNode::by_key>(cache.keys.slots[KeySlot(cache, fresh->address_key)], fresh);
        cache.keys.count++;
      }
      fresh->live = !Expired(e, now);
      if (fresh->live) cache.live[bucket]++;
      if (IsWildcardMx(e)) cache.wildcard_mx++;
      fresh->due = expiry;
      Schedule(cache, fresh);
    }
  }
  if (handle != 0) {
    char safe[kNameBufferSize];
    LOG(2, "%s cache add %s %u IN %s\n", Printable(owner, n, safe), expiry - now, TypeName(type));
  }
  return handle;
}

int AnswerCache::LookupAddress(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t type) {
  if (!ValidQuery(name, length) || (type != kTypeA && type != kTypeAAAA)) return 0;
  size_t n = static_cast<size_t>(length);
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  uint32_t now = Now();
  Sweep(cache, now, gone);
  // Every match moves to the front, also those beyond the ones answered.
  CacheNode* kept[kMaxAddresses];
  int k = 0;
  ForEachOfName(
      cache, name, n, [&](const CacheEntry& e) { return e.Type == type && !Expired(e, now); },
      [&](CacheNode* node) {
        MoveToFront(cache, node);
        if (k < kMaxAddresses) kept[k++] = node;
      });
  // A random first address spreads the clients over the servers.
  int start = k >= 2 ? rand() % k : 0;
  int written = 0;
  for (int j = 0; j < k; j++) {
    if (WriteEntry(pos, end, name, n, kept[(start + j) % k]->entry, now)) written++;
  }
  return written;
}

int AnswerCache::LookupNS(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  uint32_t now = Now();
  Sweep(cache, now, gone);
  return WriteMatches(cache, name, n, pos, end, now, [](const CacheEntry& e) { return e.Type == kTypeNS; });
}

int AnswerCache::LookupSRV(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  uint32_t now = Now();
  Sweep(cache, now, gone);
  return WriteMatches(cache, name, n, pos, end, now, [](const CacheEntry& e) { return e.Type == kTypeSRV; });
}

int AnswerCache::LookupMX(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  uint32_t now = Now();
  Sweep(cache, now, gone);
  return ForEachMx(
      cache, name, n, true, [&](const CacheEntry& e) { return e.Type == kTypeMX && !Expired(e, now); },
      [&](const CacheEntry& e) { return WriteEntry(pos, end, name, n, e, now); });
}

int AnswerCache::LookupCNAME(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t chase_type,
                             uint32_t* chased) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  // Copies: the entries may be gone once the lock is released.
  char targets[kMaxChased][kNameBufferSize];
  int target_lengths[kMaxChased];
  int remembered = 0;
  int written = 0;
  {
    Graveyard gone;
    auto locked = table_->Lock();
    CacheTable& cache = *locked;
    uint32_t now = Now();
    Sweep(cache, now, gone);
    ForEachOfName(
        cache, name, n, [&](const CacheEntry& e) { return e.Type == kTypeCNAME && !Expired(e, now); },
        [&](CacheNode* node) {
          MoveToFront(cache, node);
          if (!WriteEntry(pos, end, name, n, node->entry, now)) return;
          written++;
          // Only a written CNAME explains the addresses that follow it.
          if (remembered < kMaxChased) {
            memcpy(targets[remembered], CacheEntryData(&node->entry), node->entry.DataLength + 1u);
            target_lengths[remembered++] = node->entry.DataLength;
          }
        });
  }
  if (chase_type != 0) {
    uint32_t sum = 0;
    for (int j = remembered - 1; j >= 0; j--) {
      sum += static_cast<uint32_t>(LookupAddress(targets[j], target_lengths[j], pos, end, chase_type));
    }
    if (chased) *chased += sum;
  }
  return written;
}

int AnswerCache::LookupPTR(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t key = 0;
  char address6[16] = {};
  size_t d = 0;
  if (!ReverseNameAddress(name, n, &key)) {
    if (!ParseIp6ReverseName(name, n, reinterpret_cast<uint8_t*>(address6))) return 0;
    d = 16;
  }
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  uint32_t now = Now();
  Sweep(cache, now, gone);
  // Filed under the host name: of the hosts given for the address, the
  // first a walk of the buckets meets answers.
  const CacheNode* found = nullptr;
  const uint32_t slot_key = AddressKey(cache, key, address6, d);
  for (const CacheNode* node = cache.keys.slots ? cache.keys.slots[KeySlot(cache, slot_key)] : nullptr; node;
       node = node->by_key.next) {
    if (!SamePtrAddress(node->entry, key, address6, d) || Expired(node->entry, now)) continue;
    if (found == nullptr || BucketOf(node) < BucketOf(found) ||
        (BucketOf(node) == BucketOf(found) && node->place < found->place))
      found = node;
  }
  if (found == nullptr) return 0;
  const char* host = CacheEntryOwner(&found->entry);
  size_t h = found->entry.NameLength;
  uint32_t ttl = SentTTL(found->entry, now);
  uint8_t* p;
  if (!IsWireName(host, h) || !(p = BeginRecord(*pos, end, name, n, kTypePTR, ttl, WireNameLength(h)))) return 0;
  *pos = PutName(p, host, h);
  char safe_name[kNameBufferSize];
  char safe_host[kNameBufferSize];
  LOG(1, "%s cache %s %u IN PTR %s\n", Printable(name, n, safe_name), ttl, Printable(host, h, safe_host));
  return 1;
}

int AnswerCache::LookupStale(const char* name, int length, uint16_t type, uint8_t** pos, uint8_t* end, uint32_t max_age,
                             uint32_t ttl) {
  if (!ValidQuery(name, length)) return 0;
  if (type != kTypeA && type != kTypeAAAA && type != kTypeCNAME && type != kTypeNS && type != kTypeMX &&
      type != kTypeSRV)
    return 0;
  size_t n = static_cast<size_t>(length);
  const char* const label = "cache stale";
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  uint32_t now = Now();
  Sweep(cache, now, gone);
  auto usable = [&](uint32_t t) {
    return [=](const CacheEntry& e) { return e.Type == t && StaleUsable(e, now, max_age); };
  };
  if (type == kTypeMX) {
    return ForEachMx(cache, name, n, false, usable(kTypeMX),
                     [&](const CacheEntry& e) { return WriteRecord(pos, end, name, n, e, ttl, label); });
  }
  const bool address = type == kTypeA || type == kTypeAAAA;
  int found = 0;
  int written = 0;
  ForEachOfName(cache, name, n, usable(type), [&](const CacheNode* node) {
    if (address && found == kMaxAddresses) return;
    found++;
    if (WriteRecord(pos, end, name, n, node->entry, ttl, label)) written++;
  });
  if (found > 0 || !address) return written;
  // No address: the name's alias, then what the cache holds for its target.
  const CacheEntry* aliases[kMaxChased];
  int remembered = 0;
  ForEachOfName(cache, name, n, usable(kTypeCNAME), [&](const CacheNode* node) {
    if (!WriteRecord(pos, end, name, n, node->entry, ttl, label)) return;
    written++;
    if (remembered < kMaxChased) aliases[remembered++] = &node->entry;
  });
  for (int j = 0; j < remembered; j++) {
    const char* target = CacheEntryData(aliases[j]);
    size_t t = aliases[j]->DataLength;
    int addresses = 0;
    ForEachOfName(cache, target, t, usable(type), [&](const CacheNode* node) {
      if (addresses < kMaxAddresses && WriteRecord(pos, end, target, t, node->entry, ttl, label)) {
        addresses++;
        written++;
      }
    });
  }
  return written;
}

int AnswerCache::LoadDump() {
  if (Config().settings.CacheDump == 0) return 0;
  FILE* f = OpenDataStream(DumpPath());
  if (f == nullptr) {
    if (errno != ENOENT) LOG(1, "%s %s not read: %s\n", DumpPath().c_str(), DataFileError(errno));
    return 0;
  }
  uint32_t now = Now();
  int added = 0;
  char line[1024];
  for (;;) {
    LineRead read = ReadLine(f, line);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kSpoiled) continue;
    int result = LoadLine(*this, line, now);
    if (result < 0) break;
    added += result;
  }
  fclose(f);
  return added;
}

int AnswerCache::WriteDump() {
  if (Config().settings.CacheDump == 0) return 0;
  std::string text;
  uint32_t now = Now();
  {
    auto locked = table_->Lock();
    CacheTable& cache = *locked;
    for (const CacheNode* head : cache.buckets) {
      for (const CacheNode* node = head; node; node = node->order.next) {
        if (!Expired(node->entry, now)) AppendEntry(text, node->entry);
      }
    }
  }
  // The file is written without the lock: lookups never wait for the disk.
  // A new dump is private: it lists the names the network looked up.
  return ReplaceFileAtomically(DumpPath(), text, 0600, ".cache-XXXXXX") ? 1 : 0;
}

namespace {

// Empties the cache into the graveyard. Handles go on from where they are.
void TakeAll(CacheTable& cache, Graveyard& gone) {
  for (CacheNode*& head : cache.buckets) {
    while (head) {
      CacheNode* next = head->order.next;
      gone.Add(head);
      head = next;
    }
  }
  gone.tables[0] = cache.names.slots;
  gone.tables[1] = cache.keys.slots;
  cache.names = Index{};
  cache.keys = Index{};
  memset(cache.live, 0, sizeof cache.live);
  memset(cache.wheel, 0, sizeof cache.wheel);
  cache.wildcard_mx = 0;
  cache.walk_node = nullptr;
}

}  // namespace

void AnswerCache::Clear() {
  {
    Graveyard gone;
    auto locked = table_->Lock();
    CacheTable& cache = *locked;
    TakeAll(cache, gone);
  }
  WriteDump();
}

int AnswerCache::Remove(uint64_t handle) {
  if (handle == 0) return 0;
  Graveyard gone;
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  for (CacheNode* head : cache.buckets) {
    for (CacheNode* node = head; node; node = node->order.next) {
      if (node->entry.Handle == handle) {
        Bury(cache, node, gone);
        return 1;
      }
    }
  }
  return 0;
}

size_t AnswerCache::CopyEntry(uint64_t cursor, void* out, size_t capacity) {
  auto locked = table_->Lock();
  CacheTable& cache = *locked;
  const CacheNode* node = nullptr;
  if (cursor != 0 && cache.walk_node && cache.walk_node->entry.Handle == cursor) node = cache.walk_node;
  for (int b = 0; b < kBuckets && !node; b++) {
    for (const CacheNode* n = cache.buckets[b]; n; n = n->order.next) {
      if (cursor == 0 || n->entry.Handle == cursor) {
        node = n;
        break;
      }
    }
  }
  if (node == nullptr) return 0;
  size_t size = CacheEntrySize(&node->entry);
  if (capacity < size) return 0;
  memcpy(out, &node->entry, size);
  const CacheNode* next = node->order.next;
  for (int b = BucketOf(node) + 1; b < kBuckets && !next; b++) next = cache.buckets[b];
  cache.walk_node = next;
  uint64_t next_handle = next ? next->entry.Handle : 0;
  memcpy(static_cast<uint8_t*>(out) + offsetof(CacheEntry, Next), &next_handle, sizeof next_handle);
  return size;
}

void AnswerCache::Reset() {
  {
    Graveyard gone;
    auto locked = table_->Lock();
    CacheTable& cache = *locked;
    TakeAll(cache, gone);
    cache.next_handle = 1;
    cache.swept = 0;
  }
  CacheClock = [] { return time(nullptr); };
}
