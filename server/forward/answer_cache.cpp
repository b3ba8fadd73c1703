#include "server/forward/answer_cache.h"

#include "platform/atomic_file.h"
#include "platform/data_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "server/engine/dns_message.h"
#include "server/service/configuration.h"
#include "server/service/logging.h"

std::mutex CacheLock;
CacheClockFunction CacheClock = [] { return time(nullptr); };

namespace {

constexpr int kBuckets = 256;
constexpr int kMaxAddresses = 16;  // addresses in one answer
constexpr int kMaxChased = 4;      // CNAME targets whose addresses follow
constexpr char kReverseSuffix[] = ".in-addr.arpa";
constexpr size_t kReverseSuffixLength = sizeof kReverseSuffix - 1;

// A list link in front of the wire block. entry.Next is not kept up to
// date in memory; only copies for the control socket carry it.
struct CacheNode {
  CacheNode* next;
  CacheEntry entry;  // followed by owner and data
};

// Guarded by CacheLock.
struct AnswerCache {
  CacheNode* buckets[kBuckets];
  uint64_t next_handle;
  // The Next handle the last copy gave out and its bucket: a walk asks for
  // it next, and finding it there spares a search of the whole table.
  uint64_t walk_handle;
  int walk_bucket;
};
AnswerCache Cache = {{}, 1, 0, 0};

uint32_t Now() { return static_cast<uint32_t>(CacheClock()); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name's bucket is the low 8 bits of this hash of its text.
uint32_t NameHash(const char* name, size_t n, uint32_t hash = 5381) {
  for (size_t i = 0; i < n; i++) {
    hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[i])));
  }
  return hash;
}

int BucketOf(const char* name, size_t n) { return static_cast<int>(NameHash(name, n) & 0xFF); }

bool Expired(const CacheEntry& e, uint32_t now) { return e.Expiry <= now; }

bool NameIs(const CacheEntry& e, const char* name, size_t n) {
  return e.NameLength == n && memcmp(CacheEntryOwner(&e), name, n) == 0;
}

