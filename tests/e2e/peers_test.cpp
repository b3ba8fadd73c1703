// Real DNS programs as peers of the whole server, in a network namespace of
// the test's own: BIND and knot as its secondaries, glibc over TCP, kdig on a
// kept connection, a client that pipelines its questions, unbound forwarding
// to it over TCP, and dnsperf over TCP. The server listens on 127.0.0.1:53
// and forwards to knotd on 127.0.0.2:53 (example.test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"  // with ldns

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kNetnsPrefix = "veltrin-pr";
constexpr const char* kUpstream = "127.0.0.2";  // knotd, for example.test
constexpr const char* kBind = "127.0.0.3";      // named as a secondary
constexpr const char* kKnot = "127.0.0.4";      // knotd as a secondary
constexpr const char* kUnbound = "127.0.0.5";
// glibc asks again after 5 s when a reply is missing; loopback answers come in milliseconds.
constexpr auto kAtOnce = std::chrono::seconds(4);
// A key for rndc inside the test's namespace only.
constexpr const char* kRndcKey =
    "key \"rndc-key\" { algorithm hmac-sha256; secret \"dmVsdHJpbi1wZWVycy10ZXN0LXJuZGMta2V5LTAwMDA=\"; };\n";

constexpr const char* kZone =
    "$ORIGIN home.lan.\n$TTL 300\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc10\tA\t192.168.1.10\n"
    "dual\tA\t192.168.1.20\n"
    "dual\tAAAA\t2001:db8::20\n"
    "www\tCNAME\tpc10\n"
    "nas\tCNAME\twww.example.test.\n";

// Lines of a log that hold one of the words in any letter case, leaving out
// lines that hold one of the known harmless phrases.
std::string Complaints(const std::string& log, const std::vector<std::string>& words,
                       const std::vector<std::string>& harmless = {}) {
  std::string found;
  for (const std::string& line : Split(log, "\n")) {
    std::string lower = Lower(line);
    auto in = [](const std::string& text) {
      return [&text](const std::string& part) { return text.find(part) != std::string::npos; };
    };
    if (std::any_of(words.begin(), words.end(), in(lower)) && std::none_of(harmless.begin(), harmless.end(), in(line)))
      found += line + "\n";
  }
  return found;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- a client that sends every question before reading any reply ----

struct Asked {
  std::string name;
  uint16_t type;
  int rcode;
  std::string record;  // the end of one answer record ("A 192.0.2.80"); "" for none
};

struct PipelineResult {
  std::vector<std::vector<uint8_t>> messages;  // in the order they came
  std::string ending;                          // how the reading ended, when it ended early
  size_t stray_bytes = 0;                      // behind the last whole message
};

// One TCP connection to 127.0.0.1:53 (of the calling thread's namespace):
// all questions in one write, ids 0x5100 + index, then exactly as many
// messages read back within the budget.
PipelineResult AskPipelined(const std::vector<Asked>& questions, milliseconds budget) {
  PipelineResult result;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < questions.size(); i++) {
    RequestSpec spec;
    spec.id = static_cast<uint16_t>(0x5100 + i);
    spec.questions.push_back({questions[i].name, questions[i].type});
    std::vector<uint8_t> wire = BuildRequest(spec);
    out.push_back(static_cast<uint8_t>(wire.size() >> 8));
    out.push_back(static_cast<uint8_t>(wire.size()));
    out.insert(out.end(), wire.begin(), wire.end());
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    result.ending = "could not connect and send";
    if (s >= 0) close(s);
    return result;
  }
  std::vector<uint8_t> in;
  steady_clock::time_point deadline = steady_clock::now() + budget;
  bool closed = false;
  // Reads until the deadline, taking whole messages off the front.
  auto read_until = [&](steady_clock::time_point until, bool stop_at_all) {
    while (!closed && !(stop_at_all && result.messages.size() >= questions.size())) {
      auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now()).count();
      if (left <= 0) return;
      pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buffer[65536];
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        return;
      }
      in.insert(in.end(), buffer, buffer + n);
      while (in.size() >= 2 && in.size() >= 2u + (in[0] << 8 | in[1])) {
        size_t length = in[0] << 8 | in[1];
        result.messages.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + 2 + static_cast<long>(length));
      }
    }
  };
  read_until(deadline, true);
  if (result.messages.size() < questions.size()) {
    result.ending = closed ? "the server closed the connection" : "no more replies within the time";
  } else {
    read_until(steady_clock::now() + milliseconds(300), false);  // nothing more may come
  }
  result.stray_bytes = in.size();
  close(s);
  return result;
}

