#include "server/store/zone_database.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

GuardedZone Zone;

int LowerName(char* name) {
  int n = 0;
  for (; name[n]; n++) {
    if (name[n] >= 'A' && name[n] <= 'Z') name[n] = static_cast<char>(name[n] - 'A' + 'a');
  }
  return n;
}

int StripTrailingDot(char* name) {
  size_t n = strlen(name);
  if (n == 0 || name[n - 1] != '.') return 0;
  name[n - 1] = '\0';
  return 1;
}

int AppendDomain(char* name, const char* domain) {
  size_t n = strlen(name);
  size_t d = strlen(domain);
  if (d == 0 || n + 1 + d >= 256) return 0;
  name[n] = '.';
  memcpy(name + n + 1, domain, d + 1);
  return 1;
}

namespace {

bool EndsWith(const char* name, size_t n, const char* suffix, size_t s) {
  return n >= s && memcmp(name + n - s, suffix, s) == 0;
}

ZoneNode*& ListHead(ZoneDatabase& zone, ZoneList list) { return list == ZoneList::kLive ? zone.live : zone.staging; }

bool SameText(const ZoneRecord& r, const char* data, size_t length) {
  return r.DataLength == length && memcmp(RecordData(&r), data, length) == 0;
}

int AddToList(ZoneDatabase& zone, ZoneList list, uint32_t type, const char* owner, uint32_t ttl, uint32_t value,
              uint16_t port, const char* data, int data_length) {
  char name[256];
  size_t owner_length = strnlen(owner, 256);
  if (owner_length > 255) return 0;
  memcpy(name, owner, owner_length + 1);
  StripTrailingDot(name);
  size_t name_length = static_cast<size_t>(LowerName(name));
  if (!IsEncodableName(name, name_length)) return 0;

  char text[256];
  size_t length = 0;
  const char* stored = nullptr;
  if (data != nullptr && data_length == 0) {
    size_t n = strnlen(data, 256);
    if (n > 255) return 0;
    memcpy(text, data, n + 1);
    // A trailing dot would encode as an extra empty label behind the name.
    StripTrailingDot(text);
    length = static_cast<size_t>(LowerName(text));
    if (!IsEncodableName(text, length)) return 0;
    stored = text;
  } else if (data != nullptr) {
    if (data_length < 0 || data_length > 255) return 0;
    length = static_cast<size_t>(data_length);
    stored = data;
  }
  if (ttl == 0) ttl = zone.header.TTL;

  ZoneNode* tail = nullptr;
  for (ZoneNode* n = ListHead(zone, list); n; n = n->next) {
    tail = n;
    const ZoneRecord& r = n->record;
    if (r.NameLength != name_length || memcmp(RecordOwner(&r), name, name_length) != 0) continue;
    if (type == kTypeCNAME || r.Type == kTypeCNAME) return 0;
    if (r.Type != type) continue;
    switch (type) {
      case kTypeA:
        if (r.Value == value) return 0;
        break;
      case kTypeNS:
        if (SameText(r, stored, length)) return 0;
        break;
      case kTypeMX:
      case kTypeSRV:  // the port is not compared
        if (r.Value == value && SameText(r, stored, length)) return 0;
        break;
      case kTypeAAAA:
        if (SameText(r, stored, length)) return 0;
        break;
      default:
        break;
    }
  }
  size_t block = 40 + name_length + length;
  auto* node = static_cast<ZoneNode*>(malloc(offsetof(ZoneNode, record) + block));
  if (node == nullptr) return 0;
  memset(node, 0, offsetof(ZoneNode, record) + block);
  ZoneRecord& r = node->record;
  r.Handle = ++zone.next_handle;
  r.TTL = ttl;
  r.Value = value;
  r.LocalFlag = static_cast<uint16_t>(ClassifyName(zone, name) & 1);
  r.Port = port;
  r.Type = type;
  r.DataLength = static_cast<uint8_t>(length);
  r.NameLength = static_cast<uint8_t>(name_length);
  memcpy(RecordOwner(&r), name, name_length + 1);
  if (length) memcpy(RecordData(&r), stored, length);
  if (tail) {
    tail->next = node;
    tail->record.Next = r.Handle;
  } else {
    ListHead(zone, list) = node;
  }
  if (list == ZoneList::kLive) zone.header.RecordListHead = zone.live->record.Handle;
  return 1;
}

}  // namespace

