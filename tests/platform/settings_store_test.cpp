#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace {

SettingsDocument Parse(const std::string& text) {
  SettingsDocument doc;
  ParseSettingsDocument(text, &doc);
  return doc;
}

std::string Find(const SettingsDocument& doc, const char* section, const char* key) {
  std::string_view v;
  return FindSettingValue(doc, section, key, &v) ? std::string(v) : "<none>";
}

TEST(SettingsDocument, LookupRules) {
  SettingsDocument doc = Parse(
      "Stray=before any section\n"
      "# comment=1\n"
      "; also=comment\n"
      "[Quorin]\r\n"
      "Domain=home.lan\r\n"
      "  Port =  5353\n"
      "garbage line without equals\n"
      "Odd=a=b \n"
      "Port=second\n"
      "[ Access ]\n"
      "0=Q Z U,192.168.1.0-192.168.1.255\n"
      "[quorin]\n"
      "Late=yes\n");
  EXPECT_EQ(Find(doc, "quorin", "DOMAIN"), "home.lan") << "names ignore case; CR stripped";
  EXPECT_EQ(Find(doc, "Quorin", "Port"), "  5353") << "value as it stands, first one wins";
  EXPECT_EQ(Find(doc, "Quorin", "Odd"), "a=b ") << "split at the first '='";
  EXPECT_EQ(Find(doc, "Quorin", "Late"), "yes") << "a repeated section header continues it";
  EXPECT_EQ(Find(doc, "Access", "0"), "Q Z U,192.168.1.0-192.168.1.255");
  EXPECT_EQ(Find(doc, "Quorin", "Stray"), "<none>");
  EXPECT_EQ(Find(doc, "Quorin", "# comment"), "<none>");
  EXPECT_EQ(Find(doc, "Access", "Domain"), "<none>");
}

TEST(SettingsDocument, WritesKeepCommentsOrderAndCase) {
  SettingsDocument doc = Parse(
      "# hand-written\n"
      "[Quorin]\n"
      "Domain=home.lan\n"
      "Unknown=kept\n"
      "DOMAIN=duplicate\n"
      "\n"
      "[Other]\n"
      "x=1\n");
  SetSettingValue(&doc, "quorin", "domain", "office.lan");
  SetSettingValue(&doc, "Quorin", "Port", "5353");
  SetSettingValue(&doc, "Access", "0", "Q,*");
  EXPECT_EQ(SerializeSettingsDocument(doc),
            "# hand-written\n"
            "[Quorin]\n"
            "Domain=office.lan\n"
            "Unknown=kept\n"
            "Port=5353\n"
            "\n"
            "[Other]\n"
            "x=1\n"
            "\n"
            "[Access]\n"
            "0=Q,*\n");
  EXPECT_TRUE(DeleteSettingValue(&doc, "QUORIN", "unknown"));
  EXPECT_FALSE(DeleteSettingValue(&doc, "Quorin", "Unknown")) << "already gone";
  EXPECT_FALSE(DeleteSettingValue(&doc, "Missing", "x")) << "no such section";
  EXPECT_EQ(Find(doc, "Quorin", "Unknown"), "<none>");
}

TEST(SettingsDocument, NamesAndValuesFromOutsideAreChecked) {
  for (const char* good : {"Quorin", "Access", "DNS-Port1", "0", "a_b.c"})
    EXPECT_TRUE(IsValidSettingName(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "x]", "k=v", "\xc3\xa4", "a\nb"})
    EXPECT_FALSE(IsValidSettingName(bad)) << bad;
  EXPECT_FALSE(IsValidSettingName(std::string(256, 'a').c_str()));
  EXPECT_TRUE(IsValidSettingName(std::string(255, 'a').c_str()));
  EXPECT_TRUE(IsStorableSettingValue("any text = with [brackets]"));
  EXPECT_FALSE(IsStorableSettingValue("two\nlines"));
  EXPECT_FALSE(IsStorableSettingValue("cr\r"));
}

TEST(SettingsFile, UnreadableFileIsNeitherReadNorOverwritten) {
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  std::string huge = "[Quorin]\nPort=1\n" + std::string(kMaxSettingsFileSize, '#') + "\n";
  WriteTextFile(path, huge);
  SettingsDocument doc;
  EXPECT_FALSE(LoadSettingsFile(path, &doc));
  EXPECT_FALSE(UpdateSettingsFile(path, [](SettingsDocument* d) {
    SetSettingValue(d, "Quorin", "Port", "2");
    return true;
  }));
  EXPECT_EQ(ReadTextFile(path), huge);
}

TEST(SettingsFile, MissingFileIsAnEmptyStoreAndAWriteCreatesItsFolder) {
  TempDir dir;
  std::string path = dir.File("etc/veltrin/quorin.conf");
  SettingsDocument doc;
  EXPECT_TRUE(LoadSettingsFile(path, &doc));
  EXPECT_TRUE(doc.lines.empty());
  EXPECT_TRUE(UpdateSettingsFile(path, [](SettingsDocument* d) {
    SetSettingValue(d, "Quorin", "Port", "2");
    return true;
  }));
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=2\n");
}

}  // namespace
