// Reverse names under ip6.arpa: the 32 nibbles of an IPv6 address, lowest
// first, one lower-case hex digit per label.
#pragma once
#include <cstddef>
#include <cstdint>

// 32 labels of two characters each, then "ip6.arpa", and the NUL.
constexpr size_t kIp6ReverseNameSize = 32 * 2 + 8 + 1;

// The address named by "b.a.9.8. … .ip6.arpa" (lower case, no trailing
// dot). False for any other name: another count of labels, a label that is
// not one hex digit, and the unspecified address ::, which names no host.
[[nodiscard]] bool ParseIp6ReverseName(const char* name, size_t length, uint8_t address[16]);

// Writes the reverse name of address (lower case, no trailing dot) into
// buffer (kIp6ReverseNameSize bytes); returns buffer.
char* FormatIp6ReverseName(const uint8_t address[16], char* buffer);
