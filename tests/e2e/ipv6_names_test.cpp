// IPv6 names as a whole program: nimbard with "AutoIf" 1 inside a network
// namespace of the test's own (veth links, addresses added with nodad), dig
// as the client there; knotd serving an ip6.arpa zone as the external
// server whose PTR answers the cache keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

using std::chrono::milliseconds;
using Set = std::set<std::string>;

constexpr const char* kNetnsPrefix = "veltrin-v6n";
constexpr const char* kUpstream = "127.0.0.2";  // knotd, for the ip6.arpa zone

// The lines of "dig +short", lower case.
Set Short(const CommandResult& r) {
  Set lines;
  for (const std::string& line : Split(Lower(r.output), "\n")) {
    if (!line.empty() && line[0] != ';') lines.insert(line);
  }
  return lines;
}

// The addresses of one interface whose "ip -6 addr show" line holds all of
// words ("scope link", "temporary").
Set AddressesWith(const PeerNetns& netns, const std::string& link, const std::string& selector) {
  CommandResult r = RunCommandLine("ip -n " + netns.name() + " -6 -o addr show dev " + link + " " + selector);
  Set found;
  for (const std::string& line : Split(r.output, "\n")) {
    size_t at = line.find("inet6 ");
    if (at == std::string::npos) continue;
    std::string address = line.substr(at + 6);
    found.insert(address.substr(0, address.find('/')));
  }
  return found;
}

