#include "server/engine/access_list.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1) << text;
  return a;
}

// The letters of "QZU" that the client holds, in that order; the rights
// the network layer hands the engine must say the same.
std::string Rights(const char* client) {
  std::string held;
  for (char letter : {'Q', 'Z', 'U'}) {
    if (CheckAccess(Ip(client), letter)) held += letter;
  }
  ClientRights rights = CheckRights(Ip(client));
  std::string together =
      std::string(rights.query ? "Q" : "") + (rights.transfer ? "Z" : "") + (rights.update ? "U" : "");
  EXPECT_EQ(together, held) << client;
  return held;
}

class AccessListTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ScopedEnv config{"VELTRIN_CONFIG", path};

  void SetUp() override {
    ResetConfiguration();
    ResetAccessList();
  }
  void TearDown() override { ResetAccessList(); }
  void Load(const std::string& access) {
    WriteTextFile(path, "[Access]\n" + access);
    LoadAccessList();
  }
  std::vector<AccessEntry> Entries() {
    std::vector<AccessEntry> out(64);
    out.resize(CopyAccessList(out.data(), static_cast<int>(out.size())));
    return out;
  }
};

TEST(ParseAccessEntry, SplitsRightsAndAddressesIntoHostOrder) {
  struct Case {
    const char* text;
    int ok;
    const char* rights;
    uint32_t first, last;
  } cases[] = {
      {"QU,192.168.1.10-192.168.1.99", 1, "QU", 0xC0A8010Au, 0xC0A80163u},
      {"Q Z U,192.168.1.1", 1, "Q Z U", 0xC0A80101u, 0},
      {"Q Z U,*", 1, "Q Z U", 0, 0},
      // first unreadable with a last: the single address last
      {"U,*-10.0.0.9", 1, "U", 0x0A000009u, 0},
      {"U,-10.0.0.9", 1, "U", 0x0A000009u, 0},
      {"U,0.0.0.0-10.0.0.9", 1, "U", 0x0A000009u, 0},
      {"Q, 10.0.0.1 - 10.0.0.9", 1, "Q", 0x0A000001u, 0x0A000009u},
      {"Q,\t10.0.0.1\t", 1, "Q", 0x0A000001u, 0},
      {"Q,0.0.0.0", 1, "Q", 0, 0},
      {"Q, *", 1, "Q", 0, 0},
      {",10.0.0.1", 1, "", 0x0A000001u, 0},
      {"Q Z U X Y,10.0.0.1", 1, "Q Z U X", 0x0A000001u, 0},
      {"abcdefgQ,*", 1, "abcdefg", 0, 0},
      // Anything else is no entry at all, rights included.
      {"Q,10.0.0.5-", 0, "", 0, 0},
      {"Q,a,b", 0, "", 0, 0},
      {"QZU", 0, "", 0, 0},
      {"QZU 10.0.0.1-10.0.0.9", 0, "", 0, 0},
      {"", 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AccessEntry e;
    memset(&e, 0xAB, sizeof e);
    EXPECT_EQ(ParseAccessEntry(c.text, &e), c.ok);
    EXPECT_STREQ(e.Rights, c.rights);
    EXPECT_EQ(e.First, c.first);
    EXPECT_EQ(e.Last, c.last);
    EXPECT_EQ(e.Next, 0u);
  }
}

TEST_F(AccessListTest, AccessControlOnFollowsTheListExactly) {
  struct Probe {
    const char* client;
    const char* held;
  };
  struct Case {
    const char* name;
    const char* access;
    std::vector<Probe> probes;
  } cases[] = {
      {"empty list refuses everyone", "", {{"127.0.0.1", ""}, {"10.0.0.1", ""}}},
      {"range",
       "0=QZ,192.168.1.0-192.168.1.255\n",
       {{"192.168.1.7", "QZ"},
        {"192.168.1.0", "QZ"},
        {"192.168.1.255", "QZ"},
        {"192.168.2.1", ""},
        {"192.168.0.255", ""}}},
      {"single address", "0=U,10.0.0.5\n", {{"10.0.0.5", "U"}, {"10.0.0.6", ""}, {"10.0.0.4", ""}}},
      {"a matching entry without the letter does not refuse",
       "0=Q,0.0.0.0\n1=U,10.0.0.5\n",
       {{"10.0.0.5", "QU"}, {"198.51.100.1", "Q"}}},
      {"lower case grants nothing", "0=q z u,*\n", {{"10.0.0.1", ""}}},
      {"the panel's every-address form", "0=Q Z U,*\n", {{"203.0.113.9", "QZU"}, {"127.0.0.1", "QZU"}}},
      {"unreadable first with a last is that address alone",
       "0=U,*-10.0.0.9\n",
       {{"10.0.0.9", "U"}, {"10.0.0.8", ""}, {"0.0.0.1", ""}}},
      {"a gap ends the list", "0=Q,10.0.0.1\n2=Q Z U,*\n", {{"10.0.0.1", "Q"}, {"10.0.0.2", ""}}},
      {"an empty value ends the list", "0=Q,10.0.0.1\n1=\n2=Q Z U,*\n", {{"10.0.0.2", ""}}},
      {"a malformed address is skipped, not a wildcard",
       "0=Q Z U,10.0.0.300\n1=Z,10.0.0.1\n",
       {{"10.0.0.1", "Z"}, {"10.0.0.2", ""}}},
      {"a value without a comma is skipped, not a wildcard",
       "0=QZU\n1=Z,10.0.0.1\n",
       {{"10.0.0.1", "Z"}, {"10.0.0.2", ""}}},
      {"a blank before the address keeps the address", "0=Q, 10.0.0.1\n", {{"10.0.0.1", "Q"}, {"10.0.0.2", ""}}},
  };
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.access);
    for (const Probe& p : c.probes) EXPECT_EQ(Rights(p.client), p.held) << p.client;
  }
}

