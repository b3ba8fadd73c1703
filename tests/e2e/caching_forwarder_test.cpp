// The caching forwarder as a whole program: knotd as the external server in
// a network namespace of the test's own, the server on 127.0.0.1:53
// forwarding to it, dig as the client. What knotd was asked is read from its
// own statistics (mod-stats through knotc), never from the server.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kNetnsPrefix = "veltrin-cf";
constexpr const char* kUpstream = "127.0.0.2";  // knotd serving up.test and slow.test
// knotd serving only sf.up.test, whose file is missing: REFUSED for the
// names of up.test, SERVFAIL for those in sf.up.test.
constexpr const char* kRefuser = "127.0.0.3";
constexpr uint16_t kSecondPort = 5300;  // a second server beside the one on port 53

// Negative answers of up.test live 3 s: the SOA's own TTL, smaller than its
// minimum field (a server reading the minimum alone would keep them an hour).
constexpr const char* kUpZone =
    "$ORIGIN up.test.\n$TTL 300\n"
    "@ 3 SOA ns.up.test. admin.up.test. 1 900 300 86400 3600\n"
    "@ NS ns\nns A 127.0.0.2\n"
    "www A 192.0.2.80\nwww AAAA 2001:db8::80\n"
    "alias CNAME www\n"
    "v4 A 192.0.2.4\n"
    "short 2 A 192.0.2.2\n"
    "blocked A 192.0.2.66\n"
    "x.sf A 192.0.2.90\n";
// Negative answers a day long, beyond what a cache keeps them.
constexpr const char* kSlowZone =
    "$ORIGIN slow.test.\n$TTL 86400\n"
    "@ SOA ns.up.test. admin.up.test. 1 900 300 86400 86400\n"
    "@ NS ns.up.test.\n";

// ---- dig's output ----

struct Record {
  std::string owner;
  long ttl = -1;
  std::string type, data;
};

struct Reply {
  std::string status;  // "" when no reply came
  std::string flags;   // " qr rd ra "
  std::vector<Record> answer, authority;
  std::string text;

  bool Flag(const std::string& flag) const { return flags.find(" " + flag + " ") != std::string::npos; }
};

Reply ParseDig(const std::string& text) {
  Reply reply;
  reply.text = text;
  std::vector<Record>* section = nullptr;
  std::smatch m;
  static const std::regex status("status: ([A-Z]+)");
  static const std::regex flags(";; flags:([a-z ]*);");
  for (const std::string& line : Split(text, "\n")) {
    if (std::regex_search(line, m, status)) {
      reply.status = m[1];
    } else if (std::regex_search(line, m, flags)) {
      reply.flags = std::string(m[1]) + " ";
    } else if (line.rfind(";; ANSWER SECTION:", 0) == 0) {
      section = &reply.answer;
    } else if (line.rfind(";; AUTHORITY SECTION:", 0) == 0) {
      section = &reply.authority;
    } else if (line.empty() || line[0] == ';') {
      if (line.rfind(";; ", 0) == 0 && line.find("SECTION:") != std::string::npos) section = nullptr;
    } else if (section != nullptr) {
      std::istringstream fields(line);
      Record r;
      std::string klass;
      fields >> r.owner >> r.ttl >> klass >> r.type;
      std::getline(fields >> std::ws, r.data);
      section->push_back(r);
    }
  }
  return reply;
}

// "owner TYPE data" lines, with the TTL after the owner when asked for.
std::string Content(const std::vector<Record>& records, bool ttl = false) {
  std::string text;
  for (const Record& r : records)
    text += r.owner + (ttl ? " " + std::to_string(r.ttl) : "") + " " + r.type + " " + r.data + "\n";
  return text;
}

// What a client makes of a reply: no reply at all, or its status and answer.
std::string Outcome(const Reply& reply) {
  if (reply.status.empty()) return "no reply";
  return "status " + reply.status + ", answer: " + Content(reply.answer);
}

// ---- the peers ----

