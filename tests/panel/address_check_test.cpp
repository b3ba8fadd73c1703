/*
 * Feeds keystrokes to AddressEditAllows and IpEditAllows and compares the resulting text and the
 * number of refused keys with what each table row expects. Every row becomes a Field, a small
 * model of an edit control. Field::Press asks the rule first and changes its text only when the
 * rule agrees, so later keys of a row build on the earlier ones. One table drives the dotted rule,
 * the other the rule that also takes IPv6 text. The last test calls AddressEditAllows directly,
 * with caret and selection positions that the tables do not produce.
 */
#include "panel/address_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kBackspace = '\b';
constexpr char kDelete = '\x7f';

// An edit field as the control keeps it: text, selection and caret. Keys
// the check allows are applied the way the control would apply them.
struct Field {
  std::string text;
  size_t start = 0, end = 0;  // selection; the caret sits at its end

  // Selects the rule Press asks: IpEditAllows when true, AddressEditAllows when false.
  bool either_family = false;

  // Returns whether the rule allowed the key. A refusal returns before text or selection change.
  // An allowed key with nothing to remove, such as Backspace at position 0, returns true as well.
  bool Press(char key) {
    AddressEditKind kind = key == kBackspace ? AddressEditKind::kBackspace
                           : key == kDelete  ? AddressEditKind::kDelete
                                             : AddressEditKind::kCharacter;
    // The conditional yields one function pointer for either rule, so both functions need matching
    // signatures.
    const auto rule = either_family ? IpEditAllows : AddressEditAllows;
    if (!rule(text, start, end, end, kind, key)) return false;
    // A selection comes first: Backspace and Delete then remove it and no neighbouring character.
    if (end > start) {
      text.erase(start, end - start);
    } else if (kind == AddressEditKind::kBackspace && start > 0) {
      // The decrement comes before the erase, so start names the removed character and is the new
      // caret: from caret 15, character 14 goes and the caret is 14.
      text.erase(--start, 1);
    } else if (kind == AddressEditKind::kDelete && start < text.size()) {
      text.erase(start, 1);
    }
    if (kind == AddressEditKind::kCharacter) text.insert(start++, 1, key);
    // Without this, end would lie past start after a Backspace, and the next key would take that
    // stretch for a selection.
    end = start;
    return true;
  }
};

// start/end: the selection before the keys (npos: caret at the end).
struct Case {
  const char* what;
  const char* text;
  size_t start, end;
  // One character per key, up to the terminating zero. A hex digit written straight after \x7f
  // would be read as part of the escape, so such a literal has to be split.
  const char* keys;
  const char* result;
  int refused;
};

// Stands for the text's length, which a row holding only a char pointer does not carry. The tests
// replace it before the first key.
constexpr size_t kEnd = std::string::npos;

