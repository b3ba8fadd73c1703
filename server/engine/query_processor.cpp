#include "server/engine/query_processor.h"

#include <cstdlib>
#include <cstring>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "server/engine/answer_builders.h"
#include "server/engine/dns_message.h"
#include "server/engine/statistics.h"
#include "server/engine/zone_database.h"
#include "server/forward/answer_cache.h"
#include "server/forward/name_blocking.h"
#include "server/service/configuration.h"
#include "server/service/logging.h"
#include "server/zone/dynamic_update.h"

ServerStatistics Statistics;

namespace {

uint32_t ClientAddress(const RequestContext* context) {
  return context ? context->client_address.sin_addr.s_addr : 0;
}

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

void CacheAll(Area& out, const char* name, int n, uint32_t& answers) {
  answers += static_cast<uint32_t>(CacheLookupNS(name, n, &out.pos, out.end));
  answers += static_cast<uint32_t>(CacheLookupAddress(name, n, &out.pos, out.end, kTypeA));
  answers += static_cast<uint32_t>(CacheLookupCNAME(name, n, &out.pos, out.end, 0, nullptr));
  answers += static_cast<uint32_t>(CacheLookupMX(name, n, &out.pos, out.end));
  answers += static_cast<uint32_t>(CacheLookupSRV(name, n, &out.pos, out.end));
  answers += static_cast<uint32_t>(CacheLookupAddress(name, n, &out.pos, out.end, kTypeAAAA));
}

// Ends the reply: drops the request's additional records, pads to an even
// length, sets flags and counts. Returns the result of ProcessQuery.
int Finish(QueryState& q, const uint8_t* request, int new_request_length, uint16_t questions_read) {
  uint16_t request_flags = Get16(request + kOffsetFlags);
  size_t length = static_cast<size_t>(q.out.pos - q.base);
  if (Get16(request + kOffsetArCount) != 0 && q.append_start != q.question_end) {
    size_t appended = length - q.append_start;
    memmove(q.base + q.question_end, q.base + q.append_start, appended);
    length = q.question_end + appended;
    // Questions behind the last one read went with the additional records.
    Put16(q.base + kOffsetQdCount, questions_read);
  }
  if (length & 1) q.base[length++] = 0;
  Put16(q.base + kOffsetFlags, static_cast<uint16_t>((request_flags & 0xF900) | kFlagQR));
  PutCounts(q.base, q.answers, q.authority, q.additional);

  if (!q.authoritative && q.answers == 0 && q.authority == 0 && q.additional == 0) {
    if (Settings.DnsCount == 0) {
      LOG(2, "%s no server\n");
      q.base[3] = static_cast<uint8_t>((q.base[3] & 0xF0) | kRcodeServFail);
      return static_cast<int>(length);
    }
    CountEvent(Statistics.Forwarded);
    if (q.big) {
      free(q.big);
      *q.big_cell = q.reply - 2;
    }
    return -new_request_length;
  }
  uint16_t flags = Get16(q.base + kOffsetFlags);
  if (q.authoritative) flags |= kFlagAA;
  if (request_flags & kFlagRD) flags |= kFlagRA;
  flags = static_cast<uint16_t>((flags & ~kFlagRcode) | (q.answers == 0 ? kRcodeNxDomain : kRcodeNoError));
  Put16(q.base + kOffsetFlags, flags);
  CountEvent(Statistics.Answers);
  return static_cast<int>(length);
}

}  // namespace

int ErrorReply(int rcode, uint8_t* reply, const uint8_t* request, int request_length) {
  memmove(reply, request, static_cast<size_t>(request_length));
  uint16_t flags = Get16(request + kOffsetFlags);
  Put16(reply + kOffsetFlags, static_cast<uint16_t>((flags & 0xFD00) | 0x8400 | rcode));
  CountEvent(rcode == 0 ? Statistics.Answers : Statistics.Errors);
  return request_length;
}