// "*.example.com" covers every longer name that ends in ".example.com".
bool WildcardCovers(const CacheEntry& e, const char* name, size_t n) {
  const char* owner = CacheEntryOwner(&e);
  if (e.NameLength == 0 || owner[0] != '*') return false;
  size_t rest = e.NameLength - 1u;
  return n > rest && memcmp(name + n - rest, owner + 1, rest) == 0;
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
uint8_t* BeginRecord(uint8_t* pos, const uint8_t* end, const char* owner, size_t n, uint16_t type,
                     uint32_t ttl, size_t rdlength) {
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
  uint32_t ceiling = static_cast<uint32_t>(Settings.ClientTTL);
  return left < ceiling ? left : ceiling;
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

// Writes one cached record with the given owner and logs it. False when it
// does not fit or its data has no wire form.
bool WriteEntry(uint8_t** pos, const uint8_t* end, const char* owner, size_t n, const CacheEntry& e,
                uint32_t now) {
  uint32_t ttl = SentTTL(e, now);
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
      LOG(1, "%s cache %s %u IN A %s\n", Printable(owner, n, safe_owner), ttl, FormatIPv4(e.Key, text));
      return true;
    }
    case kTypeAAAA: {
      if (d != 16 || !(p = BeginRecord(*pos, end, owner, n, kTypeAAAA, ttl, 16))) return false;
      memcpy(p, data, 16);
      *pos = p + 16;
      char text[kIPv6TextSize];
      LOG(1, "%s cache %s %u IN AAAA %s\n", Printable(owner, n, safe_owner), ttl,
          FormatIPv6(reinterpret_cast<const uint8_t*>(data), text));
      return true;
    }
    case kTypeNS:
    case kTypeCNAME: {
      uint16_t type = static_cast<uint16_t>(e.Type);
      if (!IsWireName(data, d) || !(p = BeginRecord(*pos, end, owner, n, type, ttl, WireNameLength(d))))
        return false;
      *pos = PutName(p, data, d);
      LOG(1, "%s cache %s %u IN %s %s\n", Printable(owner, n, safe_owner), ttl,
          type == kTypeNS ? "NS" : "CNAME", Printable(data, d, safe_data));
      return true;
    }
    case kTypeMX: {
      if (!IsWireName(data, d) || !(p = BeginRecord(*pos, end, owner, n, kTypeMX, ttl, 2 + WireNameLength(d))))
        return false;
      p = Put16(p, static_cast<uint16_t>(e.Key));
      *pos = PutName(p, data, d);
      LOG(1, "%s cache %s %u MX %u %s\n", Printable(owner, n, safe_owner), ttl, e.Key & 0xFFFF,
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
      LOG(1, "%s cache %s %u SRV %u %u %u %s\n", Printable(owner, n, safe_owner), ttl, e.Key >> 16,
          e.Key & 0xFFFF, e.Aux, Printable(data, d, safe_data));
      return true;
    }
    default:
      return false;
  }
}

// One lookup's walk over a bucket: returns the next live entry that
// matches, moved to the front of the bucket, and frees the expired entries
// it passes. cursor starts as nullptr and carries the walk on: it is left
// on the entry behind which the walk continues.
template <typename Match>
CacheNode* NextMatch(CacheNode*& head, CacheNode*& cursor, uint32_t now, Match match) {
  CacheNode* prev = cursor;
  CacheNode* node = prev ? prev->next : head;
  while (node) {
    if (Expired(node->entry, now)) {
      CacheNode* next = node->next;
      if (prev) {
        prev->next = next;
      } else {
        head = next;
      }
      free(node);
      node = next;
      continue;
    }
    if (match(node->entry)) {
      if (prev) {
        prev->next = node->next;
        node->next = head;
        head = node;
        cursor = prev;
      } else {
        cursor = node;
      }
      return node;
    }
    prev = node;
    node = node->next;
  }
  return nullptr;
}

// Writes every match of one bucket. Called holding CacheLock.
template <typename Match>
int WriteMatches(int bucket, const char* owner, size_t n, uint8_t** pos, const uint8_t* end,
                 uint32_t now, Match match) {
  int written = 0;
  CacheNode* cursor = nullptr;
  while (CacheNode* node = NextMatch(Cache.buckets[bucket], cursor, now, match)) {
    if (WriteEntry(pos, end, owner, n, node->entry, now)) written++;
  }
  return written;
}

void FreeChain(CacheNode* node) {
  while (node) {
    CacheNode* next = node->next;
    free(node);
    node = next;
  }
}

std::string DumpPath() { return std::string(Paths.Directory) + "cache.dmp"; }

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
      uint8_t b[4];
      memcpy(b, &e.Key, 4);
      AppendLine(out, "%u.%u.%u.%u.in-addr.arpa\tPTR\t%s\t%u\n", b[3], b[2], b[1], b[0],
                 DumpText(name), e.Expiry);
      break;
    }
    case kTypeMX:
      AppendLine(out, "%s\tMX\t%u\t%s\t%u\n", DumpText(name), e.Key & 0xFFFF, DumpText(data), e.Expiry);
      break;
    case kTypeAAAA: {
      if (e.DataLength != 16) break;
      char address[kIPv6TextSize];
      AppendLine(out, "%s\tAAAA\t%s\t%u\n", DumpText(name),
                 FormatIPv6(reinterpret_cast<const uint8_t*>(data), address), e.Expiry);
      break;
    }
    case kTypeSRV:
      AppendLine(out, "%s\tSRV\t%u\t%u\t%u\t%s\t%u\n", DumpText(name), e.Key >> 16, e.Key & 0xFFFF,
                 e.Aux, DumpText(data), e.Expiry);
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
int LoadLine(char* line, uint32_t now) {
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
    if (count < 4 || !ReverseNameAddress(field[0], strlen(field[0]), &key)) return 0;
    type = kTypePTR;
    name = RootAware(field[2]);
    expiry_text = field[3];
  } else {
    return 0;
  }
  uint32_t expiry;
  if (!ParseNumber(expiry_text, 0xFFFFFFFF, &expiry) || expiry < now) return 0;
  return CacheAdd(1, type, name, key, static_cast<uint16_t>(aux), data, data_length, expiry) ? 1 : -1;
}

}  // namespace

