// What a forwarded question gets when its external server fails it:
// "NextOnServfail" asks the next server, "ServeStale" answers from expired
// or still live cache records. The real server between raw clients (or dig)
// and upstreams played by the test.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/udp_probe.h"
#include "tests/support/dns_wire.h"

namespace {

using udp_probe::Loopback;

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "ext\tCNAME\tshort.example.test.\n";

// The header and question of FakeUpstream's answer under another code.
std::vector<uint8_t> WithRcode(std::vector<uint8_t> r, uint8_t rcode) {
  if (r.size() < 12) return r;
  size_t pos = 12;
  while (pos < r.size() && r[pos] != 0) pos += 1u + r[pos];
  r.resize(pos + 5);
  r[3] = static_cast<uint8_t>(0x80 | rcode);
  r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
  return r;
}

std::vector<uint8_t> Refusing(const uint8_t* q, size_t n, std::string* name) {
  return WithRcode(FakeUpstream::Answer(q, n, name), 5);
}
std::vector<uint8_t> Failing(const uint8_t* q, size_t n, std::string* name) {
  return WithRcode(FakeUpstream::Answer(q, n, name), 2);
}

// An upstream that answers, fails, or answers late, as the test says.
enum class Mood { kAnswers, kFails, kSlow };
std::atomic<Mood> UpstreamMood{Mood::kAnswers};
constexpr int kSlowMs = 2600;  // past the 1800 ms of a stale answer, short of the worker's 3 s

// FakeUpstream's answer with every record's TTL set to 1.
std::vector<uint8_t> ShortLived(std::vector<uint8_t> r) {
  size_t pos = 12;
  auto skip_name = [&] {
    while (pos < r.size() && r[pos] != 0) pos += 1u + r[pos];
    pos++;
  };
  skip_name();
  pos += 4;
  for (int i = r[6] << 8 | r[7]; i > 0 && pos < r.size(); i--) {
    skip_name();
    if (pos + 10 > r.size()) break;
    r[pos + 4] = r[pos + 5] = r[pos + 6] = 0;
    r[pos + 7] = 1;
    pos += 10u + (r[pos + 8] << 8 | r[pos + 9]);
  }
  return r;
}

// Names starting "short." are answered with TTL 1, to expire in the cache.
std::vector<uint8_t> Moody(const uint8_t* q, size_t n, std::string* name) {
  Mood mood = UpstreamMood.load();
  if (mood == Mood::kFails) return Failing(q, n, name);
  if (mood == Mood::kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
  std::vector<uint8_t> r = FakeUpstream::Answer(q, n, name);
  return name->rfind("short.", 0) == 0 ? ShortLived(r) : r;
}

std::string Server(int slot, const FakeUpstream& upstream) {
  std::string k = std::to_string(slot);
  return "DNS" + k + "=127.0.0.1\nDNS-Port" + k + "=" + std::to_string(upstream.port()) + "\n";
}

int Count(const std::vector<std::string>& names, const std::string& name) {
  int n = 0;
  for (const std::string& s : names) n += s == name;
  return n;
}

// A client of the server over UDP or TCP, asking one question at a time.
class Client {
 public:
  Client(uint16_t port, bool tcp) : tcp_(tcp) {
    s_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s_);
      s_ = -1;
    }
  }
  ~Client() {
    if (s_ >= 0) close(s_);
  }
  // The reply, or !ok when none came within wait_ms.
  ParsedReply Ask(const std::string& name, uint16_t type, uint16_t id, int wait_ms = 4000) {
    RequestSpec spec;
    spec.id = id;
    spec.questions.push_back({name, type});
    std::vector<uint8_t> q = BuildRequest(spec);
    if (tcp_) q.insert(q.begin(), {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())});
    send(s_, q.data(), q.size(), MSG_NOSIGNAL);
    return Receive(wait_ms);
  }
  ParsedReply Receive(int wait_ms) {
    pollfd p = {s_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return {};
    std::vector<uint8_t> reply(65535);
    ssize_t n;
    if (tcp_) {
      uint8_t prefix[2];
      if (recv(s_, prefix, 2, MSG_WAITALL) != 2) return {};
      reply.resize(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
      n = recv(s_, reply.data(), reply.size(), MSG_WAITALL);
    } else {
      n = recv(s_, reply.data(), reply.size(), 0);
    }
    if (n <= 0) return {};
    return ParseReply(reply.data(), static_cast<size_t>(n));
  }

 private:
  bool tcp_;
  int s_ = -1;
};

// Marks every descriptor of the test close-on-exec: the server started next
// must not inherit an upstream's sockets, or a server the test takes away
// would go on accepting connections in it.
void KeepDescriptorsFromChildren() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(d)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(d);
}