int ClassifyName(const ZoneDatabase& zone, const char* name) {
  size_t n = strlen(name);
  size_t L = static_cast<size_t>(zone.header.DomainLength);
  if (L > 0) {
    if (EndsWith(name, n, zone.header.Domain, L)) return 1;
  } else if (strchr(name, '.') == nullptr) {
    return 1;
  }
  size_t D = static_cast<size_t>(zone.dhcp_domain_length);
  if (Config().settings.DhcpDomainCname && D > 0 && EndsWith(name, n, zone.dhcp_domain, D)) {
    return zone.domain_was_empty ? 3 : 1;
  }
  return 0;
}

ZoneHeader* FindZone(ZoneDatabase& zone, const char* name) {
  if (zone.header.Domain[0] == '\0') return nullptr;
  for (const char* p = name;;) {
    if (strcasecmp(p, zone.header.Domain) == 0) return &zone.header;
    const char* dot = strchr(p, '.');
    if (dot == nullptr) return nullptr;
    p = dot + 1;
  }
}

int AddRecord(ZoneDatabase& zone, uint32_t type, const char* owner, uint32_t ttl, uint32_t value, uint16_t port,
              const char* data, int data_length) {
  return AddToList(zone, ZoneList::kLive, type, owner, ttl, value, port, data, data_length);
}

int AddStagedRecord(ZoneDatabase& zone, uint32_t type, const char* owner, uint32_t ttl, uint32_t value, uint16_t port,
                    const char* data, int data_length) {
  return AddToList(zone, ZoneList::kStaging, type, owner, ttl, value, port, data, data_length);
}

ZoneNode* FindRecord(ZoneDatabase& zone, ZoneList list, const char* owner, uint32_t type) {
  for (ZoneNode* n = ListHead(zone, list); n; n = n->next) {
    if ((type == kTypeANY || n->record.Type == type) && strcmp(RecordOwner(&n->record), owner) == 0) return n;
  }
  return nullptr;
}

ZoneNode* FindAddressRecord(ZoneDatabase& zone, uint32_t address) {
  for (ZoneNode* n = zone.live; n; n = n->next) {
    if (n->record.Type == kTypeA && n->record.Value == address) return n;
  }
  return nullptr;
}

ZoneNode* FindAddress6Record(ZoneDatabase& zone, const uint8_t address[16]) {
  for (ZoneNode* n = zone.live; n; n = n->next) {
    const ZoneRecord& r = n->record;
    if (r.Type == kTypeAAAA && r.DataLength == 16 && memcmp(RecordData(&r), address, 16) == 0) return n;
  }
  return nullptr;
}

int SetZoneHeader(ZoneDatabase& zone, const char* domain, const char* server, const char* administrator,
                  uint32_t serial, uint32_t refresh, uint32_t retry, uint32_t expire, uint32_t ttl) {
  if (domain == nullptr || domain[0] == '\0') return 0;
  ZoneHeader& h = zone.header;
  // Copies first: the arguments may point into the header itself.
  char d[256], s[256], a[256];
  snprintf(d, sizeof d, "%s", domain);
  snprintf(s, sizeof s, "%s", server ? server : "");
  snprintf(a, sizeof a, "%s", administrator ? administrator : "");
  // Names are compared byte by byte in lower case; a trailing dot from a
  // hand-written setting would encode as an empty label.
  StripTrailingDot(d);
  StripTrailingDot(s);
  StripTrailingDot(a);
  LowerName(d);
  if (d[0] == '\0') return 0;
  memcpy(h.Domain, d, sizeof d);
  h.DomainLength = static_cast<int32_t>(strlen(h.Domain));
  // An empty server would become ".domain", which cannot be encoded.
  if (s[0] == '\0' || strcasecmp(s, d) == 0) {
    if (gethostname(h.Server, sizeof h.Server) != 0) h.Server[0] = '\0';
    h.Server[sizeof h.Server - 1] = '\0';
  } else {
    memcpy(h.Server, s, sizeof s);
  }
  if (strchr(h.Server, '.') == nullptr) AppendDomain(h.Server, h.Domain);
  if (a[0] == '\0') snprintf(a, sizeof a, "postmaster");
  memcpy(h.Administrator, a, sizeof a);
  if (strchr(h.Administrator, '.') == nullptr) AppendDomain(h.Administrator, h.Server);
  if (serial) h.Serial = serial;
  if (refresh) h.Refresh = refresh;
  if (retry) h.Retry = retry;
  if (expire) h.Expire = expire;
  if (ttl) h.TTL = ttl;
  return 1;
}

