/*
 * Checks how the host's interface addresses become A and AAAA records of the live zone, how the
 * watch thread follows changes of addresses and resolv.conf, and how nameserver entries are read.
 * Tests with interfaces need root: they build veth pairs in a network namespace, set addresses
 * with ip commands, run the code inside it and compare the live records as a map from owner to
 * addresses. Environment variables replace the host name, the sysfs folder and resolv.conf. Zone,
 * configuration, access list and flags belong to the whole process, so the fixture resets them
 * around each test.
 */
#include "server/zone/interface_names.h"
#include "server/watch/watch_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "common/dns_message.h"
#include "server/net/listeners.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/service/control_server.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "server/zone/hosts_import.h"
#include "server/store/zone_file.h"
#include "tests/support/test_support.h"

namespace {

using Names = std::map<std::string, std::vector<std::string>>;

// A text that does not parse marks the test as failed but does not stop it, since EXPECT only
// records the failure.
uint32_t A(const char* text) {
  uint32_t address = 0;
  EXPECT_EQ(ParseIPv4(text, &address), 1) << text;
  return address;
}

// Addresses of the live A records, by owner.
Names LiveNames() {
  Names names;
  LockedZone zone = Zone.Lock();
  // Addresses keep the order of the live list here, so a name with two A records compares equal
  // only in that order.
  for (const ZoneNode* n = zone->live; n; n = n->next) {
    if (n->record.Type != kTypeA) continue;
    char text[kIPv4TextSize];
    names[RecordOwner(&n->record)].push_back(FormatIPv4(n->record.Value, text));
  }
  return names;
}

// Addresses of the live AAAA records, by owner, sorted (the kernel lists
// IPv6 addresses newest first).
Names LiveNames6() {
  Names names;
  LockedZone zone = Zone.Lock();
  for (const ZoneNode* n = zone->live; n; n = n->next) {
    // FormatIPv6 gets a bare pointer with no length, so a record whose data is not 16 bytes long
    // is left out before it is read.
    if (n->record.Type != kTypeAAAA || n->record.DataLength != 16) continue;
    char text[kIPv6TextSize];
    names[RecordOwner(&n->record)].push_back(
        FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&n->record)), text));
  }
  for (auto& [owner, addresses] : names) std::sort(addresses.begin(), addresses.end());
  return names;
}

// A name without AAAA records gives an empty list, so a test can compare with it or wait for it
// without a special case.
std::vector<std::string> Addresses6Of(const std::string& owner) {
  Names names = LiveNames6();
  auto it = names.find(owner);
  return it == names.end() ? std::vector<std::string>{} : it->second;
}

// Returns void because ASSERT_EQ leaves a function with a plain return. The 16 address bytes go in
// as record data; the value argument, which holds an IPv4 address for A records, stays 0.
void AddAAAA(const char* owner, const char* address) {
  uint8_t bytes[16];
  ASSERT_EQ(ParseIPv6(address, bytes), 1) << address;
  ASSERT_EQ(AddRecord(*Zone.Lock(), kTypeAAAA, owner, 600, 0, 0, reinterpret_cast<char*>(bytes), 16), 1) << owner;
}

// The A record counterpart of Addresses6Of, with an empty list for an unknown name as well. Each
// call takes the zone lock anew, so it suits polling through WaitFor.
std::vector<std::string> AddressesOf(const std::string& owner) {
  Names names = LiveNames();
  auto it = names.find(owner);
  return it == names.end() ? std::vector<std::string>{} : it->second;
}

// Polls every 20 ms on the calling thread. The steady clock keeps the limit right when the system
// time is changed, and the last call after the loop catches a condition that came true during the
// final sleep.
bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// What the watch thread published last.
int DnsCount() {
  // The refresh has to come first so that this thread sees settings published by another. Tests
  // that read Config() right after waiting on DnsCount rely on it too.
  RefreshConfig();
  return Config().settings.DnsCount;
}

// A namespace of the test's own, the host named "PC1.corp.example" (H is
// "pc1"), the zone example.org with TTL 600 saved in a folder of the test,
// and interface kinds from a sysfs stand-in there.
class InterfaceNamesTest : public ::testing::Test {
 protected:
  // Declared first because the sysfs and resolv.conf paths below are built from it.
  TempDir dir;
  TestNetns ns;
  ScopedEnv host{"VELTRIN_HOSTNAME", "PC1.corp.example"};
  ScopedEnv sysfs{"VELTRIN_SYSFS_NET", dir.File("sys")};
  ScopedEnv resolv{"VELTRIN_RESOLV_CONF", dir.File("resolv.conf")};