// Each of these once parsed as address 0, which with no last address
// matched every client.
const char* const kMalformedEntries[] = {
    "Q Z U,10.77.1.300",  // a number over 255
    "Q Z U,",             // no address
    "Q Z U,  ",
    "Q Z U,::1",  // IPv6
    "Q Z U,host.name",
    "Q Z U,10.88.0",      // three numbers
    "Q Z U,10.88.0.1.5",  // five
    "Q Z U,-",
    "Q Z U,*-",
    "Q Z U,*-*",
    "Q Z U,10.0.0.1-",  // a range with a bad end
    "Q Z U,10.0.0.1-10.0.0",
    "Q Z U,10.0.0.1-junk",
    "Q Z U,10.0.0.1-10.0.0.9-10.0.0.20",
    "Q Z U,10.0.0.1x",  // text behind the address
    "Q Z U,10.0.0.1 10.0.0.2",
    "Q Z U,* all",
    "Q Z U,a,b",
    "Q Z U,0x0a000001",
    "Q Z U,+10.0.0.1",
};

TEST(ParseAccessEntry, MalformedAddressesGiveNoEntry) {
  for (const char* text : kMalformedEntries) {
    AccessEntry e;
    EXPECT_EQ(ParseAccessEntry(text, &e), 0) << text;
    EXPECT_EQ(e.Rights[0], '\0') << text;
  }
}

TEST_F(AccessListTest, MalformedEntryAdmitsNoClientAndIsLeftOutOfTheList) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  for (const char* text : kMalformedEntries) {
    SCOPED_TRACE(text);
    // A valid entry after it still counts.
    Load(std::string("0=") + text + "\n1=Z,192.0.2.7\n");
    for (const char* client : {"10.77.1.44", "10.88.0.1", "10.0.0.1", "10.0.0.5", "127.0.0.1", "0.0.0.1", "203.0.113.9",
                               "255.255.255.255"}) {
      EXPECT_EQ(Rights(client), "") << client;
    }
    EXPECT_EQ(Rights("192.0.2.7"), "Z");
    std::vector<AccessEntry> list = Entries();
    ASSERT_EQ(list.size(), 1u) << "the walk shows only what is used";
    EXPECT_STREQ(list[0].Rights, "Z");
  }
}

