// Clients over IPv6: the server runs in a network namespace of its own and
// is asked from a second one over a veth pair, with dig and kdig.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The server's namespace has vs with 10.53.0.1, 2001:db8::1, fd00::1 and
// fe80::1; the client's has its peer vc with the .2 / ::2 addresses. No
// address waits for duplicate detection, so each is usable at once.
class Ipv6ClientsTest : public ::testing::Test {
 protected:
  TempDir dir;
  PeerNetns server_ns{"v6srv", {}};
  PeerNetns client_ns{"v6cli", {}};

  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(server_ns.ok() && client_ns.ok());
    Ip(server_ns, "link add vs type veth peer name vc netns " + client_ns.name());
    // No automatic link-local address: ours are added without detection.
    Ip(server_ns, "link set vs addrgenmode none");
    Ip(client_ns, "link set vc addrgenmode none");
    for (const char* a : {"10.53.0.1/24", "2001:db8::1/64 nodad", "fd00::1/64 nodad", "fe80::1/64 nodad"})
      Ip(server_ns, std::string("addr add ") + a + " dev vs");
    for (const char* a : {"10.53.0.2/24", "2001:db8::2/64 nodad", "fd00::2/64 nodad", "fe80::2/64 nodad"})
      Ip(client_ns, std::string("addr add ") + a + " dev vc");
    Ip(server_ns, "link set vs up");
    Ip(client_ns, "link set vc up");
    WriteTextFile(dir.File("name.db"), kZone);
  }

  void Ip(const PeerNetns& ns, const std::string& args) {
    CommandResult r = RunCommandLine("ip -n " + ns.name() + " " + args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.output;
  }

  // "pc.home.lan A" from the client namespace; the answer, or what the tool
  // printed when there was none.
  std::string Dig(ServerProcess& server, const std::string& at, const std::string& options = "") {
    return Trimmed(client_ns
                       .Exec("dig -6 @" + at + " -p " + std::to_string(server.port()) + " +time=2 +tries=1 " + options +
                             " pc.home.lan A")
                       .output);
  }
  std::string Kdig(ServerProcess& server, const std::string& at, const std::string& options = "") {
    return Trimmed(client_ns
                       .Exec("kdig -6 @" + at + " -p " + std::to_string(server.port()) + " +timeout=2 +retry=0 " +
                             options + " pc.home.lan A")
                       .output);
  }
};