int ProcessRequest(RequestContext* context, uint8_t* reply, int capacity, uint8_t** big_cell,
                   uint8_t* request, int request_length) {
  // Shorter than a header: nothing to answer to.
  if (request_length < kDnsHeaderSize) return 0;
  LOG(3, "%s packet id %x flags %x counter %u %u %u %u\n", Get16(request), Get16(request + 2),
      Get16(request + 4), Get16(request + 6), Get16(request + 8), Get16(request + 10));
  uint16_t flags = Get16(request + kOffsetFlags);
  if (flags & kFlagQR) return 0;
  if (request_length > capacity) {
    // Every reply starts as a copy of the request, which cannot fit: answer
    // FORMERR with the header alone.
    memcpy(reply, request, kDnsHeaderSize);
    Put16(reply + kOffsetFlags, static_cast<uint16_t>((flags & 0xFD00) | 0x8400 | kRcodeFormErr));
    Put16(reply + kOffsetQdCount, 0);
    PutCounts(reply, 0, 0, 0);
    CountEvent(Statistics.Errors);
    return kDnsHeaderSize;
  }
  uint32_t client = ClientAddress(context);
  int opcode = (flags & kFlagOpcode) >> 11;
  if (opcode != 0) {
    if (opcode != 5 || Settings.Primary != 0) return ErrorReply(kRcodeNotImp, reply, request, request_length);
    if (CheckAccess(client, 'U')) {
      return ProcessUpdate(context, reply, capacity, big_cell, request, request_length);
    }
    char text[kIPv4TextSize];
    LOG(1, "%s %s update refused\n", FormatIPv4(client, text));
    return ErrorReply(kRcodeRefused, reply, request, request_length);
  }
  if (CheckAccess(client, 'Q')) {
    return ProcessQuery(context, reply, capacity, big_cell, request, request_length);
  }
  char text[kIPv4TextSize];
  LOG(1, "%s %s query refused\n", FormatIPv4(client, text));
  return ErrorReply(kRcodeRefused, reply, request, request_length);
}