uint64_t CacheAdd(int absolute, uint32_t type, const char* name, uint32_t key, uint16_t aux,
                  const char* data, int data_length, uint32_t ttl) {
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

  int bucket = BucketOf(owner, n);
  uint32_t now = Now();
  uint32_t server_ttl = static_cast<uint32_t>(Settings.ServerTTL);
  if (ttl < server_ttl) ttl = server_ttl;
  // A minimum TTL near 2^32 means "keep it": never let it wrap into the past.
  uint32_t expiry = absolute ? ttl : (ttl > UINT32_MAX - now ? UINT32_MAX : now + ttl);
  const int32_t limit = Settings.CacheEntries;
  const int32_t limit_a = Settings.CacheA;
  const int32_t limit_aaaa = Settings.CacheAAAA;

  CacheNode* dropped = nullptr;
  CacheNode* cut = nullptr;
  uint64_t handle = 0;
  {
    std::lock_guard<std::mutex> guard(CacheLock);
    CacheNode** link = &Cache.buckets[bucket];
    int32_t live = 0;
    int32_t a_count = 0;
    int32_t aaaa_count = 0;
    bool refused = false;
    while (*link && !refused) {
      CacheNode* node = *link;
      if (live >= limit) {
        cut = node;
        *link = nullptr;
        break;
      }
      const CacheEntry& e = node->entry;
      if (Expired(e, now)) {
        *link = node->next;
        node->next = dropped;
        dropped = node;
        continue;
      }
      if (NameIs(e, owner, n)) {
        bool same_data = data != nullptr && e.DataLength == d && memcmp(CacheEntryData(&e), target, d) == 0;
        switch (e.Type) {
          case kTypeCNAME:
            refused = true;
            break;
          case kTypeA:
            refused = ++a_count >= limit_a || e.Key == key;
            break;
          case kTypePTR:
            refused = e.Key == key;
            break;
          case kTypeNS:
          case kTypeMX:
          case kTypeSRV:
            refused = same_data;
            break;
          case kTypeAAAA:
            refused = ++aaaa_count >= limit_aaaa || same_data;
            break;
          default:
            break;
        }
      }
      live++;
      link = &node->next;
    }
    if (!refused) {
      auto* fresh = static_cast<CacheNode*>(calloc(1, offsetof(CacheNode, entry) + 40 + n + d));
      if (fresh != nullptr) {
        CacheEntry& e = fresh->entry;
        e.Handle = handle = Cache.next_handle++;
        e.Expiry = expiry;
        e.Key = key;
        e.Aux = aux;
        e.Type = type;
        e.DataLength = static_cast<uint8_t>(d);
        e.NameLength = static_cast<uint8_t>(n);
        memcpy(CacheEntryOwner(&e), owner, n + 1);
        memcpy(CacheEntryData(&e), target, d + 1);
        if (absolute) {
          // link is the end of what the walk kept.
          *link = fresh;
        } else {
          fresh->next = Cache.buckets[bucket];
          Cache.buckets[bucket] = fresh;
        }
      }
    }
  }
  FreeChain(dropped);
  FreeChain(cut);
  if (handle != 0) {
    char safe[kNameBufferSize];
    LOG(2, "%s cache add %s %u IN %s\n", Printable(owner, n, safe), expiry - now, TypeName(type));
  }
  return handle;
}

