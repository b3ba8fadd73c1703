#include "server/engine/notify_answer.h"

#include <cstring>

#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/engine/notify_message.h"
#include "server/engine/reply_writer.h"
#include "server/engine/statistics.h"

namespace {

int RcodeOf(NotifyVerdict verdict) {
  switch (verdict) {
    case NotifyVerdict::kAccepted:
      return kRcodeNoError;
    case NotifyVerdict::kNotOurZone:
      return kRcodeNotAuth;
    case NotifyVerdict::kNotSecondary:
    case NotifyVerdict::kNotPrimary:
      return kRcodeRefused;
    default:
      return kRcodeFormErr;
  }
}

}  // namespace

int AnswerNotify(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                 const uint8_t* request, int request_length) {
  char domain[kNameBufferSize];
  {
    ReadZone zone = state.zone->Read();
    const ZoneHeader& h = zone->header;
    size_t n = strnlen(h.Domain, sizeof h.Domain);
    if (n >= sizeof domain) n = 0;
    memcpy(domain, h.Domain, n);
    domain[n] = '\0';
  }
  size_t length = static_cast<size_t>(request_length);
  IncomingNotify in = ReadIncomingNotify(request, length, domain, Config().settings.Primary, info.client);
  char client[kIpTextSize];
  FormatIpAddress(info.client, client);
  switch (in.verdict) {
    case NotifyVerdict::kAccepted:
      LOG(1, "%s %s notify for %s: serial check\n", client, in.name);
      handback->check_serial = true;
      break;
    case NotifyVerdict::kNotPrimary:
      LOG(1, "%s %s notify for %s refused: not the primary\n", client, in.name);
      break;
    case NotifyVerdict::kNotSecondary:
      LOG(1, "%s %s notify for %s refused: not a secondary\n", client, in.name);
      break;
    case NotifyVerdict::kNotOurZone:
      LOG(1, "%s %s notify for %s: not our zone\n", client, in.name);
      break;
    default:
      LOG(2, "%s %s malformed notify\n", client);
      break;
  }
  // The question echoed, nothing else of the request; an OPT record when
  // it came with one.
  size_t question_end = in.question_end != 0 ? in.question_end : kDnsHeaderSize;
  uint16_t questions = in.question_end != 0 ? 1 : 0;
  size_t limit = static_cast<size_t>(capacity) < kPlainUdpReply ? static_cast<size_t>(capacity) : kPlainUdpReply;
  ReplyWriter w;
  if (!BeginReply(w, reply, limit, request, question_end, questions)) return 0;
  int rcode = RcodeOf(in.verdict);
  uint16_t flags = Get16(request + kOffsetFlags);
  Put16(reply + kOffsetFlags, static_cast<uint16_t>((flags & (kFlagOpcode | kFlagRD)) | kFlagQR | kFlagAA | rcode));
  if (questions != 0 && FindEdns(request, length).present) AppendOpt(w, 0);
  CountEvent(rcode == kRcodeNoError ? state.statistics->Answers : state.statistics->Errors);
  return static_cast<int>(w.pos);
}
