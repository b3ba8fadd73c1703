#include "server/engine/answer_builders.h"

#include <cstdlib>
#include <cstring>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "common/dns_message.h"
#include "common/reverse_name.h"
#include "server/config/logging.h"

namespace {

// Owner, type, class IN, TTL and RDLENGTH, when the whole record fits.
// Returns where the RDATA goes, or nullptr (nothing written).
uint8_t* BeginRecord(const Area& out, const char* owner, size_t owner_length, uint16_t type, uint32_t ttl,
                     size_t rdlength) {
  size_t need = owner_length + 2 + 10 + rdlength;
  // The order test comes first because a negative difference cast to size_t would look like a huge
  // amount of room.
  if (out.pos > out.end || static_cast<size_t>(out.end - out.pos) < need) return nullptr;
  uint8_t* p = EncodeName(out.pos, owner, owner_length);
  p = Put16(p, type);
  p = Put16(p, kClassIN);
  p = Put32(p, ttl);
  return Put16(p, static_cast<uint16_t>(rdlength));
}

// "*.home.lan" covers every name that ends in ".home.lan"; "*" covers all.
bool WildcardCovers(const ZoneRecord& r, const char* name, size_t n) {
  // For "*.home.lan" s is 9, the length of ".home.lan". "a.home.lan" (10) matches from its second
  // character, while "home.lan" (8) fails s < n, so a wildcard does not cover its own parent. For
  // "*" s is 0 and any name that is not empty matches.
  const char* owner = RecordOwner(&r);
  if (owner[0] != '*') return false;
  size_t s = r.NameLength - 1u;
  return s < n && memcmp(name + n - s, owner + 1, s) == 0;
}

// The local flag must be equal, not just set: a local query does not see records stored with flag
// 0, nor the other way round.
bool Qualifies(const ZoneRecord& r, uint32_t type, int query_local) {
  return r.Type == type && r.LocalFlag == query_local;
}

// The records owned by the name and those of the wildcards covering it,
// merged in list order, each once (a wildcard owner covers itself).
struct OwnOrCovering {
  const ZoneNode* own;
  const ZoneNode* wild;
  const char* name;
  size_t n;

  OwnOrCovering(const ZoneDatabase& zone, const char* name_, size_t n_)
      : own(FirstOfOwner(zone, name_, n_)), wild(FirstWildcard(zone)), name(name_), n(n_) {}

