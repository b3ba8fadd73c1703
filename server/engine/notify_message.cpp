#include "server/engine/notify_message.h"

#include <strings.h>

#include <cstring>

#include "server/engine/reply_writer.h"

namespace {

int OpcodeOf(uint16_t flags) { return (flags & kFlagOpcode) >> 11; }

// The name of the single question as ReadIncomingNotify keeps it.
const char* Bare(const char* decoded) { return decoded[0] == '.' ? decoded + 1 : decoded; }

}  // namespace

IncomingNotify ReadIncomingNotify(const uint8_t* m, size_t length, const char* domain, uint32_t primary,
                                  const IpAddress& client) {
  IncomingNotify in;
  in.name[0] = '\0';
  if (length < kDnsHeaderSize) return in;
  uint16_t flags = Get16(m + kOffsetFlags);
  if ((flags & kFlagQR) != 0 || OpcodeOf(flags) != kOpcodeNotify || Get16(m + kOffsetQdCount) != 1) return in;
  size_t end = WellFormedQuestionsEnd(m, length);
  if (end == 0) return in;
  char decoded[kNameBufferSize];
  DecodeName(m, length, kDnsHeaderSize, decoded, sizeof decoded);
  strcpy(in.name, Bare(decoded));
  in.question_end = end;
  if (Get16(m + end - 4) != kTypeSOA || Get16(m + end - 2) != kClassIN) {
    in.verdict = NotifyVerdict::kWrongQuestion;
  } else if (domain[0] == '\0' || strcasecmp(in.name, domain) != 0) {
    in.verdict = NotifyVerdict::kNotOurZone;
  } else if (primary == 0) {
    in.verdict = NotifyVerdict::kNotSecondary;
  } else if (!SameIp(client, IpFromIPv4(primary))) {
    in.verdict = NotifyVerdict::kNotPrimary;
  } else {
    in.verdict = NotifyVerdict::kAccepted;
  }
  return in;
}

size_t BuildNotify(uint8_t* out, size_t capacity, uint16_t id, const char* domain, const uint8_t* soa_record,
                   size_t soa_length) {
  size_t n = strlen(domain);
  if (!IsEncodableName(domain, n) || capacity < kDnsHeaderSize + n + 2 + 4 + soa_length) return 0;
  memset(out, 0, kDnsHeaderSize);
  Put16(out + kOffsetId, id);
  Put16(out + kOffsetFlags, static_cast<uint16_t>(kOpcodeNotify << 11 | kFlagAA));
  Put16(out + kOffsetQdCount, 1);
  Put16(out + kOffsetAnCount, soa_length > 0 ? 1 : 0);
  uint8_t* p = EncodeName(out + kDnsHeaderSize, domain, n);
  p = Put16(p, kTypeSOA);
  p = Put16(p, kClassIN);
  if (soa_length > 0) memcpy(p, soa_record, soa_length);
  return static_cast<size_t>(p - out) + soa_length;
}

int ReadNotifyReply(const uint8_t* m, size_t length, uint16_t id, const char* domain) {
  if (length < kDnsHeaderSize) return -1;
  uint16_t flags = Get16(m + kOffsetFlags);
  if (Get16(m + kOffsetId) != id || (flags & kFlagQR) == 0 || OpcodeOf(flags) != kOpcodeNotify) return -1;
  uint16_t questions = Get16(m + kOffsetQdCount);
  // An error reply may leave the question out; one it carries must be ours.
  if (questions > 1) return -1;
  if (questions == 1) {
    size_t end = WellFormedQuestionsEnd(m, length);
    if (end == 0) return -1;
    char decoded[kNameBufferSize];
    DecodeName(m, length, kDnsHeaderSize, decoded, sizeof decoded);
    if (Get16(m + end - 4) != kTypeSOA || Get16(m + end - 2) != kClassIN || strcasecmp(Bare(decoded), domain) != 0) {
      return -1;
    }
  }
  return flags & kFlagRcode;
}
