/*
 * Checks the readers that turn field text into numbers, names, addresses and plain strings. Each
 * returns whether it took the text and hands the result back through a pointer, which the tests
 * read only after a success.
 */
#include "web/web_input.h"

#include <gtest/gtest.h>

namespace {

// Numbers past 32 bits must fail rather than wrap: cut to 32 bits, 4294967296 would be 0 and
// 99999999999 would be 1215752191, both inside the allowed range.
TEST(WebInput, NumberFields) {
  struct Case {
    const char* text;
    uint32_t min, max;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"300", 0, 65535, true, 300},
      {" 42 ", 0, 100, true, 42},
      {"", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"1e3", 0, 5000, false, 0},
      {"4294967295", 0, 4294967295u, true, 4294967295u},
      {"4294967296", 0, 4294967295u, false, 0},
      {"99999999999", 0, 4294967295u, false, 0},
      {"5", 6, 10, false, 0},
      {"0x10", 0, 100, false, 0},
      {"12 3", 0, 1000, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(ReadNumberField(c.text, c.min, c.max, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(WebInput, NameFields) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
  } cases[] = {
      {"pc.home.lan", true, "pc.home.lan"},
      {"pc.home.lan.", true, "pc.home.lan"},
      {" nas ", true, "nas"},
      {"", false, ""},
      {"a..b", false, ""},
      {"with space", false, ""},
      {"tab\there", false, ""},
      {"line\nbreak", false, ""},
      {".", false, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(ReadNameField(c.text, &name), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.text;
    }
  }
  // A DNS label holds at most 63 bytes, so 64 letters fail and the 63 left by substr(1) pass.
  std::string label(64, 'a'), name;
  EXPECT_FALSE(ReadNameField(label, &name));
  EXPECT_TRUE(ReadNameField(label.substr(1), &name));
  std::string long_name;
  // 64 times 4 characters make 256, more than a DNS name may have, although no label is too long.
  for (int i = 0; i < 64; i++) long_name += "abc.";
  EXPECT_FALSE(ReadNameField(long_name, &name));
}

TEST(WebInput, AddressAndPlainFields) {
  IpAddress a;
  EXPECT_TRUE(ReadAddressField("192.168.1.10", &a));
  EXPECT_TRUE(ReadAddressField(" 2001:db8::1 ", &a));
  EXPECT_FALSE(ReadAddressField("192.168.1.256", &a));
  EXPECT_FALSE(ReadAddressField("192.168.1", &a));
  EXPECT_FALSE(ReadAddressField("2001:db8::1 x", &a));
  EXPECT_FALSE(ReadAddressField("", &a));
  std::string value;
  // The limit itself is allowed: 11 characters fail and 10 pass.
  EXPECT_TRUE(ReadPlainField("dns.example", 10, &value) == false);
  EXPECT_TRUE(ReadPlainField("dns.exampl", 10, &value));
  EXPECT_FALSE(ReadPlainField("a\nb", 10, &value));
  // The length 3 keeps the NUL inside the string; without it the text would end after the a.
  EXPECT_FALSE(ReadPlainField(std::string("a\0b", 3), 10, &value));
}

}  // namespace