// knotd on one address of the namespace, with its questions counted.
class Knot {
 public:
  // zones: name and file text; an empty text leaves the file missing, so
  // knotd has the zone but cannot load it.
  bool Start(const PeerNetns& netns, const std::string& address,
             const std::vector<std::pair<std::string, std::string>>& zones, const std::string& probe,
             const std::string& expected) {
    const std::string& d = dir_.path();
    std::string conf = "server:\n  rundir: \"" + d + "\"\n  listen: " + address + "@53\n";
    conf += "database:\n  storage: \"" + d + "\"\n";
    conf += "control:\n  listen: \"" + dir_.File("knot.sock") + "\"\n";
    conf += "log:\n  - target: stdout\n    any: info\n";
    conf += "mod-stats:\n  - id: count\n    request-protocol: on\n    query-type: on\n";
    conf += "template:\n  - id: default\n    global-module: mod-stats/count\n";
    conf += "zone:\n";
    for (const auto& [name, text] : zones) {
      if (!text.empty()) WriteTextFile(dir_.File(name + ".zone"), text);
      conf += "  - domain: " + name + "\n    file: \"" + dir_.File(name + ".zone") + "\"\n";
    }
    WriteTextFile(dir_.File("knot.conf"), conf);
    daemon_.Start(netns.name(), {"/usr/sbin/knotd", "-c", dir_.File("knot.conf")}, dir_.File("knotd.log"));
    for (int i = 0; i < 30; i++) {
      if (netns.Exec("dig @" + address + " +time=1 +tries=1 " + probe, 5).output.find(expected) != std::string::npos)
        return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  void Kill() { daemon_.Stop(); }
  std::string Log() const { return daemon_.Log(); }

  // Questions knotd has taken since it started; -1 when knotc cannot tell.
  long Asked() const {
    CommandResult r = RunCommandLine("/usr/sbin/knotc -s " + dir_.File("knot.sock") + " stats", 5);
    if (r.status != 0) return -1;
    std::smatch m;
    // knotc leaves out counters that are still 0.
    if (!std::regex_search(r.output, m, std::regex("server-operation\\[query\\] = ([0-9]+)"))) return 0;
    return std::stol(m[1]);
  }

 private:
  TempDir dir_;
  Daemon daemon_;
};

// nimbard on 127.0.0.1 in the namespace, with a data folder of its own.
struct Nimbard {
  Nimbard(const std::string& settings, uint16_t port = 53) : process(dir, settings, port) {}

  bool Start(const PeerNetns& netns) {
    bool started = false;
    netns.Run([&] { started = process.Start(); });
    return started;
  }
  std::string Log() const { return "\n--- the server's log:\n" + Tail(process.Log(), 3000); }

  TempDir dir;
  ServerProcess process;
};

// The settings of a server forwarding to knotd alone.
std::string Forwarder(const std::string& more) {
  return std::string("Domain=home.lan\nInclude=127.0.0.1\nDNS1=") + kUpstream + "\n" + more;
}

class CachingForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "a network namespace and port 53 need root";
    for (const char* tool : {"/usr/sbin/knotd", "/usr/sbin/knotc", "/usr/bin/dig"})
      ASSERT_TRUE(FileExists(tool)) << tool << " is missing (scripts/install-deps installs it)";
    netns_ = std::make_unique<PeerNetns>(kNetnsPrefix, std::vector<std::string>{kUpstream, kRefuser});
    ASSERT_TRUE(netns_->ok()) << "could not make the network namespace " << netns_->name();
    ASSERT_TRUE(upstream_.Start(*netns_, kUpstream, {{"up.test", kUpZone}, {"slow.test", kSlowZone}},
                                "+short www.up.test A", "192.0.2.80"))
        << "knotd does not answer: " << upstream_.Log();
    ASSERT_GE(upstream_.Asked(), 1) << "knotd does not count its questions";
  }

  // dig in the namespace against the server on 127.0.0.1:port, one try of
  // at most `seconds`.
  Reply Ask(const std::string& question, uint16_t port = 53, int seconds = 2) {
    CommandResult r = netns_->Exec(
        "dig @127.0.0.1 -p " + std::to_string(port) + " +time=" + std::to_string(seconds) + " +tries=1 " + question,
        seconds + 5);
    return ParseDig(r.output);
  }