  void SetUp() override {
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs.
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(ns.ok());
    ResetConfiguration();
    ResetZoneDatabase();
    ResetLogging();
    ResetAccessList();
    StopFlag.store(0);
    RebindRequest.store(0);
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "example.org", "ns1", "postmaster", 7, 0, 0, 0, 600), 1);
  }

  // Also runs after a skip, when no watch was started. The stop flag is set before the join, as
  // the join waits for the thread to end, and cleared after it so that the next test starts fresh.
  // The resets follow the join, so the thread cannot write into a zone that is already reset.
  void TearDown() override {
    StopFlag.store(1);
    JoinAddressWatch();
    StopFlag.store(0);
    RebindRequest.store(0);
    ResetZoneDatabase();
    ResetAccessList();
    ResetLogging();
    ResetConfiguration();
  }

  // A veth pair NAME/NAMEp with fixed indexes.
  void Link(const std::string& name, int index) {
    // The index is fixed because it can become part of a name, such as pc1-30 for index 30. The
    // peer gets index + 100, which keeps it clear of the indexes the tests use.
    ASSERT_TRUE(ns.Ip("link add " + name + " index " + std::to_string(index) + " type veth peer name " + name +
                      "p index " + std::to_string(index + 100)));
  }
  void Ip(const std::string& args) { ASSERT_TRUE(ns.Ip(args)) << args; }

  // Veth pairs NAME/NAMEp with fixed indexes in own, the ones named "w…"
  // wireless in the sysfs stand-in (emptied first).
  void Links(TestNetns& own, const std::vector<std::pair<std::string, int>>& links) {
    // The folder is shared by the cases of a test while each case has a namespace of its own, so a
    // wireless mark left from one case would otherwise reach the next.
    std::filesystem::remove_all(dir.File("sys"));
    for (const auto& [name, index] : links) {
      ASSERT_TRUE(own.Ip("link add " + name + " index " + std::to_string(index) + " type veth peer name " + name +
                         "p index " + std::to_string(index + 100)));
      if (name[0] == 'w') std::filesystem::create_directories(dir.File("sys/" + name + "/wireless"));
    }
  }

  // Starts at -1, which is no possible count, so a run that never reached AddInterfaceNames shows
  // in the result. The lambda works on the zone of this process; only the network it sees is that
  // of the namespace.
  int AddNames() {
    int rows = -1;
    ns.Run([&] { rows = AddInterfaceNames(); });
    return rows;
  }
};

