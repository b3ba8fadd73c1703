// An upstream's reply is outside input. For the target of a local alias its
// records are re-encoded behind the client's question and aliases; relayed
// as it stands it is cut to the client's size. Either way the result must
// be a whole message within the client's limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/engine/alias_reply.h"
#include "common/dns_message.h"
#include "server/engine/reply_writer.h"

namespace {

std::vector<uint8_t> AliasPart() {
  std::vector<uint8_t> m(512);
  uint8_t* p = m.data();
  Put16(p, 0x1234);
  Put16(p + 2, 0x0100);
  Put16(p + 4, 1);
  p = EncodeName(p + 12, "nas.home.lan", 12);
  p = Put16(p, kTypeA);
  p = Put16(p, 1);
  size_t question_end = static_cast<size_t>(p - m.data());
  p = EncodeName(p, "nas.home.lan", 12);
  p = Put16(p, kTypeCNAME);
  p = Put16(p, 1);
  p = Put32(p, 300);
  p = Put16(p, 18);
  p = EncodeName(p, "www.example.test", 16);
  m.resize(static_cast<size_t>(p - m.data()));
  m.push_back(static_cast<uint8_t>(question_end));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> part = AliasPart();
  if (size < 1 || size > 65536) return 0;
  ForwardAlias kept = {};
  std::vector<uint8_t> alias(part.begin(), part.end() - 1);
  kept.data = alias.data();
  kept.length = static_cast<uint16_t>(alias.size());
  kept.question_end = part.back();
  kept.answers = 1;
  static const uint16_t kLimits[] = {512, 1232, 4096, 65535};
  kept.limit = kLimits[data[0] & 3];
  kept.edns = data[0] >> 7;
  // An exact-size copy, so any read past the end is caught.
  size_t n = size - 1;
  auto* upstream = static_cast<uint8_t*>(malloc(n ? n : 1));
  memcpy(upstream, data + 1, n);
  auto* out = static_cast<uint8_t*>(malloc(65535));
  size_t length = ComposeAliasReply(kept, upstream, n, out, 65535);
  if (length > kept.limit) abort();
  if (length > 0) {
    // A whole message: the question, then exactly the records it counts.
    size_t pos = kept.question_end;
    int records = Get16(out + kOffsetAnCount) + Get16(out + kOffsetNsCount) + Get16(out + kOffsetArCount);
    for (int i = 0; i < records; i++) {
      pos = SkipRecord(out, length, pos);
      if (pos == 0) abort();
    }
    if (pos != length) abort();
    if (memcmp(out, part.data(), 2) != 0) abort();  // the client's id
  }
  // The same reply relayed as it stands to a UDP client: cut to its size,
  // what is kept still parses as the counts say.
  size_t cut = CutReply(upstream, n, kept.limit);
  if (cut > n || (n > kept.limit && cut > kept.limit)) abort();
  if (cut < n && cut >= kDnsHeaderSize) {
    size_t pos = kDnsHeaderSize;
    for (int i = Get16(upstream + kOffsetQdCount); i > 0; i--) {
      char name[kNameBufferSize];
      pos = DecodeName(upstream, cut, pos, name, sizeof name) + 4;
      if (pos > cut) abort();
    }
    int records =
        Get16(upstream + kOffsetAnCount) + Get16(upstream + kOffsetNsCount) + Get16(upstream + kOffsetArCount);
    for (int i = 0; i < records; i++) {
      pos = SkipRecord(upstream, cut, pos);
      if (pos == 0) abort();
    }
    if (pos != cut || !(upstream[2] & 0x02)) abort();
  }
  free(out);
  free(upstream);
  return 0;
}
