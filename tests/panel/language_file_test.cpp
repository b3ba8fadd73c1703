/*
 * Checks how panel texts are looked up, unescaped and loaded. ReadLanguageFile hands over a file's
 * raw bytes, ProfileValue picks one value out of such text, UnescapeText turns its backslash
 * escapes into characters, and BuiltinText supplies English text by number. The tests call each
 * function on its own rather than as a chain. They share no state, so their order does not matter.
 */
#include "panel/language_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

// The first section of the name is searched and no later one, and its first matching key wins. A
// miss gives an empty string, the same as an empty value. Blanks go first, then one matching pair
// of quotes, then the cut to the limit: a quoted abcdef with limit 2 gives ab.
TEST(ProfileValue, FollowsPrivateProfileRules) {
  struct Case {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    // Counted in bytes, without a terminator: abc fits a limit of 3. A cut never splits a UTF-8
    // character, so two three-byte characters with a limit of 5 leave one, 3 bytes long.
    size_t limit;
    std::string value;
  } cases[] = {
      {"plain", "[Strings]\nFAILED=No dialog\n", "Strings", "FAILED", 63, "No dialog"},
      {"names ignore case", "[sTrInGs]\nfailed=x\n", "STRINGS", "Failed", 63, "x"},
      {"blanks around key and value", "[Strings]\n  FAILED \t=  a  b \t\r\n", "Strings", "FAILED", 63, "a  b"},
      {"CRLF lines", "[Common]\r\nLANGUAGE=Deutsch\r\nTitle=T\r\n", "Common", "LANGUAGE", 63, "Deutsch"},
      {"UTF-8 BOM before the first section", "\xEF\xBB\xBF[Common]\nLANGUAGE=Deutsch\n", "Common", "LANGUAGE", 63,
       "Deutsch"},
      {"double quotes removed", "[S]\nK=\"  padded  \"\n", "S", "K", 63, "  padded  "},
      {"single quotes removed", "[S]\nK='x'\n", "S", "K", 63, "x"},
      {"only one pair removed", "[S]\nK=\"\"x\"\"\n", "S", "K", 63, "\"x\""},
      {"unmatched quote stays", "[S]\nK=\"x\n", "S", "K", 63, "\"x"},
      {"mixed quotes stay", "[S]\nK=\"x'\n", "S", "K", 63, "\"x'"},
      {"lone quote stays", "[S]\nK=\"\n", "S", "K", 63, "\""},
      {"empty quotes give empty", "[S]\nK=\"\"\n", "S", "K", 63, ""},
      {"comment line skipped", "[S]\n;K=commented\nK=real\n", "S", "K", 63, "real"},
      {"indented comment skipped", "[S]\n  ;K=commented\n", "S", "K", 63, ""},
      {"semicolon inside a value is kept", "[S]\nK=a ; b\n", "S", "K", 63, "a ; b"},
      {"first key of the section wins", "[S]\nK=1\nK=2\n", "S", "K", 63, "1"},
      {"equals sign inside the value", "[S]\nK=a=b\n", "S", "K", 63, "a=b"},
      {"key before any section ignored", "K=0\n[S]\nK=1\n", "S", "K", 63, "1"},
      {"key of another section ignored", "[T]\nK=1\n[S]\nJ=2\n", "S", "K", 63, ""},
      {"later section of the same name ignored", "[S]\nA=1\n[T]\n[s]\nK=2\n", "S", "K", 63, ""},
      {"first section of the name found after others", "[T]\nK=0\n[S]\nK=1\n[S]\nK=2\n", "S", "K", 63, "1"},
      {"line without equals sign", "[S]\nK\nK=v\n", "S", "K", 63, "v"},
      {"key prefix is not the key", "[S]\nKEY=v\n", "S", "K", 63, ""},
      {"missing section", "[S]\nK=v\n", "Other", "K", 63, ""},
      {"missing key", "[S]\nK=v\n", "S", "J", 63, ""},
      {"empty value", "[S]\nK=\n", "S", "K", 63, ""},
      {"empty text", "", "S", "K", 63, ""},
      {"last line without line feed", "[S]\nK=end", "S", "K", 63, "end"},
      {"cut to the limit", "[S]\nK=abcdef\n", "S", "K", 3, "abc"},
      {"limit 0", "[S]\nK=abc\n", "S", "K", 0, ""},
      {"value exactly at the limit", "[S]\nK=abc\n", "S", "K", 3, "abc"},
      {"cut before a two-byte character", "[S]\nK=a\xC3\xA9z\n", "S", "K", 2, "a"},
      {"two-byte character kept whole", "[S]\nK=a\xC3\xA9z\n", "S", "K", 3, "a\xC3\xA9"},
      {"cut inside a three-byte character", "[S]\nK=\xE2\x82\xAC\xE2\x82\xAC\n", "S", "K", 5, "\xE2\x82\xAC"},
      {"quotes removed before the cut", "[S]\nK=\"abcdef\"\n", "S", "K", 2, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProfileValue(c.text, c.section, c.key, c.limit), c.value) << c.what;
}

// The inputs are C++ literals, so each doubled backslash is one in the text. A backslash
// disappears and the next character stands for itself, except that n and t become line feed and
// tab.
TEST(UnescapeText, TurnsEscapesIntoCharacters) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"two\\nlines", "two\nlines"},
      {"a\\tb", "a\tb"},
      {"one \\\\ backslash", "one \\ backslash"},
      {"100\\%", "100%"},
      {"\\%s stays literal", "%s stays literal"},
      {"dropped\\", "dropped"},
      {"\\\\\\", "\\"},  // an escaped backslash, then a lone one at the end
      {"\\N\\T", "NT"},  // only lower-case n and t are special
      {"\\", ""},
      {"", ""},
      {"no escapes", "no escapes"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeText(c.text), c.shown) << c.text;
}