  // Declared in the order of building; torn down the other way round.
  std::unique_ptr<PeerNetns> netns_;
  Knot upstream_;
};

// ---- answers from the cache ----

// "CacheAddresses" 1 answers a repeated address question (and the alias
// chain in front of it) from the cache, as a recursive answer whose TTL
// counts down; with 0 every one is forwarded.
TEST_F(CachingForwarderTest, AddressesAskedTwiceAreForwardedOnceWithCacheAddresses) {
  struct Case {
    const char* question;
    const char* answer;
  };
  const Case cases[] = {
      {"www.up.test A", "www.up.test. A 192.0.2.80\n"},
      {"www.up.test AAAA", "www.up.test. AAAA 2001:db8::80\n"},
      {"alias.up.test A", "alias.up.test. CNAME www.up.test.\nwww.up.test. A 192.0.2.80\n"},
  };
  const long count = static_cast<long>(std::size(cases));
  for (int setting : {1, 0}) {
    SCOPED_TRACE("CacheAddresses=" + std::to_string(setting));
    Nimbard server(Forwarder("CacheAddresses=" + std::to_string(setting) + "\n"));
    ASSERT_TRUE(server.Start(*netns_)) << server.Log();
    long before = upstream_.Asked();
    std::vector<Reply> first;
    for (const Case& c : cases) first.push_back(Ask(c.question));
    EXPECT_EQ(upstream_.Asked() - before, count);
    // A second at least, so that a TTL counting down shows it.
    std::this_thread::sleep_for(milliseconds(1100));
    before = upstream_.Asked();
    for (size_t i = 0; i < std::size(cases); i++) {
      Reply second = Ask(cases[i].question);
      SCOPED_TRACE(std::string(cases[i].question) + "\n--- first reply:\n" + first[i].text + "--- second reply:\n" +
                   second.text);
      EXPECT_EQ(first[i].status, "NOERROR");
      EXPECT_EQ(Content(first[i].answer), cases[i].answer);
      EXPECT_EQ(second.status, "NOERROR");
      ASSERT_EQ(Content(second.answer), cases[i].answer);
      if (setting == 0) continue;
      EXPECT_TRUE(second.Flag("ra") && !second.Flag("aa")) << "flags:" << second.flags;
      for (size_t r = 0; r < second.answer.size(); r++) {
        EXPECT_LT(second.answer[r].ttl, first[i].answer[r].ttl) << "the TTL counts down";
        EXPECT_GE(second.answer[r].ttl, first[i].answer[r].ttl - 10);
      }
    }
    EXPECT_EQ(upstream_.Asked() - before, setting == 1 ? 0 : count) << server.Log();
  }

  // "ClientTTL" clamps answers from the cache as it clamps relayed ones.
  Nimbard clamped(Forwarder("CacheAddresses=1\nClientTTL=60\n"));
  ASSERT_TRUE(clamped.Start(*netns_)) << clamped.Log();
  const long before = upstream_.Asked();
  for (const char* when : {"relayed", "from the cache"}) {
    Reply reply = Ask("www.up.test A");
    EXPECT_EQ(Content(reply.answer, true), "www.up.test. 60 A 192.0.2.80\n") << when << "\n" << reply.text;
  }
  EXPECT_EQ(upstream_.Asked() - before, 1);
}