// What is wrong with the replies, one line per fault; "" when each question
// got exactly one well-formed reply of its own.
std::string JudgePipelined(const std::vector<Asked>& questions, const PipelineResult& result) {
  std::string faults;
  if (!result.ending.empty())
    faults += result.ending + " after " + std::to_string(result.messages.size()) + " of " +
              std::to_string(questions.size()) + " replies\n";
  std::vector<int> replies(questions.size(), 0);
  for (const std::vector<uint8_t>& message : result.messages) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, message.data(), message.size()) != LDNS_STATUS_OK) {
      faults += "a message of " + std::to_string(message.size()) + " bytes does not parse\n";
      continue;
    }
    size_t index = static_cast<size_t>(ldns_pkt_id(pkt)) - 0x5100;
    ldns_rr_list* question = ldns_pkt_question(pkt);
    std::string owner, type;
    if (ldns_rr_list_rr_count(question) == 1) {
      char* text = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(question, 0)));
      owner = Lower(text);
      free(text);
      type = std::to_string(ldns_rr_get_type(ldns_rr_list_rr(question, 0)));
    }
    ldns_pkt_free(pkt);
    if (index >= questions.size()) {
      faults += "a reply with an id nobody asked: " + std::to_string(index + 0x5100) + "\n";
      continue;
    }
    const Asked& asked = questions[index];
    std::string label = asked.name + " " + std::to_string(asked.type);
    if (owner != asked.name + "." || type != std::to_string(asked.type)) {
      faults += "the reply for " + label + " holds the question " + owner + " " + type + "\n";
      continue;
    }
    if (++replies[index] > 1) faults += "a second reply for " + label + "\n";
    ParsedReply reply = ParseReply(message.data(), message.size());
    if (reply.rcode != asked.rcode)
      faults += label + ": rcode " + std::to_string(reply.rcode) + ", not " + std::to_string(asked.rcode) + "\n";
    bool found = asked.record.empty();
    for (const std::string& record : reply.answer) {
      if (record.size() >= asked.record.size() &&
          record.compare(record.size() - asked.record.size(), std::string::npos, asked.record) == 0)
        found = true;
    }
    if (!found) faults += label + ": no answer record ending in \"" + asked.record + "\"\n";
  }
  for (size_t i = 0; i < questions.size(); i++) {
    if (replies[i] == 0) faults += "no reply for " + questions[i].name + " " + std::to_string(questions[i].type) + "\n";
  }
  if (result.stray_bytes != 0) faults += std::to_string(result.stray_bytes) + " bytes behind the last message\n";
  return faults;
}

// ---- the fixture ----