// The numbers have gaps, and an unknown one gives an empty string, not a null pointer:
// EXPECT_STREQ tells the two apart.
TEST(BuiltinText, KnownNumbersAndFallback) {
  EXPECT_STREQ(BuiltinText(4), "Failed to create dialog");
  EXPECT_STREQ(BuiltinText(5), "An entry with this name already exists.");
  EXPECT_STREQ(BuiltinText(14), "DNS Server service not active");
  EXPECT_STREQ(BuiltinText(20), "TTL (s)");
  EXPECT_STREQ(BuiltinText(56), "Block Domain");
  EXPECT_STREQ(BuiltinText(62), "(view mode, no Administrator rights)");
  EXPECT_STREQ(BuiltinText(57),
               "Supported wildcards:\n*\tmatches 0..n characters\n+\tmatches 0..1 characters\n"
               "?\tmatches 1 character");
  // Tries values below the range, gaps inside it (13, 26, 58), the number right after 62 and one
  // far beyond.
  for (int none : {0, -1, 1, 13, 26, 58, 63, 1000}) EXPECT_STREQ(BuiltinText(none), "") << none;
}

TEST(ReadLanguageFile, ReadsBytesAndRefusesMissingOrOversizedFiles) {
  TempDir dir;
  std::string text = "x";
  EXPECT_FALSE(ReadLanguageFile(dir.File("missing.ini"), &text));

  // The zero byte in the middle and the BOM must survive the read, since skipping the BOM is left
  // to ProfileValue. The explicit length is needed because a string built from the bare pointer
  // would end at that zero.
  const char raw[] = "\xEF\xBB\xBF[Common]\r\nLANGUAGE=D\0x\n";
  const std::string bytes(raw, sizeof raw - 1);
  WriteTextFile(dir.File("deutsch.ini"), bytes);
  ASSERT_TRUE(ReadLanguageFile(dir.File("deutsch.ini"), &text));
  EXPECT_EQ(text, bytes);

  // The limit is inclusive: exactly kMaxLanguageFileSize bytes are accepted, one more is refused.
  WriteTextFile(dir.File("limit.ini"), std::string(kMaxLanguageFileSize, 'a'));
  EXPECT_TRUE(ReadLanguageFile(dir.File("limit.ini"), &text));
  // The string held the previous file's bytes before this read, so the exact size also shows that
  // content is replaced, not appended to.
  EXPECT_EQ(text.size(), kMaxLanguageFileSize);
  WriteTextFile(dir.File("big.ini"), std::string(kMaxLanguageFileSize + 1, 'a'));
  EXPECT_FALSE(ReadLanguageFile(dir.File("big.ini"), &text));
}

}  // namespace
