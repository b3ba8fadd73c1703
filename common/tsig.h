// Transaction signatures (RFC 8945): keys, reading the TSIG record, signing
// and verifying requests, replies and multi-message streams. Pure functions
// over message bytes; HMAC-SHA256 and HMAC-SHA512 through OpenSSL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns_message.h"

constexpr uint16_t kTypeTSIG = 250;

// What a check of a signed message gives: 0, FORMERR (no TSIG error code:
// the message is answered FORMERR), or a TSIG error of the RFC.
enum TsigError : uint16_t {
  kTsigOk = 0,
  kTsigFormErr = 1,
  kTsigBadSig = 16,
  kTsigBadKey = 17,
  kTsigBadTime = 18,
  kTsigBadTrunc = 22,
};

enum class TsigAlgorithm : uint8_t { kUnknown, kHmacSha256, kHmacSha512 };

// Seconds a signed time may differ from ours.
constexpr uint16_t kTsigFudge = 300;
constexpr size_t kTsigMaxMac = 64;
// Room a TSIG record can take at most: a 255-byte key name, the longest
// algorithm name, a full SHA-512 MAC and six bytes of other data.
constexpr size_t kTsigMaxRecord = 255 + 10 + 13 + 16 + kTsigMaxMac + 6;

struct TsigKey {
  std::string name;  // lower case, without a final dot
  TsigAlgorithm algorithm = TsigAlgorithm::kUnknown;
  std::vector<uint8_t> secret;
};
using TsigKeyTable = std::vector<TsigKey>;

// "hmac-sha256:BASE64" or "hmac-sha512:BASE64" (the algorithm in any case,
// with or without a final dot) under a name that is a DNS name. False for
// anything else, an empty secret included.
[[nodiscard]] bool ParseTsigKey(std::string_view name, std::string_view value, TsigKey* key);
// Names compare without regard to case and to a final dot.
const TsigKey* FindTsigKey(const TsigKeyTable& keys, std::string_view name);
const char* TsigAlgorithmName(TsigAlgorithm algorithm);  // "hmac-sha256", ...
size_t TsigMacSize(TsigAlgorithm algorithm);
// Bytes the TSIG record of this key takes (with six bytes of other data).
size_t TsigRecordSize(const TsigKey& key);

// The TSIG record of a message as read.
struct TsigRecord {
  size_t start = 0;                     // where the record begins: the message without it ends here
  char key_name[kNameBufferSize] = "";  // lower case, without a final dot
  char algorithm_name[kNameBufferSize] = "";
  TsigAlgorithm algorithm = TsigAlgorithm::kUnknown;
  uint64_t time_signed = 0;
  uint16_t fudge = 0;
  uint16_t mac_size = 0;
  uint8_t mac[kTsigMaxMac] = {};
  uint16_t original_id = 0;
  uint16_t error = 0;
  uint16_t other_size = 0;
  uint8_t other[6] = {};  // the first six bytes of other data
};

enum class TsigFind { kAbsent, kPresent, kMalformed };
// Walks every section. A TSIG record must be the last additional record,
// of class ANY and TTL 0, with a MAC of at most 64 bytes, and end the
// message; any other TSIG record is kMalformed. A message whose sections
// end early without a TSIG is kAbsent.
TsigFind FindTsig(const uint8_t* message, size_t length, TsigRecord* record);

// One signed exchange: the key, and the MAC each next message covers.
struct TsigSession {
  TsigKey key;
  uint16_t original_id = 0;
  uint64_t time_signed = 0;  // the request's (a BADTIME reply signs with it)
  uint16_t error = 0;        // a server's reply carries it
  uint8_t mac[kTsigMaxMac] = {};
  size_t mac_size = 0;
  bool first = true;  // the next reply is the first of the exchange
  // A client reading a stream: the unsigned messages since the last signed
  // one, which the next signed one covers (at most 99, RFC 8945 5.3.1).
  std::vector<uint8_t> unsigned_bytes;
  int unsigned_count = 0;
};

// Server: checks the request's TSIG against the keys and the clock, in the
// RFC's order (key, MAC, time, truncation). On kTsigOk, kTsigBadTime and
// kTsigBadTrunc the session is ready for the reply (the error set in it).
uint16_t TsigVerifyRequest(const uint8_t* message, size_t length, const TsigRecord& record, const TsigKeyTable& keys,
                           uint64_t now, TsigSession* session);

// Appends the TSIG record of the next reply in the session: the first
// covers the request's MAC, the message and every TSIG variable; later
// ones the prior MAC, the message and the time (RFC 8945 4.3.3, 5.3.1). A
// BADTIME reply carries our time as other data. The message must not hold
// a TSIG yet. Returns the new length, 0 when the record does not fit in
// capacity (nothing written).
size_t TsigSignReply(uint8_t* message, size_t length, size_t capacity, TsigSession* session, uint64_t now);

// Appends the unsigned TSIG record of a BADKEY or BADSIG reply (no MAC),
// naming the request's key and algorithm. Returns the new length or 0.
size_t TsigAppendError(uint8_t* message, size_t length, size_t capacity, const TsigRecord& request, uint16_t error,
                       uint64_t now);

// Client: signs a whole request with the key and starts the session that
// verifies its replies. Returns the new length or 0.
size_t TsigSignRequest(uint8_t* message, size_t length, size_t capacity, const TsigKey& key, uint64_t now,
                       TsigSession* session);

enum class TsigReplyCheck { kSigned, kUnsigned, kFailed };
// Client: one reply of the session's exchange. The first must be signed and
// verify; later ones (a transfer) may come unsigned, at most 99 in a row,
// and each signed one covers those. A TSIG error in a reply (BADKEY, a
// signed BADTIME, ...) is kFailed, and so is a time outside the fudge. The
// caller requires kSigned of the last message.
TsigReplyCheck TsigVerifyReply(const uint8_t* message, size_t length, TsigSession* session, uint64_t now);

const char* TsigErrorName(uint16_t error);
