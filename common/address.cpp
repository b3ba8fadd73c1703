/*
 * Converts IPv4 and IPv6 addresses between text, raw bytes, the common 16-byte IpAddress form and
 * socket address structures. Text given to ParseIpAddress is tried as dotted IPv4 first and then
 * goes to inet_pton; ParseIPv6 is a separate, more lenient reader that works on bare bytes. Both
 * families end up in IpFromIPv4 or IpFromIPv6, and the later tests, formatting and sockaddr
 * conversions branch on IsIPv4, which looks for the mapped prefix. No state is kept between calls,
 * and results go into storage the caller provides.
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

char* FormatIPv4(uint32_t address, char* buffer) {
  uint8_t b[4];
  // Copying the bytes in memory order keeps the text independent of the host's endianness;
  // shifting the integer would print the numbers reversed on a little-endian machine.
  memcpy(b, &address, 4);
  snprintf(buffer, kIPv4TextSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

namespace {

// One decimal number of a dotted address: digits only (no blanks or signs),
// capped at 256 so that over-long numbers fail the octet test.
const char* ReadOctet(const char* p, uint32_t* value) {
  if (*p < '0' || *p > '9') return nullptr;
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    // Capping at each digit also stops the 32-bit value from wrapping: without it "4294967296"
    // would come out as 0 and pass as an octet. "300" goes 3, 30, 300 and is held at 256. Leading
    // zeros are accepted and read as decimal, so "010" is 10.
    if (v > 256) v = 256;
    p++;
  }
  *value = v;
  return p;
}

}  // namespace

const char* ParseIPv4Prefix(const char* text, uint32_t* address) {
  *address = 0;
  if (text == nullptr || *text == '\0') return nullptr;
  uint8_t bytes[4];
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return nullptr;
      p++;
    }
    uint32_t v;
    p = ReadOctet(p, &v);
    if (p == nullptr || v > 255) return nullptr;
    bytes[i] = static_cast<uint8_t>(v);
  }
  // Reached only once all four numbers have passed, so a failure never leaves a partial address
  // behind.
  memcpy(address, bytes, 4);
  return p;
}

int ParseIPv4(const char* text, uint32_t* address) {
  const char* end = ParseIPv4Prefix(text, address);
  if (end == nullptr || *end != '\0') {
    *address = 0;
    return 0;
  }
  return 1;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int ParseIPv6(const char* text, uint8_t address[16]) {
  // A failure further down can leave the groups read so far in the array, so its content counts
  // only when 1 is returned.
  memset(address, 0, 16);
  if (text == nullptr) return 0;
  int colons = 0;
  for (const char* c = text; *c; c++) colons += *c == ':';
  if (colons > 7) return 0;
  // Holds for a "::" in the middle: "1::2" has two colons, so m is 6, and 6 zero groups plus the 2
  // written ones make 8. Without a "::" the value is not used.
  int m = 8 - colons;  // zero groups a "::" stands for
  bool compressed = false;
  int filled = 0;  // bytes
  const char* p = text;
  while (filled < 16) {
    if (*p == '\0') return 0;
    if (*p == ':') {
      bool at_start = p == text;
      if (at_start && p[1] != ':') return 0;
      if (compressed) return 0;
      compressed = true;
      if (p[1] == ':') {
        p += 2;
      } else {
        p += 1;
      }
      // At either end of the text one colon of the "::" has no group beside it, so the count is
      // one short. "::1" has two colons and needs 7 zero groups, not 6; a lone "::" gets both
      // corrections and fills all 8.
      if (at_start) m++;
      if (*p == '\0') m++;
      for (int g = 0; g < m && filled < 16; g++) {
        address[filled++] = 0;
        address[filled++] = 0;
      }
      continue;
    }
    const char* q = p;
    if (HexDigit(*q) < 0) return 0;
    uint32_t v = 0;
    while (HexDigit(*q) >= 0) {
      v = v * 16 + static_cast<uint32_t>(HexDigit(*q));
      // Tested after each digit, so v cannot overflow however many digits follow; leading zeros do
      // not count against the group.
      if (v > 0xFFFF) return 0;
      q++;
    }
    address[filled++] = static_cast<uint8_t>(v >> 8);
    address[filled++] = static_cast<uint8_t>(v);
    p = q;
    // Text behind the eighth group is not examined, but a dot there means
    // embedded IPv4 notation, which would be read as a wrong address.
    if (filled == 16) return *p == '.' ? 0 : 1;
    if (*p == ':') {
      // A second colon starts "::", handled at the top of the loop.
      if (p[1] != ':') p++;
    } else {
      return 0;
    }
  }
  return 1;
}

char* FormatIPv6(const uint8_t address[16], char* buffer) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  char* out = buffer;
  bool compressed = false;
  for (int i = 0; i < 8;) {
    int run = 0;
    // Only a run of two or more sets compressed, so a single zero group is printed as "0" and a
    // longer run after it can still be shortened.
    if (g[i] == 0 && !compressed) {
      while (i + run < 8 && g[i + run] == 0) run++;
    }
    if (run >= 2) {
      // The group after the run brings its own ":".
      *out++ = ':';
      if (i + run == 8) *out++ = ':';
      compressed = true;
      i += run;
      continue;
    }
    // Six bytes hold the longest piece, ":ffff" and its NUL. For 1::2 the pieces are "1", ":" from
    // the run and ":2".
    out += snprintf(out, 6, "%s%x", i == 0 ? "" : ":", g[i]);
    i++;
  }
  *out = '\0';
  return buffer;
}

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpFromIPv4(uint32_t address) {
  IpAddress a{};
  memcpy(a.bytes, kMappedPrefix, 12);
  memcpy(a.bytes + 12, &address, 4);
  return a;
}

IpAddress IpFromIPv6(const uint8_t address[16], uint32_t scope) {
  IpAddress a{};
  memcpy(a.bytes, address, 16);
  // A mapped address is IPv4 and carries no scope; keeping one would make SameIp tell it apart
  // from the same address built by IpFromIPv4.
  a.scope = memcmp(address, kMappedPrefix, 12) == 0 ? 0 : scope;
  return a;
}

bool IsIPv4(const IpAddress& address) { return memcmp(address.bytes, kMappedPrefix, 12) == 0; }

uint32_t IPv4Of(const IpAddress& address) {
  if (!IsIPv4(address)) return 0;
  uint32_t v4;
  memcpy(&v4, address.bytes + 12, 4);
  return v4;
}

bool IsUnspecified(const IpAddress& address) {
  static const uint8_t kZero[16] = {};
  if (IsIPv4(address)) return IPv4Of(address) == 0;
  return memcmp(address.bytes, kZero, 16) == 0;
}

bool IsLoopback(const IpAddress& address) {
  if (IsIPv4(address)) return address.bytes[12] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(address.bytes, kOne, 16) == 0;
}

bool IsLinkLocalIPv6(const IpAddress& address) { return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80; }

bool SameIp(const IpAddress& a, const IpAddress& b) { return memcmp(a.bytes, b.bytes, 16) == 0 && a.scope == b.scope; }

int CompareIp(const IpAddress& a, const IpAddress& b) {
  bool a4 = IsIPv4(a), b4 = IsIPv4(b);
  // The family has to be settled before the bytes: by bytes alone ::1 would sort below every
  // mapped IPv4 address.
  if (a4 != b4) return a4 ? -1 : 1;
  return memcmp(a.bytes, b.bytes, 16);
}

bool SamePrefix(const IpAddress& a, const IpAddress& b, int prefix_length) {
  if (prefix_length < 0) return false;
  if (prefix_length > 128) prefix_length = 128;
  int whole = prefix_length / 8;
  if (memcmp(a.bytes, b.bytes, static_cast<size_t>(whole)) != 0) return false;
  int rest = prefix_length % 8;
  // Returning here also keeps a length of 128 from reading bytes[16], past the end. With a length
  // of 100, 12 whole bytes are compared, rest is 4 and the mask is 0xf0.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

int ParseIpAddress(const char* text, IpAddress* address, bool allow_scope) {
  *address = IpAddress{};
  if (text == nullptr) return 0;
  uint32_t v4;
  if (ParseIPv4(text, &v4)) {
    *address = IpFromIPv4(v4);
    return 1;
  }
  // The scope and the mapped form are split off before the strict parser.
  char copy[kIpTextSize];
  size_t length = strlen(text);
  if (length >= sizeof copy) return 0;
  memcpy(copy, text, length + 1);
  uint32_t scope = 0;
  char* percent = strchr(copy, '%');
  if (percent != nullptr) {
    if (!allow_scope || percent[1] == '\0') return 0;
    *percent = '\0';
    // An interface name wins over a number, so digits are taken as an index only when no interface
    // bears that name.
    scope = if_nametoindex(percent + 1);
    if (scope == 0) {
      char* end = nullptr;
      unsigned long n = strtoul(percent + 1, &end, 10);
      if (*end != '\0' || n == 0 || n > 0xFFFFFFFFul) return 0;
      char name[IF_NAMESIZE];
      if (if_indextoname(static_cast<unsigned>(n), name) == nullptr) return 0;
      scope = static_cast<uint32_t>(n);
    }
  }
  uint8_t bytes[16];
  static const char kMappedText[] = "::ffff:";
  if (strncasecmp(copy, kMappedText, sizeof kMappedText - 1) == 0 && strchr(copy, '.') != nullptr) {
    if (percent != nullptr || !ParseIPv4(copy + sizeof kMappedText - 1, &v4)) return 0;
    *address = IpFromIPv4(v4);
    return 1;
  }
  // The whole text must be the address: inet_pton reads no further than
  // it should, unlike the lenient reading of settings values.
  // Embedded IPv4 notation other than the mapped form is refused, as
  // everywhere else address text is read.
  if (strchr(copy, '.') != nullptr || inet_pton(AF_INET6, copy, bytes) != 1) return 0;
  IpAddress parsed = IpFromIPv6(bytes, scope);
  // IpFromIPv6 drops the scope of a mapped address, but the local scope is still set, so such text
  // with a "%" part is refused too.
  if (scope != 0 && !IsLinkLocalIPv6(parsed)) return 0;
  *address = parsed;
  return 1;
}

char* FormatIpAddress(const IpAddress& address, char* buffer) {
  if (IsIPv4(address)) return FormatIPv4(IPv4Of(address), buffer);
  FormatIPv6(address.bytes, buffer);
  if (address.scope != 0) {
    char name[IF_NAMESIZE];
    size_t length = strlen(buffer);
    if (if_indextoname(address.scope, name) != nullptr) {
      snprintf(buffer + length, kIpTextSize - length, "%%%s", name);
    } else {
      snprintf(buffer + length, kIpTextSize - length, "%%%u", address.scope);
    }
  }
  return buffer;
}

socklen_t ToSockaddr(const IpAddress& address, uint16_t port, sockaddr_storage* out) {
  // Clears the fields not set below, such as the IPv6 flow information and the IPv4 padding.
  memset(out, 0, sizeof *out);
  if (IsIPv4(address)) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = IPv4Of(address);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  memcpy(&v6->sin6_addr, address.bytes, 16);
  v6->sin6_scope_id = address.scope;
  return sizeof(sockaddr_in6);
}

bool FromSockaddr(const sockaddr* from, socklen_t length, IpAddress* address, uint16_t* port) {
  if (from->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(from);
    *address = IpFromIPv4(v4->sin_addr.s_addr);
    *port = ntohs(v4->sin_port);
    return true;
  }
  if (from->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(from);
    *address = IpFromIPv6(v6->sin6_addr.s6_addr, v6->sin6_scope_id);
    *port = ntohs(v6->sin6_port);
    return true;
  }
  // The address and port are left untouched in this case.
  return false;
}
