/*
 * Checks how DNS names are read from and written to message bytes, and how type and class codes
 * become text. The tests build messages by hand behind a zeroed 12-byte header, so the first name
 * starts at offset 12. Decoding goes through a wrapper that watches the output's bounds and
 * returns both the text and the position where reading would continue. That position has to be
 * right even if the text is cut or a pointer leads nowhere, because the next field is read from
 * there.
 */
#include "common/dns_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A zeroed 12-byte header followed by the given bytes.
Bytes Message(std::initializer_list<Bytes> parts) {
  Bytes m(kDnsHeaderSize, 0);
  for (const Bytes& part : parts) m.insert(m.end(), part.begin(), part.end());
  return m;
}

// Length-prefixed labels, without the final zero byte.
Bytes Labels(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  // Each round writes one length byte and its label, so a.bc becomes 1 a 2 b c. The bound includes
  // the end of the string, so an empty name or a trailing dot gives a label of length 0.
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  return out;
}

struct Decoded {
  std::string text;  // as written, with its leading dot
  size_t next;
};

Decoded Decode(const Bytes& m, size_t position, size_t out_size = kNameBufferSize) {
  // The eight extra bytes are not part of the size passed to DecodeName, so any change in them
  // reveals a write past the end.
  std::vector<char> out(out_size + 8, '#');  // guard bytes behind the output
  Decoded d;
  d.next = DecodeName(m.data(), m.size(), position, out.data(), out_size);
  // The search stops at out_size, so a terminator further back does not count.
  const char* nul = static_cast<const char*>(memchr(out.data(), '\0', out_size));
  EXPECT_NE(nul, nullptr) << "output not terminated within its size";
  for (size_t i = out_size; i < out.size(); i++) EXPECT_EQ(out[i], '#') << "written past the output";
  if (nul) d.text.assign(out.data(), static_cast<size_t>(nul - out.data()));
  return d;
}

struct DecodeCase {
  const char* what;
  Bytes message;
  size_t position;
  std::string text;
  size_t next;  // position the decoder returns
};

// "example.local" at 12 (15 bytes), then the name under test at 27.
const Bytes kTarget = Message({Labels("example.local"), {0}});
Bytes WithTarget(Bytes tail) {
  Bytes m = kTarget;
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

std::vector<DecodeCase> DecodeCases() {
  // The returned position lies behind the name as stored at the start, not behind a pointer's
  // target. The first name takes 6 + 8 + 6 bytes and a zero, so 12 becomes 33. In the second case
  // a 5-byte label and a 2-byte pointer lead from 27 to 34. Damaged names keep the text read so
  // far and end at the message's end, or behind the pointer if its target is out of range. A start
  // beyond the end comes back unchanged.
  return {
      {"mixed case folds to lower case", Message({Labels("Host1.Example.LOCAL"), {0, 0, 1, 0, 1}}), 12,
       ".host1.example.local", 33},
      {"label then pointer to offset 12", WithTarget({4, 'm', 'a', 'i', 'l', 0xC0, 12, 0, 1}), 27,
       ".mail.example.local", 34},
      {"pointer first", WithTarget({0xC0, 12, 0, 1}), 27, ".example.local", 29},
      // local at 12, example + pointer to local at 19, mail + pointer to example at 29
      {"chain of two pointers returns behind the first",
       Message({Labels("local"), {0}, Labels("example"), {0xC0, 12}, Labels("mail"), {0xC0, 19, 0, 1}}), 29,
       ".mail.example.local", 36},
      {"pointer beyond the end keeps the labels before it", WithTarget({4, 'm', 'a', 'i', 'l', 0xC1, 0x00}), 27,
       ".mail", 34},
      {"pointer to exactly the message length", WithTarget({4, 'm', 'a', 'i', 'l', 0xC0, 34}), 27, ".mail", 34},
      {"root name", Message({{0, 0, 1}}), 12, "", 13},
      {"pointer to itself ends", Message({{0xC0, 12, 0, 1}}), 12, "", 14},
      {"name runs off the end", Message({{3, 'f', 'o', 'o'}}), 12, ".foo", 16},
      {"label length past the end", Message({{10, 'a', 'b'}}), 12, ".ab", 15},
      {"pointer byte cut off at the end", Message({{3, 'f', 'o', 'o', 0xC0}}), 12, ".foo", 17},
      {"position at the end", Message({}), 12, "", 12},
      {"position beyond the end", Message({}), 40, "", 40},
      {"63-byte label is a label", Message({Labels(std::string(63, 'x') + ".lan"), {0}}), 12,
       "." + std::string(63, 'x') + ".lan", 12 + 1 + 63 + 1 + 3 + 1},
  };
}

TEST(DecodeName, Cases) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.what);
    Decoded d = Decode(c.message, c.position);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.next, c.next);
  }
}

TEST(DecodeName, EveryByteFrom64To191StartsAPointer) {
  // Not only 0xC0..0xFF: the top two bits are simply dropped from the offset.
  for (uint8_t first : {0x40, 0x80, 0xC0}) {
    SCOPED_TRACE(static_cast<int>(first));
    Decoded d = Decode(WithTarget({4, 'm', 'a', 'i', 'l', first, 12}), 27);
    EXPECT_EQ(d.text, ".mail.example.local");
    EXPECT_EQ(d.next, 34u);
  }
  // 0x7F and 0xBF carry offset 0x3F0C: far beyond this message.
  for (uint8_t first : {0x7F, 0xBF}) {
    Decoded d = Decode(WithTarget({4, 'm', 'a', 'i', 'l', first, 12}), 27);
    EXPECT_EQ(d.text, ".mail");
    EXPECT_EQ(d.next, 34u);
  }
}

