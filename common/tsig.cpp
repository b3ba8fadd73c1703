/*
 * Signs and verifies DNS messages with TSIG records, using HMAC through OpenSSL. An incoming
 * message is first searched for its record; the bytes before that record, with the header put back
 * as the signer saw it, are then hashed together with the record's own fields. Outgoing messages
 * are hashed first and get the record appended afterwards. A session carries the last MAC from one
 * message to the next, so a reply is bound to its request and each later signed message to the one
 * before it. Its messages must therefore be handled in stream order.
 */
#include "common/tsig.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstring>
#include <memory>

namespace {

constexpr uint16_t kTsigClass = 255;  // ANY
// How many messages in a row may arrive unsigned between two signed ones; this also limits how
// many are buffered in the session.
constexpr int kMaxUnsignedMessages = 99;

// Names are compared and hashed in this form: ASCII letters lowered and one trailing dot removed,
// so "Key.Example." equals "key.example".
std::string LowerName(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name in canonical wire form (lower case, uncompressed); the root for "".
size_t WireName(const char* name, uint8_t* out) {
  size_t n = strlen(name);
  // EncodeName needs a non-empty name, so the root's single zero byte is written here.
  if (n == 0) {
    out[0] = 0;
    return 1;
  }
  return static_cast<size_t>(EncodeName(out, name, n) - out);
}

TsigAlgorithm AlgorithmOf(std::string_view name) {
  std::string lower = LowerName(name);
  if (lower == "hmac-sha256") return TsigAlgorithm::kHmacSha256;
  if (lower == "hmac-sha512") return TsigAlgorithm::kHmacSha512;
  return TsigAlgorithm::kUnknown;
}

bool Unbase64(std::string_view text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return false;
  size_t padding = 0;
  if (text.back() == '=') padding++;
  if (text.size() >= 2 && text[text.size() - 2] == '=') padding++;
  out->assign(text.size() / 4 * 3, 0);
  // Padding comes back as zero bytes in n and is cut off below, since extra zeros would make the
  // secret longer than the one configured. "YWI=" decodes to 3 bytes and leaves 2.
  int n =
      EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return false;
  out->resize(static_cast<size_t>(n) - padding);
  return !out->empty();
}

struct MacDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One HMAC over pieces of bytes.
class Hmac {
 public:
  // Any OpenSSL failure, here or in Add, drops ctx_. Later calls to Add then do nothing and Final
  // returns false, so callers need to check only Final.
  Hmac(const TsigKey& key) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    ctx_.reset(EVP_MAC_CTX_new(mac));
    if (!ctx_) return;
    char digest[16];
    // A writable copy, because the OSSL_PARAM constructor takes a non-const pointer. It has to
    // live until EVP_MAC_init has read it; the size 0 makes OpenSSL measure the string.
    strcpy(digest, key.algorithm == TsigAlgorithm::kHmacSha512 ? "SHA512" : "SHA256");
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (EVP_MAC_init(ctx_.get(), key.secret.data(), key.secret.size(), params) != 1) ctx_.reset();
  }
  void Add(const uint8_t* data, size_t length) {
    // Empty pieces are skipped, so a null pointer with length 0 is fine, as in a Variables without
    // other data.
    if (ctx_ && length > 0 && EVP_MAC_update(ctx_.get(), data, length) != 1) ctx_.reset();
  }
  void Add16(uint16_t v) {
    uint8_t b[2];
    Put16(b, v);
    Add(b, 2);
  }
  // False when OpenSSL failed anywhere on the way.
  bool Final(uint8_t* out, size_t* size) {
    if (!ctx_) return false;
    return EVP_MAC_final(ctx_.get(), out, size, kTsigMaxMac) == 1;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx_;
};

// Writes the low 48 bits, high part first: 0x100000002 becomes 00 01 00 00 00 02.
uint8_t* Put48(uint8_t* p, uint64_t v) {
  p = Put16(p, static_cast<uint16_t>(v >> 32));
  return Put32(p, static_cast<uint32_t>(v));
}

// The message as it was signed: without its TSIG, the id its signer gave it.
void AddMessage(Hmac& h, const uint8_t* m, size_t length, uint16_t original_id, bool drop_tsig) {
  // Only a copy of the header is altered; the message itself stays as it is. The id is replaced
  // because a forwarder may have changed it since signing.
  uint8_t header[kDnsHeaderSize];
  memcpy(header, m, kDnsHeaderSize);
  Put16(header + kOffsetId, original_id);
  // The signer hashed the message before adding its TSIG, so the received count is one too high.
  // With ARCOUNT 2 on the wire, 1 is hashed. When signing, the record is not there yet and the
  // count is taken as it is.
  if (drop_tsig) Put16(header + kOffsetArCount, static_cast<uint16_t>(Get16(m + kOffsetArCount) - 1));
  h.Add(header, kDnsHeaderSize);
  h.Add(m + kDnsHeaderSize, length - kDnsHeaderSize);
}

// The record fields that enter the hash and the written record. The pointers are borrowed, so the
// names and other data must outlive the use.
struct Variables {
  const char* key_name;
  const char* algorithm_name;
  uint64_t time_signed;
  uint16_t fudge;
  uint16_t error;
  const uint8_t* other;
  uint16_t other_size;
};

// Feeds the record's fields to the hash in wire order. The short form, for later messages of a
// stream, has only the time and fudge, 8 bytes. Signer and verifier must choose the same form or
// the MACs differ.
void AddVariables(Hmac& h, const Variables& v, bool timers_only) {
  // Room for the longest case: two names of 255 wire bytes and 18 bytes of fixed fields make 528,
  // exactly this size. A further field needs a larger buffer.
  uint8_t buffer[2 * 256 + 16];
  uint8_t* p = buffer;
  if (!timers_only) {
    p += WireName(v.key_name, p);
    p = Put16(p, kTsigClass);
    p = Put32(p, 0);
    p += WireName(v.algorithm_name, p);
  }
  p = Put48(p, v.time_signed);
  p = Put16(p, v.fudge);
  if (!timers_only) {
    p = Put16(p, v.error);
    p = Put16(p, v.other_size);
  }
  h.Add(buffer, static_cast<size_t>(p - buffer));
  if (!timers_only) h.Add(v.other, v.other_size);
}

void AddPriorMac(Hmac& h, const uint8_t* mac, size_t size) {
  // The earlier MAC is hashed with its 16-bit length in front, as it stands in its record.
  h.Add16(static_cast<uint16_t>(size));
  h.Add(mac, size);
}

// Writes the record behind the message and counts it. 0 when it does not fit.
size_t AppendRecord(uint8_t* m, size_t length, size_t capacity, const Variables& v, uint16_t original_id,
                    const uint8_t* mac, size_t mac_size) {
  uint8_t key[256], algorithm[256];
  size_t key_size = WireName(v.key_name, key);
  size_t algorithm_size = WireName(v.algorithm_name, algorithm);
  // Algorithm name, time (6), fudge (2), MAC size (2), MAC, original id (2), error (2), other
  // length (2), other data. For hmac-sha256 without other data: 13 + 6 + 2 + 2 + 32 + 2 + 2 + 2 =
  // 61.
  size_t rdlength = algorithm_size + 6 + 2 + 2 + mac_size + 2 + 2 + 2 + v.other_size;
  size_t need = key_size + 10 + rdlength;
  // Checked before the first write, so a result of 0 leaves the message unchanged. 65535 is the
  // most a DNS message over TCP can hold.
  if (length + need > capacity || length + need > 65535) return 0;
  uint8_t* p = m + length;
  memcpy(p, key, key_size);
  p += key_size;
  p = Put16(p, kTypeTSIG);
  p = Put16(p, kTsigClass);
  p = Put32(p, 0);
  p = Put16(p, static_cast<uint16_t>(rdlength));
  memcpy(p, algorithm, algorithm_size);
  p += algorithm_size;
  p = Put48(p, v.time_signed);
  p = Put16(p, v.fudge);
  p = Put16(p, static_cast<uint16_t>(mac_size));
  if (mac_size) memcpy(p, mac, mac_size);
  p += mac_size;
  p = Put16(p, original_id);
  p = Put16(p, v.error);
  p = Put16(p, v.other_size);
  if (v.other_size) memcpy(p, v.other, v.other_size);
  p += v.other_size;
  // The count is raised only now. Callers must compute the MAC before this call, because the hash
  // covers the count without the TSIG.
  Put16(m + kOffsetArCount, static_cast<uint16_t>(Get16(m + kOffsetArCount) + 1));
  return static_cast<size_t>(p - m);
}

bool WithinFudge(uint64_t time_signed, uint16_t fudge, uint64_t now) {
  // Subtracts the smaller from the larger, as an unsigned difference would wrap for a clock that
  // is behind. The limit is inclusive: signed at 1000 with fudge 300, times 700 to 1300 pass.
  uint64_t difference = now > time_signed ? now - time_signed : time_signed - now;
  return difference <= fudge;
}

// Where the record at p ends (name, fixed part, data), 0 when it runs past.
size_t SkipRecord(const uint8_t* m, size_t length, size_t p, uint16_t* type, size_t* rdata, size_t* rdlength) {
  char name[kNameBufferSize];
  size_t next = DecodeName(m, length, p, name, sizeof name);
  // An unchanged position means no name could be read. The 10 bytes behind it are type (2), class
  // (2), TTL (4) and data length (2).
  if (next == p || next + 10 > length) return 0;
  *type = Get16(m + next);
  *rdlength = Get16(m + next + 8);
  *rdata = next + 10;
  if (*rdata + *rdlength > length) return 0;
  return *rdata + *rdlength;
}

// Decodes a name into TsigRecord form ("a.b", lower case); false when it
// cannot be written back or runs past `end`.
bool ReadName(const uint8_t* m, size_t end, size_t* p, char* out) {
  char text[kNameBufferSize];
  // Passing end as the message length keeps a name inside record data from running into what
  // follows the record.
  size_t next = DecodeName(m, end, *p, text, sizeof text);
  if (next == *p || next > end) return false;
  const char* name = text[0] == '.' ? text + 1 : text;
  size_t n = strlen(name);
  // The root is accepted as ""; callers that need a real name must test for it. Other names must
  // pass because WireName encodes them again for the hash.
  if (n != 0 && !IsEncodableName(name, n)) return false;
  memcpy(out, name, n + 1);
  *p = next;
  return true;
}

}  // namespace

// Takes a value of the form "algorithm:base64secret", split at the first colon. The key is cleared
// first and filled only when everything is valid, so a failure leaves an empty key, never a
// partial one.
bool ParseTsigKey(std::string_view name, std::string_view value, TsigKey* key) {
  *key = TsigKey{};
  std::string lower = LowerName(name);
  if (lower.empty() || !IsEncodableName(lower.c_str(), lower.size())) return false;
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  TsigAlgorithm algorithm = AlgorithmOf(value.substr(0, colon));
  if (algorithm == TsigAlgorithm::kUnknown) return false;
  std::vector<uint8_t> secret;
  if (!Unbase64(value.substr(colon + 1), &secret)) return false;
  key->name = std::move(lower);
  key->algorithm = algorithm;
  key->secret = std::move(secret);
  return true;
}

// The result points into the table and is valid only while the table is unchanged. With duplicate
// names the first one wins.
const TsigKey* FindTsigKey(const TsigKeyTable& keys, std::string_view name) {
  std::string lower = LowerName(name);
  for (const TsigKey& k : keys) {
    if (k.name == lower) return &k;
  }
  return nullptr;
}

const char* TsigAlgorithmName(TsigAlgorithm algorithm) {
  switch (algorithm) {
    case TsigAlgorithm::kHmacSha256:
      return "hmac-sha256";
    case TsigAlgorithm::kHmacSha512:
      return "hmac-sha512";
    default:
      return "";
  }
}

size_t TsigMacSize(TsigAlgorithm algorithm) {
  switch (algorithm) {
    case TsigAlgorithm::kHmacSha256:
      return 32;
    case TsigAlgorithm::kHmacSha512:
      return 64;
    default:
      return 0;
  }
}

size_t TsigRecordSize(const TsigKey& key) {
  // Each name takes its text length + 2 on the wire; 10 is the fixed record part, 16 the fixed
  // data fields and the last 6 the server time sent with BADTIME. For a 9-character key name and
  // hmac-sha256: 11 + 10 + 13 + 16 + 32 + 6 = 88.
  return key.name.size() + 2 + 10 + strlen(TsigAlgorithmName(key.algorithm)) + 2 + 16 + TsigMacSize(key.algorithm) + 6;
}

// Walks every record from the first answer on, because records have no index and the TSIG can only
// be reached by stepping over the others. The record's contents are usable only with kPresent; a
// malformed one may be partly filled.
TsigFind FindTsig(const uint8_t* m, size_t length, TsigRecord* record) {
  *record = TsigRecord{};
  if (length < kDnsHeaderSize) return TsigFind::kAbsent;
  size_t questions = QuestionSectionLength(m, length);
  // A length of 0 is normal for a message without questions, but with a non-zero QDCOUNT the
  // section cannot be read.
  if (questions == 0 && Get16(m + kOffsetQdCount) != 0) return TsigFind::kAbsent;
  size_t p = kDnsHeaderSize + questions;
  uint32_t records = static_cast<uint32_t>(Get16(m + kOffsetAnCount)) + Get16(m + kOffsetNsCount);
  uint16_t additional = Get16(m + kOffsetArCount);
  records += additional;
  for (uint32_t i = 0; i < records; i++) {
    uint16_t type;
    size_t rdata, rdlength;
    size_t end = SkipRecord(m, length, p, &type, &rdata, &rdlength);
    if (end == 0) {
      // A TSIG cut short is a broken signature, not an unsigned message.
      char name[kNameBufferSize];
      size_t next = DecodeName(m, length, p, name, sizeof name);
      bool tsig = next != p && next + 2 <= length && Get16(m + next) == kTypeTSIG;
      return tsig ? TsigFind::kMalformed : TsigFind::kAbsent;
    }
    if (type != kTypeTSIG) {
      p = end;
      continue;
    }
    // Only the last record of the additional section may be a TSIG, and
    // nothing may follow it.
    if (i + 1 != records || additional == 0 || end != length) return TsigFind::kMalformed;
    size_t q = p;
    if (!ReadName(m, length, &q, record->key_name) || record->key_name[0] == '\0') return TsigFind::kMalformed;
    // q is behind the owner name, so type is at q, class at q + 2 and TTL at q + 4. SkipRecord has
    // already shown these bytes to be inside the message.
    if (Get16(m + q + 2) != kTsigClass || Get32(m + q + 4) != 0) return TsigFind::kMalformed;
    q = rdata;
    size_t rdend = rdata + rdlength;
    if (!ReadName(m, rdend, &q, record->algorithm_name)) return TsigFind::kMalformed;
    // Time (6), fudge (2) and MAC size (2) must lie within the record data before they are read.
    if (q + 10 > rdend) return TsigFind::kMalformed;
    record->time_signed = static_cast<uint64_t>(Get16(m + q)) << 32 | Get32(m + q + 2);
    record->fudge = Get16(m + q + 6);
    record->mac_size = Get16(m + q + 8);
    q += 10;
    // The MAC has to fit the fixed array in the record, and the 6 bytes behind it hold original
    // id, error and other length.
    if (record->mac_size > kTsigMaxMac || q + record->mac_size + 6 > rdend) return TsigFind::kMalformed;
    memcpy(record->mac, m + q, record->mac_size);
    q += record->mac_size;
    record->original_id = Get16(m + q);
    record->error = Get16(m + q + 2);
    record->other_size = Get16(m + q + 4);
    q += 6;
    // The fields must fill the data exactly; both missing and surplus bytes make the record
    // malformed.
    if (q + record->other_size != rdend) return TsigFind::kMalformed;
    memcpy(record->other, m + q, record->other_size < 6 ? record->other_size : 6);
    record->algorithm = AlgorithmOf(record->algorithm_name);
    // Also the length of the message without its TSIG, which is what the verifiers hash.
    record->start = p;
    return TsigFind::kPresent;
  }
  return TsigFind::kAbsent;
}

// Checks in order key, MAC length, MAC, time and truncation. A failure of the first three returns
// at once with the session untouched. BADTIME and BADTRUNC come only after the MAC matched, and
// the session is filled for them too, so the error reply can be signed.
uint16_t TsigVerifyRequest(const uint8_t* m, size_t length, const TsigRecord& record, const TsigKeyTable& keys,
                           uint64_t now, TsigSession* session) {
  if (record.start < kDnsHeaderSize || record.start > length) return kTsigFormErr;
  const TsigKey* key = FindTsigKey(keys, record.key_name);
  if (key == nullptr || key->algorithm != record.algorithm) return kTsigBadKey;
  // Lengths that go on to the comparison are 16 to 32 bytes for SHA-256 and 32 to 64 for SHA-512.
  size_t full = TsigMacSize(key->algorithm);
  // Shorter than RFC 8945 5.2.2.1 allows, or longer than the hash.
  if (record.mac_size > full || record.mac_size < (full / 2 > 10 ? full / 2 : 10)) return kTsigFormErr;
  Hmac h(*key);
  AddMessage(h, m, record.start, record.original_id, true);
  AddVariables(h,
               {key->name.c_str(), record.algorithm_name, record.time_signed, record.fudge, record.error, record.other,
                record.other_size},
               false);
  uint8_t mac[kTsigMaxMac];
  size_t mac_size = 0;
  if (!h.Final(mac, &mac_size) || mac_size != full) return kTsigBadSig;
  // Compares only as many bytes as the request sent. A correct but shortened MAC passes here and
  // is turned down below as BADTRUNC rather than BADSIG.
  if (CRYPTO_memcmp(mac, record.mac, record.mac_size) != 0) return kTsigBadSig;
  uint16_t error = kTsigOk;
  if (!WithinFudge(record.time_signed, record.fudge, now)) {
    error = kTsigBadTime;
  } else if (record.mac_size != full) {
    // Only whole MACs are taken: a shorter one buys a forger nothing here.
    error = kTsigBadTrunc;
  }
  session->key = *key;
  session->original_id = record.original_id;
  session->time_signed = record.time_signed;
  session->error = error;
  // Kept exactly as received, shortened or not, since the reply's hash starts with the MAC the
  // client sent.
  memcpy(session->mac, record.mac, record.mac_size);
  session->mac_size = record.mac_size;
  session->first = true;
  return error;
}

// Signs one reply, or the next message of a longer answer. Call it once per message in sending
// order, after the message is complete: the hash covers every byte, and each MAC enters the next
// hash.
size_t TsigSignReply(uint8_t* m, size_t length, size_t capacity, TsigSession* s, uint64_t now) {
  if (length < kDnsHeaderSize) return 0;
  uint8_t other[6];
  Put48(other, now);
  // For BADTIME the reply repeats the client's own time as time signed, so the client can accept
  // it by its clock, and the server's time travels in the 6 bytes of other data.
  bool bad_time = s->error == kTsigBadTime;
  Variables v{s->key.name.c_str(),
              TsigAlgorithmName(s->key.algorithm),
              bad_time ? s->time_signed : now,
              kTsigFudge,
              s->error,
              other,
              static_cast<uint16_t>(bad_time ? 6 : 0)};
  Hmac h(s->key);
  AddPriorMac(h, s->mac, s->mac_size);
  AddMessage(h, m, length, s->original_id, false);
  // The first reply hashes all fields, later ones only the timers.
  AddVariables(h, v, !s->first);
  uint8_t mac[kTsigMaxMac];
  size_t mac_size = 0;
  if (!h.Final(mac, &mac_size)) return 0;
  size_t signed_length = AppendRecord(m, length, capacity, v, s->original_id, mac, mac_size);
  // The session moves on only once the record is in place, so a message that did not fit leaves
  // the chain as it was.
  if (signed_length == 0) return 0;
  memcpy(s->mac, mac, mac_size);
  s->mac_size = mac_size;
  s->first = false;
  return signed_length;
}

// Adds a TSIG with an error code and an empty MAC, for cases where there is no usable key or the
// signature failed. Nothing is hashed and no session is needed; the names and the id are those of
// the request.
size_t TsigAppendError(uint8_t* m, size_t length, size_t capacity, const TsigRecord& request, uint16_t error,
                       uint64_t now) {
  Variables v{request.key_name, request.algorithm_name, now, kTsigFudge, error, nullptr, 0};
  return AppendRecord(m, length, capacity, v, request.original_id, nullptr, 0);
}

// Signs a query and starts the session that TsigVerifyReply continues. There is no earlier MAC to
// hash, and the message's current id is recorded as the original one. On failure the session keeps
// its old contents.
size_t TsigSignRequest(uint8_t* m, size_t length, size_t capacity, const TsigKey& key, uint64_t now, TsigSession* s) {
  if (length < kDnsHeaderSize || key.algorithm == TsigAlgorithm::kUnknown) return 0;
  uint16_t id = Get16(m + kOffsetId);
  Variables v{key.name.c_str(), TsigAlgorithmName(key.algorithm), now, kTsigFudge, 0, nullptr, 0};
  Hmac h(key);
  AddMessage(h, m, length, id, false);
  AddVariables(h, v, false);
  uint8_t mac[kTsigMaxMac];
  size_t mac_size = 0;
  if (!h.Final(mac, &mac_size)) return 0;
  size_t signed_length = AppendRecord(m, length, capacity, v, id, mac, mac_size);
  if (signed_length == 0) return 0;
  *s = TsigSession{};
  s->key = key;
  s->original_id = id;
  s->time_signed = now;
  memcpy(s->mac, mac, mac_size);
  s->mac_size = mac_size;
  return signed_length;
}

// Takes the replies in the order received. The session changes only for an accepted message or a
// buffered unsigned one.
TsigReplyCheck TsigVerifyReply(const uint8_t* m, size_t length, TsigSession* s, uint64_t now) {
  TsigRecord record;
  TsigFind found = FindTsig(m, length, &record);
  if (found == TsigFind::kMalformed) return TsigReplyCheck::kFailed;
  if (found == TsigFind::kAbsent) {
    // The first reply must be signed. After it up to 99 messages in a row may come without a TSIG;
    // the hundredth fails.
    if (s->first || s->unsigned_count >= kMaxUnsignedMessages || length < kDnsHeaderSize) {
      return TsigReplyCheck::kFailed;
    }
    // Kept whole, header included, for the next signed message's hash. Until that one verifies,
    // kUnsigned says nothing about whether the content is genuine.
    s->unsigned_bytes.insert(s->unsigned_bytes.end(), m, m + length);
    s->unsigned_count++;
    return TsigReplyCheck::kUnsigned;
  }
  size_t full = TsigMacSize(s->key.algorithm);
  // Any error code in the record fails the reply, even with a correct MAC, and a shortened MAC is
  // not accepted here.
  if (record.error != 0 || record.algorithm != s->key.algorithm || record.mac_size != full ||
      record.key_name != s->key.name) {
    return TsigReplyCheck::kFailed;
  }
  Hmac h(s->key);
  AddPriorMac(h, s->mac, s->mac_size);
  // The order is fixed by the signer: prior MAC, the unsigned messages, this message, then its
  // variables.
  h.Add(s->unsigned_bytes.data(), s->unsigned_bytes.size());
  AddMessage(h, m, record.start, record.original_id, true);
  AddVariables(h,
               {s->key.name.c_str(), record.algorithm_name, record.time_signed, record.fudge, record.error,
                record.other, record.other_size},
               !s->first);
  uint8_t mac[kTsigMaxMac];
  size_t mac_size = 0;
  if (!h.Final(mac, &mac_size) || mac_size != full || CRYPTO_memcmp(mac, record.mac, full) != 0) {
    return TsigReplyCheck::kFailed;
  }
  // The time is judged only after the MAC has shown that it came from the key's holder.
  if (!WithinFudge(record.time_signed, record.fudge, now)) return TsigReplyCheck::kFailed;
  memcpy(s->mac, record.mac, full);
  s->mac_size = full;
  s->first = false;
  // These bytes are now covered by the accepted MAC. Left in place, they would enter the next hash
  // a second time and make it fail.
  s->unsigned_bytes.clear();
  s->unsigned_count = 0;
  return TsigReplyCheck::kSigned;
}

const char* TsigErrorName(uint16_t error) {
  switch (error) {
    case kTsigOk:
      return "NOERROR";
    case kTsigFormErr:
      return "FORMERR";
    case kTsigBadSig:
      return "BADSIG";
    case kTsigBadKey:
      return "BADKEY";
    case kTsigBadTime:
      return "BADTIME";
    case kTsigBadTrunc:
      return "BADTRUNC";
    default:
      return "error";
  }
}
