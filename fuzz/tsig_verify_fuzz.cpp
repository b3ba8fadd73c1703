// A signed message from the network checked against a key table: the TSIG
// record read, the request verified, and a reply signed for it verified
// back as the client would.
//
// Input: a count byte (0-3 keys), each key as an algorithm byte (odd:
// HMAC-SHA512), a name length byte and name, a secret length byte and
// secret; then the message. The clock stands at the record's time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t p = 1;
  TsigKeyTable keys;
  for (int k = 0; k < (data[0] & 3); k++) {
    if (p + 2 > size) return 0;
    TsigKey key;
    key.algorithm = data[p] & 1 ? TsigAlgorithm::kHmacSha512 : TsigAlgorithm::kHmacSha256;
    size_t n = data[p + 1];
    p += 2;
    if (p + n + 1 > size) return 0;
    key.name.assign(reinterpret_cast<const char*>(data + p), n);
    p += n;
    size_t s = data[p++];
    if (p + s > size) return 0;
    key.secret.assign(data + p, data + p + s);
    p += s;
    keys.push_back(std::move(key));
  }
  std::vector<uint8_t> m(data + p, data + size);
  TsigRecord record;
  TsigFind found = FindTsig(m.data(), m.size(), &record);
  if (found != TsigFind::kPresent) return 0;
  if (record.start < kDnsHeaderSize || record.start >= m.size() || record.mac_size > kTsigMaxMac) abort();
  TsigSession server;
  uint16_t error = TsigVerifyRequest(m.data(), m.size(), record, keys, record.time_signed, &server);
  if (error != kTsigOk) return 0;
  if (FindTsigKey(keys, record.key_name) == nullptr) abort();

  // The reply: the request without its TSIG, signed; the client holding the
  // same key and request MAC must take it.
  TsigSession client = server;
  std::vector<uint8_t> reply(m.begin(), m.begin() + static_cast<long>(record.start));
  reply[2] |= 0x80;
  reply[10] = static_cast<uint8_t>((Get16(m.data() + 10) - 1) >> 8);
  reply[11] = static_cast<uint8_t>(Get16(m.data() + 10) - 1);
  size_t length = reply.size();
  reply.resize(length + kTsigMaxRecord);
  size_t n = TsigSignReply(reply.data(), length, reply.size(), &server, record.time_signed);
  if (n == 0) return 0;  // a message whose sections the record cannot follow
  if (n > reply.size()) abort();
  TsigReplyCheck check = TsigVerifyReply(reply.data(), n, &client, record.time_signed);
  // The stripped request may itself hold a record that reads as a TSIG
  // cut short; anything else must verify.
  TsigRecord again;
  if (FindTsig(reply.data(), n, &again) == TsigFind::kPresent && check != TsigReplyCheck::kSigned) abort();
  return 0;
}