int ProcessQuery(RequestContext* context, uint8_t* reply, int capacity, uint8_t** big_cell,
                 uint8_t* request, int request_length) {
  int qd = Get16(request + kOffsetQdCount);
  if (qd > 3) qd = 3;
  if (Get16(request + kOffsetAnCount) > 0 || Get16(request + kOffsetNsCount) > 0) {
    return ErrorReply(kRcodeFormErr, reply, request, request_length);
  }
  QueryState q;
  q.context = context;
  q.reply = reply;
  q.base = reply;
  q.out = {reply + request_length, reply + capacity};
  q.request_length = request_length;
  q.append_start = static_cast<size_t>(request_length);
  q.question_end = kDnsHeaderSize;
  q.big_cell = big_cell;
  q.big = nullptr;
  q.answers = q.authority = q.additional = 0;
  q.authoritative = 0;
  q.glue = {q.additional_area, q.additional_area + sizeof q.additional_area};
  memcpy(reply, request, static_cast<size_t>(request_length));

  const size_t length = static_cast<size_t>(request_length);
  size_t read = kDnsHeaderSize;
  int new_request_length = request_length;
  uint16_t questions_read = 0;
  const char* transport = context && context->arrived_over_tcp ? "tcp" : "udp";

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
      char client_text[kIPv4TextSize];
      FormatIPv4(ClientAddress(context), client_text);
      LOG(1, "%s query (%s %s) %s %s %s\n", client_text, transport, LogSafe(name, safe, sizeof safe),
          ClassName(klass), TypeName(type));
    }
    if (n == 0 || klass != kClassIN) continue;

    std::unique_lock<std::recursive_mutex> zone_lock(ZoneLock);
    int c = ClassifyName(name);
    CountEvent(Statistics.Queries);
    q.authoritative |= c & 1;
    LOG(2, "%s local query %u\n", static_cast<unsigned>(c));
    // A name that cannot be written back as an owner gets no records.
    if (!IsEncodableName(name, n)) continue;
    if (c == 3) AnswerDhcpAlias(q.out, name, &n, &q.answers);
    int local = c & 1;
    Area& out = q.out;
    int ni = static_cast<int>(n);
    switch (type) {
      case kTypeA:
      case kTypeAAAA: {
        CountEvent(type == kTypeA ? Statistics.QueriesA : Statistics.QueriesAAAA);
        int found = AnswerAddress(out, type, local, name, n);
        q.answers += static_cast<uint32_t>(found);
        if (found) break;
        uint32_t chased = 0;
        int cnames = AnswerCNAME(out, local, name, n, type, &chased);
        q.answers += static_cast<uint32_t>(cnames) + chased;
        if (cnames > 0 && chased == 0) {
          int rewritten = RewriteToTarget(request, request_length, q.base,
                                          static_cast<int>(out.pos - q.base));
          if (rewritten) {
            new_request_length = rewritten;
            // Nothing of this reply is sent when the request goes out.
            q.out.pos = q.base + q.append_start;
            q.answers = q.authority = q.additional = 0;
            q.authoritative = 0;
            zone_lock.unlock();
            return Finish(q, reply, new_request_length, questions_read);
          }
        }
        break;
      }
      case kTypeANY: {
        uint32_t found = 0;
        found += static_cast<uint32_t>(AnswerNS(out, local, name, n, nullptr, &q.glue, &q.additional));
        found += static_cast<uint32_t>(AnswerAddress(out, kTypeA, local, name, n));
        found += static_cast<uint32_t>(AnswerCNAME(out, local, name, n, 0, nullptr));
        found += static_cast<uint32_t>(AnswerMX(out, local, name, n, nullptr, nullptr));
        found += static_cast<uint32_t>(AnswerSRV(out, local, name, n, nullptr, nullptr));
        found += static_cast<uint32_t>(AnswerAddress(out, kTypeAAAA, local, name, n));
        if (found == 0 && !local && !WriteBlockedAnswer(kTypeA, name, ni, &out.pos, out.end, &found)) {
          CacheAll(out, name, ni, found);
        }
        q.answers += found;
        break;
      }
      case kTypeNS: {
        CountEvent(Statistics.QueriesNS);
        int found = AnswerNS(out, local, name, n, nullptr, &q.glue, &q.additional);
        if (found == 0) found = AnswerSOA(out, name, n, &q.authority, &q.glue, &q.additional);
        if (found == 0 && !local) found = CacheLookupNS(name, ni, &out.pos, out.end);
        q.answers += static_cast<uint32_t>(found);
        break;
      }
      case kTypeCNAME: {
        CountEvent(Statistics.QueriesCNAME);
        uint32_t found = static_cast<uint32_t>(AnswerCNAME(out, local, name, n, 0, nullptr));
        if (found == 0 && !local && !WriteBlockedAnswer(kTypeA, name, ni, &out.pos, out.end, &found)) {
          found += static_cast<uint32_t>(CacheLookupCNAME(name, ni, &out.pos, out.end, 0, nullptr));
        }
        q.answers += found;
        break;
      }
      case kTypeSOA:
        q.answers += static_cast<uint32_t>(AnswerSOA(out, name, n, &q.authority, &q.glue, &q.additional));
        break;
      case kTypePTR: {
        CountEvent(Statistics.QueriesPTR);
        int found = AnswerPTR(out, name, n);
        if (found == 0) found = CacheLookupPTR(name, ni, &out.pos, out.end);
        q.answers += static_cast<uint32_t>(found);
        break;
      }
      case kTypeMX: {
        CountEvent(Statistics.QueriesMX);
        int found = AnswerMX(out, local, name, n, &q.glue, &q.additional);
        if (found == 0 && !local) found = CacheLookupMX(name, ni, &out.pos, out.end);
        q.answers += static_cast<uint32_t>(found);
        break;
      }
      case kTypeSRV: {
        CountEvent(Statistics.QueriesSRV);
        int found = AnswerSRV(out, local, name, n, &q.glue, &q.additional);
        if (found == 0 && !local) found = CacheLookupSRV(name, ni, &out.pos, out.end);
        q.answers += static_cast<uint32_t>(found);
        break;
      }
      case kTypeAXFR: {
        CountEvent(Statistics.QueriesAXFR);
        bool last = i + 1 >= qd;
        TransferResult result = ZoneTransfer(q, name, n, local, last, i);
        if (result == TransferResult::kContinue) break;
        zone_lock.unlock();
        if (result == TransferResult::kStop) goto additional;
        if (q.big) {
          free(q.big);
          *q.big_cell = q.reply - 2;
        }
        if (result == TransferResult::kRefused) {
          return ErrorReply(kRcodeRefused, reply, request, request_length);
        }
        LOG(1, "%s zone transfer of %s does not fit one message\n", name);
        return ErrorReply(kRcodeServFail, reply, request, request_length);
      }
      default:
        break;
    }
  }

additional:
  if (q.additional != 0) {
    size_t glue_bytes = static_cast<size_t>(q.glue.pos - q.additional_area);
    if (static_cast<size_t>(q.out.pos - q.base) + glue_bytes < static_cast<size_t>(q.out.end - q.base)) {
      memcpy(q.out.pos, q.additional_area, glue_bytes);
      q.out.pos += glue_bytes;
    } else {
      q.additional = 0;
    }
  }
  return Finish(q, request, new_request_length, questions_read);
}
