#include "server/engine/alias_reply.h"

#include "common/dns_message.h"
#include "server/engine/reply_writer.h"

size_t ComposeAliasReply(const ForwardAlias& kept, const uint8_t* upstream, size_t length, uint8_t* out,
                         size_t capacity) {
  if (kept.data == nullptr || length < kDnsHeaderSize) return 0;
  const uint8_t* alias = kept.data;
  size_t limit = kept.limit < capacity ? kept.limit : capacity;
  ReplyWriter w;
  if (!BeginReply(w, out, limit, alias, kept.question_end, Get16(alias + kOffsetQdCount))) return 0;
  size_t reserve = kept.edns ? kOptRecordSize : 0;
  size_t records_start = w.pos;
  uint16_t answers = 0;
  bool truncated = false;

  size_t pos = kept.question_end;
  for (int i = 0; i < kept.answers && !truncated; i++) {
    CopyResult r = CopyRecord(w, alias, kept.length, &pos, reserve);
    if (r == CopyResult::kMalformed) return 0;
    if (r == CopyResult::kNoRoom)
      truncated = true;
    else
      answers++;
  }
  size_t questions = QuestionSectionLength(upstream, length);
  if (questions == 0 && Get16(upstream + kOffsetQdCount) != 0) return 0;
  size_t p = kDnsHeaderSize + questions;
  for (int i = Get16(upstream + kOffsetAnCount); i > 0 && !truncated; i--) {
    CopyResult r = CopyRecord(w, upstream, length, &p, reserve);
    if (r == CopyResult::kCopied) {
      answers++;
    } else if (r == CopyResult::kNoRoom) {
      truncated = true;
    } else {
      // A record that cannot be passed on is left out; an unreadable rest
      // of the reply ends the answer.
      p = SkipRecord(upstream, length, p);
      if (p == 0) break;
    }
  }
  // The upstream's code and recursion bits; the answer as a whole is not
  // authoritative, and TC says only what this reply lost.
  uint16_t flags = Get16(upstream + kOffsetFlags) & ~(kFlagAA | kFlagTC);
  uint16_t asked = Get16(alias + kOffsetFlags);
  flags =
      static_cast<uint16_t>((flags & ~(kFlagOpcode | kFlagRD | kFlagRA)) | (asked & (kFlagOpcode | kFlagRD)) | kFlagQR);
  // Recursion was done for the client, as for every forwarded answer.
  if (asked & kFlagRD) flags |= kFlagRA;
  if (truncated) {
    w.pos = records_start;
    answers = 0;
    flags |= kFlagTC;
  }
  Put16(out + kOffsetFlags, flags);
  Put16(out + kOffsetAnCount, answers);
  if (kept.edns) AppendOpt(w, 0);
  return w.pos;
}

const uint8_t* ReplyForClient(const ForwardAlias& alias, uint8_t* upstream, size_t* length, uint8_t* composed,
                              size_t composed_size, size_t limit) {
  if (alias.data == nullptr) {
    *length = CutReply(upstream, *length, limit);
    return upstream;
  }
  *length = ComposeAliasReply(alias, upstream, *length, composed, composed_size);
  return composed;
}
