#include "server/forward/reply_scan.h"

#include <cstring>
#include <utility>

#include "common/address.h"
#include "common/dns_message.h"
#include "common/reverse_name.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/engine/metrics_counters.h"

namespace {

// Ten days: the ceiling of the shortest TTL in a reply.
constexpr uint32_t kLongestTtl = 864000;

bool IsBlocked(BlockLists& blocks, const char* name) {
  int n = static_cast<int>(strlen(name));
  return Config().settings.Blocking && (blocks.FindHost(name, n) || blocks.FindDomain(name, n));
}

// Position behind the question section, or the message end.
size_t SkipQuestions(const uint8_t* m, size_t length) {
  size_t pos = kDnsHeaderSize;
  char name[kNameBufferSize];
  for (int i = Get16(m + kOffsetQdCount); i > 0 && pos < length; i--) {
    pos = DecodeName(m, length, pos, name, sizeof name) + 4;
  }
  return pos < length ? pos : length;
}

// The record at pos: its owner, type, class, TTL, RDATA offset and length.
struct Record {
  char owner[kNameBufferSize];
  uint16_t type, klass;
  uint32_t ttl;
  size_t ttl_at, rdata, rdlength;
};

// False when the record does not lie whole inside the message.
bool ReadRecord(const uint8_t* m, size_t length, size_t pos, Record* r) {
  size_t p = DecodeName(m, length, pos, r->owner, sizeof r->owner);
  if (p <= pos || p + 10 > length) return false;
  r->type = Get16(m + p);
  r->klass = Get16(m + p + 2);
  r->ttl_at = p + 4;
  r->ttl = Get32(m + p + 4);
  r->rdlength = Get16(m + p + 8);
  r->rdata = p + 10;
  return r->rdata + r->rdlength <= length;
}

const char* Text(const char* decoded) { return decoded[0] ? decoded + 1 : decoded; }

// A name inside RDATA, read within the record (compression may point back
// into the message).
void ReadTarget(const uint8_t* m, size_t length, size_t pos, char* out) {
  DecodeName(m, length, pos, out, kNameBufferSize);
}

// Aliases followed from the question name, and MX, NS and SRV targets whose
// addresses are taken from the authority and additional sections; what lies
// beyond is relayed but not cached.
constexpr int kMaxAliases = 8;
constexpr int kMaxTargets = 16;

// What a reply may put into the cache: the answer records of the question's
// name and of the aliases it leads to, and the addresses of the names those
// records point to inside the question's domain. Anything else an upstream
// adds speaks for names it was not asked about. Names are in the decoded
// form ".a.b" (lower case), so a plain compare suffices.
struct Entitled {
  uint16_t type = 0;  // of the question; 0: nothing is cached
  uint16_t answers = 0;
  int aliases = 0;
  char chain[kMaxAliases + 1][kNameBufferSize];  // the question name first
  const char* domain = "";                       // the question name's parent; "" the root
  int targets = 0;
  char target[kMaxTargets][kNameBufferSize];
};

bool OnChain(const Entitled& e, const char* owner) {
  for (int i = 0; i <= e.aliases; i++) {
    if (strcmp(e.chain[i], owner) == 0) return true;
  }
  return false;
}

bool InDomain(const Entitled& e, const char* name) {
  size_t n = strlen(name), d = strlen(e.domain);
  return n >= d && memcmp(name + n - d, e.domain, d) == 0;
}

// One pass over the answer section that follows CNAMEs from the end of the
// chain; true when it grew. A loop back into the chain ends it.
bool ExtendChain(const uint8_t* m, size_t length, size_t pos, Entitled* e) {
  bool grew = false;
  Record r;
  for (uint16_t i = 0; i < e->answers && pos < length && e->aliases < kMaxAliases; i++) {
    if (!ReadRecord(m, length, pos, &r)) break;
    pos = r.rdata + r.rdlength;
    if (r.type != kTypeCNAME || r.klass != kClassIN || strcmp(r.owner, e->chain[e->aliases]) != 0) continue;
    char* next = e->chain[e->aliases + 1];
    ReadTarget(m, length, r.rdata, next);
    if (OnChain(*e, next)) break;
    e->aliases++;
    grew = true;
  }
  return grew;
}

// Sets up e from the reply's one question; with any other count of
// questions nothing is cached.
void FindEntitled(const uint8_t* m, size_t length, size_t answers_at, Entitled* e) {
  if (Get16(m + kOffsetQdCount) != 1) return;
  size_t p = DecodeName(m, length, kDnsHeaderSize, e->chain[0], kNameBufferSize);
  if (p <= kDnsHeaderSize || p + 4 > length) return;
  e->type = Get16(m + p);
  e->answers = Get16(m + kOffsetAnCount);
  const char* parent = strchr(e->chain[0] + 1, '.');
  e->domain = parent ? parent : "";
  while (ExtendChain(m, length, answers_at, e)) {
  }
}

// An answer record on the chain, of the type asked (or an alias).
bool CachesAnswer(const Entitled& e, const Record& r) {
  return e.type != 0 && OnChain(e, r.owner) && (r.type == e.type || r.type == kTypeCNAME || e.type == kTypeANY);
}

// An address outside the answer section for a name a cached record points to.
bool CachesGlue(const Entitled& e, const Record& r) {
  if (r.type != kTypeA && r.type != kTypeAAAA) return false;
  for (int i = 0; i < e.targets; i++) {
    if (strcmp(e.target[i], r.owner) == 0) return true;
  }
  return false;
}

void NoteTarget(Entitled* e, const char* target) {
  if (e->targets < kMaxTargets && InDomain(*e, target)) strcpy(e->target[e->targets++], target);
}

// The owner of a negative answer's SOA must be the question name or one of
// its parents: the zone that can say the name is not there. Decoded names
// start with their dot, so a suffix match ends at a label boundary.
bool AtOrAbove(const char* owner, const char* name) {
  size_t o = strlen(owner), n = strlen(name);
  return o <= n && memcmp(name + n - o, owner, o) == 0;
}

// Writes a decoded name (".a.b", "" the root) as labels.
uint8_t* PutDecoded(uint8_t* p, const char* decoded) {
  if (decoded[0] == '\0') {
    *p = 0;
    return p + 1;
  }
  return EncodeName(p, decoded + 1, strlen(decoded + 1));
}

// NXDOMAIN, or NOERROR without answers, for the one question, with the SOA
// of the zone in the authority section (RFC 2308): kept for the smaller of
// the SOA's TTL and its MINIMUM. A referral (no SOA) is not an answer.
void KeepNegativeAnswer(NegativeCache& negative, const uint8_t* m, size_t length, uint16_t flags) {
  int rcode = flags & 0x000F;
  if (Config().forwarding.CacheAddresses == 0 || (rcode != kRcodeNxDomain && rcode != 0) || (flags & kFlagTC) ||
      Get16(m + kOffsetQdCount) != 1 || Get16(m + kOffsetAnCount) != 0)
    return;
  char question[kNameBufferSize];
  size_t p = DecodeName(m, length, kDnsHeaderSize, question, sizeof question);
  if (p <= kDnsHeaderSize || p + 4 > length || Get16(m + p + 2) != kClassIN || question[0] == '\0') return;
  uint16_t type = Get16(m + p);
  size_t pos = p + 4;
  Record r;
  for (uint16_t i = Get16(m + kOffsetNsCount); i > 0 && pos < length; i--) {
    if (!ReadRecord(m, length, pos, &r)) return;
    pos = r.rdata + r.rdlength;
    if (r.type != kTypeSOA || r.klass != kClassIN || !AtOrAbove(r.owner, question)) continue;
    char mname[kNameBufferSize], rname[kNameBufferSize];
    size_t end = r.rdata + r.rdlength;
    size_t q = DecodeName(m, end, r.rdata, mname, sizeof mname);
    size_t numbers = DecodeName(m, end, q, rname, sizeof rname);
    if (q <= r.rdata || numbers <= q || numbers + 20 != end) return;
    if ((mname[0] && !IsEncodableName(mname + 1, strlen(mname + 1))) ||
        (rname[0] && !IsEncodableName(rname + 1, strlen(rname + 1))) ||
        (r.owner[0] && !IsEncodableName(r.owner + 1, strlen(r.owner + 1))))
      return;
    NegativeSoa soa;
    strcpy(soa.owner, Text(r.owner));
    uint8_t* w = PutDecoded(soa.rdata, mname);
    w = PutDecoded(w, rname);
    memcpy(w, m + numbers, 20);
    soa.rdlength = static_cast<uint16_t>(w + 20 - soa.rdata);
    uint32_t minimum = Get32(m + numbers + 16);
    uint32_t ttl = r.ttl < minimum ? r.ttl : minimum;
    bool nxdomain = rcode == kRcodeNxDomain;
    negative.Add(Text(question), strlen(Text(question)), type, nxdomain, soa, ttl);
    LOG(2, "%s cache add %s %s %u IN %s\n", nxdomain ? "NXDOMAIN" : "NODATA", Text(question),
        ttl < kNegativeTtlCeiling ? ttl : kNegativeTtlCeiling, TypeName(type));
    return;
  }
}

}  // namespace