TEST_F(AccessListTest, MalformedEntryIsLoggedOncePerLoadAndPrintable) {
  TempDir logs;
  ScopedEnv tz{"TZ", "UTC"};
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  ASSERT_NE(OpenLog((logs.path() + "/").c_str()), nullptr);
  Load("0=Q,10.0.0.300\n1=Q,\x1b[2Jx\\y\n2=U,10.0.0.1\n");
  ResetLogging();
  std::string log;
  DIR* d = opendir(logs.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') log += ReadTextFile(logs.File(e->d_name));
  }
  closedir(d);
  EXPECT_NE(log.find("access entry 0=Q,10.0.0.300 not understood"), std::string::npos) << log;
  EXPECT_NE(log.find("access entry 1=Q,"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "control bytes never reach the log";
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(AccessListTest, TenThousandEntriesLoadInOneRead) {
  std::string access;
  for (int n = 0; n < 10000; n++) {
    access += std::to_string(n) + "=Q,10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "\n";
  }
  access += "10000=Z,192.0.2.1\n";
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  Load(access);
  AccessEntry copy[4];
  EXPECT_EQ(CopyAccessList(copy, 4), 4);
  std::vector<AccessEntry> all(10002);
  EXPECT_EQ(CopyAccessList(all.data(), static_cast<int>(all.size())), 10001);
  EXPECT_EQ(Rights("10.1.39.15"), "Q");  // entry 9999
  EXPECT_EQ(Rights("192.0.2.1"), "Z");
  EXPECT_EQ(Rights("10.1.40.0"), "");
}

TEST_F(AccessListTest, UnreadableSettingsKeepTheListInUse) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  Load("0=Q,10.0.0.1\n");
  ASSERT_EQ(Rights("10.0.0.1"), "Q");
  WriteTextFile(path, "[Access]\n0=Q Z U,*\n" + std::string(1 << 20, '#'));
  EXPECT_FALSE(LoadAccessList());
  EXPECT_EQ(Rights("10.0.0.1"), "Q");
  EXPECT_EQ(Rights("10.0.0.2"), "");
  ASSERT_EQ(unlink(path.c_str()), 0);  // a missing file is an empty list
  EXPECT_TRUE(LoadAccessList());
  EXPECT_EQ(Rights("10.0.0.1"), "");
}

TEST_F(AccessListTest, UnknownOrEmptyRightLetterIsNeverGranted) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  Load("0=Q Z U,*\n");
  EXPECT_EQ(CheckAccess(Ip("10.0.0.1"), '\0'), 0);
  EXPECT_EQ(CheckAccess(Ip("10.0.0.1"), 'X'), 0);
}

TEST_F(AccessListTest, ValuesZeroAndTwoWithoutOneGiveOneEntry) {
  Load("0=QZ,192.168.1.0-192.168.1.255\n2=U,10.0.0.5\n");
  std::vector<AccessEntry> list = Entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].Rights, "QZ");
  EXPECT_EQ(list[0].First, 0xC0A80100u);
  EXPECT_EQ(list[0].Last, 0xC0A801FFu);
  EXPECT_EQ(list[0].Next, 0u);
}