// With "CacheAddresses" 1 NXDOMAIN and NODATA answers are kept for the
// smaller of the SOA's TTL and its minimum field, at most 3 hours, and
// answered with the SOA in the authority section.
TEST_F(CachingForwarderTest, NegativeAnswersAreCachedForTheirNegativeTtl) {
  struct Case {
    const char* question;
    const char* status;
    const char* zone;
    long most;     // the SOA's TTL in the cached answer is at most this
    bool expires;  // within the test: forwarded again after 5 s
  };
  const Case cases[] = {
      {"nx.up.test A", "NXDOMAIN", "up.test.", 3, true},
      {"v4.up.test AAAA", "NOERROR", "up.test.", 3, true},  // NODATA
      {"gone.up.test MX", "NXDOMAIN", "up.test.", 3, true},
      {"nx.slow.test A", "NXDOMAIN", "slow.test.", 3 * 3600, false},
  };
  Nimbard server(Forwarder("CacheAddresses=1\n"));
  ASSERT_TRUE(server.Start(*netns_)) << server.Log();

  steady_clock::time_point cached = steady_clock::now();
  long before = upstream_.Asked();
  for (const Case& c : cases) {
    Reply reply = Ask(c.question);
    EXPECT_EQ(reply.status, c.status) << c.question << "\n" << reply.text;
  }
  EXPECT_EQ(upstream_.Asked() - before, static_cast<long>(std::size(cases)));

  before = upstream_.Asked();
  for (const Case& c : cases) {
    Reply reply = Ask(c.question);
    SCOPED_TRACE(std::string(c.question) + " from the cache\n" + reply.text);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.answer.size(), 0u);
    EXPECT_TRUE(reply.Flag("ra") && !reply.Flag("aa")) << "flags:" << reply.flags;
    ASSERT_EQ(reply.authority.size(), 1u);
    EXPECT_EQ(reply.authority[0].owner, c.zone);
    EXPECT_EQ(reply.authority[0].type, "SOA");
    EXPECT_LE(reply.authority[0].ttl, c.most);
  }
  EXPECT_EQ(upstream_.Asked() - before, 0) << "negative answers were forwarded again" << server.Log();

  // 3 s and whatever the server's clock rounds.
  std::this_thread::sleep_until(cached + milliseconds(5000));
  before = upstream_.Asked();
  long expiring = 0;
  for (const Case& c : cases) {
    Reply reply = Ask(c.question);
    EXPECT_EQ(reply.status, c.status) << c.question << " after 5 s\n" << reply.text;
    expiring += c.expires;
  }
  EXPECT_EQ(upstream_.Asked() - before, expiring) << "only the expired answers are forwarded again" << server.Log();
}

// ---- blocking ----

// "BlockBeforeForward" 1: blocked names get the block address at once, the
// external server never learns them, and no external server is needed.
TEST_F(CachingForwarderTest, BlockedNamesReachNoUpstream) {
  struct Case {
    const char* question;
    const char* answer;
  };
  const Case cases[] = {
      {"blocked.up.test A", "blocked.up.test. 60 A 127.0.0.1\n"},
      {"blocked.up.test AAAA", "blocked.up.test. 60 AAAA ::1\n"},
      {"www.blocked.up.test A", "www.blocked.up.test. 60 A 127.0.0.1\n"},  // below a blocked domain
  };
  for (bool upstream : {true, false}) {
    SCOPED_TRACE(upstream ? "forwarding to knotd" : "no external server");
    Nimbard server(upstream ? Forwarder("BlockBeforeForward=1\n")
                            : "Domain=home.lan\nInclude=127.0.0.1\nBlockBeforeForward=1\n");
    WriteTextFile(server.dir.File("domains.blk"), "blocked.up.test\n");
    ASSERT_TRUE(server.Start(*netns_)) << server.Log();
    long before = upstream_.Asked();
    for (const Case& c : cases) {
      Reply reply = Ask(c.question);
      EXPECT_EQ(reply.status, "NOERROR") << c.question << "\n" << reply.text;
      EXPECT_EQ(Content(reply.answer, true), c.answer) << c.question << "\n" << reply.text;
    }
    EXPECT_EQ(upstream_.Asked() - before, 0) << server.Log();
    if (upstream) {
      EXPECT_EQ(Content(Ask("www.up.test A").answer), "www.up.test. A 192.0.2.80\n");
      EXPECT_EQ(upstream_.Asked() - before, 1) << "a name not blocked is forwarded";
    }
  }
}

// ---- when the external servers fail ----