// The server's log holds the text, within a second: it is written just
// after the reply goes out.
bool LogShows(const ServerProcess& server, const std::string& text) {
  for (int i = 0; i < 20; i++) {
    if (server.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ForwardFallbackTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    WriteTextFile(dir.File("name.db"), kZone);
    UpstreamMood = Mood::kAnswers;
  }
};

// A SERVFAIL or REFUSED goes to the next server not asked yet; only the
// last server's reply reaches the client, and each server hears the
// question once. The first server stays first for the next question.
TEST_F(ForwardFallbackTest, NextOnServfailAsksEachServerOnceInTurn) {
  FakeUpstream refusing(false, Refusing), failing(false, Failing), good(false);
  struct Case {
    const char* what;
    const char* setting;
    std::vector<FakeUpstream*> servers;
    int rcode;               // what the client gets
    std::vector<int> asked;  // times each server heard each question
  } cases[] = {
      {"refused, then an answer", "NextOnServfail=1\n", {&refusing, &good}, 0, {1, 1}},
      {"refused, servfail, then an answer", "NextOnServfail=1\n", {&refusing, &failing, &good}, 0, {1, 1, 1}},
      {"every server fails: the last one's code", "NextOnServfail=1\n", {&failing, &refusing}, 5, {1, 1}},
      {"one server: its reply as it is", "NextOnServfail=1\n", {&refusing}, 5, {1}},
      {"off: the first reply as it is", "", {&refusing, &good}, 5, {1, 0}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string settings = std::string("Domain=home.lan\n") + c.setting;
    for (size_t k = 0; k < c.servers.size(); k++) settings += Server(static_cast<int>(k) + 1, *c.servers[k]);
    ServerProcess server(dir, settings);
    ASSERT_TRUE(server.Start()) << server.Log();
    Client client(server.port(), false);
    for (int question = 0; question < 2; question++) {
      std::string name = "n" + std::to_string(round++) + ".example.test";
      ParsedReply r = client.Ask(name, 1, static_cast<uint16_t>(0x5100 + round));
      ASSERT_TRUE(r.ok) << server.Log();
      EXPECT_EQ(r.id, 0x5100 + round);
      EXPECT_EQ(r.rcode, c.rcode);
      if (c.rcode == 0) {
        EXPECT_EQ(r.answer, std::vector<std::string>{name + ". 3600 IN A 192.0.2.1"});
      }
      for (size_t k = 0; k < c.servers.size(); k++) {
        EXPECT_EQ(Count(c.servers[k]->Asked(), name), c.asked[k]) << "server " << k + 1 << ", " << name;
      }
    }
    if (c.servers.size() > 1 && *c.setting) {
      EXPECT_NE(server.Log().find(": asking the next server\n"), std::string::npos) << server.Log();
    }
  }
}

// With the external server failing (SERVFAIL) or late, a question the
// cache has seen is answered from it with TTL 30 (at once, or after the
// 1800 ms of RFC 8767), and a late answer that follows is not sent too;
// a name never seen gets what it got before. On each forwarding path.
TEST_F(ForwardFallbackTest, ServeStaleAnswersFromTheCacheWhenTheServerFails) {
  struct Path {
    const char* what;
    const char* setting;
    bool tcp;
  } paths[] = {
      {"udp", "", false},
      {"udp through the worker", "UseTCP=1\n", false},
      {"tcp client", "", true},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    UpstreamMood = Mood::kAnswers;
    FakeUpstream upstream(true, Moody);
    ServerProcess server(dir, std::string("Domain=home.lan\nServeStale=86400\n") + path.setting + Server(1, upstream));
    ASSERT_TRUE(server.Start()) << server.Log();
    Client client(server.port(), path.tcp);
    // Seen once: A is forwarded every time; the local alias's target only
    // once its records expired (after a second).
    auto seen = std::chrono::steady_clock::now();
    ASSERT_EQ(client.Ask("seen.example.test", 1, 1).rcode, 0) << server.Log();
    ASSERT_EQ(client.Ask("ext.home.lan", 1, 2).rcode, 0) << server.Log();

    UpstreamMood = Mood::kFails;
    ParsedReply r = client.Ask("seen.example.test", 1, 3);
    ASSERT_TRUE(r.ok) << server.Log();
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.rcode, 0);
    EXPECT_TRUE(r.qr && r.rd && r.ra && !r.aa);
    EXPECT_EQ(r.answer, std::vector<std::string>{"seen.example.test. 30 IN A 192.0.2.1"});
    r = client.Ask("never.example.test", 1, 5);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.rcode, 2) << "nothing cached: the server's SERVFAIL, as before";
    std::this_thread::sleep_until(seen + std::chrono::milliseconds(2200));
    r = client.Ask("ext.home.lan", 1, 4);
    EXPECT_EQ(r.rcode, 0) << "the alias, then the target's expired records";
    EXPECT_EQ(r.answer, (std::vector<std::string>{"ext.home.lan. 300 IN CNAME short.example.test.",
                                                  "short.example.test. 30 IN A 192.0.2.1"}))
        << server.Log();

    UpstreamMood = Mood::kSlow;
    auto start = std::chrono::steady_clock::now();
    r = client.Ask("seen.example.test", 1, 6);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // TTL 30: the stale records, not the slow server's (3600); and not
    // before the client-response timer ran out.
    EXPECT_EQ(r.answer, std::vector<std::string>{"seen.example.test. 30 IN A 192.0.2.1"}) << server.Log();
    EXPECT_GE(ms.count(), 1700);
    EXPECT_FALSE(client.Receive(kSlowMs).ok) << "the late answer reaches the cache, not the client";
    // One more pass of the main loop writes out its log lines.
    EXPECT_EQ(client.Ask("ns1.home.lan", 1, 7).rcode, 0);
    EXPECT_TRUE(LogShows(server, " 127.0.0.1 stale answer for seen.example.test\n")) << server.Log();
    EXPECT_TRUE(LogShows(server, " reply after a stale answer, not relayed\n")) << server.Log();
  }
}