TEST_F(AccessListTest, ReloadReplacesTheListAndShrinksIt) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  Load("0=Q,10.0.0.1\n1=Z,10.0.0.2\n2=U,10.0.0.3\n");
  std::vector<AccessEntry> three = Entries();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_STREQ(three[2].Rights, "U");
  EXPECT_NE(three[0].Next, 0u);
  EXPECT_NE(three[1].Next, 0u);
  EXPECT_NE(three[0].Next, three[1].Next);
  EXPECT_EQ(three[2].Next, 0u);
  EXPECT_EQ(Rights("10.0.0.3"), "U");

  AccessEntry two[2];
  ASSERT_EQ(CopyAccessList(two, 2), 2) << "copying stops at max";
  EXPECT_EQ(CopyAccessList(two, 0), 0);

  Load("0=U,10.0.0.9\n");
  std::vector<AccessEntry> one = Entries();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_STREQ(one[0].Rights, "U");
  EXPECT_EQ(one[0].Next, 0u);
  EXPECT_EQ(Rights("10.0.0.1"), "");
  EXPECT_EQ(Rights("10.0.0.3"), "");
  EXPECT_EQ(Rights("10.0.0.9"), "U");

  Load("");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AccessListTest, ChecksDuringReloadsSeeAWholeList) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  const std::string a = "0=Q,10.0.0.1\n1=Z,10.0.0.1\n";
  const std::string b = "0=Z,10.0.0.1\n1=U,10.0.0.2\n2=U,10.0.0.3\n3=U,10.0.0.4\n";
  Load(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread checker([&] {
    while (!stop) {
      // Both lists grant 10.0.0.1 'Z' and never 'U'.
      if (!CheckAccess(Ip("10.0.0.1"), 'Z') || CheckAccess(Ip("10.0.0.1"), 'U')) bad++;
    }
  });
  for (int i = 0; i < 200; i++) Load(i % 2 ? a : b);
  stop = true;
  checker.join();
  EXPECT_EQ(bad, 0);
}

// No subnets read yet (the real host's own would depend on the machine).
TEST_F(AccessListTest, AccessControlOffAllowsLoopbackWithoutAnySubnetKnown) {
  EXPECT_EQ(Rights("127.0.0.1"), "QZU");
  EXPECT_EQ(Rights("127.3.2.1"), "QZU");
  EXPECT_EQ(Rights("192.0.2.1"), "");
}

TEST_F(AccessListTest, AccessControlOffAllowsTheHostsOwnSubnets) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns";
  ASSERT_TRUE(ns.Ip("link set lo up"));
  ASSERT_TRUE(ns.Ip("link add va type veth peer name vb"));
  ASSERT_TRUE(ns.Ip("addr add 10.0.0.5/24 dev va"));
  ns.Run([&] {
    Load("0=Q Z U,*\n");
    struct Probe {
      const char* client;
      const char* held;
    } probes[] = {
        {"10.0.0.77", "QZU"}, {"10.0.0.5", "QZU"}, {"10.0.0.0", "QZU"}, {"10.0.0.255", "QZU"},
        {"127.0.0.1", "QZU"}, {"10.0.1.1", ""},    {"192.0.2.1", ""},
    };
    for (const Probe& p : probes) EXPECT_EQ(Rights(p.client), p.held) << p.client;

    // An address added later counts once the subnets are re-read.
    ASSERT_TRUE(ns.Ip("addr add 172.16.4.1/30 dev vb"));
    EXPECT_EQ(Rights("172.16.4.2"), "");
    LoadLocalSubnets();
    EXPECT_EQ(Rights("172.16.4.2"), "QZU");
    EXPECT_EQ(Rights("172.16.4.4"), "");
    EXPECT_EQ(Rights("10.0.0.77"), "QZU");

    ResetAccessList();
    EXPECT_EQ(Rights("10.0.0.77"), "");
    EXPECT_EQ(Rights("127.0.0.1"), "QZU");

    // With access control on, the own subnet has no privilege.
    EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
    Load("0=U,10.0.0.9\n");
    EXPECT_EQ(Rights("10.0.0.77"), "");
    EXPECT_EQ(Rights("127.0.0.1"), "");
  });
}

}  // namespace