TEST_F(InterfaceNamesTest, NamesFollowTableOrderAndTheKindOfInterface) {
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, int>> links;  // index; wireless names start with "w"
    std::vector<std::string> setup;                  // "ip" commands in order
    int rows;
    Names expected;
  };
  // The first address gets the plain host name, whatever its interface. A later one gets -wifi or
  // -lan by kind if that is still free, else the interface index. In the last case w0 (index 12)
  // gives pc1, pc1-wifi and, with -wifi taken, pc1-12; e0 (index 20) then gives pc1-lan and
  // pc1-20.
  const Case cases[] = {
      {"documented: first address, then a wireless one on interface 12",
       {{"e0", 10}, {"w0", 12}},
       {"addr add 192.168.1.10/24 dev e0", "addr add 192.168.2.20/24 dev w0"},
       2,
       {{"pc1.example.org", {"192.168.1.10"}}, {"pc1-wifi.example.org", {"192.168.2.20"}}}},
      {"three Ethernet addresses: H, H-lan, then H-N with the third one's index",
       {{"e0", 10}, {"e2", 20}, {"e4", 30}},
       {"addr add 10.0.0.1/24 dev e0", "addr add 10.0.1.1/24 dev e2", "addr add 10.0.2.1/24 dev e4"},
       3,
       {{"pc1.example.org", {"10.0.0.1"}},
        {"pc1-lan.example.org", {"10.0.1.1"}},
        {"pc1-30.example.org", {"10.0.2.1"}}}},
      {"127.0.0.1 is left out; the first rule comes before the kind; each suffix once",
       {{"w0", 12}, {"e0", 20}},
       {"link set lo up", "addr add 10.1.0.1/24 dev w0", "addr add 10.2.0.1/24 dev w0", "addr add 10.3.0.1/24 dev w0",
        "addr add 10.4.0.1/24 dev e0", "addr add 10.5.0.1/24 dev e0"},
       6,
       {{"pc1.example.org", {"10.1.0.1"}},
        {"pc1-wifi.example.org", {"10.2.0.1"}},
        {"pc1-12.example.org", {"10.3.0.1"}},
        {"pc1-lan.example.org", {"10.4.0.1"}},
        {"pc1-20.example.org", {"10.5.0.1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new namespace for each case lets the same interface names and indexes be used again.
    TestNetns own;
    ASSERT_TRUE(own.ok());
    // A failed ASSERT inside Links returns only from Links; this macro ends the test as well.
    ASSERT_NO_FATAL_FAILURE(Links(own, c.links));
    for (const std::string& command : c.setup) ASSERT_TRUE(own.Ip(command)) << command;
    // The zone does not go away with the namespace, so names from the case before must be cleared
    // by hand.
    ResetZoneDatabase();
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "example.org", "ns1", "postmaster", 7, 0, 0, 0, 600), 1);
    int rows = -1;
    own.Run([&] { rows = AddInterfaceNames(); });
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(LiveNames(), c.expected);
    ZoneNode* first = FindRecord(*Zone.Lock(), ZoneList::kLive, "pc1.example.org", kTypeA);
    ASSERT_NE(first, nullptr);
    // The TTL is the 600 of the zone header, and LocalFlag marks the record as made from an
    // interface of this host.
    EXPECT_EQ(first->record.TTL, 600u);
    EXPECT_EQ(first->record.LocalFlag, 1);
  }
}

TEST_F(InterfaceNamesTest, GlobalIPv6AddressesTakeTheirInterfacesName) {
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, int>> links;  // index; wireless names start with "w"
    std::vector<std::string> setup;                  // "ip" commands, or "sysctl ..." in the namespace
    // Counts IPv4 addresses only: the last case returns 0 although an AAAA record is made.
    int rows;
    Names a, aaaa;
    std::string temporary_on;  // a link that must hold a temporary address
  };
  // IPv6 addresses do not use up names of their own where the interface has an IPv4 name. In the
  // first case e0 holds pc1 and pc1-lan, so both its IPv6 addresses go under pc1, the first of the
  // two, and e2 uses pc1-20. In the third case pc1 is taken by e0, so w0 gets -wifi, e4 gets -lan,
  // and e5 falls back to its index 40.
  const Case cases[] = {
      {"the name of the interface's first IPv4 address; ULA counts; every global address of it",
       {{"e0", 10}, {"e2", 20}},
       {"addr add 10.0.0.1/24 dev e0", "addr add 10.0.0.2/24 dev e0", "addr add 10.0.1.1/24 dev e2",
        "addr add 2001:db8:1::10/64 dev e0 nodad", "addr add fd00:1::10/64 dev e0 nodad",
        "addr add 2001:db8:2::1/64 dev e2 nodad"},
       3,
       {{"pc1.example.org", {"10.0.0.1"}}, {"pc1-lan.example.org", {"10.0.0.2"}}, {"pc1-20.example.org", {"10.0.1.1"}}},
       {{"pc1.example.org", {"2001:db8:1::10", "fd00:1::10"}}, {"pc1-20.example.org", {"2001:db8:2::1"}}},
       ""},
      {"no name for link-local, deprecated, tentative, temporary or loopback addresses",
       {{"e0", 10}, {"e2", 20}},
       {"link set lo up", "sysctl net.ipv6.conf.e0.use_tempaddr=2", "sysctl net.ipv6.conf.e0.accept_dad=0",
        "link set e0p up", "link set e0 up", "addr add 10.0.0.1/24 dev e0", "addr add fe80::10/64 dev e0 nodad",
        "addr add 2001:db8:3::1/64 dev e0 nodad preferred_lft 0", "addr add 2001:db8:5::1/64 dev e0 mngtmpaddr nodad",
        // Down, with duplicate detection on: tentative until the link is up.
        "addr add 2001:db8:4::1/64 dev e2"},
       2,
       {{"pc1.example.org", {"10.0.0.1"}}},
       {{"pc1.example.org", {"2001:db8:5::1"}}},
       "e0"},
      {"interfaces with IPv6 alone go on with the rule after the IPv4 names",
       {{"e0", 10}, {"w0", 12}, {"e4", 30}, {"e5", 40}},
       {"addr add 10.0.0.1/24 dev e0", "addr add 2001:db8:6::1/64 dev w0 nodad",
        "addr add 2001:db8:7::1/64 dev e4 nodad", "addr add 2001:db8:8::1/64 dev e5 nodad"},
       1,
       {{"pc1.example.org", {"10.0.0.1"}}},
       {{"pc1-wifi.example.org", {"2001:db8:6::1"}},
        {"pc1-lan.example.org", {"2001:db8:7::1"}},
        {"pc1-40.example.org", {"2001:db8:8::1"}}},
       ""},
      {"no IPv4 address at all: the first IPv6 one is H.D",
       {{"e0", 10}},
       {"addr add 2001:db8:9::1/64 dev e0 nodad"},
       0,
       {},
       {{"pc1.example.org", {"2001:db8:9::1"}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TestNetns own;
    ASSERT_TRUE(own.ok());
    ASSERT_NO_FATAL_FAILURE(Links(own, c.links));
    for (const std::string& command : c.setup) {
      // The setting belongs to a network namespace, so sysctl has to run inside the case's own;
      // substr(7) drops the word "sysctl " from the command.
      if (command.rfind("sysctl ", 0) == 0) {
        ASSERT_EQ(RunCommand("ip netns exec " + own.name() + " sysctl -qw " + command.substr(7)), 0) << command;
      } else {
        ASSERT_TRUE(own.Ip(command)) << command;
      }
    }
    // Proves the case is a real one: if the kernel had made no temporary address, the comparison
    // below would pass without showing that such addresses are left out.
    if (!c.temporary_on.empty()) {
      ASSERT_EQ(
          RunCommand("ip -n " + own.name() + " -6 addr show dev " + c.temporary_on + " temporary | grep -q inet6"), 0)
          << "the kernel made no temporary address to leave out";
    }
    ResetZoneDatabase();
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "example.org", "ns1", "postmaster", 7, 0, 0, 0, 600), 1);
    int rows = -1;
    own.Run([&] { rows = AddInterfaceNames(); });
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(LiveNames(), c.a);
    EXPECT_EQ(LiveNames6(), c.aaaa);
    // Checks the records behind the names too, as the maps compared above hold neither TTL nor
    // flag.
    for (const auto& [owner, addresses] : c.aaaa) {
      ZoneNode* node = FindRecord(*Zone.Lock(), ZoneList::kLive, owner.c_str(), kTypeAAAA);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->record.TTL, 600u);
      EXPECT_EQ(node->record.LocalFlag, 1);
    }
  }
}