// "ServeStale": with knotd gone, an expired entry answers with TTL 30 within
// the client's timeout; a name never seen fares as without the setting, and
// without it the expired entry is not used.
TEST_F(CachingForwarderTest, StaleEntriesAnswerWhenTheUpstreamIsGone) {
  Nimbard stale(Forwarder("CacheAddresses=1\nServeStale=86400\n"));
  Nimbard plain(Forwarder("CacheAddresses=1\n"), kSecondPort);
  ASSERT_TRUE(stale.Start(*netns_)) << stale.Log();
  ASSERT_TRUE(plain.Start(*netns_)) << plain.Log();
  for (uint16_t port : {uint16_t{53}, kSecondPort}) {
    Reply reply = Ask("short.up.test A", port);
    ASSERT_EQ(Content(reply.answer, true), "short.up.test. 2 A 192.0.2.2\n") << reply.text;
  }
  steady_clock::time_point cached = steady_clock::now();
  upstream_.Kill();
  // Past the TTL of 2 s, whatever the server's clock rounds.
  std::this_thread::sleep_until(cached + milliseconds(4500));

  size_t logged = stale.process.Log().size();
  Reply old = Ask("short.up.test A", 53, 4);
  EXPECT_EQ(old.status, "NOERROR") << old.text << stale.Log();
  EXPECT_EQ(Content(old.answer, true), "short.up.test. 30 A 192.0.2.2\n") << old.text;

  Reply never = Ask("never.up.test A", 53, 4);
  Reply never_plain = Ask("never.up.test A", kSecondPort, 4);
  Reply expired_plain = Ask("short.up.test A", kSecondPort, 4);
  EXPECT_EQ(Outcome(never), Outcome(never_plain)) << "a name never seen\n"
                                                  << never.text << "--- without the setting:\n"
                                                  << never_plain.text;
  EXPECT_EQ(Outcome(expired_plain), Outcome(never_plain)) << "without the setting\n" << expired_plain.text;
  EXPECT_TRUE(stale.process.Running() && plain.process.Running());
  // Read last: the line may wait in the log's buffer until the server's next flush.
  EXPECT_NE(LinesWith(Lower(stale.process.Log().substr(logged)), {"stale"}).find("short.up.test"), std::string::npos)
      << "the stale answer is logged as such" << stale.Log();
}

// "NextOnServfail" 1: a REFUSED or SERVFAIL reply of the first server sends
// the question on to the second, whose answer the client gets; with 0 the
// first server's reply is relayed as before.
TEST_F(CachingForwarderTest, NextOnServfailTakesTheNextServersAnswer) {
  Knot refuser;
  ASSERT_TRUE(refuser.Start(*netns_, kRefuser, {{"sf.up.test", ""}}, "www.up.test A", "status: REFUSED"))
      << refuser.Log();
  struct Case {
    const char* question;
    const char* first;  // the first server's rcode
    const char* answer;
  };
  const Case cases[] = {
      {"www.up.test A", "REFUSED", "www.up.test. A 192.0.2.80\n"},
      {"x.sf.up.test A", "SERVFAIL", "x.sf.up.test. A 192.0.2.90\n"},
  };
  for (int setting : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("NextOnServfail=" + std::to_string(setting) + ", " + c.question + " (" + c.first + " first)");
      // A server of its own for each question, so that the first server is asked first.
      Nimbard server(std::string("Domain=home.lan\nInclude=127.0.0.1\nDNS1=") + kRefuser + "\nDNS2=" + kUpstream +
                     "\nNextOnServfail=" + std::to_string(setting) + "\n");
      ASSERT_TRUE(server.Start(*netns_)) << server.Log();
      long refused_before = refuser.Asked(), before = upstream_.Asked();
      Reply reply = Ask(c.question, 53, 4);
      EXPECT_EQ(refuser.Asked() - refused_before, 1);
      if (setting == 1) {
        EXPECT_EQ(reply.status, "NOERROR") << reply.text << server.Log();
        EXPECT_EQ(Content(reply.answer), c.answer) << reply.text;
        EXPECT_EQ(upstream_.Asked() - before, 1);
      } else {
        EXPECT_EQ(reply.status, c.first) << reply.text << server.Log();
        EXPECT_EQ(upstream_.Asked() - before, 0);
      }
    }
  }
}

}  // namespace
