/*
 * Checks the access list from its text form up to the rights a client ends up with. The parser
 * tests feed single entries to the parser and compare the fields it fills in. The fixture tests
 * write an [Access] section to a temporary settings file, load it and ask what given addresses may
 * do. The list, the local subnets and the configuration outlive a single call, so the fixture
 * resets them before a test, and a test that wants the list enforced turns AccessControl on
 * itself. With it off, loopback and the host's own subnets decide instead, which the namespace
 * tests set up with real interfaces.
 */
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

// A text that does not parse fails the running test without stopping it, so a mistyped address in
// a probe table shows up by its text.
IpAddress Ip(const char* text) {
  IpAddress a{};
  EXPECT_EQ(ParseIpAddress(text, &a, true), 1) << text;
  return a;
}

// The letters of "QZU" that the client holds, in that order; the rights
// the network layer hands the engine must say the same.
std::string Rights(const char* client) {
  // Asks by two routes: letter by letter through CheckAccess, then once through CheckRights. Tests
  // that use this helper therefore also check that both routes agree. The order is fixed by the
  // loop, so an entry written "Q Z U" reads back as "QZU".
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

// The members depend on their order: path is made from dir, and the environment variable is set
// from path. They are destroyed in reverse, so the variable is given up before the directory
// object goes.
class AccessListTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ScopedEnv config{"VELTRIN_CONFIG", path};

  // List and configuration are shared by the tests of this process, so settings such as
  // AccessControl = 1 from an earlier test must be cleared first.
  void SetUp() override {
    ResetConfiguration();
    ResetAccessList();
  }
  void TearDown() override { ResetAccessList(); }
  // Replaces the whole file, so nothing of an earlier list remains in it. The result of the load
  // is dropped here; a test that needs it calls LoadAccessList itself.
  void Load(const std::string& access) {
    WriteTextFile(path, "[Access]\n" + access);
    LoadAccessList();
  }
  std::vector<AccessEntry> Entries() {
    // Room for 64 entries; a longer list would come back cut, so the test with ten thousand
    // entries calls CopyAccessList with its own buffers.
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
    // Filled with a nonzero pattern so that a field the parser leaves unwritten shows up, also for
    // the texts it refuses.
    memset(&e, 0xAB, sizeof e);
    EXPECT_EQ(ParseAccessEntry(c.text, &e), c.ok);
    EXPECT_STREQ(e.Rights, c.rights);
    EXPECT_EQ(e.First, c.first);
    EXPECT_EQ(e.Last, c.last);
    // Parsing does not link entries; a nonzero Next appears only in the copy of a loaded list.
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
  // Set once for all cases; a load changes the list but leaves this switch alone.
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
    "Q Z U,10.0.0.1-::1",  // ends of two families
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
    // The entry is not initialized before the call, so the parser itself must empty the rights
    // when it refuses a text. A caller that ignores the result then grants nothing.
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
    // Only the valid entry behind the malformed one may remain, and the checks below read its
    // index, so a wrong size has to stop the test here.
    ASSERT_EQ(list.size(), 1u) << "the walk shows only what is used";
    EXPECT_STREQ(list[0].Rights, "Z");
  }
}