  const ZoneNode* Next() {
    while (wild && !WildcardCovers(wild->record, name, n)) wild = wild->wild_next;
    const ZoneNode* a = own;
    const ZoneNode* b = wild;
    if (a == b) {
      if (a) {
        own = a->owner_next;
        wild = b->wild_next;
      }
      return a;
    }
    if (b == nullptr || (a && a->rank < b->rank)) {
      own = a->owner_next;
      return a;
    }
    wild = b->wild_next;
    return b;
  }
};

// NS records of the name or covering it, as a transfer counts them.
uint32_t CountNS(const ZoneDatabase& zone, int query_local, const char* name, size_t n) {
  uint32_t count = 0;
  OwnOrCovering records(zone, name, n);
  while (const ZoneNode* node = records.Next()) count += Qualifies(node->record, kTypeNS, query_local);
  return count;
}

// Writes one zone record with the given owner in the format of its type and
// logs it. False when it does not fit (or has no wire form here).
bool WriteRecord(Area& out, const char* owner, size_t n, const ZoneRecord& r) {
  // out.pos is assigned only after BeginRecord has granted the full size, so a false return leaves
  // the area as it was and the caller may keep what it already holds.
  const char* data = RecordData(&r);
  uint8_t* p;
  switch (r.Type) {
    case kTypeA: {
      if (!(p = BeginRecord(out, owner, n, kTypeA, r.TTL, 4))) return false;
      // The address is copied as it lies in memory, without Put32, because Value already holds it
      // in network byte order. MX and SRV keep plain numbers in Value and need Put16.
      memcpy(p, &r.Value, 4);
      out.pos = p + 4;
      char text[kIPv4TextSize];
      LOG(1, "%s local %s %u IN A %s\n", owner, r.TTL, FormatIPv4(r.Value, text));
      return true;
    }
    case kTypeAAAA: {
      if (!(p = BeginRecord(out, owner, n, kTypeAAAA, r.TTL, r.DataLength))) return false;
      memcpy(p, data, r.DataLength);
      out.pos = p + r.DataLength;
      if (r.DataLength == 16) {
        char text[kIPv6TextSize];
        LOG(1, "%s local %s %u IN AAAA %s\n", owner, r.TTL, FormatIPv6(reinterpret_cast<const uint8_t*>(data), text));
      }
      return true;
    }
    case kTypeNS:
    case kTypeCNAME: {
      if (!(p = BeginRecord(out, owner, n, static_cast<uint16_t>(r.Type), r.TTL, r.DataLength + 2u))) return false;
      out.pos = EncodeName(p, data, r.DataLength);
      if (r.Type == kTypeNS) {
        LOG(1, "%s local %s %u IN NS %s\n", owner, r.TTL, data);
      } else {
        LOG(1, "%s local %s %u IN CNAME %s\n", owner, r.TTL, data);
      }
      return true;
    }
    case kTypeMX: {
      // The 4 extra bytes are the 16-bit preference and the two bytes of overhead of the encoded
      // name.
      if (!(p = BeginRecord(out, owner, n, kTypeMX, r.TTL, r.DataLength + 4u))) return false;
      p = Put16(p, static_cast<uint16_t>(r.Value));
      out.pos = EncodeName(p, data, r.DataLength);
      LOG(1, "%s local %s %u IN MX %u %s\n", owner, r.TTL, r.Value & 0xFFFF, data);
      return true;
    }
    case kTypeSRV: {
      // The 8 extra bytes are priority, weight and port (6) and the name overhead (2). Value packs
      // priority in the high half and weight in the low half: priority 10, weight 5 is 0x000A0005.
      if (!(p = BeginRecord(out, owner, n, kTypeSRV, r.TTL, r.DataLength + 8u))) return false;
      p = Put16(p, static_cast<uint16_t>(r.Value >> 16));
      p = Put16(p, static_cast<uint16_t>(r.Value));
      p = Put16(p, r.Port);
      out.pos = EncodeName(p, data, r.DataLength);
      LOG(1, "%s local %s %u IN SRV %u %u %u %s\n", owner, r.TTL, r.Value >> 16, r.Value & 0xFFFF, r.Port, data);
      return true;
    }
    default:
      return false;
  }
}

// The glue of MX and SRV answers: A records of the target.
void AddGlue(const ZoneDatabase& zone, Area* glue, uint32_t* glue_count, int query_local, const ZoneRecord& r) {
  if (glue == nullptr) return;
  int g = AnswerAddress(zone, *glue, kTypeA, query_local, RecordData(&r), r.DataLength);
  if (glue_count) *glue_count += static_cast<uint32_t>(g);
}

}  // namespace

int AnswerAddress(const ZoneDatabase& zone, Area& out, uint16_t type, int query_local, const char* name, size_t n) {
  int written = 0;
  for (const ZoneNode* node = FirstOfOwner(zone, name, n); node; node = node->owner_next) {
    const ZoneRecord& r = node->record;
    if (!Qualifies(r, type, query_local)) continue;
    if (!WriteRecord(out, name, n, r)) return written;
    written++;
  }
  if (written) return written;
  // The last wildcard in list order wins.
  const ZoneRecord* last = nullptr;
  for (const ZoneNode* node = FirstWildcard(zone); node; node = node->wild_next) {
    if (Qualifies(node->record, type, query_local) && WildcardCovers(node->record, name, n)) last = &node->record;
  }
  return last && WriteRecord(out, name, n, *last) ? 1 : 0;
}

int AnswerNS(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, uint32_t* count,
             Area* glue, uint32_t* glue_count) {
  int total = 0;
  OwnOrCovering records(zone, name, n);
  while (const ZoneNode* node = records.Next()) {
    const ZoneRecord& r = node->record;
    if (!Qualifies(r, kTypeNS, query_local)) continue;
    if (!WriteRecord(out, name, n, r)) break;
    total++;
    if (glue) {
      AddGlue(zone, glue, glue_count, query_local, r);
    } else if (glue_count) {
      total += AnswerAddress(zone, out, kTypeA, query_local, RecordData(&r), r.DataLength);
    }
  }
  if (count) *count += static_cast<uint32_t>(total);
  return total;
}