TEST_F(Ipv6ClientsTest, GlobalUlaAndLinkLocalAddressesAnswerOverUdpAndTcp) {
  ServerProcess server(dir, "Domain=home.lan\nLog=1\n");
  server.InNetns(server_ns.name());
  ASSERT_TRUE(server.Start()) << server.Log();
  for (const std::string at : {"2001:db8::1", "fd00::1", "fe80::1%vc"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Dig(server, at, "+short"), "192.168.0.5");
    EXPECT_EQ(Dig(server, at, "+short +tcp"), "192.168.0.5");
    EXPECT_EQ(Kdig(server, at, "+short"), "192.168.0.5");
    EXPECT_EQ(Kdig(server, at, "+short +tcp"), "192.168.0.5");
  }
  // dig and kdig take only a reply from the address they asked: each
  // answer above left from the address its question was sent to.
  std::string log = server.Log();
  EXPECT_TRUE(Contains(log, "started on ip address ::\n")) << log;
  EXPECT_TRUE(Contains(log, "query (2001:db8::2 udp) pc.home.lan IN A")) << log;
  EXPECT_TRUE(Contains(log, "query (fd00::2 tcp) pc.home.lan IN A")) << log;
  EXPECT_TRUE(Contains(log, "query (fe80::2%vs udp) pc.home.lan IN A")) << log;
  // IPv4 goes on as before beside it.
  EXPECT_EQ(Trimmed(client_ns
                        .Exec("dig @10.53.0.1 -p " + std::to_string(server.port()) + " +time=2 +tries=1 +short " +
                              "pc.home.lan A")
                        .output),
            "192.168.0.5");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Ipv6ClientsTest, ClientOutsideTheHostsPrefixesIsRefused) {
  // An address of the client's that no prefix of the server's holds, reached through a route.
  Ip(client_ns, "addr add 2001:db8:99::2/128 dev vc nodad");
  Ip(server_ns, "route add 2001:db8:99::/64 dev vs");
  ServerProcess server(dir, "Domain=home.lan\nLog=1\n");
  server.InNetns(server_ns.name());
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Dig(server, "2001:db8::1", "+short"), "192.168.0.5") << "a client in the prefix";
  std::string refused = Dig(server, "2001:db8::1", "-b 2001:db8:99::2");
  EXPECT_TRUE(Contains(refused, "status: REFUSED")) << refused;
  std::string refused_tcp = Kdig(server, "2001:db8::1", "+tcp -b 2001:db8:99::2");
  EXPECT_TRUE(Contains(refused_tcp, "status: REFUSED")) << refused_tcp;
  EXPECT_TRUE(Contains(server.Log(), "2001:db8:99::2 query refused")) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Ipv6ClientsTest, AccessListRangeAdmitsOneClientAndRefusesAnother) {
  Ip(client_ns, "addr add 2001:db8::77/64 dev vc nodad");
  ServerProcess server(dir,
                       "Domain=home.lan\nLog=1\nAccessControl=1\n[Access]\n0=Q,2001:db8::10-2001:db8::7f\n[Quorin]\n");
  server.InNetns(server_ns.name());
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Dig(server, "2001:db8::1", "+short -b 2001:db8::77"), "192.168.0.5");
  EXPECT_EQ(Kdig(server, "2001:db8::1", "+short +tcp -b 2001:db8::77"), "192.168.0.5");
  std::string refused = Dig(server, "2001:db8::1", "-b 2001:db8::2");
  EXPECT_TRUE(Contains(refused, "status: REFUSED")) << refused;
  EXPECT_TRUE(Contains(server.Log(), "2001:db8::2 query refused")) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Ipv6ClientsTest, WithoutIPv6TheServerStartsAndServesIPv4) {
  CommandResult off = server_ns.Exec("sysctl -w net.ipv6.conf.all.disable_ipv6=1");
  ASSERT_EQ(off.status, 0) << off.output;
  ServerProcess server(dir, "Domain=home.lan\nLog=1\n");
  server.InNetns(server_ns.name());
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Trimmed(client_ns
                        .Exec("dig @10.53.0.1 -p " + std::to_string(server.port()) + " +time=2 +tries=1 +short " +
                              "pc.home.lan A")
                        .output),
            "192.168.0.5");
  std::string log = server.Log();
  EXPECT_EQ(CountOf(log, "IPv6"), 1) << log;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Ipv6ClientsTest, IncludeServesTheSelectedInterfacesIPv6AddressesAndFollowsNewOnes) {
  ServerProcess server(dir, "Domain=home.lan\nLog=1\nInclude=10.53.0.1\n");
  server.InNetns(server_ns.name(), "10.53.0.1");
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Dig(server, "2001:db8::1", "+short"), "192.168.0.5");
  EXPECT_EQ(Kdig(server, "fe80::1%vc", "+short +tcp"), "192.168.0.5");
  std::string port = std::to_string(server.port());
  EXPECT_EQ(Trimmed(server_ns.Exec("dig -6 @::1 -p " + port + " +time=2 +tries=1 +short pc.home.lan A").output),
            "192.168.0.5");
  // fd00:53::1 is on lo, which is not selected.
  std::string other = server_ns.Exec("dig -6 @fd00:53::1 -p " + port + " +time=1 +tries=1 pc.home.lan A").output;
  EXPECT_FALSE(Contains(other, "192.168.0.5")) << other;
  std::string log = server.Log();
  EXPECT_FALSE(Contains(log, "started on ip address ::\n")) << log;
  EXPECT_TRUE(Contains(log, "started on ip address fe80::1%vs")) << log;

  // A new address of the interface is served once the watch has seen it.
  Ip(server_ns, "addr add 2001:db8:7::1/64 dev vs nodad");
  Ip(client_ns, "addr add 2001:db8:7::2/64 dev vc nodad");
  std::string answer;
  for (int i = 0; i < 20 && answer != "192.168.0.5"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    answer = Dig(server, "2001:db8:7::1", "+short +time=1");
  }
  EXPECT_EQ(answer, "192.168.0.5") << server.Log();
  EXPECT_TRUE(Contains(server.Log(), "started on ip address 2001:db8:7::1")) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