void DumpZone(const ZoneDatabase& zone, const LockedLog& log) {
  const ZoneHeader& h = zone.header;
  FILE* f = log.stream();
  fprintf(f, "%s.\tSOA\t%s.\t%s.", LogText(h.Domain).c_str(), LogText(h.Server).c_str(),
          LogText(h.Administrator).c_str());
  fprintf(f, " %u %u %u %u %u\n", h.Serial, h.Refresh, h.Retry, h.Expire, h.TTL);
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    const ZoneRecord& r = n->record;
    // Names from a transfer, the zone file or the hosts file: escaped like
    // every log line.
    std::string owner_text = LogText(RecordOwner(&r));
    std::string data_text = r.Type == kTypeA || r.Type == kTypeAAAA ? "" : LogText(RecordData(&r));
    const char* owner = owner_text.c_str();
    const char* data = data_text.c_str();
    switch (r.Type) {
      case kTypeA: {
        char text[kIPv4TextSize];
        fprintf(f, "%s %s %u A\t%s\n", log.stamp(), owner, r.TTL, FormatIPv4(r.Value, text));
        break;
      }
      case kTypeNS:
        fprintf(f, "%s %s %u NS\t%s\n", log.stamp(), owner, r.TTL, data);
        break;
      case kTypeCNAME:
        fprintf(f, "%s %s %u CNAME\t%s\n", log.stamp(), owner, r.TTL, data);
        break;
      case kTypeMX:
        fprintf(f, "%s %s %u MX\t%u\t%s\n", log.stamp(), owner, r.TTL, r.Value & 0xFFFF, data);
        break;
      case kTypeAAAA: {
        if (r.DataLength != 16) break;
        char text[kIPv6TextSize];
        fprintf(f, "%s %s %u AAAA\t%s\n", log.stamp(), owner, r.TTL,
                FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r)), text));
        break;
      }
      case kTypeSRV:
        fprintf(f, "%s %s %u SRV\t%u\t%u\t%u\t%s\n", log.stamp(), owner, r.TTL, r.Value >> 16, r.Value & 0xFFFF, r.Port,
                data);
        break;
      default:
        break;
    }
  }
}

void FreeRecordList(ZoneNode* first) {
  while (first) {
    ZoneNode* next = first->next;
    free(first);
    first = next;
  }
}

void ReplaceLiveList(GuardedZone& holder, const char* heading) {
  ZoneNode* old;
  {
    LockedZone zone = holder.Lock();
    for (ZoneNode* n = zone->staging; n; n = n->next) {
      n->record.LocalFlag = static_cast<uint16_t>(ClassifyName(*zone, RecordOwner(&n->record)) & 1);
    }
    old = zone->live;
    zone->live = zone->staging;
    zone->staging = nullptr;
    zone->header.RecordListHead = zone->live ? zone->live->record.Handle : 0;
  }
  FreeRecordList(old);
  LockedZone zone = holder.Lock();
  if (LogMode.load(std::memory_order_relaxed) >= 2) {
    LockedLog log = LockLog();
    if (heading) fprintf(log.stream(), "%s", heading);
    DumpZone(*zone, log);
  }
  zone->header.LoadedAt = static_cast<uint64_t>(time(nullptr));
}

void ClearZone(ZoneDatabase& zone) {
  FreeRecordList(zone.live);
  FreeRecordList(zone.staging);
  // Handles stay unique across clears.
  zone.header = ZoneHeader{};
  zone.live = nullptr;
  zone.staging = nullptr;
  memset(zone.dhcp_domain, 0, sizeof zone.dhcp_domain);
  zone.dhcp_domain_length = 0;
  zone.domain_was_empty = false;
  zone.header.Refresh = 36000;
  zone.header.Retry = 7200;
  zone.header.Expire = 72000;
  zone.header.TTL = 3600;
}

void ResetZoneDatabase() { ClearZone(*Zone.Lock()); }