int AnswerCNAME(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n) {
  int written = 0;
  for (const ZoneNode* node = FirstOfOwner(zone, name, n); node; node = node->owner_next) {
    const ZoneRecord& r = node->record;
    if (!Qualifies(r, kTypeCNAME, query_local)) continue;
    if (!WriteRecord(out, name, n, r)) return written;
    written++;
  }
  if (written) return written;
  for (const ZoneNode* node = FirstWildcard(zone); node; node = node->wild_next) {
    const ZoneRecord& r = node->record;
    if (!Qualifies(r, kTypeCNAME, query_local) || !WildcardCovers(r, name, n)) continue;
    if (!WriteRecord(out, name, n, r)) break;
    written++;
  }
  return written;
}

namespace {

// The RDATA is two encoded names and five 32-bit numbers. With server "ns.home.lan" (11) and
// administrator "admin.home.lan" (14) it is 13 + 16 + 20 = 49 bytes. The zone's TTL goes last, in
// the field for the minimum.
bool WriteSOA(Area& out, const ZoneHeader* zone, uint32_t ttl) {
  size_t dl = strlen(zone->Domain);
  size_t sl = strlen(zone->Server);
  size_t al = strlen(zone->Administrator);
  uint8_t* p = BeginRecord(out, zone->Domain, dl, kTypeSOA, ttl, sl + 2 + al + 2 + 20);
  if (p == nullptr) return false;
  p = EncodeName(p, zone->Server, sl);
  p = EncodeName(p, zone->Administrator, al);
  p = Put32(p, zone->Serial);
  p = Put32(p, zone->Refresh);
  p = Put32(p, zone->Retry);
  p = Put32(p, zone->Expire);
  out.pos = Put32(p, zone->TTL);
  LOG(1, "%s local %s %u IN SOA %s %s %u %u %u %u %u\n", zone->Domain, ttl, zone->Server, zone->Administrator,
      zone->Serial, zone->Refresh, zone->Retry, zone->Expire, zone->TTL);
  return true;
}

}  // namespace

int AnswerSOA(const ZoneDatabase& zone, Area& out, const char* name, Area* glue, uint32_t* glue_count) {
  const ZoneHeader* header = FindZone(zone, name);
  if (header == nullptr || strcmp(name, header->Domain) != 0) return 0;
  if (!WriteSOA(out, header, header->Refresh)) return 0;
  if (glue) {
    // The zone's NS records with their glue, all as additional records.
    uint32_t inline_glue = 0;
    AnswerNS(zone, *glue, 1, header->Domain, strlen(header->Domain), glue_count, nullptr, &inline_glue);
  }
  return 1;
}

int AnswerNegativeSOA(const ZoneDatabase& zone, Area& out, const char* name) {
  const ZoneHeader* header = FindZone(zone, name);
  if (header == nullptr) return 0;
  uint32_t ttl = header->TTL < header->Refresh ? header->TTL : header->Refresh;
  return WriteSOA(out, header, ttl) ? 1 : 0;
}

bool NameExists(const ZoneDatabase& zone, int query_local, const char* name, size_t n) {
  const ZoneHeader* header = FindZone(zone, name);
  if (header && strcmp(name, header->Domain) == 0) return true;
  for (const ZoneNode* node = FirstOfOwner(zone, name, n); node; node = node->owner_next) {
    if (node->record.LocalFlag == query_local) return true;
  }
  for (const ZoneNode* node = FirstWildcard(zone); node; node = node->wild_next) {
    if (node->record.LocalFlag == query_local && WildcardCovers(node->record, name, n)) return true;
  }
  // Records below the name: it is an empty non-terminal.
  return HasRecordsBelow(zone, name, n, query_local);
}

int AnswerCNAMEStep(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, char* target,
                    size_t* target_length) {
  const ZoneRecord* found = nullptr;
  for (const ZoneNode* node = FirstOfOwner(zone, name, n); node && !found; node = node->owner_next) {
    if (Qualifies(node->record, kTypeCNAME, query_local)) found = &node->record;
  }
  for (const ZoneNode* node = FirstWildcard(zone); node && !found; node = node->wild_next) {
    const ZoneRecord& r = node->record;
    if (Qualifies(r, kTypeCNAME, query_local) && WildcardCovers(r, name, n)) found = &r;
  }
  if (found == nullptr || found->DataLength == 0 || !WriteRecord(out, name, n, *found)) return 0;
  memcpy(target, RecordData(found), found->DataLength);
  target[found->DataLength] = '\0';
  *target_length = found->DataLength;
  return 1;
}

