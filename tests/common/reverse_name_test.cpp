/*
 * Checks the reader and writer of ip6.arpa names against text built separately from the address
 * bytes. Nibbles supplies that text to both tests: one parses it and formats it back, the other
 * mostly damages a single good name, in a new way per case, and expects refusal.
 */
#include "common/reverse_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"

namespace {

// The nibbles of the address, lowest first, written out here rather than
// by the code under test.
std::string Nibbles(const char* address) {
  uint8_t b[16];
  EXPECT_EQ(ParseIPv6(address, b), 1) << address;
  const char* digits = "0123456789abcdef";
  std::string out;
  // The name runs from the last byte to the first, low half before high half, so ::1 starts with
  // "1.0." and 2001:db8::1 ends with "1.0.0.2." before the suffix.
  for (int i = 15; i >= 0; i--) {
    out += digits[b[i] & 0x0F];
    out += '.';
    out += digits[b[i] >> 4];
    out += '.';
  }
  // 32 nibbles with a dot each make 64 characters, so the suffix starts at offset 64, where the
  // refusal test cuts.
  return out + "ip6.arpa";
}

TEST(ReverseNameTest, Ip6ArpaNamesReadAndWriteBack) {
  for (const char* address : {"2001:db8::1", "fd00:53::1", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                              "::ffff:c000:201", "fe80::1234:5678"}) {
    SCOPED_TRACE(address);
    const std::string name = Nibbles(address);
    uint8_t expected[16];
    ASSERT_EQ(ParseIPv6(address, expected), 1);
    uint8_t got[16];
    ASSERT_TRUE(ParseIp6ReverseName(name.c_str(), name.size(), got)) << name;
    EXPECT_EQ(memcmp(got, expected, 16), 0);
    char written[kIp6ReverseNameSize];
    EXPECT_EQ(FormatIp6ReverseName(expected, written), name);
  }
  // A name spelled out by hand pins Nibbles itself, on which the other expectations rest.
  EXPECT_EQ(Nibbles("2001:db8::1"), "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

TEST(ReverseNameTest, OtherNamesAreRefused) {
  const std::string good = Nibbles("2001:db8::1");
  std::string capital_hex = good;
  capital_hex[good.find("b.d.0.1")] = 'B';
  std::string capital_suffix = good.substr(0, 64) + "IP6.ARPA";
  struct Case {
    const char* title;
    std::string name;
  } cases[] = {
      {"31 nibbles", good.substr(2)},
      {"33 nibbles", "0." + good},
      {"a label that is no hex digit", "g" + good.substr(1)},
      {"a two-character label in place of two", "10" + good.substr(3)},
      {"an empty label", "." + good.substr(1)},
      {"a name below the address", "x." + good},
      {"in-addr.arpa", "1.2.0.192.in-addr.arpa"},
      {"another suffix", good.substr(0, 64) + "ip6.arpb"},
      {"a trailing dot", good + "."},
      {"capital digits (names arrive in lower case)", capital_hex},
      {"a capital suffix", capital_suffix},
      {"the unspecified address", Nibbles("::")},
      {"no name at all", ""},
  };
  for (const Case& c : cases) {
    uint8_t got[16];
    EXPECT_FALSE(ParseIp6ReverseName(c.name.c_str(), c.name.size(), got)) << c.title << ": " << c.name;
  }
}

}  // namespace
