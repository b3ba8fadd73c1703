// Text forms of IPv4 and IPv6 addresses, shared by all three programs.
// An IPv4 address is a uint32_t in network byte order: the first number of
// the dotted text sits in the lowest-addressed byte.
#pragma once
#include <sys/socket.h>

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

// An IPv4 or IPv6 address. IPv4 is kept in its IPv4-mapped form
// (::ffff:a.b.c.d), so one comparison covers both families and a mapped
// address arriving on an IPv6 socket is the IPv4 address it maps.
struct IpAddress {
  uint8_t bytes[16];
  uint32_t scope;  // interface index of a link-local IPv6 address, else 0
};

// "2001:db8::1%eth0" at most: the address, '%' and an interface name.
constexpr int kIpTextSize = kIPv6TextSize + 1 + 16;

IpAddress IpFromIPv4(uint32_t address);  // network byte order
IpAddress IpFromIPv6(const uint8_t address[16], uint32_t scope = 0);
[[nodiscard]] bool IsIPv4(const IpAddress& address);
// The IPv4 address (network byte order) of an IPv4 one; 0 for IPv6.
[[nodiscard]] uint32_t IPv4Of(const IpAddress& address);
[[nodiscard]] bool IsUnspecified(const IpAddress& address);    // 0.0.0.0 or ::
[[nodiscard]] bool IsLoopback(const IpAddress& address);       // 127/8 or ::1
[[nodiscard]] bool IsLinkLocalIPv6(const IpAddress& address);  // fe80::/10
// Same family, bytes and scope.
[[nodiscard]] bool SameIp(const IpAddress& a, const IpAddress& b);
// Byte order, IPv4 below IPv6 (scope ignored): for ranges.
[[nodiscard]] int CompareIp(const IpAddress& a, const IpAddress& b);

// Dotted IPv4 (strict, as ParseIPv4) or IPv6 text, the whole text (unlike
// ParseIPv6, nothing may follow the last group); ::ffff:a.b.c.d is read as
// the IPv4 address. With allow_scope, an IPv6
// link-local address may carry "%name" or "%index" (the interface must
// exist in this network namespace). Returns 1 and the address, or 0.
[[nodiscard]] int ParseIpAddress(const char* text, IpAddress* address, bool allow_scope = false);
// Dotted text for IPv4, IPv6 text otherwise ("%name" behind a scoped one
// when the interface is known); returns buffer (kIpTextSize bytes).
char* FormatIpAddress(const IpAddress& address, char* buffer);

// Whether the first prefix_length bits of a and b agree (IPv4 prefixes
// count from bit 96 of the mapped form: pass 96 + the IPv4 length).
[[nodiscard]] bool SamePrefix(const IpAddress& a, const IpAddress& b, int prefix_length);

// A sockaddr_in for IPv4, a sockaddr_in6 (with the scope) for IPv6; port in
// host order. Returns the length to pass to bind, connect or sendto.
socklen_t ToSockaddr(const IpAddress& address, uint16_t port, sockaddr_storage* out);
// The address and port (host order) of a sockaddr_in or sockaddr_in6 (a
// mapped IPv6 one gives the IPv4 address). False for anything else.
[[nodiscard]] bool FromSockaddr(const sockaddr* from, socklen_t length, IpAddress* address, uint16_t* port);