// The number rule looks at the text a key would leave: without its dot "25.6" would be "256" and
// is refused, while "25.5" becomes "255". The limits of three dots and 15 characters hold for the
// text before the selection is removed, so a typed character is refused there even if the
// selection would make room.
const Case kCases[] = {
    {"typing 1, 2, 3 and a dot", "", kEnd, kEnd, "123.", "123.", 0},
    {"after 25 the digit 5 is accepted", "25", kEnd, kEnd, "5", "255", 0},
    {"after 25 the digit 6 is refused", "25", kEnd, kEnd, "6", "25", 1},
    {"a part of 4 digits is refused", "100", kEnd, kEnd, "0", "100", 1},
    {"leading zeros keep the number small", "025", kEnd, kEnd, "5", "0255", 0},
    {"a full address", "", kEnd, kEnd, "192.168.100.254", "192.168.100.254", 0},
    {"pasted 10.0.0.1 arrives one character at a time", "", kEnd, kEnd, "10.0.0.1", "10.0.0.1", 0},
    {"a fourth dot is refused", "1.2.3", kEnd, kEnd, "..", "1.2.3.", 1},
    {"empty parts are allowed", "", kEnd, kEnd, "...", "...", 0},
    {"a fourth dot is refused even over a selected dot", "1.2.3.4", 1, 2, ".", "1.2.3.4", 1},
    {"letters are refused", "1", kEnd, kEnd, "a", "1", 1},
    {"15 characters refuse a typed digit", "255.255.255.255", kEnd, kEnd, "1", "255.255.255.255", 1},
    {"15 characters refuse a typed character over a selection", "111.111.111.111", 0, 3, "2", "111.111.111.111", 1},
    {"Delete in a field of 15 characters", "255.255.255.255", 0, 0, "\x7f", "55.255.255.255", 0},
    {"Backspace in a field of 15 characters", "255.255.255.255", kEnd, kEnd, "\b", "255.255.255.25", 0},
    {"a deleted character can be typed again", "255.255.255.255", kEnd, kEnd, "\b5", "255.255.255.255", 0},
    {"Backspace at position 0 changes nothing", "12", 0, 0, "\b", "12", 0},
    {"Delete at the end changes nothing", "12", kEnd, kEnd, "\x7f", "12", 0},
    {"a typed digit replaces the selection", "192.168.1.1", 4, 7, "9", "192.9.1.1", 0},
    {"a replacement that makes 256 is refused", "156.1", 0, 1, "2", "156.1", 1},
    {"Backspace removes only the selection", "1.2.3.4", 2, 3, "\b", "1..3.4", 0},
    {"Delete removes only the selection", "1.2.3.4", 2, 3, "\x7f", "1..3.4", 0},
    {"a digit typed in front of 25 making 325", "25.1", 0, 0, "3", "25.1", 1},
    {"a digit typed in the middle making 265", "25.1", 1, 1, "6", "25.1", 1},
    {"a digit typed in the middle making 215", "25.1", 1, 1, "1", "215.1", 0},
    {"Delete of a dot joining 25 and 6", "25.6", 2, 2, "\x7f", "25.6", 1},
    {"Backspace of a dot joining 25 and 6", "25.6", 3, 3, "\b", "25.6", 1},
    {"Delete of a dot joining 25 and 5", "25.5", 2, 2, "\x7f", "255", 0},
    {"removing a selected dot joining 25 and 6", "25.6", 2, 3, "\b", "25.6", 1},
    {"a dot typed in the middle splits a part", "255", 1, 1, ".", "2.55", 0},
};

TEST(AddressEditAllows, TypingSequences) {
  for (const Case& c : kCases) {
    Field field{c.text};
    field.start = c.start == kEnd ? field.text.size() : c.start;
    field.end = c.end == kEnd ? field.text.size() : c.end;
    int refused = 0;
    for (const char* k = c.keys; *k != '\0'; k++) refused += field.Press(*k) ? 0 : 1;
    EXPECT_EQ(field.text, c.result) << c.what;
    // The text alone cannot tell a refused key from one that changes nothing: Backspace at
    // position 0 leaves "12" either way.
    EXPECT_EQ(refused, c.refused) << c.what;
  }
}