TEST(DecodeName, PointerCycleEndsBehindTheFirstPointer) {
  // a + pointer to 16, b + pointer back to 12: a.b.a.b... for ever.
  Bytes m = Message({{1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12}});
  // The first pointer occupies offsets 14 and 15, so reading goes on at 16 however often the cycle
  // is followed.
  Decoded d = Decode(m, 12);
  EXPECT_EQ(d.next, 16u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(d.text.rfind(".a.b.a.b", 0), 0u) << d.text;
  EXPECT_LE(d.text.size(), 255u);
}

TEST(DecodeName, CutOutputStillReturnsThePositionBehindTheName) {
  Bytes plain = Message({Labels("Host1.Example.LOCAL"), {0, 0, 1}});
  Bytes compressed = WithTarget({4, 'm', 'a', 'i', 'l', 0xC0, 12, 0, 1});
  // out_size includes the terminator: 8 leaves room for the seven characters of .host1. and 1 for
  // none. The position stays at 33 or 34, as for the uncut name.
  struct {
    const Bytes& m;
    size_t position, out_size;
    const char* text;
    size_t next;
  } cases[] = {
      {plain, 12, 8, ".host1.", 33},      {plain, 12, 2, ".", 33},          {plain, 12, 1, "", 33},
      {compressed, 27, 8, ".mail.e", 34}, {compressed, 27, 6, ".mail", 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_size);
    Decoded d = Decode(c.m, c.position, c.out_size);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.next, c.next);
  }

  // Five 63-byte labels: 320 characters, cut at 255, still skipped whole.
  std::string label(63, 'q');
  Bytes huge = Message({Labels(label + "." + label + "." + label + "." + label + "." + label), {0}});
  Decoded d = Decode(huge, 12);
  // Each label adds its dot, so 5 * 64 = 320 characters would be needed, and the limit keeps 255.
  // The position still reaches the end of the message, at 12 + 320 + 1 = 333.
  EXPECT_EQ(d.text.size(), 255u);
  EXPECT_EQ(d.next, huge.size());
}

TEST(EncodeName, WritesLengthPrefixedLabels) {
  uint8_t out[16];
  // The fill differs from the bytes that are expected, so the seventh byte shows whether the
  // encoder wrote past its end.
  memset(out, 0xEE, sizeof out);
  uint8_t* end = EncodeName(out, "a.bc", 4);
  // Six bytes: two length bytes, three letters and the final zero. The result points behind that
  // zero, where a caller can append the next field.
  EXPECT_EQ(end, out + 6);
  EXPECT_EQ(Bytes(out, out + 7), (Bytes{1, 'a', 2, 'b', 'c', 0, 0xEE}));
}

TEST(EncodeName, RoundTripsThroughDecodeName) {
  for (std::string name :
       {std::string("x"), std::string("pc.home.lan"), std::string(63, 'm') + ".a." + std::string(63, 'n')}) {
    SCOPED_TRACE(name);
    // An encoded name takes two bytes more than its text, the first length byte and the final
    // zero, while the length bytes in between replace the dots. The four filler bytes keep the
    // name from ending at the message's end.
    Bytes m(kDnsHeaderSize + name.size() + 2 + 4, 0xEE);
    uint8_t* end = EncodeName(m.data() + kDnsHeaderSize, name.c_str(), name.size());
    ASSERT_EQ(end, m.data() + kDnsHeaderSize + name.size() + 2);
    Decoded d = Decode(m, kDnsHeaderSize);
    // The decoder puts a dot before each label, so its text is one character longer than the name
    // that was encoded.
    EXPECT_EQ(d.text, "." + name);
    EXPECT_EQ(d.next, kDnsHeaderSize + name.size() + 2);
  }
}

TEST(TypeAndClassNames, KnownAndNumericTexts) {
  struct {
    unsigned code;
    const char* text;
  } types[] = {{1, "A"},        {2, "NS"},       {5, "CNAME"},  {6, "SOA"},           {12, "PTR"},
               {15, "MX"},      {28, "AAAA"},    {33, "SRV"},   {252, "AXFR"},        {255, "ANY"},
               {99, "Type 99"}, {41, "Type 41"}, {0, "Type 0"}, {65535, "Type 65535"}};
  // Codes without a name of their own, 0 and 65535 among them, fall back to the word Type and the
  // number.
  for (const auto& t : types) EXPECT_STREQ(TypeName(t.code), t.text) << t.code;

  struct {
    unsigned code;
    const char* text;
  } classes[] = {{1, "IN"}, {3, "Class 3"}, {254, "Class 254"}, {255, "Class 255"}};
  // Of these codes only 1 has a name. 255 stays numeric here, although the same number is ANY as a
  // type.
  for (const auto& c : classes) EXPECT_STREQ(ClassName(c.code), c.text) << c.code;
}

}  // namespace
