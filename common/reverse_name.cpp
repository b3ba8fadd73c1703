/*
 * Converts between IPv6 addresses and their ip6.arpa names. Both directions use the same index
 * rule: label i belongs to byte 15 - i / 2, the low nibble at even i and the high one at odd i.
 */
#include "common/reverse_name.h"

#include <cstring>

namespace {

constexpr char kSuffix[] = "ip6.arpa";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;
constexpr char kDigits[] = "0123456789abcdef";

int NibbleOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ParseIp6ReverseName(const char* name, size_t length, uint8_t address[16]) {
  if (name == nullptr || length != kIp6ReverseNameSize - 1 ||
      memcmp(name + length - kSuffixLength, kSuffix, kSuffixLength) != 0)
    return false;
  // Collected locally, so the caller's address stays untouched when a later label fails.
  uint8_t bytes[16] = {};
  bool any = false;
  for (int i = 0; i < 32; i++) {
    int nibble = NibbleOf(name[2 * i]);
    if (nibble < 0 || name[2 * i + 1] != '.') return false;
    // The first label is the low nibble of the last byte.
    int byte = 15 - i / 2;
    // A name starting "b.a." gives byte 15 the value 0xab: first 0x0b, then 0xa0 is or-ed in.
    bytes[byte] = static_cast<uint8_t>(bytes[byte] | (i % 2 == 0 ? nibble : nibble << 4));
    any = any || nibble != 0;
  }
  if (!any) return false;
  memcpy(address, bytes, 16);
  return true;
}

char* FormatIp6ReverseName(const uint8_t address[16], char* buffer) {
  char* p = buffer;
  for (int i = 0; i < 32; i++) {
    uint8_t byte = address[15 - i / 2];
    *p++ = kDigits[i % 2 == 0 ? byte & 0x0F : byte >> 4];
    *p++ = '.';
  }
  memcpy(p, kSuffix, kSuffixLength + 1);
  return buffer;
}
