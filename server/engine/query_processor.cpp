#include "server/engine/query_processor.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/address.h"
#include "common/tsig.h"
#include "server/engine/access_list.h"
#include "server/engine/answer_builders.h"
#include "common/dns_message.h"
#include "server/engine/reply_writer.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/store/store_lookups.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/engine/dynamic_update.h"
#include "server/engine/notify_answer.h"
#include "server/engine/notify_message.h"
#include "server/config/zone_signals.h"
#include "server/engine/metrics_counters.h"

namespace {

// Names from the wire may hold any byte; keep the log one line per event.
const char* LogSafe(const char* name, char* buffer, size_t size) {
  size_t i = 0;
  for (; name[i] && i + 1 < size; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    buffer[i] = c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
  }
  buffer[i] = '\0';
  return buffer;
}

void PutCounts(uint8_t* base, uint32_t an, uint32_t ns, uint32_t ar) {
  Put16(base + kOffsetAnCount, static_cast<uint16_t>(an));
  Put16(base + kOffsetNsCount, static_cast<uint16_t>(ns));
  Put16(base + kOffsetArCount, static_cast<uint16_t>(ar));
}

void CacheAll(AnswerLookups& cache, Area& out, const char* name, int n, uint32_t& answers) {
  answers += static_cast<uint32_t>(cache.LookupNS(name, n, &out.pos, out.end));
  answers += static_cast<uint32_t>(cache.LookupAddress(name, n, &out.pos, out.end, kTypeA));
  answers += static_cast<uint32_t>(cache.LookupCNAME(name, n, &out.pos, out.end, 0, nullptr));
  answers += static_cast<uint32_t>(cache.LookupMX(name, n, &out.pos, out.end));
  answers += static_cast<uint32_t>(cache.LookupSRV(name, n, &out.pos, out.end));
  answers += static_cast<uint32_t>(cache.LookupAddress(name, n, &out.pos, out.end, kTypeAAAA));
}

// One question, of type IXFR.
bool IsIxfrQuestion(const uint8_t* request, int request_length) {
  if (Get16(request + kOffsetQdCount) != 1) return false;
  char name[kNameBufferSize];
  size_t length = static_cast<size_t>(request_length);
  size_t next = DecodeName(request, length, kDnsHeaderSize, name, sizeof name);
  return next + 4 <= length && Get16(request + next) == kTypeIXFR;
}

// Follows local aliases at most this many steps; a longer chain (or a loop)
// is answered with the aliases written so far.
constexpr int kMaxAliasSteps = 8;
// Room for the request copy and every record a reply can hold before it is
// compressed and cut to what the client takes.
constexpr size_t kWorkAreaSize = 65536 + 1536;

struct Outcome {
  bool negative = false;  // a local name ended without records of the type
  bool nxdomain = true;   // ... and every such name does not exist at all
  char negative_name[kNameBufferSize];
  // An outside name's negative answer from the cache ("CacheAddresses").
  bool cached_negative = false;
  NegativeHit cached;
};

// "CacheAddresses": the cache's negative answer for an outside name, which
// then is not forwarded. The first one found goes into the reply.
bool CachedNegative(NegativeLookups& negative, Outcome& outcome, const char* name, size_t n, uint16_t type) {
  if (Config().forwarding.CacheAddresses == 0) return false;
  NegativeHit hit;
  if (!negative.LookupNegative(name, n, type, &hit)) return false;
  if (!outcome.cached_negative) {
    outcome.cached = hit;
    outcome.cached_negative = true;
  }
  LOG(1, "%s cache %s %s %s %u\n", name, TypeName(type), hit.nxdomain ? "NXDOMAIN" : "NODATA", hit.ttl);
  return true;
}

// The SOA record of a cached negative answer, with what is left of its TTL.
int AnswerCachedSOA(Area& out, const NegativeHit& hit) {
  size_t owner = strlen(hit.soa.owner);
  size_t need = (owner ? owner + 2 : 1) + 10 + hit.soa.rdlength;
  if (static_cast<size_t>(out.end - out.pos) < need) return 0;
  uint8_t* p = out.pos;
  if (owner) {
    p = EncodeName(p, hit.soa.owner, owner);
  } else {
    *p++ = 0;
  }
  uint32_t ceiling = static_cast<uint32_t>(Config().settings.ClientTTL);
  p = Put16(p, kTypeSOA);
  p = Put16(p, kClassIN);
  p = Put32(p, hit.ttl < ceiling ? hit.ttl : ceiling);
  p = Put16(p, hit.soa.rdlength);
  memcpy(p, hit.soa.rdata, hit.soa.rdlength);
  out.pos = p + hit.soa.rdlength;
  return 1;
}

// What a UDP client takes of a relayed reply: the upstream saw the same
// OPT record, so the advertised size stands, uncapped.
uint16_t RelayLimit(const EdnsRequest& edns) {
  return edns.present && edns.udp_size > kPlainUdpReply ? edns.udp_size : static_cast<uint16_t>(kPlainUdpReply);
}

// Writes header, question and records of the work area into `out`, within
// `limit`. Records that the answer needs but that do not fit set TC and are
// all left out; additional records that do not fit are dropped.
size_t WriteReply(const QueryState& q, uint8_t* out, size_t limit, uint16_t questions, const EdnsRequest& edns) {
  ReplyWriter w;
  if (!BeginReply(w, out, limit, q.base, q.question_end, questions)) {
    // Not even the questions fit: the header alone, truncated.
    memcpy(out, q.base, kDnsHeaderSize);
    Put16(out + kOffsetQdCount, 0);
    PutCounts(out, 0, 0, 0);
    out[2] |= kFlagTC >> 8;
    return kDnsHeaderSize;
  }
  size_t reserve = edns.present ? kOptRecordSize : 0;
  size_t records_start = w.pos;
  size_t length = static_cast<size_t>(q.out.pos - q.base);
  size_t pos = q.append_start;
  uint32_t counts[3] = {q.answers, q.authority, q.additional};
  uint32_t written[3] = {0, 0, 0};
  bool truncated = false;
  bool stopped = false;
  for (int section = 0; section < 3 && !stopped; section++) {
    for (uint32_t i = 0; i < counts[section] && !stopped; i++) {
      CopyResult r = CopyRecord(w, q.base, length, &pos, reserve);
      if (r == CopyResult::kCopied) {
        written[section]++;
      } else {
        // Our own records are always well formed: only room runs out.
        stopped = true;
        truncated = r == CopyResult::kNoRoom && section < 2;
      }
    }
  }
  if (truncated) {
    w.pos = records_start;
    written[0] = written[1] = written[2] = 0;
    out[2] |= kFlagTC >> 8;
  }
  PutCounts(out, written[0], written[1], written[2]);
  if (edns.present) AppendOpt(w, 0);
  return w.pos;
}

// Ends the reply: flags, rcode, the negative answer's SOA, and the final
// form in the caller's buffer (or a big buffer over TCP). Returns the
// result of ProcessQuery.
int Finish(QueryState& q, uint8_t* reply, uint8_t** big_cell, const uint8_t* request, uint16_t questions_read,
           const Outcome& outcome, const EdnsRequest& edns) {
  uint16_t request_flags = Get16(request + kOffsetFlags);
  uint16_t flags = static_cast<uint16_t>((request_flags & 0xF900) | kFlagQR);
  bool forward =
      !q.authoritative && q.answers == 0 && q.authority == 0 && q.additional == 0 && !outcome.cached_negative;
  if (forward && Config().settings.DnsCount != 0) {
    CountEvent(q.state->statistics->Forwarded);
    q.outcome->udp_limit = RelayLimit(edns);
    return -q.request_length;
  }
  if (forward) {
    LOG(2, "%s no server\n");
    flags |= kRcodeServFail;
    q.out.pos = q.base + q.append_start;
  } else {
    if (outcome.negative) {
      // Behind the answers, ahead of the glue, which is appended below.
      q.authority += static_cast<uint32_t>(AnswerNegativeSOA(*q.state->zone->Read(), q.out, outcome.negative_name));
    } else if (outcome.cached_negative) {
      q.authority += static_cast<uint32_t>(AnswerCachedSOA(q.out, outcome.cached));
    }
    if (q.additional != 0) {
      size_t glue_bytes = static_cast<size_t>(q.glue.pos - q.additional_area);
      if (glue_bytes <= static_cast<size_t>(q.out.end - q.out.pos)) {
        memcpy(q.out.pos, q.additional_area, glue_bytes);
        q.out.pos += glue_bytes;
      } else {
        q.additional = 0;
      }
    }
    if (q.authoritative) flags |= kFlagAA;
    if (request_flags & kFlagRD) flags |= kFlagRA;
    // The code speaks of the last name of an alias chain.
    bool nxdomain = outcome.negative ? outcome.nxdomain : outcome.cached_negative && outcome.cached.nxdomain;
    flags |= nxdomain ? kRcodeNxDomain : kRcodeNoError;
    CountEvent(q.state->statistics->Answers);
  }
  Put16(q.base + kOffsetFlags, flags);

  size_t limit = q.tcp ? 65535 : UdpReplyLimit(edns);
  if (limit > q.capacity && !q.tcp) limit = q.capacity;
  uint8_t* out = reply;
  // Compression only shrinks: the plain size bounds the final one.
  size_t bound = static_cast<size_t>(q.out.pos - q.base) + kOptRecordSize;
  if (q.tcp && bound > q.capacity) {
    size_t size = bound < limit ? bound : limit;
    auto* big = static_cast<uint8_t*>(malloc(size + 4));
    if (big == nullptr) {
      limit = q.capacity;
    } else {
      *big_cell = big;
      out = big + 2;
      limit = size;
    }
  } else if (limit > q.capacity) {
    limit = q.capacity;
  }
  return static_cast<int>(WriteReply(q, out, limit, questions_read, edns));
}

// A transfer larger than one message, over TCP: as many messages as it
// takes, each within 65535 bytes and compressed on its own, the question in
// each, the records in a single message's order. Built whole under the zone
// lock and sent after it is released. Returns the bytes in *big_cell, 0 when
// it could not be built.
int StreamTransfer(QueryState& q, const ZoneDatabase& zone, const char* name, size_t n, int local, uint8_t** big_cell,
                   uint16_t questions, const EdnsRequest& edns) {
  // Room kept in each message for a TSIG, should the request be signed.
  constexpr size_t kMessageLimit = 65535 - kTsigMaxRecord;
  uint16_t request_flags = Get16(q.base + kOffsetFlags);
  uint16_t flags = static_cast<uint16_t>((request_flags & 0xF900) | kFlagQR | kFlagAA | kRcodeNoError);
  if (request_flags & kFlagRD) flags |= kFlagRA;
  auto* chunk = static_cast<uint8_t*>(malloc(kMessageLimit));
  uint8_t* stream = nullptr;
  size_t used = 0, room = 0;
  QueryState m = q;
  m.base = chunk;
  m.append_start = q.question_end;
  m.additional = m.authority = 0;
  TransferCursor cursor;
  bool done = chunk == nullptr;
  bool failed = chunk == nullptr;
  while (!done) {
    memcpy(chunk, q.base, q.question_end);
    Put16(chunk + kOffsetFlags, flags);
    // Plain records within the bound: compression only shrinks them.
    m.out = {chunk + q.question_end, chunk + kMessageLimit - (edns.present ? kOptRecordSize : 0)};
    m.answers = 0;
    for (;;) {
      int r = WriteTransferStep(zone, m.out, name, n, local, &cursor);
      if (r < 0) {
        done = true;
        break;
      }
      if (r == 0) break;
      m.answers += static_cast<uint32_t>(r);
    }
    if (m.answers == 0) {
      // A record that fits no message at all.
      failed = !done;
      break;
    }
    if (room - used < 2 + kMessageLimit) {
      room = room == 0 ? 4 * kMessageLimit : 2 * room;
      auto* grown = static_cast<uint8_t*>(realloc(stream, room));
      if (grown == nullptr) {
        failed = true;
        break;
      }
      stream = grown;
    }
    size_t length = WriteReply(m, stream + used + 2, kMessageLimit, questions, edns);
    Put16(stream + used, static_cast<uint16_t>(length));
    used += 2 + length;
  }
  free(chunk);
  if (failed || used == 0) {
    free(stream);
    return 0;
  }
  *big_cell = stream;
  q.outcome->action = RequestAction::kReplyMessages;
  CountEvent(q.state->statistics->Answers);
  return static_cast<int>(used);
}

// The answer for one type at one name: the question's own, or an alias
// target's.
int Dispatch(QueryState& q, const ZoneDatabase& zone, uint16_t type, const char* name, size_t n, int local) {
  AnswerLookups& cache = *q.state->cache;
  BlockLookups& blocks = *q.state->blocks;
  Area& out = q.out;
  int ni = static_cast<int>(n);
  switch (type) {
    case kTypeA:
    case kTypeAAAA:
      return AnswerAddress(zone, out, type, local, name, n);
    case kTypeANY: {
      uint32_t found = 0;
      found += static_cast<uint32_t>(AnswerNS(zone, out, local, name, n, nullptr, &q.glue, &q.additional));
      found += static_cast<uint32_t>(AnswerAddress(zone, out, kTypeA, local, name, n));
      found += static_cast<uint32_t>(AnswerCNAME(zone, out, local, name, n));
      found += static_cast<uint32_t>(AnswerMX(zone, out, local, name, n, nullptr, nullptr));
      found += static_cast<uint32_t>(AnswerSRV(zone, out, local, name, n, nullptr, nullptr));
      found += static_cast<uint32_t>(AnswerAddress(zone, out, kTypeAAAA, local, name, n));
      if (found == 0 && !local &&
          !MarkBlocked(q.outcome, blocks.WriteBlockedAnswer(kTypeA, name, ni, &out.pos, out.end, &found))) {
        CacheAll(cache, out, name, ni, found);
      }
      return static_cast<int>(found);
    }
    case kTypeNS: {
      int found = AnswerNS(zone, out, local, name, n, nullptr, &q.glue, &q.additional);
      if (found == 0) found = AnswerSOA(zone, out, name, &q.glue, &q.additional);
      if (found == 0 && !local) found = cache.LookupNS(name, ni, &out.pos, out.end);
      return found;
    }
    case kTypeCNAME: {
      uint32_t found = static_cast<uint32_t>(AnswerCNAME(zone, out, local, name, n));
      if (found == 0 && !local &&
          !MarkBlocked(q.outcome, blocks.WriteBlockedAnswer(kTypeA, name, ni, &out.pos, out.end, &found))) {
        found += static_cast<uint32_t>(cache.LookupCNAME(name, ni, &out.pos, out.end, 0, nullptr));
      }
      return static_cast<int>(found);
    }
    case kTypeSOA:
      return AnswerSOA(zone, out, name, &q.glue, &q.additional);
    case kTypePTR: {
      int found = AnswerPTR(zone, out, name, n);
      if (found == 0) found = cache.LookupPTR(name, ni, &out.pos, out.end);
      return found;
    }
    case kTypeMX: {
      int found = AnswerMX(zone, out, local, name, n, &q.glue, &q.additional);
      if (found == 0 && !local) found = cache.LookupMX(name, ni, &out.pos, out.end);
      return found;
    }
    case kTypeSRV: {
      int found = AnswerSRV(zone, out, local, name, n, &q.glue, &q.additional);
      if (found == 0 && !local) found = cache.LookupSRV(name, ni, &out.pos, out.end);
      return found;
    }
    default:
      return 0;
  }
}

// An address question that reached an outside name through an alias: the
// zone's own records for it, else the cache. False: ask upstream (a blocked
// target too, so that the reply scan rewrites it on the way back, unless
// "BlockBeforeForward" has it answered here).
bool AnswerOutsideAddress(QueryState& q, const ZoneDatabase& zone, uint16_t type, const char* name, size_t n) {
  AnswerLookups& cache = *q.state->cache;
  BlockLookups& blocks = *q.state->blocks;
  Area& out = q.out;
  int ni = static_cast<int>(n);
  int found = AnswerAddress(zone, out, type, 0, name, n);
  if (found) {
    q.answers += static_cast<uint32_t>(found);
    return true;
  }
  uint8_t* mark = out.pos;
  uint32_t blocked = 0;
  if (blocks.WriteBlockedAnswer(type, name, ni, &out.pos, out.end, &blocked)) {
    if (Config().block.BeforeForward && blocked != 0) {
      // Flagged as the relayed answer would be: not authoritative.
      q.answers += blocked;
      MarkBlocked(q.outcome, 1);
      q.authoritative = 0;
      return true;
    }
    out.pos = mark;
    return false;
  }
  found = cache.LookupAddress(name, ni, &out.pos, out.end, type);
  if (found) {
    q.answers += static_cast<uint32_t>(found);
    return true;
  }
  uint32_t chased = 0;
  int cnames = cache.LookupCNAME(name, ni, &out.pos, out.end, type, &chased);
  if (cnames > 0 && chased > 0) {
    q.answers += static_cast<uint32_t>(cnames) + chased;
    return true;
  }
  out.pos = mark;
  return false;
}

// Keeps what the reply to the client needs once the upstream answers for
// the alias target: the client's header and question and the aliases.
void RememberAlias(QueryState& q, const EdnsRequest& edns, uint16_t questions_read) {
  size_t records = static_cast<size_t>(q.out.pos - (q.base + q.append_start));
  size_t total = q.question_end + records;
  if (total > 65535) return;
  auto* alias = static_cast<uint8_t*>(malloc(total));
  if (alias == nullptr) return;
  memcpy(alias, q.base, q.question_end);
  memcpy(alias + q.question_end, q.base + q.append_start, records);
  Put16(alias + kOffsetQdCount, questions_read);
  ForwardAlias& kept = q.outcome->alias;
  kept.data = alias;
  kept.length = static_cast<uint16_t>(total);
  kept.question_end = static_cast<uint16_t>(q.question_end);
  kept.answers = static_cast<uint16_t>(q.answers);
  kept.limit = static_cast<uint16_t>(q.tcp ? 65535 : UdpReplyLimit(edns));
  kept.edns = edns.present ? 1 : 0;
}

}  // namespace

