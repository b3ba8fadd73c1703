#include "server/engine/metrics_counters.h"

#include <ctime>

#include "common/dns_message.h"
#include "server/engine/query_processor.h"

QueryKind QueryKindOf(uint16_t type) {
  switch (type) {
    case kTypeA:
      return QueryKind::kA;
    case kTypeAAAA:
      return QueryKind::kAAAA;
    case kTypeNS:
      return QueryKind::kNS;
    case kTypeCNAME:
      return QueryKind::kCNAME;
    case kTypeSOA:
      return QueryKind::kSOA;
    case kTypePTR:
      return QueryKind::kPTR;
    case kTypeMX:
      return QueryKind::kMX;
    case 16:
      return QueryKind::kTXT;
    case kTypeSRV:
      return QueryKind::kSRV;
    case kTypeANY:
      return QueryKind::kANY;
    case kTypeAXFR:
      return QueryKind::kAXFR;
    case kTypeIXFR:
      return QueryKind::kIXFR;
    default:
      return QueryKind::kOther;
  }
}

const char* QueryKindName(QueryKind kind) {
  static const char* const kNames[kQueryKinds] = {"A",   "AAAA", "NS",  "CNAME", "SOA",  "PTR",  "MX",
                                                  "TXT", "SRV",  "ANY", "AXFR",  "IXFR", "other"};
  return kNames[static_cast<size_t>(kind)];
}

const char* DropReasonName(DropReason reason) {
  static const char* const kNames[kDropReasons] = {"malformed", "unmatched", "question"};
  return kNames[static_cast<size_t>(reason)];
}

const char* TransferInResultName(TransferInResult result) {
  static const char* const kNames[kTransferInResults] = {"loaded", "unchanged", "failed"};
  return kNames[static_cast<size_t>(result)];
}

namespace {

// The type of the first question, or -1 when there is none to read. Only
// skips the name: the engine has judged the request already.
int FirstQuestionType(const uint8_t* m, size_t length) {
  if (length < kDnsHeaderSize || Get16(m + kOffsetQdCount) == 0) return -1;
  size_t p = kDnsHeaderSize;
  while (p < length) {
    uint8_t label = m[p];
    if (label == 0) {
      p++;
      break;
    }
    if ((label & 0xC0) != 0) {
      p += 2;
      break;
    }
    p += 1u + label;
  }
  if (p + 2 > length) return -1;
  return Get16(m + p);
}

}  // namespace

void CountRequest(MetricsCounters* metrics, const RequestInfo& info, const uint8_t* request, int request_length,
                  const RequestOutcome& outcome, const uint8_t* reply) {
  if (metrics == nullptr || request_length < kDnsHeaderSize) return;
  uint16_t flags = Get16(request + kOffsetFlags);
  if (flags & kFlagQR) return;
  int opcode = (flags & kFlagOpcode) >> 11;
  bool answered = outcome.action == RequestAction::kReply || outcome.action == RequestAction::kReplyMessages;
  int rcode = answered ? reply[3] & kFlagRcode : -1;
  if (answered) Bump(metrics->answers[rcode]);
  if (opcode == 5) {
    if (answered) Bump(metrics->updates[rcode]);
    if (rcode == kRcodeRefused && !info.rights.update) Bump(metrics->refused_clients);
    return;
  }
  if (opcode != 0) return;
  int type = FirstQuestionType(request, static_cast<size_t>(request_length));
  if (type < 0) return;
  Bump(metrics->queries[static_cast<size_t>(QueryKindOf(static_cast<uint16_t>(type)))]
                       [info.transport == Transport::kTcp ? 1 : 0]);
  if (!info.rights.query) {
    if (rcode == kRcodeRefused) Bump(metrics->refused_clients);
    return;
  }
  if (type == kTypeAXFR || type == kTypeIXFR) {
    if (answered) Bump(metrics->transfers_out[rcode]);
    return;
  }
  if (outcome.action == RequestAction::kForward) {
    Bump(metrics->cache_misses);
    return;
  }
  if (!answered) return;
  if (outcome.blocked) {
    Bump(metrics->blocked);
    return;
  }
  if (rcode != kRcodeNoError && rcode != kRcodeNxDomain) return;
  if (Get16(reply + kOffsetFlags) & kFlagAA) {
    Bump(metrics->local_answers);
  } else if (Get16(reply + kOffsetAnCount) != 0 || Get16(reply + kOffsetNsCount) != 0) {
    // Not ours and not forwarded: the cache's records or negative answer.
    Bump(metrics->cache_hits);
  }
}

void CountRelayedAnswer(MetricsCounters& metrics, const uint8_t* reply, size_t length) {
  if (length >= kDnsHeaderSize) Bump(metrics.answers[reply[3] & kFlagRcode]);
}

uint64_t MetricsClock() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void CountUpstreamReply(MetricsCounters& metrics, unsigned slot, uint64_t sent_at) {
  if (slot >= kServerSlots) return;
  Bump(metrics.replies[slot]);
  if (sent_at == 0) return;
  uint64_t now = MetricsClock();
  uint64_t microseconds = now > sent_at ? now - sent_at : 0;
  ReplyTimes& times = metrics.reply_times[slot];
  size_t bucket = 0;
  while (bucket + 1 < kReplyTimeBuckets && static_cast<double>(microseconds) > kReplyTimeBounds[bucket] * 1e6) {
    bucket++;
  }
  Bump(times.buckets[bucket]);
  times.sum_microseconds.fetch_add(microseconds, std::memory_order_relaxed);
}

int MarkBlocked(RequestOutcome* outcome, int written) {
  if (written != 0 && outcome != nullptr) outcome->blocked = true;
  return written;
}