// nimbard on 127.0.0.1:53 of a fresh namespace, primary for home.lan with
// transfers and updates granted to loopback, forwarding to knotd beside it
// (www.example.test A 192.0.2.80 and AAAA 2001:db8::80; mail and f1..f8).
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "a network namespace and port 53 need root";
    for (const char* tool : {"/usr/sbin/knotd", "/usr/bin/dig"})
      ASSERT_TRUE(FileExists(tool)) << tool << " is missing (scripts/install-deps installs it)";
    netns_ = std::make_unique<PeerNetns>(kNetnsPrefix, std::vector<std::string>{kUpstream, kBind, kKnot, kUnbound});
    ASSERT_TRUE(netns_->ok()) << "could not make the network namespace " << netns_->name();
    StartUpstream();
    if (HasFatalFailure()) return;
    WriteTextFile(server_dir_.File("name.db"), kZone);
    // Bound to 127.0.0.1 alone, so that the peers can take port 53 beside it.
    server_ = std::make_unique<ServerProcess>(server_dir_,
                                              std::string("Domain=home.lan\nDNS1=") + kUpstream +
                                                  "\nInclude=127.0.0.1\nAutoIf=0\nAccessControl=1\n"
                                                  "[Access]\n0=Q Z U,127.0.0.0-127.255.255.255\n",
                                              53);
    bool started = false;
    netns_->Run([&] { started = server_->Start(); });
    ASSERT_TRUE(started) << server_->Log();
  }

  void StartUpstream() {
    std::string zone =
        "$ORIGIN example.test.\n$TTL 300\n"
        "@ SOA ns.example.test. admin.example.test. 1 900 300 86400 600\n"
        "@ NS ns\nns A 127.0.0.2\nwww A 192.0.2.80\nwww AAAA 2001:db8::80\nmail A 192.0.2.25\n";
    for (int i = 1; i <= 8; i++) zone += "f" + std::to_string(i) + " A 192.0.2." + std::to_string(100 + i) + "\n";
    WriteTextFile(upstream_dir_.File("example.test.zone"), zone);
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

  // Polls a command inside the namespace until its output holds `expected`
  // (30 tries, 200 ms apart).
  bool WaitFor(const std::string& command, const std::string& expected) {
    for (int i = 0; i < 30; i++) {
      if (netns_->Exec(command, 5).output.find(expected) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  std::string Dig(const std::string& server, const std::string& args) {
    return netns_->Exec("dig @" + server + " +time=2 +tries=1 " + args, 10).output;
  }

  // nsupdate against our server; returns what went wrong, "" when the
  // server has the new record.
  std::string AddByUpdate(const std::string& name, const std::string& address) {
    WriteTextFile(server_dir_.File("nsupdate.txt"),
                  "server 127.0.0.1 53\nzone home.lan\nupdate add " + name + " 300 A " + address + "\nsend\n");
    CommandResult update = netns_->Exec("nsupdate -t 5 " + server_dir_.File("nsupdate.txt"), 15);
    if (update.status != 0) return "nsupdate failed: " + update.output;
    std::string answer = Trim(Dig("127.0.0.1", "+short " + name + " A"));
    return answer == address ? "" : "our server answers \"" + answer + "\" after the update";
  }

  std::string SerialAt(const std::string& server) {
    std::vector<std::string> soa = Split(Trim(Dig(server, "+short home.lan SOA")), " ");
    return soa.size() == 7 ? soa[2] : "(no SOA)";
  }

  std::string ServerLogTail() { return "\n--- our server's log:\n" + Tail(server_->Log(), 2000); }

  // Declared in the order of building; torn down the other way round.
  std::unique_ptr<PeerNetns> netns_;
  TempDir upstream_dir_;
  Daemon upstream_;
  TempDir server_dir_;
  std::unique_ptr<ServerProcess> server_;
};

// ---- secondaries ----

// named's first transfer is an AXFR; the refresh after the update asks IXFR,
// which the server answers with the whole zone in the AXFR form on the same
// connection (named would log "resetting" had it to ask again by AXFR).
TEST_F(PeersTest, BindSecondaryTakesAnUpdateOnRefresh) {
  ASSERT_TRUE(FileExists("/usr/sbin/named") && FileExists("/usr/sbin/rndc"))
      << "named and rndc are missing (scripts/install-deps installs bind9)";
  NamedDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string conf = "options {\n  directory \"" + dir.path() + "\";\n";
  conf += "  pid-file \"" + dir.File("named.pid") + "\";\n";
  conf += "  session-keyfile \"" + dir.File("session.key") + "\";\n";
  conf += std::string("  listen-on port 53 { ") + kBind + "; };\n  listen-on-v6 { none; };\n";
  conf += "  recursion no;\n  dnssec-validation no;\n  notify no;\n};\n";
  conf += kRndcKey;
  conf += std::string("controls { inet ") + kBind + " port 953 allow { 127.0.0.0/8; } keys { \"rndc-key\"; }; };\n";
  conf += "zone \"home.lan\" { type secondary; primaries { 127.0.0.1; }; file \"home.lan.db\"; };\n";
  WriteTextFile(dir.File("named.conf"), conf);
  WriteTextFile(dir.File("rndc.conf"), std::string(kRndcKey) + "options { default-key \"rndc-key\"; default-server " +
                                           kBind + "; default-port 953; };\n");
  Daemon named;
  named.Start(netns_->name(), {"/usr/sbin/named", "-g", "-4", "-n", "1", "-c", dir.File("named.conf")},
              dir.File("named.log"));
  ASSERT_TRUE(WaitFor(std::string("dig @") + kBind + " +time=1 +tries=1 +short pc10.home.lan A", "192.168.1.10"))
      << "named did not take the zone at start\n"
      << named.Log() << ServerLogTail();

  ASSERT_EQ(AddByUpdate("new.home.lan", "10.53.0.7"), "");
  CommandResult refresh = netns_->Exec("rndc -c " + dir.File("rndc.conf") + " refresh home.lan", 15);
  ASSERT_EQ(refresh.status, 0) << refresh.output << named.Log();
  EXPECT_TRUE(WaitFor(std::string("dig @") + kBind + " +time=1 +tries=1 +short new.home.lan A", "10.53.0.7"))
      << "named did not take the update on refresh\n"
      << named.Log() << ServerLogTail();
  EXPECT_EQ(SerialAt(kBind), SerialAt("127.0.0.1"));
  // The "built with" line lists compiler flags such as -Werror.
  EXPECT_EQ(Complaints(named.WholeLog(),
                       {"error", "fail", "unexpected", "refused", "timed out", "formerr", "servfail", "notimp", "bad ",
                        "malformed", "denied", "not loaded", "resetting"},
                       {"built with"}),
            "")
      << named.Log();
  EXPECT_TRUE(named.Running()) << named.Log();
}

// knotd bootstraps the zone by AXFR; its refresh after the update asks IXFR
// and takes the whole zone in the AXFR form, without a warning.
TEST_F(PeersTest, KnotSecondaryTakesAnUpdateOnRefresh) {
  ASSERT_TRUE(FileExists("/usr/sbin/knotc")) << "knotc is missing (scripts/install-deps installs knot)";
  TempDir dir;
  std::string conf = "server:\n  rundir: \"" + dir.path() + "\"\n  listen: " + kKnot + "@53\n";
  conf += "database:\n  storage: \"" + dir.path() + "\"\n";
  conf += "control:\n  listen: \"" + dir.File("knot.sock") + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n";
  conf += "remote:\n  - id: primary\n    address: 127.0.0.1@53\n";
  conf += "zone:\n  - domain: home.lan\n    master: primary\n    file: \"" + dir.File("home.lan.zone") + "\"\n";
  WriteTextFile(dir.File("knot.conf"), conf);
  Daemon knotd;
  knotd.Start(netns_->name(), {"/usr/sbin/knotd", "-c", dir.File("knot.conf")}, dir.File("knotd.log"));
  ASSERT_TRUE(WaitFor(std::string("dig @") + kKnot + " +time=1 +tries=1 +short pc10.home.lan A", "192.168.1.10"))
      << "knotd did not take the zone at start\n"
      << knotd.Log() << ServerLogTail();

  ASSERT_EQ(AddByUpdate("new.home.lan", "10.53.0.8"), "");
  CommandResult refresh = RunCommandLine("/usr/sbin/knotc -s " + dir.File("knot.sock") + " zone-refresh home.lan", 15);
  ASSERT_EQ(refresh.status, 0) << refresh.output << knotd.Log();
  EXPECT_TRUE(WaitFor(std::string("dig @") + kKnot + " +time=1 +tries=1 +short new.home.lan A", "10.53.0.8"))
      << "knotd did not take the update on refresh\n"
      << knotd.Log() << ServerLogTail();
  EXPECT_EQ(SerialAt(kKnot), SerialAt("127.0.0.1"));
  EXPECT_EQ(Complaints(knotd.WholeLog(), {"error:", "critical:", "warning:"}, {}), "") << knotd.Log();
  EXPECT_TRUE(knotd.Running()) << knotd.Log();
}

// ---- clients over TCP ----

// With use-vc glibc asks A and AAAA back to back on one TCP connection.
TEST_F(PeersTest, GlibcOverTcpResolvesLocalAndForwardedNames) {
  ASSERT_TRUE(FileExists("/usr/bin/getent"));
  WriteTextFile(netns_->EtcFile("resolv.conf"), "nameserver 127.0.0.1\noptions use-vc\n");
  struct Case {
    const char* name;
    std::set<std::string> addresses;
  };
  const Case cases[] = {
      {"dual.home.lan", {"192.168.1.20", "2001:db8::20"}},
      {"pc10.home.lan", {"192.168.1.10"}},                   // AAAA: no data
      {"www.example.test", {"192.0.2.80", "2001:db8::80"}},  // forwarded
      {"nas.home.lan", {"192.0.2.80", "2001:db8::80"}},      // a local CNAME, the target forwarded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("getent ahosts ") + c.name);
    Lookup lookup = Getent(*netns_, "ahosts", c.name);
    EXPECT_TRUE(lookup.addresses == c.addresses) << Difference(lookup.addresses, c.addresses) << lookup.output;
    EXPECT_LT(lookup.took, kAtOnce) << "took " << lookup.took.count() << " ms (glibc waits 5 s for a missing reply)";
    EXPECT_NE(server_->Log().find(std::string("tcp) ") + c.name + " IN AAAA"), std::string::npos)
        << "glibc did not ask over TCP" << ServerLogTail();
  }
}

TEST_F(PeersTest, KdigAsksFiveQuestionsOnOneKeptConnection) {
  ASSERT_TRUE(FileExists("/usr/bin/kdig")) << "kdig is missing (scripts/install-deps installs knot-dnsutils)";
  CommandResult run = netns_->Exec(
      "kdig -d @127.0.0.1 +tcp +keepopen +time=3 +retry=0 pc10.home.lan A dual.home.lan AAAA www.home.lan A "
      "home.lan SOA nohost.home.lan A",
      30);
  const std::string& out = run.output;
  EXPECT_EQ(Count(out, "->>HEADER<<-"), 5u) << out;
  EXPECT_EQ(Count(out, "reused connection"), 4u) << "one connection for all five\n" << out;
  std::vector<std::string> statuses;
  std::regex status("status: ([A-Z]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it)
    statuses.push_back((*it)[1]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"NOERROR", "NOERROR", "NOERROR", "NOERROR", "NXDOMAIN"})) << out;
  for (const char* data : {"192.168.1.10", "2001:db8::20", "CNAME\tpc10.home.lan.", "hostmaster.home.lan."})
    EXPECT_NE(out.find(data), std::string::npos) << data << "\n" << out;
  EXPECT_EQ(LinesWith(out, {";; WARNING", ";; ERROR", "malformed"}), "") << out;
}

// Every question written before the first reply is read; the replies may
// come in any order, one per question.
TEST_F(PeersTest, PipelinedQuestionsAreEachAnsweredOnce) {
  const std::vector<Asked> local = {
      {"pc10.home.lan", 1, 0, "A 192.168.1.10"},
      {"dual.home.lan", 28, 0, "AAAA 2001:db8::20"},
      {"www.home.lan", 1, 0, "A 192.168.1.10"},
      {"nohost.home.lan", 1, 3, ""},
      {"home.lan", 6, 0, "SOA ns1.home.lan. hostmaster.home.lan. 2 3600 600 86400 300"},
      {"dual.home.lan", 1, 0, "A 192.168.1.20"},
      {"pc10.home.lan", 28, 0, ""},
      {"ns1.home.lan", 1, 0, "A 127.0.0.1"},
  };
  const std::vector<Asked> mixed = {
      {"f1.example.test", 1, 0, "A 192.0.2.101"},
      {"pc10.home.lan", 1, 0, "A 192.168.1.10"},
      {"f2.example.test", 1, 0, "A 192.0.2.102"},
      {"www.example.test", 28, 0, "AAAA 2001:db8::80"},
      {"dual.home.lan", 28, 0, "AAAA 2001:db8::20"},
      {"nas.home.lan", 1, 0, "A 192.0.2.80"},
      {"nothere.example.test", 1, 3, ""},
      {"nohost.home.lan", 1, 3, ""},
      {"f3.example.test", 1, 0, "A 192.0.2.103"},
      {"mail.example.test", 1, 0, "A 192.0.2.25"},
      {"f4.example.test", 1, 0, "A 192.0.2.104"},
      {"www.home.lan", 1, 0, "A 192.168.1.10"},
  };
  std::string serial = SerialAt("127.0.0.1");
  struct Case {
    const char* what;
    std::vector<Asked> questions;
  };
  std::vector<Case> cases = {{"local names", local}, {"local and forwarded names", mixed}};
  for (Case& c : cases) {
    for (Asked& q : c.questions) {
      if (q.type == 6) q.record = "SOA ns1.home.lan. hostmaster.home.lan. " + serial + " 3600 600 86400 300";
    }
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.questions.size()) + " questions on one connection");
    PipelineResult result;
    netns_->Run([&] { result = AskPipelined(c.questions, milliseconds(8000)); });
    EXPECT_EQ(JudgePipelined(c.questions, result), "") << ServerLogTail();
  }
}

