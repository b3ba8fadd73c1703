// DNS wire format as the whole server reads and writes it. Names are
// decoded with compression and always encoded without.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int kDnsHeaderSize = 12;

// Header field offsets and flag bits.
constexpr int kOffsetId = 0;
constexpr int kOffsetFlags = 2;
constexpr int kOffsetQdCount = 4;
constexpr int kOffsetAnCount = 6;
constexpr int kOffsetNsCount = 8;
constexpr int kOffsetArCount = 10;

constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagOpcode = 0x7800;
constexpr uint16_t kFlagAA = 0x0400;
constexpr uint16_t kFlagTC = 0x0200;
constexpr uint16_t kFlagRD = 0x0100;
constexpr uint16_t kFlagRA = 0x0080;
constexpr uint16_t kFlagRcode = 0x000F;

enum DnsType : uint16_t {
  kTypeA = 1,
  kTypeNS = 2,
  kTypeCNAME = 5,
  kTypeSOA = 6,
  kTypePTR = 12,
  kTypeMX = 15,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeOPT = 41,
  kTypeIXFR = 251,
  kTypeAXFR = 252,
  kTypeANY = 255,
};

constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassNONE = 254;
constexpr uint16_t kClassANY = 255;

enum DnsRcode : int {
  kRcodeNoError = 0,
  kRcodeFormErr = 1,
  kRcodeServFail = 2,
  kRcodeNxDomain = 3,
  kRcodeNotImp = 4,
  kRcodeRefused = 5,
  kRcodeYxDomain = 6,
  kRcodeYxRrset = 7,
  kRcodeNxRrset = 8,
  kRcodeNotAuth = 9,
  kRcodeNotZone = 10,
};

// Names hold at most 255 characters; decode buffers are 256 bytes.
constexpr int kNameBufferSize = 256;
// Compression pointers followed in one name before decoding gives up.
constexpr int kMaxNamePointers = 32;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
inline uint8_t* Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

// Decodes the name at `position` of the message into `out` as ".label.label"
// (a dot in front of every label; the root gives ""), lower-cased and cut at
// out_size - 1 characters. Returns the position behind the name in the
// message: behind the first pointer when one was followed. Never reads
// outside [message, message + length); a name that runs off the end, a
// pointer beyond the end or a pointer chain longer than kMaxNamePointers
// ends the name at what was decoded. Returns `position` unchanged when not
// even the first byte lies inside the message.
size_t DecodeName(const uint8_t* message, size_t length, size_t position, char* out, size_t out_size);

// Byte length of the question section (QDCOUNT questions), 0 when it runs
// past the end.
size_t QuestionSectionLength(const uint8_t* message, size_t length);

// Writes the text as length-prefixed labels and a final zero byte
// (text_length + 2 bytes) and returns the position behind it. The text must
// be a non-empty name with labels of 1 to 63 characters.
uint8_t* EncodeName(uint8_t* destination, const char* text, size_t text_length);

// A non-empty name of labels of 1 to 63 characters and at most 253
// characters in all: what EncodeName can write (255 bytes on the wire).
bool IsEncodableName(const char* text, size_t length);

// Log texts of type and class codes; numeric forms live in a static buffer
// valid until the next call (call them holding LogLock).
const char* TypeName(unsigned type);
const char* ClassName(unsigned klass);