namespace {

// The PTR record that answers name with the owner of r.
int WritePTR(Area& out, const char* name, size_t n, const ZoneRecord& r) {
  uint8_t* p = BeginRecord(out, name, n, kTypePTR, r.TTL, r.NameLength + 2u);
  if (p == nullptr) return 0;
  out.pos = EncodeName(p, RecordOwner(&r), r.NameLength);
  LOG(1, "%s local %s %u IN PTR %s\n", name, r.TTL, RecordOwner(&r));
  return 1;
}

}  // namespace

int AnswerPTR(const ZoneDatabase& zone, Area& out, const char* name, size_t n) {
  uint8_t address6[16];
  if (ParseIp6ReverseName(name, n, address6)) {
    const ZoneNode* node = FindAddress6Record(zone, address6);
    return node ? WritePTR(out, name, n, node->record) : 0;
  }
  static const char kSuffix[] = ".in-addr.arpa";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  if (n < kSuffixLength || memcmp(name + n - kSuffixLength, kSuffix, kSuffixLength) != 0) return 0;
  char quad[256];
  memcpy(quad, name, n - kSuffixLength);
  quad[n - kSuffixLength] = '\0';
  uint32_t reversed;
  if (!ParseIPv4(quad, &reversed) || reversed == 0) return 0;
  uint8_t b[4];
  memcpy(b, &reversed, 4);
  uint8_t forward[4] = {b[3], b[2], b[1], b[0]};
  uint32_t address;
  memcpy(&address, forward, 4);
  const ZoneNode* node = FindAddressRecord(zone, address);
  if (node == nullptr) return 0;
  return WritePTR(out, name, n, node->record);
}

namespace {

int AnswerWithGlue(const ZoneDatabase& zone, Area& out, uint32_t type, int query_local, const char* name, size_t n,
                   Area* glue, uint32_t* glue_count, bool wildcard_pass) {
  int written = 0;
  for (const ZoneNode* node = FirstOfOwner(zone, name, n); node; node = node->owner_next) {
    const ZoneRecord& r = node->record;
    if (!Qualifies(r, type, query_local)) continue;
    if (!WriteRecord(out, name, n, r)) return written;
    written++;
    AddGlue(zone, glue, glue_count, query_local, r);
  }
  if (written || !wildcard_pass) return written;
  for (const ZoneNode* node = FirstWildcard(zone); node; node = node->wild_next) {
    const ZoneRecord& r = node->record;
    if (!Qualifies(r, type, query_local) || !WildcardCovers(r, name, n)) continue;
    if (!WriteRecord(out, name, n, r)) break;
    written++;
    AddGlue(zone, glue, glue_count, query_local, r);
  }
  return written;
}

}  // namespace

int AnswerMX(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, Area* glue,
             uint32_t* glue_count) {
  return AnswerWithGlue(zone, out, kTypeMX, query_local, name, n, glue, glue_count, true);
}

int AnswerSRV(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, Area* glue,
              uint32_t* glue_count) {
  return AnswerWithGlue(zone, out, kTypeSRV, query_local, name, n, glue, glue_count, false);
}

int AnswerDhcpAlias(const ZoneDatabase& zone, Area& out, char* name, size_t* n, uint32_t* answers) {
  size_t d = static_cast<size_t>(zone.dhcp_domain_length);
  size_t domain = static_cast<size_t>(zone.header.DomainLength);
  if (*n < d || domain == 0) return 0;
  size_t h = *n - d;
  // An alias that cannot be held (or encoded) leaves the name as it is.
  if (h + domain > 253) return 0;
  char alias[256];
  memcpy(alias, name, h);
  memcpy(alias + h, zone.header.Domain, domain + 1);
  size_t alias_length = h + domain;
  uint8_t* p = BeginRecord(out, name, *n, kTypeCNAME, zone.header.TTL, alias_length + 2);
  if (p) {
    out.pos = EncodeName(p, alias, alias_length);
    (*answers)++;
  }
  memcpy(name, alias, alias_length + 1);
  *n = alias_length;
  return p ? 1 : 0;
}

// Works in place and leaves the header's ID and flags alone. The buffer must have room for the new
// question, which can be longer than the old: a target of 8 characters gives 12 + 10 + 4 = 26
// bytes. Whatever lay behind it is dropped by the returned length.
int RewriteQuestion(uint8_t* request, const char* target, size_t target_length, uint16_t type) {
  uint8_t* p = EncodeName(request + kDnsHeaderSize, target, target_length);
  p = Put16(p, type);
  p = Put16(p, kClassIN);
  Put16(request + kOffsetQdCount, 1);
  Put16(request + kOffsetAnCount, 0);
  Put16(request + kOffsetNsCount, 0);
  Put16(request + kOffsetArCount, 0);
  return static_cast<int>(p - request);
}