TEST_F(AccessListTest, MalformedEntryIsLoggedOncePerLoadAndPrintable) {
  TempDir logs;
  ScopedEnv tz{"TZ", "UTC"};
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  ASSERT_NE(OpenLog((logs.path() + "/").c_str()), nullptr);
  // Entry 1 carries an escape byte and a backslash, as a hostile or damaged settings file might.
  // The hex escape ends at the bracket, which is no hex digit. Entry 2 is valid and must add no
  // line to the log.
  Load("0=Q,10.0.0.300\n1=Q,\x1b[2Jx\\y\n2=U,10.0.0.1\n");
  ResetLogging();
  std::string log;
  DIR* d = opendir(logs.path().c_str());
  ASSERT_NE(d, nullptr);
  // The test does not rely on the name of the log file: it joins whatever the directory holds,
  // leaving out names that start with a dot.
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') log += ReadTextFile(logs.File(e->d_name));
  }
  closedir(d);
  EXPECT_NE(log.find("access entry 0=Q,10.0.0.300 not understood"), std::string::npos) << log;
  // Only the start is compared, which leaves open how the unprintable byte is written out.
  EXPECT_NE(log.find("access entry 1=Q,"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "control bytes never reach the log";
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  // Two malformed entries give two lines. A third would mean that one was reported twice, or that
  // a control byte had split a line.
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
  // One place more than the 10001 entries, so the count returned is the length of the list and not
  // the limit of the buffer.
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
  // The padding pushes the file past 1 MiB, which makes the load fail. The wildcard stands at the
  // front, so a load that used the part it could read would grant rights to 10.0.0.2.
  WriteTextFile(path, "[Access]\n0=Q Z U,*\n" + std::string(1 << 20, '#'));
  EXPECT_FALSE(LoadAccessList());
  EXPECT_EQ(Rights("10.0.0.1"), "Q");
  EXPECT_EQ(Rights("10.0.0.2"), "");
  // Unlike the oversized file, a missing one counts as a successful load, and it does replace the
  // list.
  ASSERT_EQ(unlink(path.c_str()), 0);  // a missing file is an empty list
  EXPECT_TRUE(LoadAccessList());
  EXPECT_EQ(Rights("10.0.0.1"), "");
}

TEST_F(AccessListTest, UnknownOrEmptyRightLetterIsNeverGranted) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  Load("0=Q Z U,*\n");
  // A C string search such as strchr finds the terminator when asked for '\0', so a plain lookup
  // in the rights text would grant this letter to any matching client.
  EXPECT_EQ(CheckAccess(Ip("10.0.0.1"), '\0'), 0);
  EXPECT_EQ(CheckAccess(Ip("10.0.0.1"), 'X'), 0);
}

