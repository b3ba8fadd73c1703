#include "common/address.h"

#include <cstdio>
#include <cstring>

char* FormatIPv4(uint32_t address, char* buffer) {
  uint8_t b[4];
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
  memset(address, 0, 16);
  if (text == nullptr) return 0;
  int colons = 0;
  for (const char* c = text; *c; c++) colons += *c == ':';
  if (colons > 7) return 0;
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
    out += snprintf(out, 6, "%s%x", i == 0 ? "" : ":", g[i]);
    i++;
  }
  *out = '\0';
  return buffer;
}