TEST_F(InterfaceNamesTest, AChangedIPv6AddressReplacesItsRecordAndAGoneOneIsRemoved) {
  Link("e0", 10);
  Ip("addr add 10.0.0.1/24 dev e0");
  Ip("addr add 2001:db8:1::10/64 dev e0 nodad");
  // Names of the rule are the host's: a hand-made address under one goes.
  AddAAAA("pc1.example.org", "2001:db8:ff::1");
  // No interface has index 9, yet the name has the form the rule makes, a number after the host
  // name, so it counts as the host's own and goes.
  AddAAAA("pc1-9.example.org", "2001:db8:ff::9");
  // Other names stay whatever they hold.
  AddAAAA("other.example.org", "2001:db8:ff::2");
  // The suffix x is neither lan, wifi nor a number, and the next name lies in another domain, so
  // the rule could have made neither of them.
  AddAAAA("pc1-x.example.org", "2001:db8:ff::3");
  AddAAAA("pc1.elsewhere.example", "2001:db8:ff::4");
  const Names others = {{"other.example.org", {"2001:db8:ff::2"}},
                        {"pc1-x.example.org", {"2001:db8:ff::3"}},
                        {"pc1.elsewhere.example", {"2001:db8:ff::4"}}};
  // Takes the map by value, so each call adds to a copy and others stays as it is for the next
  // comparison.
  auto with = [&](Names names, const std::string& owner, const std::string& address) {
    names[owner].push_back(address);
    return names;
  };

  EXPECT_EQ(AddNames(), 1);
  EXPECT_EQ(LiveNames6(), with(others, "pc1.example.org", "2001:db8:1::10"));
  // The header began at 7. Dropping the hand-made address under pc1 and the record of pc1-9 adds
  // one each, which makes 9.
  EXPECT_EQ(Zone.Lock()->header.Serial, 9u) << "two removals, each written";

  EXPECT_EQ(AddNames(), 1);
  EXPECT_EQ(LiveNames6(), with(others, "pc1.example.org", "2001:db8:1::10"));
  EXPECT_EQ(Zone.Lock()->header.Serial, 9u) << "unchanged names are not written again";

  Ip("addr del 2001:db8:1::10/64 dev e0");
  Ip("addr add 2001:db8:1::20/64 dev e0 nodad");
  EXPECT_EQ(AddNames(), 1);
  EXPECT_EQ(LiveNames6(), with(others, "pc1.example.org", "2001:db8:1::20"));
  // Putting ::20 in the place of ::10 counts as one write, although an address went and another
  // came.
  EXPECT_EQ(Zone.Lock()->header.Serial, 10u);

  // What was written is the zone with the new address.
  Names live = LiveNames6();
  // The zone in memory is emptied and its header set up with zeros, so the names compared
  // afterwards can come only from the zone file.
  ResetZoneDatabase();
  ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "example.org", "ns1", "postmaster", 0, 0, 0, 0, 0), 1);
  EXPECT_GT(LoadZoneFile(Zone, ZoneLoadMode::kStartup), 0u);
  EXPECT_EQ(LiveNames6(), live);

  Ip("addr del 2001:db8:1::20/64 dev e0");
  EXPECT_EQ(AddNames(), 1);
  // With no global IPv6 address left, the host's AAAA record has no replacement and is simply
  // dropped, and the hand-made names outlive this as well.
  EXPECT_EQ(LiveNames6(), others) << "the address went away, and so did its record";
  EXPECT_EQ(AddressesOf("pc1.example.org"), std::vector<std::string>{"10.0.0.1"}) << "the A record stays";
}