int CacheLookupAddress(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t type) {
  if (!ValidQuery(name, length) || (type != kTypeA && type != kTypeAAAA)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t now = Now();
  std::lock_guard<std::mutex> guard(CacheLock);
  // Every match moves to the front, also those beyond the ones answered.
  CacheNode* kept[kMaxAddresses];
  int k = 0;
  CacheNode*& head = Cache.buckets[BucketOf(name, n)];
  CacheNode* cursor = nullptr;
  auto match = [&](const CacheEntry& e) { return e.Type == type && NameIs(e, name, n); };
  while (CacheNode* node = NextMatch(head, cursor, now, match)) {
    if (k < kMaxAddresses) kept[k++] = node;
  }
  // A random first address spreads the clients over the servers.
  int start = k >= 2 ? rand() % k : 0;
  int written = 0;
  for (int j = 0; j < k; j++) {
    if (WriteEntry(pos, end, name, n, kept[(start + j) % k]->entry, now)) written++;
  }
  return written;
}

int CacheLookupNS(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t now = Now();
  std::lock_guard<std::mutex> guard(CacheLock);
  return WriteMatches(BucketOf(name, n), name, n, pos, end, now,
                      [&](const CacheEntry& e) { return e.Type == kTypeNS && NameIs(e, name, n); });
}

int CacheLookupSRV(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t now = Now();
  std::lock_guard<std::mutex> guard(CacheLock);
  return WriteMatches(BucketOf(name, n), name, n, pos, end, now,
                      [&](const CacheEntry& e) { return e.Type == kTypeSRV && NameIs(e, name, n); });
}

int CacheLookupMX(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t now = Now();
  // A wildcard owner "*" + suffix is filed in the bucket of its own name,
  // not in the one of the names it covers: visit the buckets of every
  // owner that could cover this name, the name's own bucket first.
  int own = BucketOf(name, n);
  bool visit[kBuckets] = {};
  const uint32_t star = NameHash("*", 1);
  for (size_t k = 0; k < n; k++) visit[NameHash(name + n - k, k, star) & 0xFF] = true;
  visit[own] = false;
  auto match = [&](const CacheEntry& e) {
    return e.Type == kTypeMX && (NameIs(e, name, n) || WildcardCovers(e, name, n));
  };
  std::lock_guard<std::mutex> guard(CacheLock);
  int written = WriteMatches(own, name, n, pos, end, now, match);
  for (int b = 0; b < kBuckets; b++) {
    if (visit[b]) written += WriteMatches(b, name, n, pos, end, now, match);
  }
  return written;
}

int CacheLookupCNAME(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t chase_type,
                     uint32_t* chased) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t now = Now();
  // Copies: the entries may be gone once the lock is released.
  char targets[kMaxChased][kNameBufferSize];
  int target_lengths[kMaxChased];
  int remembered = 0;
  int written = 0;
  {
    std::lock_guard<std::mutex> guard(CacheLock);
    CacheNode*& head = Cache.buckets[BucketOf(name, n)];
    CacheNode* cursor = nullptr;
    auto match = [&](const CacheEntry& e) { return e.Type == kTypeCNAME && NameIs(e, name, n); };
    while (CacheNode* node = NextMatch(head, cursor, now, match)) {
      if (!WriteEntry(pos, end, name, n, node->entry, now)) continue;
      written++;
      // Only a written CNAME explains the addresses that follow it.
      if (remembered < kMaxChased) {
        memcpy(targets[remembered], CacheEntryData(&node->entry), node->entry.DataLength + 1u);
        target_lengths[remembered++] = node->entry.DataLength;
      }
    }
  }
  if (chase_type != 0) {
    uint32_t sum = 0;
    for (int j = remembered - 1; j >= 0; j--) {
      sum += static_cast<uint32_t>(CacheLookupAddress(targets[j], target_lengths[j], pos, end, chase_type));
    }
    if (chased) *chased += sum;
  }
  return written;
}

int CacheLookupPTR(const char* name, int length, uint8_t** pos, uint8_t* end) {
  if (!ValidQuery(name, length)) return 0;
  size_t n = static_cast<size_t>(length);
  uint32_t key;
  if (!ReverseNameAddress(name, n, &key)) return 0;
  uint32_t now = Now();
  std::lock_guard<std::mutex> guard(CacheLock);
  // Filed under the host name: any bucket may hold it.
  const CacheEntry* found = nullptr;
  for (int b = 0; b < kBuckets && !found; b++) {
    for (const CacheNode* node = Cache.buckets[b]; node; node = node->next) {
      if (node->entry.Type == kTypePTR && node->entry.Key == key) {
        found = &node->entry;
        break;
      }
    }
  }
  if (found == nullptr || Expired(*found, now)) return 0;
  const char* host = CacheEntryOwner(found);
  size_t h = found->NameLength;
  uint32_t ttl = SentTTL(*found, now);
  uint8_t* p;
  if (!IsWireName(host, h) || !(p = BeginRecord(*pos, end, name, n, kTypePTR, ttl, WireNameLength(h))))
    return 0;
  *pos = PutName(p, host, h);
  char safe_name[kNameBufferSize];
  char safe_host[kNameBufferSize];
  LOG(1, "%s cache %s %u IN PTR %s\n", Printable(name, n, safe_name), ttl, Printable(host, h, safe_host));
  return 1;
}

