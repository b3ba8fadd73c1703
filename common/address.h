// Text forms of IPv4 and IPv6 addresses, shared by all three programs.
// An IPv4 address is a uint32_t in network byte order: the first number of
// the dotted text sits in the lowest-addressed byte.
#pragma once
#include <cstdint>

constexpr int kIPv4TextSize = 16;  // "255.255.255.255" + NUL
constexpr int kIPv6TextSize = 40;  // eight groups of four + seven colons + NUL

// Writes "a.b.c.d" into buffer (at least kIPv4TextSize bytes); returns buffer.
char* FormatIPv4(uint32_t address, char* buffer);

// Strict: exactly four decimal numbers <= 255 separated by dots and nothing
// behind. Returns 1 and the address, or 0 with address 0.
[[nodiscard]] int ParseIPv4(const char* text, uint32_t* address);

// Lenient: like ParseIPv4 but text may follow the address. Returns the
// position behind the fourth number, or nullptr (address 0) on failure.
[[nodiscard]] const char* ParseIPv4Prefix(const char* text, uint32_t* address);

// Returns 1 and the 16 bytes, or 0. Embedded IPv4 notation is refused.
[[nodiscard]] int ParseIPv6(const char* text, uint8_t address[16]);

// Writes the text (at most 39 characters) into buffer (kIPv6TextSize bytes);
// only the first run of two or more zero groups is compressed.
char* FormatIPv6(const uint8_t address[16], char* buffer);