TEST_F(InterfaceNamesTest, AChangedAddressReplacesTheRecordAndWritesTheZoneFile) {
  Link("e0", 10);
  Link("e2", 20);
  Ip("addr add 10.0.0.1/24 dev e0");
  Ip("addr add 10.0.1.1/24 dev e2");
  // A name the zone holds already (say from the hosts file) is taken over.
  ASSERT_EQ(AddRecord(*Zone.Lock(), kTypeA, "pc1.example.org", 600, A("192.0.2.1"), 0, nullptr, 0), 1);
  // Taken from the zone's domain, so the check below looks at the file this zone is saved to.
  const std::string file = ZoneFilePath("example.org");

  EXPECT_EQ(AddNames(), 2);
  EXPECT_EQ(AddressesOf("pc1.example.org"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(AddressesOf("pc1-lan.example.org"), std::vector<std::string>{"10.0.1.1"});
  ASSERT_TRUE(FileExists(file)) << "the replacement is saved";
  // Two names were set, but the serial rose by one only, from 7 to 8.
  EXPECT_EQ(Zone.Lock()->header.Serial, 8u);

  EXPECT_EQ(AddNames(), 2);
  EXPECT_EQ(LiveNames().size(), 2u);
  EXPECT_EQ(Zone.Lock()->header.Serial, 8u) << "unchanged names are not written again";

  Ip("addr del 10.0.0.1/24 dev e0");
  // This address is younger than the one on e2 and still gets the plain name: the order is that of
  // the interfaces, not of the time an address was added.
  Ip("addr add 10.0.0.77/24 dev e0");
  EXPECT_EQ(AddNames(), 2);
  EXPECT_EQ(AddressesOf("pc1.example.org"), std::vector<std::string>{"10.0.0.77"});
  EXPECT_EQ(AddressesOf("pc1-lan.example.org"), std::vector<std::string>{"10.0.1.1"});
  EXPECT_EQ(Zone.Lock()->header.Serial, 9u);

  // What was written is the zone with the new address.
  Names live = LiveNames();
  // As in the IPv6 test, an emptied zone shows that the new address reached the file and not just
  // memory.
  ResetZoneDatabase();
  ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "example.org", "ns1", "postmaster", 0, 0, 0, 0, 0), 1);
  EXPECT_GT(LoadZoneFile(Zone, ZoneLoadMode::kStartup), 0u);
  EXPECT_EQ(LiveNames(), live);
}

