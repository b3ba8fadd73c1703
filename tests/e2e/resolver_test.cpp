// Real resolvers and parsers against the whole server: glibc's stub resolver,
// BIND and dnsmasq forwarding to it, dig, kdig and strict dnspython. The
// resolver tests run in a network namespace of their own with the server on
// port 53 and knotd beside it as the external server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

#ifndef DNS_PROBE_PATH
#error "DNS_PROBE_PATH must name tests/e2e/dns_probe.py"
#endif

namespace {

using std::chrono::milliseconds;

constexpr const char* kPython = "/usr/bin/python3";  // the system's, which has python3-dnspython
// glibc asks again after 5 s when a reply is missing or refused; an answer
// from loopback servers comes in milliseconds.
constexpr auto kAtOnce = std::chrono::seconds(4);
constexpr const char* kUpstream = "127.0.0.2";  // knotd, for example.test
constexpr const char* kBind = "127.0.0.3";
constexpr const char* kDnsmasq = "127.0.0.4";
constexpr const char* kNetnsPrefix = "veltrin-rs";
constexpr const char* kSoa = "home.lan. SOA ns1.home.lan. hostmaster.home.lan. 1 3600 600 86400 300";

std::string ManyName(int n) { return "many" + std::to_string(n) + ".home.lan"; }
std::string ManyAddress(int n, int i) { return "10." + std::to_string(n) + ".0." + std::to_string(i); }

std::string ZoneText() {
  std::string zone =
      "$ORIGIN home.lan.\n$TTL 300\n"
      "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
      "@\tNS\tns1\n"
      "ns1\tA\t127.0.0.1\n"
      "@\tMX\t10\tpc10\n"
      "pc10\tA\t192.168.1.10\n"
      "v6\tAAAA\t2001:db8::6\n"
      "www\tCNAME\tpc10\n"
      "wiki\tCNAME\twww\n"
      "nas\tCNAME\twww.example.test.\n"
      "far\tCNAME\tnas\n"
      "gone\tCNAME\tnothere\n"
      "loop1\tCNAME\tloop2\n"
      "loop2\tCNAME\tloop1\n"
      "_http._tcp\tSRV\t0 5 80 pc10\n";
  for (int n : {40, 60, 200}) {
    for (int i = 1; i <= n; i++) zone += "many" + std::to_string(n) + "\tA\t" + ManyAddress(n, i) + "\n";
  }
  return zone;
}

// ---- strict dnspython over a table of questions ----

struct Probe {
  std::string name, type, transport, edns;  // edns "-": the question carries no OPT
  std::string Text() const { return name + " " + type + " " + transport + " " + edns; }
};

struct ProbeReply {
  std::string line;  // as the probe printed it, for failure messages
  bool ok = false;
  std::string rcode, edns;
  std::set<std::string> flags;
  size_t length = 0;
  std::vector<std::string> answer, authority, additional;
  std::string stream;  // over TCP: what is wrong with the second reply on the connection
};

// Asks the server on 127.0.0.1 (inside a namespace when `prefix` is
// "ip netns exec NAME ").
std::vector<ProbeReply> RunProbe(const TempDir& dir, uint16_t port, const std::vector<Probe>& probes,
                                 const std::string& prefix = "") {
  std::vector<ProbeReply> replies;
  if (!FileExists(kPython) || RunCommandLine(std::string(kPython) + " -c 'import dns.message'", 20).status != 0) {
    ADD_FAILURE() << kPython << " with dnspython is missing (scripts/install-deps installs python3-dnspython)";
    return replies;
  }
  std::string questions;
  for (const Probe& p : probes) questions += p.Text() + "\n";
  WriteTextFile(dir.File("questions"), questions);
  CommandResult run = RunCommandLine(
      prefix + kPython + " " + DNS_PROBE_PATH + " 127.0.0.1 " + std::to_string(port) + " < " + dir.File("questions"),
      100);
  std::vector<std::string> lines = Split(run.output, "\n");
  for (size_t i = 0; i < probes.size(); i++) {
    ProbeReply r;
    r.line = i < lines.size() ? lines[i] : "(no line from the probe; it printed:\n" + run.output + ")";
    std::vector<std::string> f = Split(r.line, "\t");
    if (f.size() == 9 && f[0] == "OK") {
      r.ok = true;
      r.rcode = f[1];
      for (const std::string& flag : Split(f[2], " ")) r.flags.insert(flag);
      r.edns = f[3];
      r.length = std::stoul(f[4]);
      r.answer = Split(f[5], " | ");
      r.authority = Split(f[6], " | ");
      r.additional = Split(f[7], " | ");
      r.stream = f[8];
    }
    replies.push_back(r);
  }
  return replies;
}

// nimbard on port 53 of a fresh namespace, knotd beside it as the external
// server for example.test (www.example.test A 192.0.2.80, AAAA 2001:db8::80).
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "a network namespace and port 53 need root";
    for (const char* tool : {"/usr/sbin/knotd", "/usr/bin/getent", "/usr/bin/dig"})
      ASSERT_TRUE(FileExists(tool)) << tool << " is missing (scripts/install-deps installs it)";
    netns_ = std::make_unique<PeerNetns>(kNetnsPrefix, std::vector<std::string>{kUpstream, kBind, kDnsmasq});
    ASSERT_TRUE(netns_->ok()) << "could not make the network namespace " << netns_->name();
    StartUpstream();
    if (HasFatalFailure()) return;
    StartServer();
  }

  void StartUpstream() {
    WriteTextFile(upstream_dir_.File("example.test.zone"),
                  "$ORIGIN example.test.\n$TTL 300\n"
                  "@ SOA ns.example.test. admin.example.test. 1 900 300 86400 600\n"
                  "@ NS ns\nns A 127.0.0.2\nwww A 192.0.2.80\nwww AAAA 2001:db8::80\n");
    const std::string& dir = upstream_dir_.path();
    std::string conf = "server:\n  rundir: \"" + dir + "\"\n  listen: " + kUpstream + "@53\n";
    conf += "database:\n  storage: \"" + dir + "\"\n";
    conf += "zone:\n  - domain: example.test\n    file: \"" + dir + "/example.test.zone\"\n";
    WriteTextFile(upstream_dir_.File("knot.conf"), conf);
    upstream_.Start(netns_->name(), {"/usr/sbin/knotd", "-c", upstream_dir_.File("knot.conf")},
                    upstream_dir_.File("knotd.log"));
    ASSERT_TRUE(
        WaitFor(std::string("dig @") + kUpstream + " +time=1 +tries=1 +short www.example.test AAAA", "2001:db8::80"))
        << "knotd does not answer: " << upstream_.Log();
  }

  // A fresh server with a fresh data folder: an empty cache.
  void StartServer() {
    server_.reset();
    server_dir_ = std::make_unique<TempDir>();
    WriteTextFile(server_dir_->File("name.db"), ZoneText());
    // Bound to 127.0.0.1 alone, so that the other servers can take port 53 beside it.
    server_ = std::make_unique<ServerProcess>(
        *server_dir_, std::string("Domain=home.lan\nDNS1=") + kUpstream + "\nInclude=127.0.0.1\n", 53);
    bool started = false;
    netns_->Run([&] { started = server_->Start(); });
    ASSERT_TRUE(started) << server_->Log();
  }

  // Polls a command inside the namespace until its output holds `expected`.
  bool WaitFor(const std::string& command, const std::string& expected) {
    for (int i = 0; i < 25; i++) {
      if (netns_->Exec(command, 5).output.find(expected) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  // What the server answers itself, for failure messages.
  std::string Explain(const Lookup& lookup, const std::string& name) {
    std::string text = "getent took " + std::to_string(lookup.took.count()) + " ms, exit " +
                       std::to_string(lookup.status) + ", printed:\n" + FirstLines(lookup.output, 12);
    for (const char* type : {"A", "AAAA"})
      text += "\n--- dig " + name + " " + type + " (asked afterwards):\n" +
              FirstLines(netns_->Exec("dig @127.0.0.1 +time=2 +tries=1 +noedns " + name + " " + type).output, 20);
    std::string log = server_->Log();
    size_t serving = log.rfind("started on ip address");  // behind the zone listing
    return text + "\n--- server log:\n" + Tail(log.substr(serving == std::string::npos ? 0 : serving), 1500);
  }

  void ExpectResolved(const std::string& database, const std::string& name, const std::set<std::string>& expected) {
    SCOPED_TRACE("getent " + database + " " + name);
    Lookup lookup = Getent(*netns_, database, name);
    bool whole = lookup.addresses == expected;
    bool at_once = lookup.took < kAtOnce;
    if (whole && at_once) return;
    ADD_FAILURE() << (whole ? "" : Difference(lookup.addresses, expected))
                  << (at_once ? "" : "not answered at once (a resolver waits 5 s for a missing reply)\n")
                  << Explain(lookup, name);
  }

  // Asks a forwarder in the namespace MX and then A of an A-only name: a
  // forwarder must not learn from the first reply that the name is gone.
  void ExpectForwarderKeepsTheName(const std::string& forwarder, Daemon& daemon) {
    std::string dig = "dig @" + forwarder + " +time=3 +tries=1 ";
    CommandResult mx = netns_->Exec(dig + "pc10.home.lan MX");
    CommandResult a = netns_->Exec(dig + "pc10.home.lan A");
    std::string ours = "\n--- our server's own reply to MX:\n" +
                       netns_->Exec("dig @127.0.0.1 +time=2 +tries=1 pc10.home.lan MX").output;
    EXPECT_NE(mx.output.find("status: NOERROR"), std::string::npos)
        << "MX of a name that has only A: NOERROR without answer\n"
        << mx.output << ours;
    bool answered =
        a.output.find("status: NOERROR") != std::string::npos && a.output.find("192.168.1.10") != std::string::npos;
    EXPECT_TRUE(answered) << "the A record after the MX question\n"
                          << a.output << ours << "\n--- forwarder log:\n"
                          << daemon.Log();
  }

  // Declared in the order of building; torn down the other way round.
  std::unique_ptr<PeerNetns> netns_;
  TempDir upstream_dir_;
  Daemon upstream_;
  std::unique_ptr<TempDir> server_dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ResolverTest, GetentFollowsALocalCnameToAnOutsideNameAtOnce) {
  // nas CNAME www.example.test.: glibc asks A and AAAA together; each needs
  // the local CNAME and the upstream's records for the same question.
  ExpectResolved("ahosts", "nas.home.lan", {"192.0.2.80", "2001:db8::80"});
  StartServer();  // a cold cache again
  ExpectResolved("ahostsv6", "nas.home.lan", {"2001:db8::80"});
}

TEST_F(ResolverTest, GetentFollowsATwoStepLocalChain) {
  ExpectResolved("ahosts", "wiki.home.lan", {"192.168.1.10"});  // wiki -> www -> pc10
}

TEST_F(ResolverTest, GetentReceivesEveryAddressOfLargeSets) {
  // Without EDNS glibc takes 512 bytes over UDP and asks again over TCP on TC.
  for (int n : {40, 60}) {
    std::set<std::string> all;
    for (int i = 1; i <= n; i++) all.insert(ManyAddress(n, i));
    ExpectResolved("ahosts", ManyName(n), all);
  }
}

// Read by dnspython: the client's own question comes back with the local
// CNAMEs and then the upstream's records for the target, of the type asked.
TEST_F(ResolverTest, CnameToAnOutsideNameIsAnsweredForTheClientsOwnQuestion) {
  const std::string nas = "nas.home.lan. CNAME www.example.test.";
  const std::string far = "far.home.lan. CNAME nas.home.lan.";
  const std::string a = "www.example.test. A 192.0.2.80";
  const std::string aaaa = "www.example.test. AAAA 2001:db8::80";
  struct Row {
    const char* name;
    const char* type;
    std::vector<std::string> answer;
  };
  const std::vector<Row> rows = {
      {"nas.home.lan", "AAAA", {nas, aaaa}},  // the first question meets a cold cache
      {"nas.home.lan", "A", {nas, a}},
      {"far.home.lan", "AAAA", {far, nas, aaaa}},
      {"nas.home.lan", "MX", {nas}},  // the target has no MX
  };
  // Over TCP each question goes twice, back to back on one connection: both
  // go upstream and each reply finds its own client question.
  const std::vector<std::pair<std::string, std::string>> transports = {
      {"udp", "-"}, {"udp", "1232"}, {"tcp", "-"}, {"tcp", "1232"}};
  std::vector<Probe> probes;
  for (const Row& row : rows) {
    for (const auto& [transport, edns] : transports) probes.push_back({row.name, row.type, transport, edns});
  }
  std::vector<ProbeReply> replies = RunProbe(*server_dir_, 53, probes, "ip netns exec " + netns_->name() + " ");
  ASSERT_EQ(replies.size(), probes.size());
  for (size_t i = 0; i < probes.size(); i++) {
    const Row& row = rows[i / transports.size()];
    const ProbeReply& reply = replies[i];
    SCOPED_TRACE(probes[i].Text() + "\n  reply: " + reply.line);
    if (!reply.ok) {
      ADD_FAILURE() << "dnspython cannot read the reply";
      continue;
    }
    EXPECT_EQ(reply.stream, "") << "two questions back to back on one TCP connection, as glibc sends them";
    EXPECT_EQ(reply.rcode, "NOERROR");
    EXPECT_EQ(reply.answer, row.answer);
    EXPECT_TRUE(reply.flags.count("RA")) << "recursion was asked for and is available";
    EXPECT_FALSE(reply.flags.count("TC"));
    EXPECT_EQ(reply.edns == "-1", probes[i].edns == "-") << "OPT in the reply exactly when the question had one";
  }
}

TEST_F(ResolverTest, BindForwardingToTheServerStillAnswersAAfterMx) {
  ASSERT_TRUE(FileExists("/usr/sbin/named")) << "named is missing (scripts/install-deps installs bind9)";
  NamedDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string conf = "options {\n  directory \"" + dir.path() + "\";\n";
  conf += "  pid-file \"" + dir.File("named.pid") + "\";\n";
  conf += "  session-keyfile \"" + dir.File("session.key") + "\";\n";
  conf += std::string("  listen-on port 53 { ") + kBind + "; };\n  listen-on-v6 { none; };\n";
  conf += "  forwarders { 127.0.0.1 port 53; };\n  forward only;\n  dnssec-validation no;\n";
  conf += "  max-cache-size 16m;\n};\ncontrols { };\n";
  WriteTextFile(dir.File("named.conf"), conf);
  Daemon named;
  named.Start(netns_->name(), {"/usr/sbin/named", "-g", "-4", "-n", "1", "-c", dir.File("named.conf")},
              dir.File("named.log"));
  // version.bind is answered by named itself and leaves its cache empty.
  ASSERT_TRUE(WaitFor(std::string("dig @") + kBind + " +time=1 +tries=1 +short version.bind CH TXT", "\""))
      << named.Log();
  ExpectForwarderKeepsTheName(kBind, named);
  EXPECT_TRUE(named.Running()) << named.Log();
}

TEST_F(ResolverTest, DnsmasqForwardingToTheServerStillAnswersAAfterMx) {
  ASSERT_TRUE(FileExists("/usr/sbin/dnsmasq")) << "dnsmasq is missing (scripts/install-deps installs dnsmasq-base)";
  Daemon dnsmasq;
  dnsmasq.Start(netns_->name(),
                {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--no-resolv", "--no-hosts",
                 std::string("--listen-address=") + kDnsmasq, "--bind-interfaces", "--user=root", "--port=53",
                 "--server=127.0.0.1#53", "--log-queries", "--log-facility=-"},
                upstream_dir_.File("dnsmasq.log"));
  ASSERT_TRUE(WaitFor(std::string("dig @") + kDnsmasq + " +time=1 +tries=1 +short version.bind CH TXT", "dnsmasq"))
      << dnsmasq.Log();
  ExpectForwarderKeepsTheName(kDnsmasq, dnsmasq);
  EXPECT_TRUE(dnsmasq.Running()) << dnsmasq.Log();
}

// ---- plain loopback: dig, kdig and dnspython read local answers ----

class LocalAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTextFile(dir.File("name.db"), ZoneText());
    server = std::make_unique<ServerProcess>(dir, "Domain=home.lan\n");
    ASSERT_TRUE(server->Start()) << server->Log();
  }
  std::vector<ProbeReply> Ask(const std::vector<Probe>& probes) { return RunProbe(dir, server->port(), probes); }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(LocalAnswerTest, DigAndKdigReadSoaNxdomainAndNodataRepliesWithoutComplaint) {
  ASSERT_TRUE(FileExists("/usr/bin/kdig")) << "kdig is missing (scripts/install-deps installs knot-dnsutils)";
  struct Case {
    const char* question;
    const char* status;
    bool soa_in_authority;
  };
  const Case cases[] = {
      {"home.lan SOA", "NOERROR", false},       // the apex SOA as answer
      {"nohost.home.lan A", "NXDOMAIN", true},  // no such name
      {"pc10.home.lan AAAA", "NOERROR", true},  // name with A only: no data
      {"pc10.home.lan MX", "NOERROR", true},
  };
  const std::string port = std::to_string(server->port());
  const std::string dig = "dig @127.0.0.1 -p " + port + " +time=2 +tries=1 ";
  const std::string kdig = "kdig @127.0.0.1 -p " + port + " +time=2 +retry=0 ";
  const std::vector<std::string> complaints = {"WARNING",  "Warning",     "extra bytes", "malformed",
                                               "trailing", "Message has", "FORMERR"};
  for (const Case& c : cases) {
    for (const std::string& tool : {dig, dig + "+noedns ", dig + "+tcp ", kdig, kdig + "+edns ", kdig + "+tcp "}) {
      std::string output = RunCommandLine(tool + c.question, 10).output;
      SCOPED_TRACE(tool + c.question + "\n" + output);
      EXPECT_NE(output.find(std::string("status: ") + c.status), std::string::npos) << "status " << c.status;
      EXPECT_EQ(LinesWith(output, complaints), "") << "the reply is not read without complaint";
      size_t authority = output.find("AUTHORITY SECTION");
      if (c.soa_in_authority) {
        EXPECT_TRUE(authority != std::string::npos && output.find("SOA", authority) != std::string::npos)
            << "the zone's SOA belongs in the authority section";
      }
    }
  }
}

// Every reply of the table read by dnspython in strict mode, over UDP and
// TCP, with and without EDNS; rcode and sections checked per row.
TEST_F(LocalAnswerTest, StrictParserReadsEveryReplyWithTheExpectedSections) {
  struct Row {
    const char* name;
    const char* type;
    const char* rcode;                // "" when any code will do
    std::vector<std::string> answer;  // in this order
    bool soa_authority;               // the zone's SOA alone in authority
    bool answer_exact = true;         // else: the answer holds these records among others
  };
  const std::string pc10 = "pc10.home.lan. A 192.168.1.10";
  const std::vector<Row> rows = {
      {"home.lan", "SOA", "NOERROR", {kSoa}, false},
      {"home.lan", "NS", "NOERROR", {"home.lan. NS ns1.home.lan."}, false},
      {"home.lan", "MX", "NOERROR", {"home.lan. MX 10 pc10.home.lan."}, false},
      {"home.lan", "A", "NOERROR", {}, true},  // the apex has no address
      {"pc10.home.lan", "A", "NOERROR", {pc10}, false},
      {"pc10.home.lan", "AAAA", "NOERROR", {}, true},
      {"pc10.home.lan", "MX", "NOERROR", {}, true},
      {"pc10.home.lan", "SOA", "NOERROR", {}, true},
      {"pc10.home.lan", "ANY", "NOERROR", {pc10}, false, false},
      {"v6.home.lan", "AAAA", "NOERROR", {"v6.home.lan. AAAA 2001:db8::6"}, false},
      {"www.home.lan", "CNAME", "NOERROR", {"www.home.lan. CNAME pc10.home.lan."}, false},
      {"www.home.lan", "A", "NOERROR", {"www.home.lan. CNAME pc10.home.lan.", pc10}, false},
      {"wiki.home.lan",
       "A",
       "NOERROR",
       {"wiki.home.lan. CNAME www.home.lan.", "www.home.lan. CNAME pc10.home.lan.", pc10},
       false},
      // The chain is followed for every type and ends in no data.
      {"wiki.home.lan",
       "MX",
       "NOERROR",
       {"wiki.home.lan. CNAME www.home.lan.", "www.home.lan. CNAME pc10.home.lan."},
       true},
      {"www.home.lan", "AAAA", "NOERROR", {"www.home.lan. CNAME pc10.home.lan."}, true},
      // A chain into a name that does not exist.
      {"gone.home.lan", "A", "NXDOMAIN", {"gone.home.lan. CNAME nothere.home.lan."}, true},
      {"_http._tcp.home.lan", "SRV", "NOERROR", {"_http._tcp.home.lan. SRV 0 5 80 pc10.home.lan."}, false},
      {"10.1.168.192.in-addr.arpa", "PTR", "NOERROR", {"10.1.168.192.in-addr.arpa. PTR pc10.home.lan."}, false},
      {"nohost.home.lan", "A", "NXDOMAIN", {}, true},
      {"nohost.home.lan", "MX", "NXDOMAIN", {}, true},
      {"nohost.home.lan", "SOA", "NXDOMAIN", {}, true},
      {"a.b.nohost.home.lan", "AAAA", "NXDOMAIN", {}, true},
      // A loop is cut off: any code, but a whole reply.
      {"loop1.home.lan", "A", "", {}, false, false},
  };
  const std::vector<std::pair<std::string, std::string>> transports = {
      {"udp", "-"}, {"udp", "1232"}, {"tcp", "-"}, {"tcp", "1232"}};
  std::vector<Probe> probes;
  for (const Row& row : rows) {
    for (const auto& [transport, edns] : transports) probes.push_back({row.name, row.type, transport, edns});
  }
  std::vector<ProbeReply> replies = Ask(probes);
  ASSERT_EQ(replies.size(), probes.size());
  for (size_t i = 0; i < probes.size(); i++) {
    const Row& row = rows[i / transports.size()];
    const Probe& probe = probes[i];
    const ProbeReply& reply = replies[i];
    SCOPED_TRACE(probe.Text() + "\n  reply: " + reply.line);
    if (!reply.ok) {
      ADD_FAILURE() << "dnspython cannot read the reply";
      continue;
    }
    EXPECT_EQ(reply.stream, "") << "two questions back to back on one TCP connection, as glibc sends them";
    if (*row.rcode) {
      EXPECT_EQ(reply.rcode, row.rcode);
      if (std::string(row.name).find("home.lan") != std::string::npos) {
        EXPECT_TRUE(reply.flags.count("AA")) << "an answer of our own zone";
      }
    }
    if (row.answer_exact) {
      EXPECT_EQ(reply.answer, row.answer);
    } else {
      for (const std::string& record : row.answer) {
        EXPECT_NE(std::find(reply.answer.begin(), reply.answer.end(), record), reply.answer.end()) << record;
      }
    }
    if (row.soa_authority) {
      EXPECT_EQ(reply.authority, std::vector<std::string>{kSoa});
    }
    EXPECT_FALSE(reply.flags.count("TC"));
    EXPECT_EQ(reply.edns == "-1", probe.edns == "-") << "OPT in the reply exactly when the question had one";
    if (probe.transport == "udp") {
      EXPECT_LE(reply.length, probe.edns == "-" ? 512u : 1232u);
    }
  }
}

// 40, 60 and 200 A records of one name: over UDP what does not fit the
// client's size is cut with TC; over TCP the whole set arrives.
TEST_F(LocalAnswerTest, LargeSetsAreTruncatedOverUdpAndWholeOverTcp) {
  const std::vector<std::pair<std::string, std::string>> transports = {
      {"udp", "-"}, {"udp", "512"}, {"udp", "1232"}, {"tcp", "-"}, {"tcp", "1232"}};
  const std::vector<int> sizes = {40, 60, 200};
  std::vector<Probe> probes;
  for (int n : sizes) {
    for (const auto& [transport, edns] : transports) probes.push_back({ManyName(n), "A", transport, edns});
  }
  std::vector<ProbeReply> replies = Ask(probes);
  ASSERT_EQ(replies.size(), probes.size());
  for (size_t i = 0; i < probes.size(); i++) {
    int n = sizes[i / transports.size()];
    const Probe& probe = probes[i];
    const ProbeReply& reply = replies[i];
    SCOPED_TRACE(probe.Text() + "\n  reply: " + reply.line.substr(0, 300));
    if (!reply.ok) {
      ADD_FAILURE() << "dnspython cannot read the reply";
      continue;
    }
    EXPECT_EQ(reply.stream, "") << "two questions back to back on one TCP connection, as glibc sends them";
    bool edns = probe.edns != "-";
    size_t limit = probe.transport == "tcp" ? 65535 : edns ? std::stoul(probe.edns) : 512;
    // Compressed: each record points at the question name (2 + 10 + 4 bytes).
    size_t whole = 12 + probe.name.size() + 2 + 4 + 16 * static_cast<size_t>(n) + (edns ? 11 : 0);
    bool truncated = whole > limit;
    EXPECT_LE(reply.length, limit);
    EXPECT_EQ(reply.flags.count("TC"), truncated ? 1u : 0u) << "whole reply " << whole << " bytes, limit " << limit;
    EXPECT_EQ(reply.rcode, "NOERROR");
    if (truncated) continue;
    std::set<std::string> expected, got;
    for (int k = 1; k <= n; k++) expected.insert(ManyAddress(n, k));
    for (const std::string& record : reply.answer) {
      if (record.rfind(probe.name + ". A ", 0) == 0) got.insert(record.substr(record.rfind(' ') + 1));
    }
    EXPECT_EQ(reply.answer.size(), static_cast<size_t>(n)) << "records in the answer";
    EXPECT_TRUE(got == expected) << Difference(got, expected);
  }
}

}  // namespace