static int HeaderOnlyError(EngineState& state, int rcode, uint8_t* reply, const uint8_t* request) {
  uint16_t flags = Get16(request + kOffsetFlags);
  memcpy(reply, request, kDnsHeaderSize);
  Put16(reply + kOffsetFlags, static_cast<uint16_t>((flags & 0xFD00) | 0x8400 | rcode));
  Put16(reply + kOffsetQdCount, 0);
  PutCounts(reply, 0, 0, 0);
  CountEvent(state.statistics->Errors);
  return kDnsHeaderSize;
}

int ErrorReply(EngineState& state, int rcode, uint8_t* reply, const uint8_t* request, int request_length) {
  memmove(reply, request, static_cast<size_t>(request_length));
  uint16_t flags = Get16(request + kOffsetFlags);
  Put16(reply + kOffsetFlags, static_cast<uint16_t>((flags & 0xFD00) | 0x8400 | rcode));
  CountEvent(rcode == 0 ? state.statistics->Answers : state.statistics->Errors);
  return request_length;
}

namespace {

int ProcessQuery(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                 uint8_t** big_cell, uint8_t* request, int request_length);

int ReadSignedRequest(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply,
                      int capacity, uint8_t** big_cell, uint8_t* request, int request_length, TsigFind found,
                      const TsigRecord& tsig);
int AnswerRequest(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                  uint8_t** big_cell, uint8_t* request, int request_length);

// > 0: reply length; 0: nothing; < 0: forward, the length negated.
int ReadRequest(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                uint8_t** big_cell, uint8_t* request, int request_length) {
  // Shorter than a header: nothing to answer to.
  if (request_length < kDnsHeaderSize) return 0;
  LOG(3, "%s packet id %x flags %x counter %u %u %u %u\n", Get16(request), Get16(request + 2), Get16(request + 4),
      Get16(request + 6), Get16(request + 8), Get16(request + 10));
  uint16_t flags = Get16(request + kOffsetFlags);
  if (flags & kFlagQR) return 0;
  if (request_length > capacity) {
    // Every reply starts as a copy of the request, which cannot fit.
    return HeaderOnlyError(state, kRcodeFormErr, reply, request);
  }
  // A signature is checked before anything else is read.
  TsigRecord tsig;
  TsigFind found = FindTsig(request, static_cast<size_t>(request_length), &tsig);
  if (found != TsigFind::kAbsent) {
    return ReadSignedRequest(state, info, handback, reply, capacity, big_cell, request, request_length, found, tsig);
  }
  return AnswerRequest(state, info, handback, reply, capacity, big_cell, request, request_length);
}

int AnswerRequest(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                  uint8_t** big_cell, uint8_t* request, int request_length) {
  uint16_t flags = Get16(request + kOffsetFlags);
  const IpAddress& client = info.client;
  int opcode = (flags & kFlagOpcode) >> 11;
  if (opcode == kOpcodeNotify) return AnswerNotify(state, info, handback, reply, capacity, request, request_length);
  if (opcode != 0) {
    if (opcode != 5 || Config().settings.Primary != 0) {
      return ErrorReply(state, kRcodeNotImp, reply, request, request_length);
    }
    if (info.rights.update) return ProcessUpdate(state, reply, request, request_length);
    char text[kIpTextSize];
    LOG(1, "%s %s update refused\n", FormatIpAddress(client, text));
    return ErrorReply(state, kRcodeRefused, reply, request, request_length);
  }
  if (info.rights.query) return ProcessQuery(state, info, handback, reply, capacity, big_cell, request, request_length);
  char text[kIpTextSize];
  LOG(1, "%s %s query refused\n", FormatIpAddress(client, text));
  return ErrorReply(state, kRcodeRefused, reply, request, request_length);
}

// The header and questions of a request, no records, with these flags:
// the form of a signed error reply.
size_t BareReply(uint8_t* reply, const uint8_t* request, size_t length, uint16_t flags) {
  size_t questions = QuestionSectionLength(request, length);
  memmove(reply, request, kDnsHeaderSize + questions);
  Put16(reply + kOffsetFlags, flags);
  if (questions == 0) Put16(reply + kOffsetQdCount, 0);
  PutCounts(reply, 0, 0, 0);
  return kDnsHeaderSize + questions;
}

// Gives up a reply built in a big buffer: the caller's cell is its own again.
void DropBigCell(uint8_t* reply, uint8_t** big_cell) {
  if (big_cell == nullptr || *big_cell == reply - 2) return;
  free(*big_cell);
  *big_cell = reply - 2;
}

// Signs every message of a transfer stream (each has room kept for its
// TSIG); 0 when that fails, the stream given up.
int SignStream(uint8_t* reply, uint8_t** big_cell, int length, TsigSession& session, uint64_t now) {
  const uint8_t* in = *big_cell;
  size_t total = static_cast<size_t>(length), count = 0;
  for (size_t p = 0; p + 2 <= total; p += 2 + Get16(in + p)) count++;
  auto* out = static_cast<uint8_t*>(malloc(total + count * kTsigMaxRecord));
  size_t used = 0;
  for (size_t p = 0; out != nullptr && p + 2 <= total; p += 2 + Get16(in + p)) {
    size_t n = Get16(in + p);
    memcpy(out + used + 2, in + p + 2, n);
    size_t signed_length = TsigSignReply(out + used + 2, n, 65535, &session, now);
    if (signed_length == 0) {
      free(out);
      out = nullptr;
      break;
    }
    Put16(out + used, static_cast<uint16_t>(signed_length));
    used += 2 + signed_length;
  }
  DropBigCell(reply, big_cell);
  if (out == nullptr) return 0;
  *big_cell = out;
  return static_cast<int>(used);
}

// Signs one reply, wherever it was built. Over UDP a reply the TSIG would
// push past the client's size goes out as its header and questions with TC
// (RFC 8945 5.3), so the client asks again over TCP.
int SignOneReply(EngineState& state, uint8_t* reply, int capacity, uint8_t** big_cell, int length, TsigSession& session,
                 uint64_t now, size_t udp_limit) {
  size_t room = TsigRecordSize(session.key);
  size_t n = static_cast<size_t>(length);
  uint8_t* message = reply;
  size_t limit = static_cast<size_t>(capacity);
  if (big_cell == nullptr) {
    if (udp_limit < limit) limit = udp_limit;
    if (n + room > limit) {
      n = BareReply(reply, reply, n, static_cast<uint16_t>(Get16(reply + kOffsetFlags) | kFlagTC));
    }
  } else if (n + room > 65535) {
    LOG(1, "%s reply of %d bytes leaves no room for its TSIG: SERVFAIL\n", length);
    memmove(reply, *big_cell == reply - 2 ? reply : *big_cell + 2, kDnsHeaderSize);
    DropBigCell(reply, big_cell);
    uint16_t flags = static_cast<uint16_t>((Get16(reply + kOffsetFlags) & 0xFD00) | kFlagQR | kRcodeServFail);
    n = BareReply(reply, reply, kDnsHeaderSize, flags);
    CountEvent(state.statistics->Errors);
  } else if (*big_cell != reply - 2 || n + room > limit) {
    // A big buffer of its own with room for the TSIG.
    uint8_t* from = *big_cell == reply - 2 ? reply : *big_cell + 2;
    auto* grown = static_cast<uint8_t*>(malloc(2 + n + room));
    if (grown == nullptr) {
      DropBigCell(reply, big_cell);
      return 0;
    }
    memcpy(grown + 2, from, n);
    DropBigCell(reply, big_cell);
    *big_cell = grown;
    message = grown + 2;
    limit = n + room;
  }
  size_t signed_length = TsigSignReply(message, n, limit, &session, now);
  if (signed_length == 0) DropBigCell(reply, big_cell);
  return static_cast<int>(signed_length);
}

// A request carrying a TSIG: verified first; a failure is answered NOTAUTH
// with the TSIG error and nothing else happens. A verified request holds
// the rights of its key (and its address) and gets a signed reply. A
// question that would be forwarded is refused: the key is ours, not the
// external server's, and an unsigned answer would be one the client must
// not trust.
int ReadSignedRequest(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply,
                      int capacity, uint8_t** big_cell, uint8_t* request, int request_length, TsigFind found,
                      const TsigRecord& tsig) {
  char client[kIpTextSize];
  FormatIpAddress(info.client, client);
  if (found == TsigFind::kMalformed) {
    LOG(1, "%s %s request with a malformed TSIG record: FORMERR\n", client);
    return HeaderOnlyError(state, kRcodeFormErr, reply, request);
  }
  char key_name[kNameBufferSize];
  LogSafe(tsig.key_name, key_name, sizeof key_name);
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  TsigSession session;
  uint16_t error =
      TsigVerifyRequest(request, static_cast<size_t>(request_length), tsig, ConfiguredKeys(Config()), now, &session);
  if (error == kTsigFormErr) {
    LOG(1, "%s %s request signed with key %s: MAC size not allowed, FORMERR\n", client, key_name);
    return HeaderOnlyError(state, kRcodeFormErr, reply, request);
  }
  // From here on the request is read without its TSIG, as any other.
  size_t length = tsig.start;
  Put16(request + kOffsetArCount, static_cast<uint16_t>(Get16(request + kOffsetArCount) - 1));
  uint16_t request_flags = Get16(request + kOffsetFlags);
  uint16_t error_flags = static_cast<uint16_t>((request_flags & (kFlagOpcode | kFlagRD)) | kFlagQR);
  if (error != kTsigOk) {
    LOG(1, "%s %s request signed with key %s refused: %s\n", client, key_name, TsigErrorName(error));
    size_t n = BareReply(reply, request, length, static_cast<uint16_t>(error_flags | kRcodeNotAuth));
    CountEvent(state.statistics->Errors);
    size_t cap = static_cast<size_t>(capacity);
    size_t out = error == kTsigBadKey || error == kTsigBadSig ? TsigAppendError(reply, n, cap, tsig, error, now)
                                                              : TsigSignReply(reply, n, cap, &session, now);
    return static_cast<int>(out != 0 ? out : n);
  }
  LOG(2, "%s %s request signed with key %s verified\n", client, key_name);
  RequestInfo signed_info = info;
  signed_info.rights = CheckRights(info.client, session.key.name.c_str());
  // The question as it came: a forward may rewrite the request in place.
  uint8_t original[kRequestBufferMinimum + 1536];
  if (length > sizeof original) return HeaderOnlyError(state, kRcodeFormErr, reply, request);
  memcpy(original, request, length);
  EdnsRequest edns = FindEdns(request, length);
  bool update = ((request_flags & kFlagOpcode) >> 11) == 5;
  // An update's reply is as long as the update it answers.
  size_t udp_limit = update ? static_cast<size_t>(capacity) : UdpReplyLimit(edns);
  int r = AnswerRequest(state, signed_info, handback, reply, capacity, big_cell, request, static_cast<int>(length));
  if (r == 0) return 0;
  if (r < 0) {
    free(handback->alias.data);
    handback->alias = ForwardAlias{nullptr, 0, 0, 0, 0, 0};
    LOG(1, "%s %s signed question refused: it would be forwarded\n", client);
    r = static_cast<int>(BareReply(reply, original, length, static_cast<uint16_t>(error_flags | kRcodeRefused)));
    CountEvent(state.statistics->Errors);
  }
  if (handback->action == RequestAction::kReplyMessages) {
    int streamed = SignStream(reply, big_cell, r, session, now);
    if (streamed == 0) handback->action = RequestAction::kDrop;
    return streamed;
  }
  return SignOneReply(state, reply, capacity, big_cell, r, session, now, udp_limit);
}

int ProcessQuery(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                 uint8_t** big_cell, uint8_t* request, int request_length) {
  int qd = Get16(request + kOffsetQdCount);
  if (qd > 3) qd = 3;
  // An IXFR question carries the client's SOA in the authority section.
  if (Get16(request + kOffsetAnCount) > 0 ||
      (Get16(request + kOffsetNsCount) > 0 && !IsIxfrQuestion(request, request_length))) {
    return ErrorReply(state, kRcodeFormErr, reply, request, request_length);
  }
  const size_t length = static_cast<size_t>(request_length);
  // A question we cannot read is never handed on to an external server.
  if (WellFormedQuestionsEnd(request, length) == 0) {
    char text[kIpTextSize];
    LOG(2, "%s %s malformed question\n", FormatIpAddress(info.client, text));
    return HeaderOnlyError(state, kRcodeFormErr, reply, request);
  }
  EdnsRequest edns = FindEdns(request, length);
  BlockLookups& blocks = *state.blocks;

  uint8_t work[kWorkAreaSize];
  QueryState q;
  q.state = &state;
  q.info = &info;
  q.outcome = handback;
  q.base = work;
  q.out = {work + request_length, work + sizeof work};
  q.request_length = request_length;
  q.append_start = length;
  q.question_end = kDnsHeaderSize;
  q.tcp = big_cell != nullptr;
  q.capacity = static_cast<size_t>(capacity);
  q.answers = q.authority = q.additional = 0;
  q.authoritative = 0;
  q.glue = {q.additional_area, q.additional_area + sizeof q.additional_area};
  memcpy(work, request, length);

  size_t read = kDnsHeaderSize;
  uint16_t questions_read = 0;
  Outcome outcome;
  const char* transport = info.transport == Transport::kTcp ? "tcp" : "udp";

  for (int i = 0; i < qd && read < length; i++) {
    char decoded[kNameBufferSize];
    size_t next = DecodeName(request, length, read, decoded, sizeof decoded);
    if (next + 4 > length) break;
    uint16_t type = Get16(request + next);
    uint16_t klass = Get16(request + next + 2);
    read = next + 4;
    q.question_end = read;
    questions_read++;
    char name[kNameBufferSize];
    strcpy(name, decoded[0] ? decoded + 1 : "");
    size_t n = strlen(name);
    if (LogMode.load(std::memory_order_relaxed) >= 1) {
      char safe[kNameBufferSize];
      char client_text[kIpTextSize];
      FormatIpAddress(info.client, client_text);
      LOG(1, "%s query (%s %s) %s %s %s\n", client_text, transport, LogSafe(name, safe, sizeof safe), ClassName(klass),
          TypeName(type));
    }
    if (n == 0 || klass != kClassIN) continue;
    if (edns.present && edns.version != 0) continue;

    // Reset below where the question ends early.
    std::optional<ReadZone> zone_lock(state.zone->Read());
    const ZoneDatabase& zone = **zone_lock;
    int c = ClassifyName(zone, name);
    CountEvent(state.statistics->Queries);
    q.authoritative |= c & 1;
    LOG(2, "%s local query %u\n", static_cast<unsigned>(c));
    // A name that cannot be written back as an owner gets no records.
    if (!IsEncodableName(name, n)) continue;
    if (c == 3) AnswerDhcpAlias(zone, q.out, name, &n, &q.answers);
    int local = c & 1;
    switch (type) {
      case kTypeA:
        CountEvent(state.statistics->QueriesA);
        break;
      case kTypeAAAA:
        CountEvent(state.statistics->QueriesAAAA);
        break;
      case kTypeNS:
        CountEvent(state.statistics->QueriesNS);
        break;
      case kTypeCNAME:
        CountEvent(state.statistics->QueriesCNAME);
        break;
      case kTypePTR:
        CountEvent(state.statistics->QueriesPTR);
        break;
      case kTypeMX:
        CountEvent(state.statistics->QueriesMX);
        break;
      case kTypeSRV:
        CountEvent(state.statistics->QueriesSRV);
        break;
      case kTypeAXFR:
      case kTypeIXFR:
        CountEvent(state.statistics->QueriesAXFR);
        break;
      default:
        break;
    }
    // No history of changes is kept: an IXFR gets the whole zone in the
    // AXFR form, which RFC 1995 allows.
    if (type == kTypeAXFR || type == kTypeIXFR) {
      bool last = i + 1 >= qd;
      TransferResult result = ZoneTransfer(q, zone, name, n, local, last, i);
      if (result == TransferResult::kContinue) continue;
      zone_lock.reset();
      if (result == TransferResult::kTooLarge && q.tcp) {
        int streamed = StreamTransfer(q, *state.zone->Read(), name, n, local, big_cell, questions_read, edns);
        if (streamed > 0) return streamed;
      }
      if (result == TransferResult::kStop) break;
      if (result == TransferResult::kRefused) {
        return ErrorReply(state, kRcodeRefused, reply, request, request_length);
      }
      LOG(1, "%s zone transfer of %s cannot be built\n", name);
      return ErrorReply(state, kRcodeServFail, reply, request, request_length);
    }

    // Follow aliases: every CNAME, then the records of the last name.
    char current[kNameBufferSize];
    memcpy(current, name, n + 1);
    size_t cn = n;
    int current_local = local;
    bool chained = false;
    bool ended = false;  // the last name has no alias: its answer is final
    bool forward = false;
    const bool address = type == kTypeA || type == kTypeAAAA;
    for (int step = 0;; step++) {
      if (chained && !current_local && address) {
        forward = !AnswerOutsideAddress(q, zone, type, current, cn) &&
                  !CachedNegative(*state.negative, outcome, current, cn, type);
        break;
      }
      // "CacheAddresses": an outside name's addresses come from the cache
      // while they live, as an alias target's always did.
      if (!current_local && address && Config().forwarding.CacheAddresses &&
          AnswerOutsideAddress(q, zone, type, current, cn)) {
        break;
      }
      int found = Dispatch(q, zone, type, current, cn, current_local);
      q.answers += static_cast<uint32_t>(found);
      if (found) break;
      if (type == kTypeCNAME || type == kTypeANY) {
        ended = true;
        if (!current_local) CachedNegative(*state.negative, outcome, current, cn, type);
        break;
      }
      if (step == kMaxAliasSteps) break;
      char target[kNameBufferSize];
      size_t tn = 0;
      if (!AnswerCNAMEStep(zone, q.out, current_local, current, cn, target, &tn)) {
        ended = true;
        // An outside name with nothing here: ask upstream for it, unless
        // it is blocked and upstream is not to learn of it.
        uint32_t blocked = 0;
        if (!current_local && Config().block.BeforeForward) {
          blocks.WriteBlockedAnswer(type, current, static_cast<int>(cn), &q.out.pos, q.out.end, &blocked);
          q.answers += MarkBlocked(q.outcome, static_cast<int>(blocked));
        }
        forward = chained && !current_local;
        if (forward && blocked == 0 && CachedNegative(*state.negative, outcome, current, cn, type)) forward = false;
        if (!chained && !current_local && blocked == 0) CachedNegative(*state.negative, outcome, current, cn, type);
        break;
      }
      q.answers++;
      chained = true;
      memcpy(current, target, tn + 1);
      cn = tn;
      current_local = ClassifyName(zone, current) & 1;
    }
    if (forward && Config().settings.DnsCount != 0 && IsEncodableName(current, cn)) {
      // The client gets its own question back with the aliases in front of
      // the upstream's answer.
      RememberAlias(q, edns, questions_read);
      handback->udp_limit = RelayLimit(edns);
      int rewritten = RewriteQuestion(request, current, cn, type);
      zone_lock.reset();
      CountEvent(state.statistics->Forwarded);
      return -rewritten;
    }
    if (ended && current_local) {
      // A local name with no records of the type: NODATA, or NXDOMAIN when
      // the name does not exist at all.
      bool exists = NameExists(zone, current_local, current, cn);
      if (!outcome.negative) memcpy(outcome.negative_name, current, cn + 1);
      outcome.negative = true;
      if (exists) outcome.nxdomain = false;
    }
  }

  if (edns.present && edns.version != 0) {
    // Only version 0 is spoken: BADVERS, without records.
    ReplyWriter w;
    size_t limit = static_cast<size_t>(capacity) < kPlainUdpReply ? static_cast<size_t>(capacity) : kPlainUdpReply;
    if (!BeginReply(w, reply, limit, request, q.question_end, questions_read)) return 0;
    uint16_t flags = static_cast<uint16_t>((Get16(request + kOffsetFlags) & 0xF900) | kFlagQR);
    if (Get16(request + kOffsetFlags) & kFlagRD) flags |= kFlagRA;
    Put16(reply + kOffsetFlags, flags);
    AppendOpt(w, kRcodeBadVers >> 4);
    CountEvent(state.statistics->Errors);
    return static_cast<int>(w.pos);
  }
  return Finish(q, reply, big_cell, request, questions_read, outcome, edns);
}

}  // namespace

RequestOutcome ProcessRequest(EngineState& state, const RequestInfo& info, uint8_t* reply, int capacity,
                              uint8_t** big_cell, uint8_t* request, int request_length) {
  RequestOutcome outcome{RequestAction::kDrop, 0, 0, ForwardAlias{nullptr, 0, 0, 0, 0, 0}, false};
  int r = ReadRequest(state, info, &outcome, reply, capacity, big_cell, request, request_length);
  if (outcome.check_serial) RaiseZoneSignal(kSignalSerialCheck);
  if (r > 0) {
    if (outcome.action != RequestAction::kReplyMessages) outcome.action = RequestAction::kReply;
    outcome.length = r;
  } else if (r < 0) {
    outcome.action = RequestAction::kForward;
    outcome.length = -r;
  }
  CountRequest(state.metrics, info, request, request_length, outcome, big_cell ? *big_cell + 2 : reply);
  return outcome;
}