TEST_F(AccessListTest, ValuesZeroAndTwoWithoutOneGiveOneEntry) {
  Load("0=QZ,192.168.1.0-192.168.1.255\n2=U,10.0.0.5\n");
  std::vector<AccessEntry> list = Entries();
  // The gap at 1 ends the list, so the entry numbered 2 is not taken up and the first one has no
  // successor.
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
  // Next is compared only with zero and with its neighbour: it must be set and distinct while
  // entries follow, and zero at the end. The values themselves are left open.
  EXPECT_NE(three[0].Next, 0u);
  EXPECT_NE(three[1].Next, 0u);
  EXPECT_NE(three[0].Next, three[1].Next);
  EXPECT_EQ(three[2].Next, 0u);
  EXPECT_EQ(Rights("10.0.0.3"), "U");

  AccessEntry two[2];
  ASSERT_EQ(CopyAccessList(two, 2), 2) << "copying stops at max";
  // A limit of zero is valid and copies nothing.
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
  // Z stands in the second entry of one list and in the first of the other. A checker that saw the
  // first entry of a with the rest of b would find Q and some U entries for other clients, but no
  // Z, and count it as bad.
  const std::string a = "0=Q,10.0.0.1\n1=Z,10.0.0.1\n";
  const std::string b = "0=Z,10.0.0.1\n1=U,10.0.0.2\n2=U,10.0.0.3\n3=U,10.0.0.4\n";
  // Loaded before the thread starts, since the empty list from SetUp would deny Z and count as an
  // error.
  Load(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread checker([&] {
    while (!stop) {
      // Both lists grant 10.0.0.1 'Z' and never 'U'.
      if (!CheckAccess(Ip("10.0.0.1"), 'Z') || CheckAccess(Ip("10.0.0.1"), 'U')) bad++;
    }
  });
  // Begins with b, because a is already in use, so the list changes on all 200 rounds.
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
  // Runs inside the namespace so that the interfaces read are the ones made above and not the
  // machine's. An ASSERT that fails in here leaves only the lambda.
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

    // A reset forgets the subnets as well as the list, but loopback does not depend on either.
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

namespace {

// The string is built before the local buffer goes out of scope, so callers may keep the result.
std::string Text(const IpAddress& address) {
  char text[kIpTextSize];
  return FormatIpAddress(address, text);
}

}  // namespace

TEST(ParseAccessRule, IPv6FormsAndPrefixes) {
  constexpr uint32_t kV6 = kAccessEntryIPv6;
  struct Case {
    const char* text;
    int ok;
    const char* first;  // the range matched, as text ("" for every address)
    const char* last;
    bool single;
    uint32_t wire_first, wire_last;  // the control socket's record
  } cases[] = {
      {"Q,2001:db8::1", 1, "2001:db8::1", "2001:db8::1", true, kV6, kV6},
      {"Q Z U,fd00::-fd00::ffff", 1, "fd00::", "fd00::ffff", false, kV6, kV6},
      {"Q, fd00::1 - fd00::9 ", 1, "fd00::1", "fd00::9", false, kV6, kV6},
      {"Q,fd00:1::/64", 1, "fd00:1::", "fd00:1::ffff:ffff:ffff:ffff", false, kV6, kV6},
      {"Q,fd00:1::77/64", 1, "fd00:1::", "fd00:1::ffff:ffff:ffff:ffff", false, kV6, kV6},  // host bits dropped
      {"Q,2001:db8::/32", 1, "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false, kV6, kV6},
      {"Q,::/0", 1, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, kV6, kV6},
      {"Q,::1/128", 1, "::1", "::1", false, kV6, kV6},
      {"Q,fe80::1%1", 1, "fe80::1%lo", "fe80::1%lo", true, kV6, kV6},
      {"Q,fe80::1%lo", 1, "fe80::1%lo", "fe80::1%lo", true, kV6, kV6},
      {"Q,-2001:db8::5", 1, "2001:db8::5", "2001:db8::5", true, kV6, kV6},
      {"Q,::-2001:db8::5", 1, "2001:db8::5", "2001:db8::5", true, kV6, kV6},
      {"Q,::", 1, "", "", false, 0, 0},  // every address, as 0.0.0.0
      // mapped addresses are the IPv4 ones, and so is the record
      {"Q,::ffff:10.0.0.1", 1, "10.0.0.1", "10.0.0.1", true, 0x0A000001u, 0},
      {"Q,::ffff:10.0.0.1-10.0.0.9", 1, "10.0.0.1", "10.0.0.9", false, 0x0A000001u, 0x0A000009u},
      // IPv4 prefixes are ranges on the control socket
      {"Q,192.168.1.0/24", 1, "192.168.1.0", "192.168.1.255", false, 0xC0A80100u, 0xC0A801FFu},
      {"Q,192.168.1.77 / 24", 1, "192.168.1.0", "192.168.1.255", false, 0xC0A80100u, 0xC0A801FFu},
      {"Q,10.0.0.0/8", 1, "10.0.0.0", "10.255.255.255", false, 0x0A000000u, 0x0AFFFFFFu},
      {"Q,0.0.0.0/0", 1, "0.0.0.0", "255.255.255.255", false, 0, 0xFFFFFFFFu},
      // refused
      {"Q,2001:db8::1-10.0.0.1", 0, "", "", false, 0, 0},
      {"Q,10.0.0.1-2001:db8::1", 0, "", "", false, 0, 0},
      {"Q,2001:db8::1::2", 0, "", "", false, 0, 0},
      {"Q,2001:db8::g", 0, "", "", false, 0, 0},
      {"Q,1:2:3:4:5:6:7:8:9", 0, "", "", false, 0, 0},
      {"Q,2001:db8::1x", 0, "", "", false, 0, 0},
      {"Q,2001:db8::1 2001:db8::2", 0, "", "", false, 0, 0},
      {"Q,fd00::/129", 0, "", "", false, 0, 0},
      {"Q,::/80", 0, "", "", false, 0, 0},  // would end in the IPv4 addresses
      {"Q,::1-::ffff:ffff:ffff", 0, "", "", false, 0, 0},
      {"Q,10.0.0.0/33", 0, "", "", false, 0, 0},
      {"Q,fd00::/", 0, "", "", false, 0, 0},
      {"Q,fd00::/64x", 0, "", "", false, 0, 0},
      {"Q,fd00::/64-fd00::9", 0, "", "", false, 0, 0},
      {"Q,*/8", 0, "", "", false, 0, 0},
      {"Q,/64", 0, "", "", false, 0, 0},
      {"Q,fd00::-", 0, "", "", false, 0, 0},
      {"Q,2001:db8::1%lo", 0, "", "", false, 0, 0},  // a scope only on link-local
      {"Q,fe80::1%", 0, "", "", false, 0, 0},
      {"Q,fe80::1%no-such-if0", 0, "", "", false, 0, 0},
      {"Q,::ffff:10.0.0.300", 0, "", "", false, 0, 0},
      {"Q,[2001:db8::1]", 0, "", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AccessRule r;
    ASSERT_EQ(ParseAccessRule(c.text, &r), c.ok);
    AccessEntry e;
    EXPECT_EQ(ParseAccessEntry(c.text, &e), c.ok);
    // Compared for refused texts too, where both must be zero although the entry was not
    // initialized.
    EXPECT_EQ(e.First, c.wire_first);
    EXPECT_EQ(e.Last, c.wire_last);
    if (!c.ok) {
      EXPECT_STREQ(r.entry.Rights, "");
      continue;
    }
    EXPECT_STREQ(r.entry.Rights, e.Rights);
    EXPECT_EQ(r.every, c.first[0] == '\0');
    // The ends carry no meaning for a rule that matches any address, so they are not compared.
    if (r.every) continue;
    EXPECT_EQ(Text(r.first), c.first);
    EXPECT_EQ(Text(r.last), c.last);
    EXPECT_EQ(r.single, c.single);
  }
}

TEST(ParseAccessRule, IPv6TextForTheControlSocket) {
  AccessRule r;
  ASSERT_EQ(ParseAccessRule("Q,fd00::-fd00::ffff", &r), 1);
  AccessEntryIPv6Text text = AccessRuleText(r);
  EXPECT_STREQ(text.first, "fd00::");
  EXPECT_STREQ(text.last, "fd00::ffff");
  ASSERT_EQ(ParseAccessRule("Q,fe80::1%lo", &r), 1);
  text = AccessRuleText(r);
  EXPECT_STREQ(text.first, "fe80::1") << "no scope in the 40 bytes";
  // An empty last text stands for a single address, while the /128 prefix below fills in both
  // ends.
  EXPECT_STREQ(text.last, "");
  ASSERT_EQ(ParseAccessRule("Q,1111:2222:3333:4444:5555:6666:7777:8888/128", &r), 1);
  text = AccessRuleText(r);
  EXPECT_STREQ(text.first, "1111:2222:3333:4444:5555:6666:7777:8888");
  EXPECT_STREQ(text.last, "1111:2222:3333:4444:5555:6666:7777:8888");
  // Eight groups of four digits and seven colons make 39 characters, the longest text here, which
  // leaves the last of the 40 bytes for the terminator. Building the string with a length keeps
  // zero bytes that a plain conversion would stop at.
  for (char byte : std::string(text.first, sizeof text.first).substr(39)) EXPECT_EQ(byte, '\0');
}

// The probes sit at the edges: fd00::1:0 is the address right after fd00::ffff, and fd00:1:0:1::
// is the first one past the /64. A mapped address is judged by the IPv4 entries. The link-local
// entry names a scope, so the same address without one does not match.
TEST_F(AccessListTest, IPv6ClientsFollowTheList) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  Load(
      "0=Q,2001:db8::1\n"
      "1=Q Z U,fd00::-fd00::ffff\n"
      "2=Z,fd00:1::/64\n"
      "3=U,fe80::7%lo\n"
      "4=U,10.1.0.0/16\n");
  struct Probe {
    const char* client;
    const char* held;
  } probes[] = {
      {"2001:db8::1", "Q"},     {"2001:db8::2", ""},   {"fd00::", "QZU"},    {"fd00::ffff", "QZU"},
      {"fd00::1:0", ""},        {"fd00:1::1234", "Z"}, {"fd00:1:0:1::", ""}, {"fe80::7%lo", "U"},
      {"fe80::7", ""},  // another link
      {"::ffff:10.1.2.3", "U"}, {"10.1.255.255", "U"}, {"10.2.0.0", ""},     {"::1", ""},
      {"::a01:203", ""},  // not 10.1.2.3: not mapped
  };
  for (const Probe& p : probes) EXPECT_EQ(Rights(p.client), p.held) << p.client;
  std::vector<AccessEntry> list = Entries();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4].First, 0x0A010000u);
  EXPECT_EQ(list[4].Last, 0x0A01FFFFu);

  Load("0=Q Z U,*\n");
  EXPECT_EQ(Rights("2001:db8::99"), "QZU") << "every address, of both families";
}

TEST_F(AccessListTest, AccessControlOffAdmitsTheHostsOwnIPv6Prefixes) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip("link set lo up"));
  ASSERT_TRUE(ns.Ip("link add e0 type veth peer name e0p"));
  ASSERT_TRUE(ns.Ip("link set e0 up"));
  // With nodad the kernel skips duplicate address detection, so the address is usable at once and
  // the test need not wait for it.
  ASSERT_TRUE(ns.Ip("addr add 2001:db8:5::1/64 dev e0 nodad"));
  ASSERT_TRUE(ns.Ip("addr add fd00:9::1/48 dev e0 nodad"));
  ASSERT_TRUE(ns.Ip("addr add fe80::5/64 dev e0 nodad"));
  ASSERT_TRUE(ns.Ip("addr add 10.9.0.1/24 dev e0"));
  // Only the reading needs the namespace. The prefixes are kept in the process, so the checks
  // below can run outside it.
  ns.Run([] { LoadLocalSubnets(); });
  // The /48 covers fd00:9:0:ffff::1 but not fd00:a::1. The link-local client matches here without
  // a scope, unlike an entry in the list that names one.
  struct Probe {
    const char* client;
    const char* held;
  } probes[] = {
      {"::1", "QZU"},        {"2001:db8:5::77", "QZU"},  {"2001:db8:5:1::1", ""}, {"fd00:9:0:ffff::1", "QZU"},
      {"fd00:a::1", ""},     {"fe80::99", "QZU"},        {"10.9.0.200", "QZU"},   {"127.0.0.9", "QZU"},
      {"2001:db8:6::1", ""}, {"::ffff:10.9.0.5", "QZU"},
  };
  for (const Probe& p : probes) EXPECT_EQ(Rights(p.client), p.held) << p.client;

  // An address change is followed by the next load of the prefixes.
  ASSERT_TRUE(ns.Ip("addr del 2001:db8:5::1/64 dev e0"));
  ASSERT_TRUE(ns.Ip("addr add 2001:db8:6::1/64 dev e0 nodad"));
  ns.Run([] { LoadLocalSubnets(); });
  // A reload replaces the prefixes: the removed one must stop admitting clients, not just be
  // joined by the new one.
  EXPECT_EQ(Rights("2001:db8:5::77"), "");
  EXPECT_EQ(Rights("2001:db8:6::77"), "QZU");
}
