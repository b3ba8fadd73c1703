#include "common/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace {

// Goes through memory, so the expected values hold on hosts of either byte order.
uint32_t Bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t raw[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, raw, 4);
  return v;
}

TEST(ParseIPv4, StrictAcceptsOnlyFourOctetsAndNothingBehind) {
  struct Case {
    const char* text;
    int ok;
    uint32_t address;
  } cases[] = {
      {"10.0.0.1", 1, Bytes(10, 0, 0, 1)},
      {"0.0.0.0", 1, 0},
      {"255.255.255.255", 1, 0xFFFFFFFFu},
      {"192.168.0.5", 1, Bytes(192, 168, 0, 5)},
      {"10.0.0.256", 0, 0},
      {"10.0.0", 0, 0},
      {"10.0.0.1x", 0, 0},
      {"", 0, 0},
      {"10..0.1", 0, 0},
      {"1.2.3.4.", 0, 0},
      {"1.2.3.99999999999", 0, 0},
      {"-1.2.3.4", 0, 0},
      {"a.b.c.d", 0, 0},
  };
  for (const Case& c : cases) {
    // Starts with a value that no case expects, which shows that refused text sets the address to
    // 0 instead of leaving it alone.
    uint32_t address = 0x12345678;
    EXPECT_EQ(ParseIPv4(c.text, &address), c.ok) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
}

TEST(ParseIPv4Prefix, ReturnsThePositionBehindTheAddress) {
  const char* range = "10.0.0.1-10.0.0.9";
  uint32_t address;
  const char* end = ParseIPv4Prefix(range, &address);
  ASSERT_NE(end, nullptr);
  // The address takes eight characters, so the result points at the dash and a caller can go on
  // parsing a range.
  EXPECT_EQ(end - range, 8);
  EXPECT_EQ(*end, '-');
  EXPECT_EQ(address, Bytes(10, 0, 0, 1));

  const char* plain = "10.0.0.1";
  EXPECT_EQ(ParseIPv4Prefix(plain, &address), plain + 8);
  EXPECT_EQ(ParseIPv4Prefix("10.0.0", &address), nullptr);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(ParseIPv4Prefix("", &address), nullptr);
}

TEST(FormatIPv4, PrintsTheBytesInOrder) {
  char text[kIPv4TextSize];
  EXPECT_STREQ(FormatIPv4(Bytes(192, 168, 0, 5), text), "192.168.0.5");
  EXPECT_STREQ(FormatIPv4(0xFFFFFFFFu, text), "255.255.255.255");
}

using Groups = std::array<uint16_t, 8>;

Groups ToGroups(const uint8_t b[16]) {
  Groups g;
  // The high byte comes first: 0x20 and 0x01 make the group 0x2001.
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  return g;
}

void FromGroups(const Groups& g, uint8_t b[16]) {
  for (int i = 0; i < 8; i++) {
    b[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(g[i]);
  }
}

TEST(ParseIPv6, AcceptsCompressedAndFullForms) {
  // The double colon fills up to eight groups: five zeros in fe80::1:2, but just one in
  // 1:2:3:4:5:6::8.
  struct Case {
    const char* text;
    Groups groups;
  } cases[] = {
      {"::", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"fe80::1:2", {0xfe80, 0, 0, 0, 0, 0, 1, 2}},
      {"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"2001:DB8::ffff", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xffff}},
      {"1:2:3:4:5:6::8", {1, 2, 3, 4, 5, 6, 0, 8}},
  };
  for (const Case& c : cases) {
    uint8_t b[16];
    ASSERT_EQ(ParseIPv6(c.text, b), 1) << c.text;
    EXPECT_EQ(ToGroups(b), c.groups) << c.text;
  }
}

TEST(ParseIPv6, RefusesMalformedText) {
  // Dotted IPv4 notation is refused too, even as the tail of ::ffff:1.2.3.4.
  for (const char* text : {"1:2:3", ":1", "1::2::3", "1:2:3:4:5:6:7:8:9", "", "12345::", "1.2.3.4", "::ffff:1.2.3.4",
                           "g::", "1:2:3:4:5:6:7:", ":::"}) {
    uint8_t b[16];
    EXPECT_EQ(ParseIPv6(text, b), 0) << text;
  }
}

TEST(FormatIPv6, CompressesOnlyTheFirstRunOfTwoOrMoreZeroGroups) {
  // In 1:0:2::3:0:0 the single zero is written out, the first pair becomes the double colon, and
  // the equally long pair at the end stays, as a second double colon would be ambiguous.
  struct Case {
    Groups groups;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{1, 0, 2, 0, 0, 3, 0, 0}, "1:0:2::3:0:0"},
      {{0, 1, 0, 0, 0, 0, 0, 0}, "0:1::"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    uint8_t b[16];
    FromGroups(c.groups, b);
    char text[kIPv6TextSize];
    EXPECT_STREQ(FormatIPv6(b, text), c.text);
    // What we print, we read back (the first group of "0:1::" aside, every
    // printed form parses to the same bytes).
    uint8_t back[16];
    ASSERT_EQ(ParseIPv6(text, back), 1) << text;
    EXPECT_EQ(memcmp(b, back, 16), 0) << text;
  }
}

}  // namespace

TEST(ParseIpAddress, ReadsBothFamiliesAndTheMappedFormAsIPv4) {
  struct Case {
    const char* text;
    bool scope_allowed;
    int ok;
    const char* printed;  // FormatIpAddress of the result
    bool ipv4;
  };
  const Case cases[] = {
      {"192.0.2.1", false, 1, "192.0.2.1", true},
      {"2001:db8::53", false, 1, "2001:db8::53", false},
      {"::ffff:192.0.2.7", false, 1, "192.0.2.7", true},
      {"::FFFF:10.0.0.1", false, 1, "10.0.0.1", true},
      {"::1", false, 1, "::1", false},
      {"fe80::1%lo", true, 1, "fe80::1%lo", false},
      {"fe80::1%1", true, 1, "fe80::1%lo", false},
      {"fe80::1%lo", false, 0, "", false},     // scope not wanted here
      {"2001:db8::1%lo", true, 0, "", false},  // a scope only on link-local
      {"fe80::1%no-such-if", true, 0, "", false},
      {"fe80::1%", true, 0, "", false},
      {"::ffff:1.2.3", false, 0, "", false},
      {"fd00::1x", false, 0, "", false},  // nothing may follow the last group
      {"fd00::1/64", false, 0, "", false},
      {"2001:db8::192.0.2.1", false, 0, "", false},  // embedded IPv4 only in the mapped form
      {"1:2:3:4:5:6:7:8:9", false, 0, "", false},
      {"1.2.3.4 ", false, 0, "", false},
      {"", false, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IpAddress a;
    ASSERT_EQ(ParseIpAddress(c.text, &a, c.scope_allowed), c.ok);
    if (!c.ok) continue;
    char text[kIpTextSize];
    EXPECT_STREQ(FormatIpAddress(a, text), c.printed);
    EXPECT_EQ(IsIPv4(a), c.ipv4);
  }
}

TEST(IpAddress, SockaddrRoundTripsKeepPortScopeAndFamily) {
  IpAddress v6;
  ASSERT_TRUE(ParseIpAddress("fe80::2%lo", &v6, true));
  sockaddr_storage storage;
  socklen_t length = ToSockaddr(v6, 5353, &storage);
  ASSERT_EQ(length, sizeof(sockaddr_in6));
  IpAddress back;
  uint16_t port = 0;
  ASSERT_TRUE(FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length, &back, &port));
  EXPECT_TRUE(SameIp(v6, back));
  EXPECT_EQ(port, 5353);

  IpAddress v4 = IpFromIPv4(htonl(0x7f000001));
  ASSERT_EQ(ToSockaddr(v4, 53, &storage), sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr, htonl(0x7f000001));
  EXPECT_TRUE(IsLoopback(v4));
  // A mapped address from an IPv6 socket is the IPv4 client.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_TRUE(FromSockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, &back, &port));
  EXPECT_TRUE(SameIp(back, v4));
}

TEST(IpAddress, PrefixesAndOrderSpanTheMappedForm) {
  IpAddress a, b, c;
  ASSERT_TRUE(ParseIpAddress("fd00:1::5", &a));
  ASSERT_TRUE(ParseIpAddress("fd00:1::ffff:1", &b));
  ASSERT_TRUE(ParseIpAddress("fd00:2::1", &c));
  EXPECT_TRUE(SamePrefix(a, b, 64));
  EXPECT_FALSE(SamePrefix(a, c, 32));
  EXPECT_TRUE(SamePrefix(a, c, 30));
  EXPECT_LT(CompareIp(a, b), 0);
  IpAddress v4 = IpFromIPv4(htonl(0xc0000201));
  EXPECT_LT(CompareIp(v4, a), 0);  // every IPv4 address sorts below IPv6
  EXPECT_TRUE(SamePrefix(v4, IpFromIPv4(htonl(0xc00002fe)), 96 + 24));
  EXPECT_FALSE(IsLinkLocalIPv6(a));
}