namespace {

// The records behind the apex NS in a transfer: the address, alias, mail
// and service records of the zone and its subdomains, of the same kind.
bool TransferCarries(const ZoneRecord& r, const char* name, size_t n, int query_local) {
  if (r.NameLength < n || memcmp(RecordOwner(&r) + r.NameLength - n, name, n) != 0) return false;
  if (r.LocalFlag != query_local) return false;
  return r.Type == kTypeA || r.Type == kTypeAAAA || r.Type == kTypeCNAME || r.Type == kTypeMX || r.Type == kTypeSRV;
}

}  // namespace

TransferResult ZoneTransfer(QueryState& q, const ZoneDatabase& zone, const char* name, size_t n, int query_local,
                            bool last_question, int question_index) {
  if (!q.info->rights.transfer) {
    char text[kIpTextSize];
    LOG(1, "%s query refused from %s\n", FormatIpAddress(q.info->client, text));
    return TransferResult::kRefused;
  }
  // A transfer is one question alone.
  if (!last_question || question_index != 0 || FindRecord(zone, ZoneList::kLive, name, kTypeNS) == nullptr)
    return TransferResult::kStop;

  // The records go directly behind the question.
  q.out.pos = q.base + q.question_end;
  q.append_start = q.question_end;
  q.answers += static_cast<uint32_t>(AnswerSOA(zone, q.out, name, nullptr, nullptr));

  size_t so_far = static_cast<size_t>(q.out.pos - q.base);
  size_t size = 2 * so_far;
  for (const ZoneNode* node = zone.live; node; node = node->next) {
    // Owner and data (encoded +2 each), 10 fixed bytes, SRV's 6 more.
    size += node->record.NameLength + node->record.DataLength + 20u;
  }
  // Over UDP a transfer that does not fit the datagram stops after the
  // opening SOA; over TCP the work area bounds it.
  if (!q.tcp && size > q.capacity) return TransferResult::kStop;

  uint32_t expected = CountNS(zone, query_local, name, n);
  uint32_t written = static_cast<uint32_t>(AnswerNS(zone, q.out, query_local, name, n, nullptr, nullptr, nullptr));
  for (const ZoneNode* node = zone.live; node; node = node->next) {
    const ZoneRecord& r = node->record;
    if (!TransferCarries(r, name, n, query_local)) continue;
    expected++;
    if (WriteRecord(q.out, RecordOwner(&r), r.NameLength, r)) written++;
  }
  uint32_t closing = static_cast<uint32_t>(AnswerSOA(zone, q.out, name, nullptr, nullptr));
  bool opened = q.answers > 0;
  if (written < expected || (opened && closing == 0)) return TransferResult::kTooLarge;
  q.answers += written + closing;
  return TransferResult::kContinue;
}

int WriteTransferStep(const ZoneDatabase& zone, Area& out, const char* name, size_t n, int query_local,
                      TransferCursor* cursor) {
  uint8_t* start = out.pos;
  switch (cursor->phase) {
    case 0:
    case 3: {
      int written = AnswerSOA(zone, out, name, nullptr, nullptr);
      if (written == 0) {
        out.pos = start;
        return 0;
      }
      cursor->phase = cursor->phase == 0 ? 1 : 4;
      cursor->node = zone.live;
      return written;
    }
    case 1: {
      uint32_t expected = CountNS(zone, query_local, name, n);
      int written = AnswerNS(zone, out, query_local, name, n, nullptr, nullptr, nullptr);
      if (static_cast<uint32_t>(written) < expected) {
        out.pos = start;
        return 0;
      }
      cursor->phase = 2;
      cursor->node = zone.live;
      if (written > 0) return written;
      [[fallthrough]];
    }
    case 2: {
      const ZoneNode* node = cursor->node;
      while (node && !TransferCarries(node->record, name, n, query_local)) node = node->next;
      cursor->node = node;
      if (node == nullptr) {
        cursor->phase = 3;
        return WriteTransferStep(zone, out, name, n, query_local, cursor);
      }
      if (!WriteRecord(out, RecordOwner(&node->record), node->record.NameLength, node->record)) {
        out.pos = start;
        return 0;
      }
      cursor->node = node->next;
      return 1;
    }
    default:
      return -1;
  }
}