// An external server that is gone (its port closed): a seen name is
// answered stale on every path before the client gives up (Ask waits 4 s, a
// resolver's usual time-out), and a TCP client's connection then goes on to
// its next question.
TEST_F(ForwardFallbackTest, ServeStaleAnswersWhenTheServerIsGone) {
  struct Path {
    const char* what;
    const char* setting;
    bool tcp;
  } paths[] = {
      {"udp: after the client-response timer", "", false},
      {"udp through the worker: connect refused", "UseTCP=1\n", false},
      {"tcp client: connect refused", "", true},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    auto upstream = std::make_unique<FakeUpstream>(true);
    KeepDescriptorsFromChildren();
    ServerProcess server(dir, std::string("Domain=home.lan\nServeStale=86400\n") + path.setting + Server(1, *upstream));
    ASSERT_TRUE(server.Start()) << server.Log();
    Client client(server.port(), path.tcp);
    ASSERT_EQ(client.Ask("seen.example.test", 1, 1).rcode, 0) << server.Log();
    ASSERT_EQ(client.Ask("seen.example.test", 28, 2).rcode, 0) << server.Log();
    upstream.reset();
    // The kept connection may still take this one: the stale answer comes
    // after the client-response timer.
    ParsedReply r = client.Ask("seen.example.test", 1, 3);
    EXPECT_EQ(r.answer, std::vector<std::string>{"seen.example.test. 30 IN A 192.0.2.1"}) << server.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client later(server.port(), path.tcp);
    r = later.Ask("seen.example.test", 28, 4);
    EXPECT_EQ(r.id, 4);
    EXPECT_EQ(r.answer, std::vector<std::string>{"seen.example.test. 30 IN AAAA 2001:db8::1"}) << server.Log();
    EXPECT_EQ(later.Ask("ns1.home.lan", 1, 5).answer, std::vector<std::string>{"ns1.home.lan. 300 IN A 127.0.0.1"});
  }
}

// The stale answer carries EDNS when the question did, as a relayed one
// does; judged by dig.
TEST_F(ForwardFallbackTest, StaleAnswerKeepsEdnsForDig) {
  FakeUpstream upstream(false, Moody);
  ServerProcess server(dir, "Domain=home.lan\nServeStale=86400\n" + Server(1, upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  ASSERT_NE(server.Dig("+short seen.example.test A").output.find("192.0.2.1"), std::string::npos);
  UpstreamMood = Mood::kFails;
  std::string out = server.Dig("+time=4 seen.example.test A").output;
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr rd ra;"), std::string::npos) << out;
  EXPECT_NE(out.find("; EDNS: version: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("seen.example.test.\t30\tIN\tA\t192.0.2.1"), std::string::npos) << out;
}

}  // namespace