class Ipv6NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "a network namespace needs root";
    for (const char* tool : {"/usr/bin/dig", "/usr/sbin/knotd"})
      ASSERT_TRUE(FileExists(tool)) << tool << " is missing (scripts/install-deps installs it)";
    // No address of lo but 127.0.0.1 (never named) and fd00:53::1: an IPv4
    // one there would be the first to take a name.
    netns_ = std::make_unique<PeerNetns>(kNetnsPrefix, std::vector<std::string>{});
    ASSERT_TRUE(netns_->ok()) << "could not make the network namespace " << netns_->name();
  }

  void Ip(const std::string& args) { ASSERT_EQ(RunCommand("ip -n " + netns_->name() + " " + args), 0) << args; }
  void Sysctl(const std::string& setting) {
    ASSERT_EQ(RunCommand("ip netns exec " + netns_->name() + " sysctl -qw " + setting), 0) << setting;
  }

  // The server in the namespace, started with these settings, named "box".
  void StartServer(const std::string& settings) {
    server_ = std::make_unique<ServerProcess>(dir_, settings);
    server_->InNetns(netns_->name());
    ASSERT_TRUE(server_->Start({"VELTRIN_HOSTNAME=box"})) << server_->Log();
  }

  Set Ask(const std::string& question) { return Short(server_->Dig("+short " + question)); }

  // Asks until the answer is `expected`, at most about 10 seconds.
  bool AnswerBecomes(const std::string& question, const Set& expected) {
    for (int i = 0; i < 50; i++) {
      if (Ask(question) == expected) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  std::string Log() const { return "\n--- the server's log:\n" + Tail(server_->Log(), 3000); }

  // Declared in the order of building; torn down the other way round.
  std::unique_ptr<PeerNetns> netns_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// e0 carries an IPv4 address and a global IPv6 one, e1 a global IPv6
// address from which the kernel makes a temporary one; both have their
// link-local addresses. lo holds the namespace's fd00:53::1 (a ULA).
TEST_F(Ipv6NamesTest, InterfaceAddressesGetAaaaNamesThatFollowChanges) {
  for (const char* link : {"e0", "e1"}) {
    Ip(std::string("link add ") + link + " type veth peer name " + link + "p");
    // No duplicate detection: the link-local and temporary addresses are
    // usable at once, so that only their kind keeps them nameless.
    Sysctl(std::string("net.ipv6.conf.") + link + ".accept_dad=0");
    Sysctl(std::string("net.ipv6.conf.") + link + ".use_tempaddr=2");
    Ip(std::string("link set ") + link + "p up");
    Ip(std::string("link set ") + link + " up");
  }
  Ip("addr add 10.53.0.1/24 dev e0");
  Ip("addr add 2001:db8:1::10/64 dev e0 nodad");
  Ip("addr add 2001:db8:2::1/64 dev e1 mngtmpaddr nodad");
  const Set link_local = AddressesWith(*netns_, "e0", "scope link");
  const Set temporary = AddressesWith(*netns_, "e1", "temporary");
  ASSERT_EQ(link_local.size(), 1u) << "e0 has no link-local address to leave out";
  ASSERT_EQ(temporary.size(), 1u) << "the kernel made no temporary address to leave out";

  StartServer("Domain=v6.test\nAutoIf=1\n");
  ASSERT_TRUE(AnswerBecomes("AAAA box.v6.test", {"2001:db8:1::10"})) << Ask("AAAA box.v6.test").size() << Log();
  EXPECT_EQ(Ask("A box.v6.test"), Set{"10.53.0.1"}) << "the name of the interface's A record";
  EXPECT_EQ(Ask("AAAA box-lan.v6.test"), Set{"2001:db8:2::1"}) << "e1 has no IPv4 address: the rule's next name";
  EXPECT_EQ(Ask("AAAA box-1.v6.test"), Set{"fd00:53::1"}) << "the ULA on lo (index 1)";
  EXPECT_EQ(Ask("-x 2001:db8:1::10"), Set{"box.v6.test."});
  EXPECT_EQ(Ask("-x 2001:DB8:2::1"), Set{"box-lan.v6.test."});
  for (const std::string& address : {*link_local.begin(), *temporary.begin()}) {
    SCOPED_TRACE(address);
    CommandResult r = server_->Dig("-x " + address);
    EXPECT_EQ(r.output.find("v6.test"), std::string::npos) << "no name for it:\n" << r.output;
  }

  // The address changes: the name's record is replaced, not doubled.
  Ip("addr del 2001:db8:1::10/64 dev e0");
  Ip("addr add 2001:db8:1::20/64 dev e0 nodad");
  ASSERT_TRUE(AnswerBecomes("AAAA box.v6.test", {"2001:db8:1::20"})) << Log();
  EXPECT_EQ(Ask("-x 2001:db8:1::20"), Set{"box.v6.test."});
  EXPECT_EQ(Ask("-x 2001:db8:1::10"), Set{}) << "the old address names nothing";
  EXPECT_EQ(Ask("A box.v6.test"), Set{"10.53.0.1"});

  // An address that goes away takes its record along.
  Ip("addr del 2001:db8:2::1/64 dev e1");
  EXPECT_TRUE(AnswerBecomes("AAAA box-lan.v6.test", {})) << Log();
  EXPECT_EQ(Ask("AAAA box.v6.test"), Set{"2001:db8:1::20"});
}

// A forwarded ip6.arpa PTR answer is kept in the cache: once knotd is gone
// the same question is still answered, from the cache, and another one of
// the zone is not.
TEST_F(Ipv6NamesTest, ForwardedIp6ArpaPtrIsAnsweredFromTheCacheTheSecondTime) {
  Ip(std::string("addr add ") + kUpstream + "/32 dev lo");
  TempDir knot_dir;
  const std::string zone = "8.b.d.0.1.0.0.2.ip6.arpa";
  const std::string reverse = "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.9.9.0.0." + zone;
  WriteTextFile(knot_dir.File("zone"),
                "$ORIGIN " + zone +
                    ".\n$TTL 3600\n@ SOA ns.far.example. h.far.example. 1 3600 600 86400 300\n@ NS ns.far.example.\n" +
                    reverse + ". PTR far.example.\n");
  WriteTextFile(knot_dir.File("knot.conf"), "server:\n  rundir: \"" + knot_dir.path() + "\"\n  listen: " + kUpstream +
                                                "@53\ndatabase:\n  storage: \"" + knot_dir.path() +
                                                "\"\nzone:\n  - domain: " + zone + "\n    file: \"" +
                                                knot_dir.File("zone") + "\"\n");
  Daemon knot;
  knot.Start(netns_->name(), {"/usr/sbin/knotd", "-c", knot_dir.File("knot.conf")}, knot_dir.File("knotd.log"));
  bool answering = false;
  for (int i = 0; i < 30 && !answering; i++) {
    answering = netns_->Exec(std::string("dig @") + kUpstream + " +short +time=1 +tries=1 -x 2001:db8:99::5", 5)
                    .output.find("far.example.") != std::string::npos;
    if (!answering) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(answering) << "knotd does not answer: " << knot.Log();

  StartServer(std::string("Domain=v6.test\nDNS1=") + kUpstream + "\n");
  EXPECT_EQ(Ask("-x 2001:db8:99::5"), Set{"far.example."}) << Log();
  knot.Stop();
  EXPECT_EQ(Ask("-x 2001:db8:99::5"), Set{"far.example."}) << "from the cache" << Log();
  EXPECT_NE(server_->Log().find(" cache " + reverse + " "), std::string::npos) << Log();
  EXPECT_EQ(Ask("-x 2001:db8:99::6"), Set{}) << "never asked before: nobody answers it now";
}

}  // namespace
