/*
 * Answers UDP clients whose forwarded question got no useful reply in time, with cached records or
 * with SERVFAIL. ArmStaleAnswer puts the due time into the context; AnswerStale later has
 * StaleReplyForClient build the reply, sends it and sets stale_answered. AnswerStaleOrServfail
 * tries that first and falls back to AnswerServfail, which works from the held request bytes
 * rather than from the remembered question.
 */
#include "server/net/stale_answers.h"

#include <cstring>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/engine/alias_reply.h"
#include "server/engine/reply_writer.h"
#include "server/engine/statistics.h"
#include "server/net/server_state.h"
#include "server/net/sockets.h"
#include "server/store/answer_cache.h"

void AnswerServfail(const RequestContext* context) {
  // The DNS message starts two bytes into the held data, so anything shorter than those two bytes
  // and a header gets no answer.
  if (context->held == nullptr || context->held_length < 2 + kDnsHeaderSize) return;
  const uint8_t* request = context->held + 2;
  size_t length = context->held_length - 2;
  // The header and the question alone; a question too long for the buffer
  // is left out.
  uint8_t reply[kDnsHeaderSize + 272];
  size_t question = QuestionSectionLength(request, length);
  if (question > sizeof reply - kDnsHeaderSize) question = 0;
  memcpy(reply, request, kDnsHeaderSize + question);
  Put16(reply, context->client_xid);
  uint16_t flags = Get16(request + kOffsetFlags);
  // Keeps the client's opcode and RD bit and sets QR, RA and the response code: a plain query with
  // flags 0x0100 gets 0x8182.
  Put16(reply + kOffsetFlags, static_cast<uint16_t>((flags & 0x7900) | 0x8080 | kRcodeServFail));
  Put16(reply + kOffsetQdCount, question ? Get16(request + kOffsetQdCount) : 0);
  Put16(reply + kOffsetAnCount, 0);
  Put16(reply + kOffsetNsCount, 0);
  Put16(reply + kOffsetArCount, 0);
  CountEvent(Statistics.Errors);
  CountRelayedAnswer(Metrics, reply, kDnsHeaderSize);
  SendUdpReply(context, reply, static_cast<int>(kDnsHeaderSize + question), context->client_xid);
}

void ArmStaleAnswer(RequestContext* context, uint64_t arrived) {
  context->stale_answered = 0;
  context->stale_at =
      Config().forwarding.ServeStale > 0 && context->question_count == 1 ? arrived + kStaleAnswerMilliseconds : 0;
}

const uint8_t* StaleReplyForClient(const RequestContext* context, uint8_t* built, size_t built_size, uint8_t* composed,
                                   size_t composed_size, size_t limit, size_t* length) {
  *length = 0;
  if (Config().forwarding.ServeStale <= 0 || context->question_count != 1) return nullptr;
  size_t question_end = kDnsHeaderSize + static_cast<size_t>(context->question_length);
  // Room for an OPT record is set aside here and again in the end passed to the lookup, so that
  // AppendOpt still fits after the cache has filled the buffer.
  if (question_end + kOptRecordSize >= built_size) return nullptr;
  memset(built, 0, kDnsHeaderSize);
  Put16(built, context->client_xid);
  uint16_t asked = context->request_flags;
  Put16(built + kOffsetFlags, static_cast<uint16_t>(kFlagQR | (asked & (kFlagOpcode | kFlagRD)) | kFlagRA));
  Put16(built + kOffsetQdCount, 1);
  memcpy(built + kDnsHeaderSize, context->question, context->question_length);
  char name[kNameBufferSize];
  size_t next = DecodeName(built, question_end, kDnsHeaderSize, name, sizeof name);
  // Type and class must be the four bytes right after the name and must end the question, because
  // the type for the lookup is read at next.
  if (name[0] == '\0' || next + 4 != question_end || Get16(built + next + 2) != kClassIN) {
    return nullptr;
  }
  const char* bare = name + 1;
  uint8_t* pos = built + question_end;
  int found = CacheLookupStale(bare, static_cast<int>(strlen(bare)), Get16(built + next), &pos,
                               built + built_size - kOptRecordSize,
                               static_cast<uint32_t>(Config().forwarding.ServeStale), kStaleTtl);
  if (found <= 0) return nullptr;
  Put16(built + kOffsetAnCount, static_cast<uint16_t>(found));
  ReplyWriter w;
  w.base = built;
  w.pos = static_cast<size_t>(pos - built);
  w.limit = built_size;
  // As an external server answers a request with an OPT record.
  if (context->request_edns) AppendOpt(w, 0);
  LOG(1, "%s %s stale answer for %s\n", ClientText(context).text, bare);
  *length = w.pos;
  // length goes in as the size of the built reply and comes back as the size to send, 0 when there
  // is nothing to send.
  const uint8_t* reply = ReplyForClient(context->alias, built, length, composed, composed_size, limit);
  return *length == 0 ? nullptr : reply;
}

bool AnswerStale(RequestContext* context) {
  if (context->stale_answered) return false;
  uint8_t built[kStaleReplySize];
  uint8_t composed[kMaxUdpReply];
  size_t length = 0;
  const uint8_t* reply =
      StaleReplyForClient(context, built, sizeof built, composed, sizeof composed, context->udp_limit, &length);
  // Cleared before the result is looked at, so a cache miss does not leave the request due again.
  context->stale_at = 0;
  if (reply == nullptr) return false;
  CountRelayedAnswer(Metrics, reply, length);
  SendUdpReply(context, reply, static_cast<int>(length), context->client_xid);
  context->stale_answered = 1;
  return true;
}

void AnswerStaleOrServfail(RequestContext* context) {
  // AnswerStale also returns false for a request already answered; without this check that client
  // would get a SERVFAIL after its stale records.
  if (context->stale_answered) return;
  if (!AnswerStale(context)) AnswerServfail(context);
}