// unbound sends its questions over TCP and keeps the connection for more;
// each reply must satisfy it without a "bogus" answer or a dropped reply.
TEST_F(PeersTest, UnboundForwardingOverTcpGetsEveryAnswer) {
  ASSERT_TRUE(FileExists("/usr/sbin/unbound")) << "unbound is missing (scripts/install-deps installs it)";
  TempDir dir;
  std::string conf = std::string("server:\n  interface: ") + kUnbound + "@53\n";
  conf += "  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir.path() + "\"\n";
  conf += "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 2\n  log-servfail: yes\n";
  conf += "  tcp-upstream: yes\n  do-not-query-localhost: no\n  access-control: 127.0.0.0/8 allow\n";
  conf += "  local-zone: \"test.\" nodefault\n";  // served locally by default
  conf += "remote-control:\n  control-enable: no\n";
  conf += "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@53\n";
  WriteTextFile(dir.File("unbound.conf"), conf);
  Daemon unbound;
  unbound.Start(netns_->name(), {"/usr/sbin/unbound", "-d", "-c", dir.File("unbound.conf")}, dir.File("unbound.log"));
  ASSERT_TRUE(WaitFor(std::string("dig @") + kUnbound + " +time=1 +tries=1 version.server CH TXT", "status:"))
      << unbound.Log();
  struct Case {
    const char* question;
    const char* status;
    const char* data;  // in the answer; "" for none
  };
  const Case cases[] = {
      {"pc10.home.lan A", "NOERROR", "192.168.1.10"},
      {"dual.home.lan AAAA", "NOERROR", "2001:db8::20"},
      {"www.home.lan A", "NOERROR", "192.168.1.10"},
      {"nas.home.lan AAAA", "NOERROR", "2001:db8::80"},
      {"www.example.test A", "NOERROR", "192.0.2.80"},
      {"nohost.home.lan A", "NXDOMAIN", ""},
      {"pc10.home.lan MX", "NOERROR", ""},
  };
  for (const Case& c : cases) {
    std::string out = Dig(kUnbound, std::string("+time=4 ") + c.question);
    SCOPED_TRACE(std::string("through unbound: ") + c.question + "\n" + out);
    EXPECT_NE(out.find(std::string("status: ") + c.status), std::string::npos);
    if (*c.data) {
      EXPECT_NE(out.find(c.data), std::string::npos);
    }
  }
  // Eight names at once: unbound sends them on its kept connections without
  // waiting for each reply.
  CommandResult burst = netns_->Exec(std::string("sh -c 'for i in 1 2 3 4 5 6 7 8; do dig @") + kUnbound +
                                         " +time=4 +tries=1 +short f$i.example.test A & done; wait'",
                                     20);
  std::set<std::string> got, expected;
  for (int i = 1; i <= 8; i++) expected.insert("192.0.2." + std::to_string(100 + i));
  for (const std::string& line : Split(Trim(burst.output), "\n")) got.insert(line);
  EXPECT_TRUE(got == expected) << Difference(got, expected) << burst.output;
  std::string log = server_->Log();
  EXPECT_NE(log.find("(127.0.0.1 tcp) f8.example.test IN A"), std::string::npos) << ServerLogTail();
  EXPECT_EQ(log.find(" udp) "), std::string::npos) << "unbound asked over UDP" << ServerLogTail();
  EXPECT_EQ(Complaints(unbound.WholeLog(), {"bogus", "dropped", "error:"}), "") << unbound.Log();
  EXPECT_TRUE(unbound.Running()) << unbound.Log();
}