// Fields that take IPv4 or IPv6 text: the dotted rule still holds for
// dotted text, and IPv6 text may only grow into an address.
const Case kIpCases[] = {
    {"a dotted address as before", "", kEnd, kEnd, "192.168.100.254", "192.168.100.254", 0},
    {"256 may start an IPv6 group", "25", kEnd, kEnd, "6:", "256:", 0},
    {"256 is refused once a dot makes the text dotted", "1.25", kEnd, kEnd, "6", "1.25", 1},
    {"a fourth dot is refused", "1.2.3.4", kEnd, kEnd, ".", "1.2.3.4", 1},
    {"IPv6 text with a gap", "", kEnd, kEnd, "fd00::53", "fd00::53", 0},
    {"upper-case hex", "", kEnd, kEnd, "FD00::AB", "FD00::AB", 0},
    {"four digits make a group before any colon", "", kEnd, kEnd, "2001:db8::1", "2001:db8::1", 0},
    {"a fifth digit in a group is refused", "2001", kEnd, kEnd, "1", "2001", 1},
    {"letters beyond f are refused", "fd00::", kEnd, kEnd, "g", "fd00::", 1},
    {"a second gap is refused", "1::2", kEnd, kEnd, "::", "1::2:", 1},
    {"three colons in a row are refused", "1::", kEnd, kEnd, ":", "1::", 1},
    {"one colon cannot open the text", ":", kEnd, kEnd, "1:", "::", 1},
    {"eight groups fill an address", "1:2:3:4:5:6:7:8", kEnd, kEnd, ":", "1:2:3:4:5:6:7:8", 1},
    {"a gap leaves room for seven groups", "::2:3:4:5:6:7", kEnd, kEnd, ":8:", "::2:3:4:5:6:7:8", 1},
    {"dots and colons do not mix", "fd00::1", kEnd, kEnd, ".", "fd00::1", 1},
    {"a link-local address names its interface", "fe80::1", kEnd, kEnd, "%eth0", "fe80::1%eth0", 0},
    {"no blank in an interface name", "fe80::1%eth", kEnd, kEnd, " ", "fe80::1%eth", 1},
    {"an interface name of at most 15 characters", "fe80::1%abcdefghijklmno", kEnd, kEnd, "p",
     "fe80::1%abcdefghijklmno", 1},
    {"Delete of a colon joining groups past four digits", "123:45", 3, 3, "\x7f", "123:45", 1},
    {"Backspace of a group between two colons and a gap", "1::2:3", 3, 4, "\b", "1::2:3", 1},
};

// A refused key does not end its row. From ":" the keys "1:" give "::", because the 1 is refused
// and the colon after it is still tried.
TEST(IpEditAllows, TypingSequences) {
  for (const Case& c : kIpCases) {
    Field field{c.text};
    field.either_family = true;
    field.start = c.start == kEnd ? field.text.size() : c.start;
    field.end = c.end == kEnd ? field.text.size() : c.end;
    int refused = 0;
    for (const char* k = c.keys; *k != '\0'; k++) refused += field.Press(*k) ? 0 : 1;
    EXPECT_EQ(field.text, c.result) << c.what;
    EXPECT_EQ(refused, c.refused) << c.what;
  }
  // The longest text: a full address, '%' and 15 characters.
  const std::string longest = "1111:2222:3333:4444:5555:6666:7777:8888%abcdefghijklmno";
  // Eight groups of four digits and seven colons make 39 characters; '%' and the 15 of the name
  // bring that to 55. ASSERT ends the test on a mismatch, as the next check is only meant for a
  // text of exactly the maximum length.
  ASSERT_EQ(longest.size(), kIpEditMaxLength);
  EXPECT_FALSE(IpEditAllows(longest, longest.size(), longest.size(), longest.size(), AddressEditKind::kCharacter, '1'));
}

TEST(AddressEditAllows, CaretApartFromSelectionAndOutOfRange) {
  // Backspace with an empty selection removes before the caret, not before
  // the selection start the control may report.
  EXPECT_FALSE(AddressEditAllows("25.6", 0, 0, 3, AddressEditKind::kBackspace, 0));
  // Caret 3 is just behind the dot. A rule working from the selection start of 0 would find
  // nothing to remove and would treat this call and the one above alike.
  EXPECT_TRUE(AddressEditAllows("25.5", 0, 0, 3, AddressEditKind::kBackspace, 0));
  // Positions past the text are clamped instead of read.
  EXPECT_TRUE(AddressEditAllows("1.2", 99, 99, 99, AddressEditKind::kCharacter, '3'));
  EXPECT_TRUE(AddressEditAllows("1.2", 99, 99, 99, AddressEditKind::kDelete, 0));
  // Clamped to 2, the position appends the 6 and makes 256, so the number rule still applies.
  EXPECT_FALSE(AddressEditAllows("25", 99, 99, 99, AddressEditKind::kCharacter, '6'));
}

}  // namespace