int LoadCacheDump() {
  if (Settings.CacheDump == 0) return 0;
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
    int result = LoadLine(line, now);
    if (result < 0) break;
    added += result;
  }
  fclose(f);
  return added;
}

int WriteCacheDump() {
  if (Settings.CacheDump == 0) return 0;
  std::string text;
  uint32_t now = Now();
  {
    std::lock_guard<std::mutex> guard(CacheLock);
    for (const CacheNode* head : Cache.buckets) {
      for (const CacheNode* node = head; node; node = node->next) {
        if (!Expired(node->entry, now)) AppendEntry(text, node->entry);
      }
    }
  }
  // The file is written without the lock: lookups never wait for the disk.
  // A new dump is private: it lists the names the network looked up.
  return ReplaceFileAtomically(DumpPath(), text, 0600, ".cache-XXXXXX") ? 1 : 0;
}

void ClearCache() {
  CacheNode* heads[kBuckets];
  {
    std::lock_guard<std::mutex> guard(CacheLock);
    memcpy(heads, Cache.buckets, sizeof heads);
    memset(Cache.buckets, 0, sizeof Cache.buckets);
  }
  for (CacheNode* head : heads) FreeChain(head);
  WriteCacheDump();
}

int RemoveCacheEntry(uint64_t handle) {
  if (handle == 0) return 0;
  CacheNode* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(CacheLock);
    for (int b = 0; b < kBuckets && !found; b++) {
      for (CacheNode** link = &Cache.buckets[b]; *link; link = &(*link)->next) {
        if ((*link)->entry.Handle == handle) {
          found = *link;
          *link = found->next;
          break;
        }
      }
    }
  }
  free(found);
  return found != nullptr;
}

size_t CopyCacheEntry(uint64_t cursor, void* out, size_t capacity) {
  std::lock_guard<std::mutex> guard(CacheLock);
  int bucket = 0;
  const CacheNode* node = nullptr;
  if (cursor != 0 && cursor == Cache.walk_handle) {
    for (const CacheNode* n = Cache.buckets[Cache.walk_bucket]; n; n = n->next) {
      if (n->entry.Handle == cursor) {
        node = n;
        bucket = Cache.walk_bucket + 1;
        break;
      }
    }
  }
  for (; bucket < kBuckets && !node; bucket++) {
    for (const CacheNode* n = Cache.buckets[bucket]; n; n = n->next) {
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
  // bucket is already one past the entry's own.
  uint64_t next = 0;
  int next_bucket = bucket - 1;
  if (node->next) {
    next = node->next->entry.Handle;
  } else {
    for (; bucket < kBuckets && next == 0; bucket++) {
      if (Cache.buckets[bucket]) {
        next = Cache.buckets[bucket]->entry.Handle;
        next_bucket = bucket;
      }
    }
  }
  Cache.walk_handle = next;
  Cache.walk_bucket = next_bucket;
  memcpy(static_cast<uint8_t*>(out) + offsetof(CacheEntry, Next), &next, sizeof next);
  return size;
}

void ResetCache() {
  CacheNode* heads[kBuckets];
  {
    std::lock_guard<std::mutex> guard(CacheLock);
    memcpy(heads, Cache.buckets, sizeof heads);
    memset(Cache.buckets, 0, sizeof Cache.buckets);
    Cache.next_handle = 1;
    Cache.walk_handle = 0;
  }
  for (CacheNode* head : heads) FreeChain(head);
  CacheClock = [] { return time(nullptr); };
}
