// Access entries naming a TSIG key: parsed with the key, and granting their
// rights only to requests verified with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "server/config/configuration.h"
#include "server/engine/access_list.h"
#include "tests/support/test_support.h"

namespace {

IpAddress Ip(const char* text) {
  IpAddress a{};
  EXPECT_EQ(ParseIpAddress(text, &a, true), 1) << text;
  return a;
}

std::string Rights(const char* client, const char* key) {
  ClientRights r = CheckRights(Ip(client), key);
  return std::string(r.query ? "Q" : "") + (r.transfer ? "Z" : "") + (r.update ? "U" : "");
}

TEST(ParseAccessRule, KeyedEntries) {
  struct Case {
    const char* text;
    int ok;
    const char* key;
    bool every;
  } cases[] = {
      {"Z U,key=xfr-key", 1, "xfr-key", true},
      {"Z U, KEY=Xfr-Key. ", 1, "xfr-key", true},
      {"U,192.168.1.0/24,key=xfr-key", 1, "xfr-key", false},
      {"U,10.0.0.1-10.0.0.9 , key=k", 1, "k", false},
      {"U,fd00::/64,key=k6", 1, "k6", false},
      {"U,key=", 0, "", false},
      {"U,key=a..b", 0, "", false},
      {"U,key=a b", 0, "", false},
      {"U,10.0.0.300,key=k", 0, "", false},
      {"U,10.0.0.1,kex=k", 0, "", false},
      {"U,,key=k", 0, "", false},
  };
  for (const Case& c : cases) {
    AccessRule r;
    EXPECT_EQ(ParseAccessRule(c.text, &r), c.ok) << c.text;
    EXPECT_STREQ(r.key, c.key) << c.text;
    EXPECT_EQ(r.every, c.every) << c.text;
  }
}

// Entries without a key keep their meaning; a keyed one adds its rights
// only for its key (and, with an address, from there).
TEST(KeyedAccess, EntriesGrantOnlyWithTheirKey) {
  TempDir dir;
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  ResetConfiguration();
  ResetAccessList();
  WriteTextFile(dir.File("quorin.conf"),
                "[Quorin]\nAccessControl=1\n[Access]\n0=Q,*\n1=Z U,key=xfr-key\n2=U,10.1.0.0/16,key=lan-key\n");
  LoadSettings("Quorin");
  LoadAccessList();
  EXPECT_EQ(Rights("10.9.9.9", nullptr), "Q");
  EXPECT_EQ(CheckAccess(Ip("10.9.9.9"), 'Z'), 0) << "CheckAccess knows no key";
  EXPECT_EQ(Rights("10.9.9.9", "xfr-key"), "QZU");
  EXPECT_EQ(Rights("10.9.9.9", "lan-key"), "Q");
  EXPECT_EQ(Rights("10.1.2.3", "lan-key"), "QU");
  EXPECT_EQ(Rights("10.1.2.3", "other"), "Q");
  std::vector<AccessEntry> entries(8);
  EXPECT_EQ(CopyAccessList(entries.data(), 8), 3) << "the list holds every entry";
  ResetAccessList();
}

}  // namespace
