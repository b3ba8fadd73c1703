// NOTIFY from the network: an incoming one judged against the primary, a
// peer's reply to ours; and the "Notify" setting's list. The first byte
// picks which.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/engine/notify_message.h"
#include "server/zone/notify_targets.h"

namespace {

void Incoming(const uint8_t* m, size_t size, bool from_primary) {
  uint32_t primary = htonl(0xC0000201);  // 192.0.2.1
  IpAddress client = IpFromIPv4(from_primary ? primary : htonl(0xC0000263));
  IncomingNotify in = ReadIncomingNotify(m, size, "home.lan", primary, client);
  if (in.question_end > size) abort();
  // A zero question_end is tolerated only with a malformed verdict; the round trip below is
  // skipped for it too.
  if (in.verdict != NotifyVerdict::kMalformed && in.question_end == 0) abort();
  if (in.verdict == NotifyVerdict::kAccepted && (!from_primary || strcasecmp(in.name, "home.lan") != 0)) abort();
  if (in.verdict == NotifyVerdict::kNotPrimary && from_primary) abort();
  // Our own NOTIFY for the name it asked about reads back as the primary's.
  if (in.question_end != 0 && IsEncodableName(in.name, strlen(in.name))) {
    uint8_t ours[512];
    size_t n = BuildNotify(ours, sizeof ours, 7, in.name, nullptr, 0);
    if (n == 0) abort();
    // The name just read serves as the zone and the primary as the sender, so the built message
    // has to be accepted.
    IncomingNotify back = ReadIncomingNotify(ours, n, in.name, primary, IpFromIPv4(primary));
    if (back.verdict != NotifyVerdict::kAccepted || strcmp(back.name, in.name) != 0) abort();
  }
}

void Reply(const uint8_t* m, size_t size) {
  // Taking the expected id from the message itself makes the ids agree, so inputs are not turned
  // away over a mismatch.
  uint16_t id = size >= 2 ? Get16(m) : 0;
  int rcode = ReadNotifyReply(m, size, id, "home.lan");
  if (rcode < -1 || rcode > 15) abort();
  // The size test comes first so that m[2] is read only from a full header. Its top bit marks a
  // response and the next four hold the opcode: 0xA0 gives 4, NOTIFY.
  if (rcode >= 0 && (size < 12 || (m[2] & 0x80) == 0 || ((m[2] >> 3) & 0x0F) != kOpcodeNotify)) abort();
  // The cast wraps 65535 to 0, so the expected id differs from the message's for every input.
  if (size >= 2 && ReadNotifyReply(m, size, static_cast<uint16_t>(id + 1), "home.lan") != -1) abort();
}

void List(const uint8_t* data, size_t size) {
  std::vector<std::string> bad;
  std::vector<NotifyTarget> targets = ParseNotifyTargets(std::string(reinterpret_cast<const char*>(data), size), &bad);
  if (targets.size() > kMaxNotifyTargets) abort();
  for (const NotifyTarget& t : targets) {
    if (t.port == 0 || IsUnspecified(t.address)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap.
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
    case 1:
      // A first byte of 5 leaves 1 and plays the primary; 4 leaves 0 and plays the other sender.
      Incoming(data + 1, size - 1, data[0] % 4 == 1);
      break;
    case 2:
      Reply(data + 1, size - 1);
      break;
    default:
      List(data + 1, size - 1);
      break;
  }
  return 0;
}