void ScanForwardedReply(const ReplyScanStores& stores, uint8_t* m, int message_length) {
  if (message_length < kDnsHeaderSize) return;
  size_t length = static_cast<size_t>(message_length);
  uint16_t flags = Get16(m + kOffsetFlags);
  if (!(flags & kFlagQR) || (flags & kFlagOpcode) || (flags & 0x0070)) return;
  KeepNegativeAnswer(stores.negative, m, length, flags);
  if (flags & 0x0007) return;
  size_t start = SkipQuestions(m, length);
  uint32_t records =
      static_cast<uint32_t>(Get16(m + kOffsetAnCount)) + Get16(m + kOffsetNsCount) + Get16(m + kOffsetArCount);

  uint32_t least = kLongestTtl;
  Record r;
  size_t pos = start;
  for (uint32_t i = 0; i < records && pos < length; i++) {
    if (!ReadRecord(m, length, pos, &r)) break;
    if (r.klass == kClassIN &&
        (r.type == kTypeA || r.type == kTypeNS || r.type == kTypeCNAME || r.type == kTypeMX || r.type == kTypeAAAA ||
         r.type == kTypeSRV) &&
        r.ttl < least) {
      least = r.ttl;
    }
    pos = r.rdata + r.rdlength;
  }

  Entitled entitled;
  FindEntitled(m, length, start, &entitled);

  const uint32_t client_ttl = static_cast<uint32_t>(Config().settings.ClientTTL);
  bool blocked_counted = false;
  pos = start;
  for (uint32_t i = 0; i < records && pos < length; i++) {
    if (!ReadRecord(m, length, pos, &r)) break;
    pos = r.rdata + r.rdlength;
    if (r.klass != kClassIN) continue;
    const bool keep = i < entitled.answers ? CachesAnswer(entitled, r) : CachesGlue(entitled, r);
    const char* name = Text(r.owner);
    uint32_t t = r.ttl < least ? r.ttl : least;
    auto clamp = [&] {
      if (t > client_ttl) Put32(m + r.ttl_at, client_ttl);
    };
    uint8_t* rdata = m + r.rdata;
    char target[kNameBufferSize];
    if ((r.type == kTypeA && r.rdlength == 4) || (r.type == kTypeAAAA && r.rdlength == 16)) {
      bool v4 = r.type == kTypeA;
      if (IsBlocked(stores.blocks, name)) {
        if (stores.metrics && !std::exchange(blocked_counted, true)) Bump(stores.metrics->blocked);
        if (v4) {
          LOG(1, "%s answer %s %u IN A blocked\n", name, r.ttl);
          memcpy(rdata, &Config().block.Address, 4);
        } else {
          LOG(1, "%s answer %s %u IN AAAA blocked\n", name, r.ttl);
          memcpy(rdata, Config().block.Address6, 16);
        }
        Put32(m + r.ttl_at, static_cast<uint32_t>(Config().block.TTL));
        continue;
      }
      if (v4) {
        uint32_t address;
        memcpy(&address, rdata, 4);
        char text[kIPv4TextSize];
        LOG(1, "%s answer %s %u IN A %s\n", name, r.ttl, FormatIPv4(address, text));
        clamp();
        if (keep) stores.cache.Add(0, kTypeA, name, address, 0, nullptr, 0, t);
      } else {
        char text[kIPv6TextSize];
        LOG(1, "%s answer %s %u IN AAAA %s\n", name, r.ttl, FormatIPv6(rdata, text));
        clamp();
        if (keep) stores.cache.Add(0, kTypeAAAA, name, 0, 0, reinterpret_cast<const char*>(rdata), 16, t);
      }
      continue;
    }
    switch (r.type) {
      case kTypeNS:
      case kTypeCNAME:
        ReadTarget(m, length, r.rdata, target);
        if (r.type == kTypeNS) {
          LOG(1, "%s answer %s %u IN NS %s\n", name, r.ttl, Text(target));
        } else {
          LOG(1, "%s answer %s %u IN CNAME %s\n", name, r.ttl, Text(target));
        }
        clamp();
        if (keep) {
          stores.cache.Add(0, r.type, name, 0, 0, Text(target), 0, t);
          if (r.type == kTypeNS) NoteTarget(&entitled, target);
        }
        break;
      case kTypeMX: {
        if (r.rdlength < 3) goto other;
        uint16_t preference = Get16(rdata);
        ReadTarget(m, length, r.rdata + 2, target);
        LOG(1, "%s answer %s %u IN MX %u %s\n", name, r.ttl, preference, Text(target));
        clamp();
        if (keep) {
          stores.cache.Add(0, kTypeMX, name, preference, 0, Text(target), 0, t);
          NoteTarget(&entitled, target);
        }
        break;
      }
      case kTypeSRV: {
        if (r.rdlength < 7) goto other;
        uint16_t priority = Get16(rdata), weight = Get16(rdata + 2), port = Get16(rdata + 4);
        ReadTarget(m, length, r.rdata + 6, target);
        LOG(1, "%s answer %s %u IN SRV %u %u %u %s\n", name, r.ttl, priority, weight, port, Text(target));
        clamp();
        if (keep) {
          stores.cache.Add(0, kTypeSRV, name, static_cast<uint32_t>(priority) << 16 | weight, port, Text(target), 0, t);
          NoteTarget(&entitled, target);
        }
        break;
      }
      case kTypePTR: {
        ReadTarget(m, length, r.rdata, target);
        LOG(1, "%s answer %s %u IN PTR %s\n", name, r.ttl, Text(target));
        clamp();
        // Keyed by the address the reverse name stands for, so that a
        // lookup of the same name finds it.
        uint32_t address;
        uint8_t address6[16];
        if (keep && ReverseNameAddress(name, strlen(name), &address)) {
          stores.cache.Add(0, kTypePTR, Text(target), address, 0, nullptr, 0, t);
        } else if (keep && ParseIp6ReverseName(name, strlen(name), address6)) {
          stores.cache.Add(0, kTypePTR, Text(target), 0, 0, reinterpret_cast<const char*>(address6), 16, t);
        }
        break;
      }
      default:
      other:
        LOG(1, "%s answer %s %u IN %s rdlen %u\n", name, r.ttl, TypeName(r.type), static_cast<unsigned>(r.rdlength));
        break;
    }
  }
}