TEST_F(InterfaceNamesTest, TheHostsImportAddsNamesOnlyWithAutoIf) {
  Link("e0", 10);
  Ip("addr add 10.0.0.1/24 dev e0");
  ScopedEnv hosts("VELTRIN_HOSTS", dir.File("hosts"));
  // An empty file adds no names, so a record for pc1 can come only from the interfaces.
  WriteTextFile(dir.File("hosts"), "");
  for (int auto_if : {0, 1}) {
    SCOPED_TRACE(auto_if);
    ResetZoneDatabase();
    // Each round begins with a zone without records, so the second cannot pass on names left by
    // the first.
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "example.org", "ns1", "postmaster", 7, 0, 0, 0, 600), 1);
    EditConfig([&](ServerConfig& config) { config.settings.AutoIf = auto_if; });
    ns.Run([] { ImportHostsFile(); });
    EXPECT_EQ(AddressesOf("pc1.example.org"),
              auto_if ? std::vector<std::string>{"10.0.0.1"} : std::vector<std::string>{});
  }
}

TEST_F(InterfaceNamesTest, TheWatchFollowsAddressChanges) {
  Link("e0", 10);
  Link("e2", 20);
  Ip("addr add 10.0.0.1/24 dev e0");
  WriteTextFile(dir.File("resolv.conf"), "search dhcp.example\nnameserver 192.0.2.53\n");
  // AutoIf turns on the names of the interfaces; AutoDNS lets the servers from resolv.conf into
  // the settings.
  EditConfig([&](ServerConfig& config) {
    config.settings.AutoIf = 1;
    config.settings.AutoDNS = 1;
  });
  // On Linux a new thread inherits the network namespace of the thread that starts it. Started
  // inside Run, the watch keeps seeing e0 and e2 after Run has returned.
  ns.Run([] { StartAddressWatch(); });

  // The watch works on its own thread, so its results are waited for rather than read at once.
  ASSERT_TRUE(WaitFor([] { return !AddressesOf("pc1.example.org").empty(); }));
  ASSERT_TRUE(WaitFor([] { return DnsCount() == 1; }));
  EXPECT_EQ(Config().settings.DnsAddr[0], A("192.0.2.53"));
  EXPECT_TRUE(WaitFor([] {
    LockedZone zone = Zone.Lock();
    return strcmp(zone->dhcp_domain, "dhcp.example") == 0 && zone->dhcp_domain_length == 12;
  }));
  EXPECT_EQ(RebindRequest.load(), 0) << "no address has changed yet";

  // An address appears; the system configuration changed with it.
  WriteTextFile(dir.File("resolv.conf"), "domain new.example\nnameserver 192.0.2.7\nnameserver 192.0.2.8\n");
  // The address is added after resolv.conf is written, so a watch woken by it finds the new
  // servers already in the file.
  Ip("addr add 10.7.0.1/24 dev e2");
  ASSERT_TRUE(WaitFor([] { return !AddressesOf("pc1-lan.example.org").empty(); }));
  EXPECT_EQ(AddressesOf("pc1-lan.example.org"), std::vector<std::string>{"10.7.0.1"});
  // Read without waiting, right after the new name was seen. The watch therefore has to raise this
  // flag, and update the access list checked next, before it adds the name to the zone.
  EXPECT_EQ(RebindRequest.load(), 1);
  EXPECT_EQ(CheckAccess(IpFromIPv4(A("10.7.0.5")), 'Q'), 1) << "the new subnet is the host's own";
  EXPECT_TRUE(WaitFor([] { return DnsCount() == 2; }));
  EXPECT_EQ(Config().settings.DnsAddr[1], A("192.0.2.8"));
  EXPECT_TRUE(WaitFor([] { return strcmp(Zone.Lock()->dhcp_domain, "new.example") == 0; }));

  // It goes away again, and so do the system's DNS servers.
  RebindRequest.store(0);
  WriteTextFile(dir.File("resolv.conf"), "domain new.example\n");
  Ip("addr del 10.7.0.1/24 dev e2");
  ASSERT_TRUE(WaitFor([] { return RebindRequest.load() == 1; }));
  EXPECT_TRUE(WaitFor([] { return DnsCount() == 0; }));
  EXPECT_EQ(CheckAccess(IpFromIPv4(A("10.7.0.5")), 'Q'), 0);
  // Here the IPv4 rule differs from the IPv6 one: an A record outlives its address, while an AAAA
  // record of the host is removed with it.
  EXPECT_EQ(AddressesOf("pc1-lan.example.org"), std::vector<std::string>{"10.7.0.1"}) << "names of gone addresses stay";

  // The time is taken before the flag is set, so the limit of 3 seconds covers both noticing the
  // flag and ending the thread. TearDown joins once more afterwards, so a join with no thread left
  // must work.
  auto start = std::chrono::steady_clock::now();
  StopFlag.store(1);
  JoinAddressWatch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(InterfaceNamesTest, TheWatchFollowsIPv6AddressChanges) {
  Link("e0", 10);
  Ip("addr add 10.0.0.1/24 dev e0");
  EditConfig([&](ServerConfig& config) { config.settings.AutoIf = 1; });
  ns.Run([] { StartAddressWatch(); });
  ASSERT_TRUE(WaitFor([] { return !AddressesOf("pc1.example.org").empty(); }));
  // The names of one pass are complete here: pc1 has its A record, and e0 has no global IPv6
  // address that could give it another.
  EXPECT_EQ(Addresses6Of("pc1.example.org"), std::vector<std::string>{});

  Ip("addr add 2001:db8:1::10/64 dev e0 nodad");
  EXPECT_TRUE(WaitFor([] { return Addresses6Of("pc1.example.org") == std::vector<std::string>{"2001:db8:1::10"}; }));
  Ip("addr del 2001:db8:1::10/64 dev e0");
  Ip("addr add 2001:db8:1::20/64 dev e0 nodad");
  // Waits for the exact list, since the watch may pass through states with no address or still
  // with ::10 between the two commands.
  EXPECT_TRUE(WaitFor([] { return Addresses6Of("pc1.example.org") == std::vector<std::string>{"2001:db8:1::20"}; }))
      << testing::PrintToString(Addresses6Of("pc1.example.org"));
}

// Reads only a file: no namespace, no root.
TEST(SystemDnsServersTest, NameserverLinesFillTheSlots) {
  TempDir dir;
  ScopedEnv resolv("VELTRIN_RESOLV_CONF", dir.File("resolv.conf"));
  // The # and 1022 letters make 1023 characters, so the cut falls right before the word
  // nameserver. A reader that went on there with a new line would return 192.0.2.50.
  const std::string cut_comment = "#" + std::string(1022, 'x') + "nameserver 192.0.2.50\n";
  struct Case {
    const char* title;
    bool file;
    std::string text;
    int max;
    std::vector<const char*> servers;
  };
  // In the long case a tab, a trailing comment and a CR are accepted, while a leading blank, the
  // word nameservers, an octet of 300 and a link-local address without an interface drop the line.
  // What remains fills four slots with .1, .2, 2001:db8::53 and .3, so .4 and .5 find no room.
  const Case cases[] = {
      {"no file", false, "", 4, {}},
      {"no nameserver lines", true, "domain home.lan\nsearch home.lan\n", 4, {}},
      {"only loopback and zero",
       true,
       "nameserver 127.0.0.1\nnameserver 0.0.0.0\nnameserver ::1\nnameserver ::\n",
       4,
       {}},
      {"file order, bad lines skipped, at most four",
       true,
       "# nameserver 192.0.2.90\n"
       "nameserver 192.0.2.300\n"
       "nameserver\t192.0.2.1 # first\n"
       " nameserver 192.0.2.91\n"
       "nameservers 192.0.2.92\n"
       "nameserver 127.0.0.1\n"
       "nameserver 192.0.2.2\r\n"
       "nameserver fe80::1\n"
       "nameserver 2001:db8::53\n"
       "nameserver 192.0.2.3\n"
       "nameserver 192.0.2.4\n"
       "nameserver 192.0.2.5\n",
       4,
       {"192.0.2.1", "192.0.2.2", "2001:db8::53", "192.0.2.3"}},
      {"the tail of a long line is no line", true, cut_comment + "nameserver 192.0.2.6\n", 4, {"192.0.2.6"}},
      {"the caller's maximum", true, "nameserver 192.0.2.1\nnameserver 192.0.2.2\n", 1, {"192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ServerConfig config{};
    ServerSettings& settings = config.settings;
    // The four slots are filled with marker values first, so the checks can tell a slot that was
    // written from one left alone.
    for (int i = 0; i < 4; i++) {
      settings.DnsAddr[i] = A("198.51.100.1");
      config.upstream.address[i] = IpFromIPv4(A("198.51.100.1"));
      settings.DnsPort[i] = 5353;
      settings.DnsTlsPort[i] = 8853;
      strcpy(settings.DnsName[i], "kept");
    }
    // Clears the file of the case before; without this a case with no file would read that one.
    std::filesystem::remove(dir.File("resolv.conf"));
    if (c.file) WriteTextFile(dir.File("resolv.conf"), c.text);

    int n = ReadSystemDnsServers(c.max, config);
    ASSERT_EQ(n, static_cast<int>(c.servers.size()));
    // Runs over all four slots, not just the n filled ones: those past n must still hold the
    // marker address and port 5353.
    for (int i = 0; i < 4; i++) {
      bool filled = i < n;
      IpAddress expected;
      ASSERT_TRUE(ParseIpAddress(filled ? c.servers[i] : "198.51.100.1", &expected));
      char text[kIpTextSize];
      EXPECT_TRUE(SameIp(config.upstream.address[i], expected))
          << i << " " << FormatIpAddress(config.upstream.address[i], text);
      // The record holds the IPv4 servers and 0 in an IPv6 slot.
      EXPECT_EQ(settings.DnsAddr[i], IPv4Of(expected)) << i;
      // A filled slot gets the standard DNS port 53, while its TLS port and name keep what they
      // held before.
      EXPECT_EQ(settings.DnsPort[i], filled ? 53 : 5353) << i;
      EXPECT_EQ(settings.DnsTlsPort[i], 8853) << i;
      EXPECT_STREQ(settings.DnsName[i], "kept") << i;
    }
  }
  ResetConfiguration();
}

// What counts as a server among nameserver words: both families, not this
// host, a link-local one only with the interface it is reached on.
TEST(SystemDnsServersTest, NameserverWordsOfBothFamilies) {
  struct Case {
    const char* word;
    const char* kept;  // as FormatIpAddress writes it, nullptr: left out
  };
  const Case cases[] = {
      {"2001:db8::53", "2001:db8::53"},
      {"2001:DB8:0:0:0:0:0:53", "2001:db8::53"},
      {"192.0.2.1", "192.0.2.1"},
      {"127.0.0.53", "127.0.0.53"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"fe80::1%1", "fe80::1%lo"},
      {"::1", nullptr},
      {"0:0:0:0:0:0:0:1", nullptr},
      {"::", nullptr},
      {"127.0.0.1", nullptr},
      {"::ffff:127.0.0.1", nullptr},
      {"fe80::1", nullptr},
      {"fe80::1%", nullptr},
      {"fe80::1%no-such-if9", nullptr},
      {"2001:db8::53%lo", nullptr},
      {"[2001:db8::53]", nullptr},
      {"2001:db8::192.0.2.1", nullptr},
      {"2001:db8::g", nullptr},
      {"2001:db8:::53", nullptr},
      {"dns.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    IpAddress found[4];
    int n = SystemServersOf({c.word}, 4, found);
    ASSERT_EQ(n, c.kept ? 1 : 0);
    char text[kIpTextSize];
    if (n == 1) {
      EXPECT_STREQ(FormatIpAddress(found[0], text), c.kept);
    }
  }
  IpAddress found[4];
  // The caller asks for 9 but found has room for 4, so the cap also keeps the writes inside the
  // array. Of six words ::1 is dropped, and the next four are taken in order, which puts
  // 2001:db8::3 last.
  EXPECT_EQ(SystemServersOf({"::1", "2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}, 9, found),
            4)
      << "at most four, whatever the caller asks";
  char text[kIpTextSize];
  EXPECT_STREQ(FormatIpAddress(found[0], text), "2001:db8::1");
  EXPECT_STREQ(FormatIpAddress(found[3], text), "2001:db8::3");
}

}  // namespace