TEST_F(PeersTest, DnsperfOverTcpLosesNoQuery) {
  // dnsperf is in Debian 12; scripts/install-deps installs it.
  ASSERT_TRUE(FileExists("/usr/bin/dnsperf")) << "dnsperf is missing (scripts/install-deps installs it)";
  WriteTextFile(server_dir_.File("dnsperf.txt"),
                "pc10.home.lan A\ndual.home.lan AAAA\nwww.home.lan A\nhome.lan SOA\nnohost.home.lan A\n"
                "pc10.home.lan MX\nns1.home.lan A\n");
  // Ten seconds, at most 2000 questions a second from two clients.
  CommandResult run = netns_->Exec(
      "dnsperf -m tcp -s 127.0.0.1 -p 53 -c 2 -l 10 -Q 2000 -t 3 -d " + server_dir_.File("dnsperf.txt"), 40);
  std::smatch lost, completed;
  ASSERT_TRUE(std::regex_search(run.output, lost, std::regex("Queries lost: +([0-9]+)"))) << run.output;
  ASSERT_TRUE(std::regex_search(run.output, completed, std::regex("Queries completed: +([0-9]+)"))) << run.output;
  EXPECT_EQ(lost[1], "0") << run.output;
  std::smatch reconnections;  // the server never closed a connection under load
  ASSERT_TRUE(std::regex_search(run.output, reconnections, std::regex("Reconnections: +([0-9]+)"))) << run.output;
  EXPECT_EQ(reconnections[1], "0") << run.output;
  EXPECT_GT(std::stol(completed[1]), 1000) << run.output;
  EXPECT_TRUE(server_->Running());
}

}  // namespace
