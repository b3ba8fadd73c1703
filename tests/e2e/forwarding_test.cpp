// Forwarding over TCP, the cache and blocking, end to end: the real server
// between dig (or a raw client) and an upstream played by the test.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/control_message.h"
#include "platform/control_socket.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"

namespace {

// Zone the server under test serves itself. Its records have no TTL of their own, and the tests
// expect 300 on them, the last number of the SOA. "out" is an alias that leaves the zone, so
// resolving it needs the outside name blocked.example.test.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n"
    "out\tCNAME\tblocked.example.test.\n";

// Strips newlines and blanks from the end and leaves those inside. Comparing the result for
// equality therefore also fails when dig prints a second answer line.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The caller owns the returned socket and closes it. A refused connection gives -1, with the
// socket already closed.
int TcpConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  // A reply that never comes makes recv in AskTcp fail after 5 seconds instead of hanging the
  // test.
  timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// One question over an open TCP connection; the parsed reply.
ParsedReply AskTcp(int s, const std::string& name, uint16_t type, uint16_t id) {
  RequestSpec spec;
  spec.id = id;
  spec.questions.push_back({name, type});
  std::vector<uint8_t> q = BuildRequest(spec);
  // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes is
  // 0x012C, sent as 0x01 0x2C. Prefix and message go out in a single send.
  std::vector<uint8_t> framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  // Without MSG_NOSIGNAL, a connection already closed by the server would raise SIGPIPE and end
  // the whole test program. This way the recv below comes up short and the caller gets an empty
  // ParsedReply.
  send(s, framed.data(), framed.size(), MSG_NOSIGNAL);
  uint8_t prefix[2];
  // TCP may deliver the two bytes separately, so MSG_WAITALL waits for both. A smaller count means
  // the connection was closed, failed or timed out.
  if (recv(s, prefix, 2, MSG_WAITALL) != 2) return {};
  size_t l = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
  std::vector<uint8_t> reply(l);
  if (recv(s, reply.data(), l, MSG_WAITALL) != static_cast<ssize_t>(l)) return {};
  return ParseReply(reply.data(), l);
}

// Settings lines that make the server forward to the fake upstream. They end in a newline, so a
// test can append them to its own settings; a second port of 0 leaves out the DNS2 lines.
std::string Servers(const FakeUpstream& first, uint16_t second_port = 0) {
  std::string s = "DNS1=127.0.0.1\nDNS-Port1=" + std::to_string(first.port()) + "\n";
  if (second_port) s += "DNS2=127.0.0.1\nDNS-Port2=" + std::to_string(second_port) + "\n";
  return s;
}

// An external server for reverse names on loopback (UDP): it answers
// "d.c.b.a.in-addr.arpa PTR" with the host "a-b-c-d.example.test" and
// remembers the names it was asked.
class ReverseUpstream {
 public:
  // Binding with port 0 lets the kernel choose a free port, and getsockname reads it back. If
  // either call fails port_ stays 0, which the test checks before going on. The thread starts last
  // because Serve uses s_.
  ReverseUpstream() {
    s_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: Serve sees stop_ within one 100 ms poll, and the socket is closed after the
  // join so that the thread never polls a descriptor that is closed or already reused.
  ~ReverseUpstream() {
    stop_ = true;
    thread_.join();
    close(s_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, because the serving thread may append a name while the
  // test is still comparing.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> guard(lock_);
    return asked_;
  }
  static std::string HostFor(const std::string& address) {
    std::string host = address;
    for (char& c : host) c = c == '.' ? '-' : c;
    return host + ".example.test";
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {s_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      uint8_t q[1500];
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(s_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The shortest possible question is 17 bytes: 12 of header, one for an empty name, two for
      // the type and two for the class.
      if (n < 17) continue;
      const size_t length = static_cast<size_t>(n);
      std::vector<std::string> labels;
      size_t pos = 12;
      // Walks the labels, each a length byte followed by that many characters. Lengths of 64 and
      // up are not plain labels and end the walk. The last condition keeps the next length byte
      // inside the datagram, so q[pos] can be read again after the loop.
      while (pos < length && q[pos] != 0 && q[pos] < 64 && pos + 1 + q[pos] < length) {
        labels.emplace_back(reinterpret_cast<const char*>(q + pos + 1), q[pos]);
        pos += 1 + q[pos];
      }
      // The name must end in its zero byte, with four more bytes for type and class behind it.
      // Anything else is dropped without a reply and is not recorded.
      if (pos + 5 > length || q[pos] != 0) continue;
      std::string name;
      for (const std::string& l : labels) name += (name.empty() ? "" : ".") + l;
      {
        std::lock_guard<std::mutex> guard(lock_);
        asked_.push_back(name);
      }
      // The reply starts as a copy of the header and the question, which keeps the asker's id.
      // Whatever followed the question, such as an EDNS record, is cut off, and so the record
      // counts are cleared below.
      std::vector<uint8_t> r(q, q + pos + 5);
      // These two flag bytes mark a response with recursion desired and available and the code
      // NOERROR.
      r[2] = 0x81;
      r[3] = 0x80;
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      // Type 12 is PTR, and six labels are the four octets plus "in-addr" and "arpa". Any other
      // question gets a NOERROR reply without answers.
      bool ptr = q[pos + 1] == 0 && q[pos + 2] == 12 && labels.size() == 6;
      if (ptr) {
        std::string host = HostFor(labels[3] + "." + labels[2] + "." + labels[1] + "." + labels[0]);
        r[7] = 1;
        // Owner: the question; PTR, IN, TTL 3600.
        const uint8_t fixed[] = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0x0E, 0x10, 0, static_cast<uint8_t>(host.size() + 2)};
        r.insert(r.end(), fixed, fixed + sizeof fixed);
        // The data length in fixed has to match this name. On the wire each label gains a length
        // byte in place of its dot, plus one byte for the first label and one for the final zero.
        // The 23 characters of 192-0-2-20.example.test therefore take 25 bytes.
        AppendWireName(r, host);
      }
      sendto(s_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int s_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards asked_, which the serving thread writes and the test reads.
  std::mutex lock_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// A TCP listener on a free loopback port. Close-on-exec: a copy in the
// test's dig processes would keep a connection open after it is closed here.
int ListenOnLoopback(int backlog, uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is written only when bind, listen and getsockname all succeed. Otherwise the caller's
  // own value stays, which is 0 in both classes that call this.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, backlog) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    *port = ntohs(a.sin_port);
  }
  return s;
}

// An external server over TCP that answers like FakeUpstream but does not
// keep connections: it closes each one after 200 ms without a question
// (kIdle), or when the next question arrives, leaving it unanswered
// (kAtNextQuestion); with reset, by a reset instead of an orderly close.
// One connection at a time.
class ClosingUpstream {
 public:
  enum class When { kIdle, kAtNextQuestion };
  ClosingUpstream(When when, bool reset) : when_(when), reset_(reset) {
    // The socket listens before the thread runs, so a connection made right after construction
    // waits in the backlog until Serve accepts it.
    s_ = ListenOnLoopback(8, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClosingUpstream() {
    stop_ = true;
    thread_.join();
    close(s_);
  }
  uint16_t port() const { return port_; }
  // Written by the serving thread and read by the test, hence atomic. A value of 2 after two
  // questions shows that the first connection was replaced.
  std::atomic<int> connections{0};
  std::atomic<int> answered{0};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {s_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int c = accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections++;
      // Returns when this connection is to end, and the closing is done here. Until then nothing
      // else is accepted, so a second connection waits in the backlog.
      ServeConnection(c);
      if (reset_) {
        // Lingering switched on with a time of zero makes close send a reset at once instead of
        // the orderly end of stream.
        linger hard = {1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      close(c);
    }
  }
  void ServeConnection(int c) {
    int answered_here = 0;
    int idle_ms = 0;
    while (!stop_) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) {
        idle_ms += 50;
        // Quiet time is counted in 50 ms polls, so the fourth one in a row reaches 200. A
        // connection that has not had an answer yet stays open however long it is quiet.
        if (when_ == When::kIdle && answered_here > 0 && idle_ms >= 200) return;
        continue;
      }
      idle_ms = 0;
      uint8_t prefix[2];
      if (recv(c, prefix, 2, MSG_WAITALL) != 2) return;
      std::vector<uint8_t> q(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
      if (recv(c, q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size())) return;
      // The question is read completely before it is dropped. Closing a socket with unread data
      // makes the kernel send a reset, which would turn the orderly case into the reset case.
      if (when_ == When::kAtNextQuestion && answered_here > 0) return;
      std::string name;
      std::vector<uint8_t> r = FakeUpstream::Answer(q.data(), q.size(), &name);
      std::vector<uint8_t> framed = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
      framed.insert(framed.end(), r.begin(), r.end());
      if (send(c, framed.data(), framed.size(), MSG_NOSIGNAL) <= 0) return;
      // The local count decides when this connection may be closed; the member counts answers over
      // all connections for the test.
      answered_here++;
      answered++;
    }
  }
  When when_;
  bool reset_;
  int s_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An external server over TCP that reads questions pipelined on any number
// of connections and answers (as FakeUpstream does) only those whose name
// the test lets through; the others stay unanswered.
class ScriptedTcpUpstream {
 public:
  // The function passed in is called on the serving thread, so anything it captures must outlive
  // this object and be usable from there.
  explicit ScriptedTcpUpstream(std::function<bool(const std::string&)> answers) : answers_(std::move(answers)) {
    s_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedTcpUpstream() {
    stop_ = true;
    thread_.join();
    // connections_ has no lock because it belongs to the serving thread. The destructor may touch
    // it here because that thread has been joined.
    for (const Connection& c : connections_) close(c.s);
    close(s_);
  }
  uint16_t port() const { return port_; }
  std::atomic<int> connections{0};
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};

 private:
  struct Connection {
    int s;
    std::vector<uint8_t> in;
  };
  void Serve() {
    while (!stop_) {
      // Built anew each round: entry 0 is the listener and entry k belongs to connections_[k - 1].
      std::vector<pollfd> fds = {{s_, POLLIN, 0}};
      for (const Connection& c : connections_) fds.push_back({c.s, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents) {
        int c = accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          connections++;
          connections_.push_back({c, {}});
        }
      }
      // The bound is fds.size() and not the number of connections. One accepted just above is
      // already in connections_ but was not polled, so its turn comes in the next round.
      for (size_t k = 1; k < fds.size(); k++) {
        if (fds[k].revents) Read(connections_[k - 1]);
      }
    }
  }
  void Read(Connection& c) {
    uint8_t buffer[4096];
    ssize_t n = recv(c.s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;  // a closed one stays readable; the test is short
    c.in.insert(c.in.end(), buffer, buffer + n);
    // One read may bring several questions or part of one. With 40 bytes buffered and a first
    // length of 30, 32 bytes are taken, and the remaining 8 wait for the next read.
    while (c.in.size() >= 2 && c.in.size() >= 2u + (c.in[0] << 8 | c.in[1])) {
      size_t l = static_cast<size_t>(c.in[0] << 8 | c.in[1]);
      std::string name;
      // Has to come before the erase, since it reads the question directly from the buffer. The
      // reply is built even if the test then holds it back, because the same call supplies the
      // name to decide on.
      std::vector<uint8_t> r = FakeUpstream::Answer(c.in.data() + 2, l, &name);
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(l + 2));
      // Counts questions that are left unanswered too, so a test can tell "never arrived" from
      // "arrived and was ignored".
      asked++;
      if (!answers_(name)) continue;
      std::vector<uint8_t> framed = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
      framed.insert(framed.end(), r.begin(), r.end());
      send(c.s, framed.data(), framed.size(), MSG_NOSIGNAL);
      answered++;
    }
  }
  std::function<bool(const std::string&)> answers_;
  int s_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Connection> connections_;  // the serving thread's
  std::thread thread_;
};

// Sends one question by UDP from socket u to the server.
void SendUdpQuestion(int u, uint16_t port, const std::string& name, uint16_t id) {
  RequestSpec spec;
  spec.id = id;
  spec.questions.push_back({name, 1});
  std::vector<uint8_t> q = BuildRequest(spec);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is not connected and nothing is read here. Replies collect on u for the caller to
  // read or ignore.
  sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Each test runs on a fresh fixture and so in its own directory. The zone is written before the
// test body starts a server there; lists and dumps of one test do not reach another.
class ForwardingTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }
};

// A server that closed the kept upstream connection (while it was idle, or
// just as the next question arrived) costs no question: a new connection
// to the same server carries it, for the worker and for a TCP client.
TEST_F(ForwardingTest, KeptUpstreamConnectionsClosedByTheServerAreReplaced) {
  using When = ClosingUpstream::When;
  struct Case {
    const char* what;
    When when;
    bool reset;
  } cases[] = {
      {"closed while idle", When::kIdle, false},
      {"reset while idle", When::kIdle, true},
      {"closed at the next question", When::kAtNextQuestion, false},
      {"reset at the next question", When::kAtNextQuestion, true},
  };
  // Long enough for the server to close an idle connection, short of the
  // worker's own 2 seconds.
  auto pause = [](When when) {
    // The other mode needs no wait, because there the next question itself triggers the close.
    if (when == When::kIdle) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  for (const Case& c : cases) {
    {
      // Declared before the server, so it is destroyed after it: the server under test never
      // outlives its upstream. The braces also give the TCP half fresh counters.
      ClosingUpstream upstream(c.when, c.reset);
      ASSERT_NE(upstream.port(), 0);
      ServerProcess server(
          dir, "Domain=home.lan\nUseTCP=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
      ASSERT_TRUE(server.Start()) << server.Log();
      EXPECT_EQ(Trim(server.Dig("+short a.example.test A").output), "192.0.2.1") << c.what;
      pause(c.when);
      EXPECT_EQ(Trim(server.Dig("+short b.example.test A").output), "192.0.2.1") << "UDP, " << c.what << "\n"
                                                                                 << server.Log();
      // One connection per question. In the "at the next question" cases the first connection has
      // read b as well, but dropped it, so answered reaches 2 only if b was sent again on the
      // second one.
      EXPECT_EQ(upstream.connections.load(), 2) << "UDP, " << c.what;
      EXPECT_EQ(upstream.answered.load(), 2) << "UDP, " << c.what;
    }
    {
      ClosingUpstream upstream(c.when, c.reset);
      // Without UseTCP this time: the client's own TCP connection is what makes the server ask its
      // upstream over TCP.
      ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
      ASSERT_TRUE(server.Start()) << server.Log();
      int s = TcpConnect(server.port());
      ASSERT_GE(s, 0);
      ParsedReply first = AskTcp(s, "a.example.test", 1, 0x1111);
      EXPECT_EQ(first.answer, std::vector<std::string>{"a.example.test. 3600 IN A 192.0.2.1"}) << c.what;
      pause(c.when);
      ParsedReply second = AskTcp(s, "b.example.test", 1, 0x2222);
      EXPECT_TRUE(second.ok) << "TCP, " << c.what << "\n" << server.Log();
      EXPECT_EQ(second.id, 0x2222);
      EXPECT_EQ(second.answer, std::vector<std::string>{"b.example.test. 3600 IN A 192.0.2.1"}) << "TCP, " << c.what;
      close(s);
      EXPECT_EQ(upstream.connections.load(), 2) << "TCP, " << c.what;
    }
  }
}

TEST_F(ForwardingTest, TcpClientRequestsShareOneUpstreamConnection) {
  FakeUpstream upstream;
  ServerProcess server(dir, "Domain=home.lan\n" + Servers(upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  int s = TcpConnect(server.port());
  ASSERT_GE(s, 0);
  for (uint16_t i = 1; i <= 3; i++) {
    std::string name = "host" + std::to_string(i) + ".example.test";
    // Ids 0x4001 to 0x4003 differ from question to question. The check below shows that the client
    // gets its own id back, whatever id was used towards the upstream.
    ParsedReply r = AskTcp(s, name, 1, static_cast<uint16_t>(0x4000 + i));
    ASSERT_TRUE(r.ok) << name << "\n" << server.Log();
    EXPECT_EQ(r.id, 0x4000 + i) << "the client's own id";
    EXPECT_EQ(r.answer, std::vector<std::string>{name + ". 3600 IN A 192.0.2.1"});
  }
  // A local name on the same connection is answered from the zone. The upstream count of 3 below
  // shows that it was not forwarded.
  ParsedReply local = AskTcp(s, "pc.home.lan", 1, 7);
  EXPECT_EQ(local.answer, std::vector<std::string>{"pc.home.lan. 300 IN A 192.168.0.5"});
  close(s);
  EXPECT_EQ(upstream.tcp_connections.load(), 1);
  EXPECT_EQ(upstream.tcp_queries.load(), 3);
  EXPECT_EQ(upstream.udp_queries.load(), 0);
}

TEST_F(ForwardingTest, UseTcpServesUdpClientsOverOneKeptConnection) {
  FakeUpstream upstream;
  ServerProcess server(dir, "Domain=home.lan\nUseTCP=1\n" + Servers(upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  for (const char* name : {"a.example.test", "b.example.test", "c.example.test"}) {
    EXPECT_EQ(Trim(server.Dig(std::string("+short ") + name + " A").output), "192.0.2.1") << server.Log();
  }
  EXPECT_EQ(upstream.tcp_connections.load(), 1);
  EXPECT_EQ(upstream.udp_queries.load(), 0);
  // One second more than the 2 seconds after which an unused connection is closed, as margin for a
  // slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(upstream.open_connections.load(), 0) << "closed after 2 s without requests";
  EXPECT_EQ(Trim(server.Dig("+short d.example.test A").output), "192.0.2.1");
  EXPECT_EQ(upstream.tcp_connections.load(), 2);
}

TEST_F(ForwardingTest, TcpFailsOverWhenTheFirstServerRefusesConnections) {
  FakeUpstream upstream;
  uint16_t closed = FreePort();  // nothing listens there
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(closed) +
                                "\nDNS2=127.0.0.1\nDNS-Port2=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Trim(server.Dig("+short +tcp x.example.test A").output), "192.0.2.1") << server.Log();
  // Every path now starts with the second server.
  EXPECT_EQ(Trim(server.Dig("+short y.example.test A").output), "192.0.2.1");
  // The dig for x went over TCP, so the single UDP question is y. It reached this server directly,
  // without the first one being tried again with a timeout.
  EXPECT_EQ(upstream.udp_queries.load(), 1);
  EXPECT_NE(server.Log().find("tcp connect failed"), std::string::npos) << server.Log();
}

TEST_F(ForwardingTest, TlsNeverFallsBackToPlainText) {
  FakeUpstream upstream;
  ServerProcess server(dir, "Domain=home.lan\nUseTLS=1\n" + Servers(upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  CommandResult r = server.Dig("+tcp x.example.test A");
  EXPECT_EQ(r.output.find("192.0.2.1"), std::string::npos) << r.output;
  EXPECT_EQ(upstream.tcp_queries.load() + upstream.udp_queries.load(), 0) << "never in plain text";
  // Names of the own zone need no upstream and must still be answered while forwarding is
  // impossible.
  EXPECT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5");
}

TEST_F(ForwardingTest, MxIsAnsweredFromTheCacheButAIsForwardedEveryTime) {
  FakeUpstream upstream;
  ServerProcess server(dir, "Domain=home.lan\nClientTTL=60\n" + Servers(upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  CommandResult first = server.Dig("+noall +answer m.example.test MX");
  EXPECT_NE(first.output.find("60\tIN\tMX\t10 mail.m.example.test."), std::string::npos) << "clamped to ClientTTL\n"
                                                                                         << first.output;
  // The TTL is left out of this comparison, since a cached record may have counted down from 60 by
  // now.
  CommandResult second = server.Dig("+noall +answer m.example.test MX");
  EXPECT_NE(second.output.find("IN\tMX\t10 mail.m.example.test."), std::string::npos) << second.output;
  EXPECT_EQ(upstream.udp_queries.load(), 1) << "the second came from the cache";
  server.Dig("+short a.example.test A");
  server.Dig("+short a.example.test A");
  // One MX question from before plus both A questions makes 3. If A were cached, the second dig
  // would leave the count at 2.
  EXPECT_EQ(upstream.udp_queries.load(), 3) << "outside A questions are always forwarded";
}

TEST_F(ForwardingTest, CacheDumpSurvivesARestart) {
  FakeUpstream upstream;
  {
    // The inner block ends the first server before the second one starts in the same directory.
    // Stop comes first and has to return 0, and the dump is looked for after that.
    ServerProcess server(dir, "Domain=home.lan\nCacheDump=1\n" + Servers(upstream));
    ASSERT_TRUE(server.Start()) << server.Log();
    EXPECT_EQ(Trim(server.Dig("+short kept.example.test MX").output), "10 mail.kept.example.test.");
    EXPECT_EQ(server.Stop(), 0);
  }
  EXPECT_TRUE(FileExists(dir.File("cache.dmp")));
  ServerProcess again(dir, "Domain=home.lan\nCacheDump=1\n" + Servers(upstream));
  ASSERT_TRUE(again.Start()) << again.Log();
  EXPECT_EQ(Trim(again.Dig("+short kept.example.test MX").output), "10 mail.kept.example.test.");
  // The upstream outlives both servers, so its count covers both runs. A still-single question
  // means the second server answered from the reloaded dump.
  EXPECT_EQ(upstream.udp_queries.load(), 1);
}

TEST_F(ForwardingTest, PtrIsAnsweredFromTheCacheForItsOwnAddressOnly) {
  ReverseUpstream upstream;
  ASSERT_NE(upstream.port(), 0);
  const std::string settings =
      "Domain=home.lan\nCacheDump=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n";
  // dig prints host names with a final dot, which HostFor does not add.
  const std::string host = ReverseUpstream::HostFor("192.0.2.20") + ".";
  const std::string mirrored_host = ReverseUpstream::HostFor("20.2.0.192") + ".";
  {
    ServerProcess server(dir, settings);
    ASSERT_TRUE(server.Start()) << server.Log();
    EXPECT_EQ(Trim(server.Dig("+short -x 192.0.2.20").output), host) << server.Log();
    EXPECT_EQ(Trim(server.Dig("+short -x 192.0.2.20").output), host) << server.Log();
    EXPECT_EQ(upstream.Asked(), std::vector<std::string>{"20.2.0.192.in-addr.arpa"})
        << "the second came from the cache\n"
        << server.Log();
    // The address written the other way round is another address: asked
    // upstream, and answered with its own host.
    EXPECT_EQ(Trim(server.Dig("+short -x 20.2.0.192").output), mirrored_host) << server.Log();
    EXPECT_EQ(upstream.Asked().size(), 2u);
    EXPECT_EQ(server.Stop(), 0);
  }
  std::string dump = ReadTextFile(dir.File("cache.dmp"));
  // The dump line is keyed by the reverse name, with the fields separated by tabs and the host
  // written without its final dot. The closing tab ensures that the whole host was compared.
  EXPECT_NE(dump.find("20.2.0.192.in-addr.arpa\tPTR\t" + ReverseUpstream::HostFor("192.0.2.20") + "\t"),
            std::string::npos)
      << dump;
  ServerProcess again(dir, settings);
  ASSERT_TRUE(again.Start()) << again.Log();
  EXPECT_EQ(Trim(again.Dig("+short -x 192.0.2.20").output), host) << again.Log();
  EXPECT_EQ(Trim(again.Dig("+short -x 20.2.0.192").output), mirrored_host) << again.Log();
  EXPECT_EQ(upstream.Asked().size(), 2u) << "both answered from the reloaded cache";
}

TEST_F(ForwardingTest, BlockedNamesGetTheBlockAddress) {
  FakeUpstream upstream;
  // Each pattern has its own case below: a plain name, a leading wildcard for x.ads, a trailing
  // one for badguy, and a name that is reached only through the CNAME of alias.
  WriteTextFile(dir.File("domains.blk"),
                "blocked.example.test\n*.ads.example.test\nbad*.example.test\ntarget.example.test\n");
  WriteTextFile(dir.File("hosts.blk"), "0.0.0.0 tracker.example.test\n");
  ServerProcess server(dir, "Domain=home.lan\n" + Servers(upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  // The hosts list loads in the background.
  for (int i = 0; i < 50 && Trim(server.Dig("+short tracker.example.test A").output) != "127.0.0.1"; i++) {
    // Waits 50 times 100 ms at most, plus the time of the digs. Running out is not an error here;
    // the tracker case below then fails with its output.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  struct Case {
    const char* question;
    const char* answer;
  } cases[] = {
      {"blocked.example.test A", "blocked.example.test. 60 IN A 127.0.0.1"},
      {"blocked.example.test AAAA", "blocked.example.test. 60 IN AAAA ::1"},
      {"x.ads.example.test A", "x.ads.example.test. 60 IN A 127.0.0.1"},
      {"badguy.example.test A", "badguy.example.test. 60 IN A 127.0.0.1"},
      {"tracker.example.test A", "tracker.example.test. 60 IN A 127.0.0.1"},
      {"fine.example.test A", "fine.example.test. 3600 IN A 192.0.2.1"},
      // Resolved upstream through a CNAME to a blocked name: the address is rewritten.
      {"alias.example.test A", "target.example.test. 60 IN A 127.0.0.1"},
  };
  for (const Case& c : cases) {
    CommandResult r = server.Dig(std::string("+noall +answer ") + c.question);
    std::string squashed;
    // dig separates columns with tabs; turning them into blanks lets the expected records be
    // written with single blanks.
    for (char ch : r.output) squashed += ch == '\t' ? ' ' : ch;
    EXPECT_NE(squashed.find(c.answer), std::string::npos) << c.question << "\n" << r.output;
  }
  // A local CNAME to a blocked outside name: a question for the target goes
  // out, the reply scan blocks the answer, and the client gets its own
  // question with the alias in front.
  {
    CommandResult r = server.Dig("+noall +answer +comments out.home.lan A");
    std::string squashed;
    for (char ch : r.output) {
      if (ch == '\t') ch = ' ';
      // Runs of blanks become one here, because dig pads short names with more than one tab.
      if (ch != ' ' || squashed.empty() || squashed.back() != ' ') squashed += ch;
    }
    // dig prints WARNING lines about replies it finds odd, for example a question section that
    // differs from what it asked. "+comments" above keeps such lines visible.
    EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
    EXPECT_NE(squashed.find("out.home.lan. 300 IN CNAME blocked.example.test."), std::string::npos) << r.output;
    EXPECT_NE(squashed.find("blocked.example.test. 60 IN A 127.0.0.1"), std::string::npos) << r.output;
  }
  // A CNAME question for a blocked name is answered without asking upstream.
  int before = upstream.udp_queries.load();
  CommandResult cname = server.Dig("+noall +answer blocked.example.test CNAME");
  EXPECT_NE(cname.output.find("127.0.0.1"), std::string::npos) << cname.output;
  EXPECT_EQ(upstream.udp_queries.load(), before);
}

// The counterpart of the blocking test: the name is on the list, yet the upstream's address must
// reach the client.
TEST_F(ForwardingTest, BlockingOffRelaysAnswersUnchanged) {
  FakeUpstream upstream;
  WriteTextFile(dir.File("domains.blk"), "blocked.example.test\n");
  ServerProcess server(dir, "Domain=home.lan\nBlocking=0\n" + Servers(upstream));
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Trim(server.Dig("+short blocked.example.test A").output), "192.0.2.1");
}

// dig's view of a reply without its id, blanks squashed.
std::string WithoutId(const std::string& output) {
  std::string squashed;
  for (size_t i = 0; i < output.size(); i++) {
    if (output.compare(i, 4, "id: ") == 0) {
      i += 4;
      while (i < output.size() && isdigit(static_cast<unsigned char>(output[i]))) i++;
      squashed += "id: _";
    }
    char ch = output[i] == '\t' ? ' ' : output[i];
    if (ch != ' ' || squashed.empty() || squashed.back() != ' ') squashed += ch;
  }
  return squashed;
}

// The hits of the first domain-list entry, from the control socket's walk.
long FirstDomainHits(const ServerProcess& server) {
  int fd = ConnectControlSocket(server.ControlPath());
  if (fd < 0) return -1;
  ControlMessage m{};
  m.Code = kCmdWalkDomainList;
  long n = ControlTransact(fd, &m, 8, sizeof m);
  close(fd);
  // The count lies 16 bytes into the payload and is 4 bytes long. With the 8 bytes ahead of the
  // payload, a reply under 28 bytes does not contain it, and m would still hold its zeros there.
  if (n < 8 + 16 + 4) return -1;
  uint32_t hits;
  memcpy(&hits, m.Payload + 16, 4);
  return hits;
}

// "BlockBeforeForward" 1 answers blocked A and AAAA names (and a local alias
// of one) here, with the reply a client got from the rewritten relay, and the
// upstream never hears of them; 0 forwards them as before.
TEST_F(ForwardingTest, BlockBeforeForwardKeepsBlockedNamesFromTheUpstream) {
  FakeUpstream upstream;
  WriteTextFile(dir.File("domains.blk"), "blocked.example.test\n");
  struct Case {
    const char* question;
    const char* answer;
  } cases[] = {
      {"blocked.example.test A", "blocked.example.test. 60 IN A 127.0.0.1"},
      {"blocked.example.test AAAA", "blocked.example.test. 60 IN AAAA ::1"},
      {"www.blocked.example.test A", "www.blocked.example.test. 60 IN A 127.0.0.1"},
      {"out.home.lan A", "blocked.example.test. 60 IN A 127.0.0.1"},
  };
  // Adds both transports, so a blocked name that leaked out over TCP would be noticed too.
  auto asked = [&] { return upstream.udp_queries.load() + upstream.tcp_queries.load(); };
  std::map<std::string, std::string> relayed;
  // 0 has to run first: it records the relayed replies that the run with 1 is compared against.
  for (int setting : {0, 1}) {
    SCOPED_TRACE("BlockBeforeForward=" + std::to_string(setting));
    ServerProcess server(dir,
                         "Domain=home.lan\nBlockBeforeForward=" + std::to_string(setting) + "\n" + Servers(upstream));
    ASSERT_TRUE(server.Start()) << server.Log();
    for (const Case& c : cases) {
      const int before = asked();
      std::string reply = WithoutId(server.Dig(std::string("+noedns +noall +comments +answer ") + c.question).output);
      // A difference is used because the upstream is shared by both runs and its counters keep
      // growing.
      EXPECT_EQ(asked() - before, setting == 0 ? 1 : 0) << c.question;
      EXPECT_NE(reply.find(c.answer), std::string::npos) << c.question << "\n" << reply;
      if (setting == 0) {
        relayed[c.question] = reply;
      } else {
        EXPECT_EQ(reply, relayed[c.question]) << c.question;
      }
    }
    if (setting == 1) {
      // The list has one entry and all four cases fall under it, including the subdomain www and
      // the alias out.home.lan, hence 4.
      EXPECT_GE(FirstDomainHits(server), 4) << "every blocked answer is a hit";
    }
    const int before = asked();
    EXPECT_EQ(Trim(server.Dig("+short fine.example.test A").output), "192.0.2.1");
    EXPECT_EQ(asked() - before, 1) << "names not blocked are forwarded";
  }

  // No external server at all: the block address still, not SERVFAIL.
  ServerProcess alone(dir, "Domain=home.lan\nBlockBeforeForward=1\n");
  ASSERT_TRUE(alone.Start()) << alone.Log();
  for (const Case& c : cases) {
    std::string reply = WithoutId(alone.Dig(std::string("+noall +comments +answer ") + c.question).output);
    EXPECT_NE(reply.find("status: NOERROR"), std::string::npos) << c.question << "\n" << reply;
    EXPECT_NE(reply.find(c.answer), std::string::npos) << c.question << "\n" << reply;
  }
  // The proof that this server really has nowhere to forward to: a name that is not blocked fails,
  // so the NOERROR replies above came from blocking.
  EXPECT_NE(alone.Dig("fine.example.test A").output.find("status: SERVFAIL"), std::string::npos);
}

// Questions through the worker do not wait for the replies of those before
// them: three the server never answers leave the fourth unhurt.
TEST_F(ForwardingTest, UseTcpPipelinesPastUnansweredQuestions) {
  // rfind with position 0 can match at the very start only, so this is true for every name that
  // does not begin with "hang".
  ScriptedTcpUpstream upstream([](const std::string& name) { return name.rfind("hang", 0) != 0; });
  ASSERT_NE(upstream.port(), 0);
  ServerProcess server(
      dir, "Domain=home.lan\nUseTCP=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (uint16_t i = 1; i <= 3; i++) {
    SendUdpQuestion(u, server.port(), "hang" + std::to_string(i) + ".example.test", i);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Trim(server.Dig("+short fine.example.test A").output), "192.0.2.1") << server.Log();
  // Waiting for even one of the unanswered questions to time out would take longer than this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(upstream.connections.load(), 1) << "all over the kept connection";
  // The three hanging questions and the dig's own. They did reach the upstream, so the dig was not
  // quick merely because they were lost on the way.
  EXPECT_EQ(upstream.asked.load(), 4);
  close(u);
}

// With "UseTCP" 1 and a first server that takes questions but never
// answers, the question is answered by the second server in time for the
// client, and later questions go there at once.
TEST_F(ForwardingTest, UseTcpFailsOverFromAServerThatNeverAnswers) {
  ScriptedTcpUpstream silent([](const std::string&) { return false; });
  FakeUpstream second;
  ASSERT_NE(silent.port(), 0);
  ServerProcess server(dir, "Domain=home.lan\nUseTCP=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(silent.port()) +
                                "\nDNS2=127.0.0.1\nDNS-Port2=" + std::to_string(second.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  // Gives dig 5 seconds for a try, so that the server has time to give up on the silent upstream
  // and ask the second one.
  EXPECT_EQ(Trim(server.Dig("+time=5 +short first.example.test A").output), "192.0.2.1") << server.Log();
  EXPECT_EQ(silent.asked.load(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Trim(server.Dig("+short later.example.test A").output), "192.0.2.1") << server.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(silent.asked.load(), 1) << "the later question went to the second server directly";
  // Both questions, the one that failed over and the later one, arrived here over TCP.
  EXPECT_EQ(second.tcp_queries.load(), 2);
}

// A flood of questions the server never answers: the queue keeps its bound
// by answering the oldest SERVFAIL at once (logged once for the burst), and
// the server answers again afterwards.
TEST_F(ForwardingTest, UseTcpQueueStaysBoundedUnderAFlood) {
  ScriptedTcpUpstream upstream([](const std::string& name) { return name.rfind("hang", 0) != 0; });
  ASSERT_NE(upstream.port(), 0);
  ServerProcess server(
      dir, "Domain=home.lan\nUseTCP=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for a 4 MiB receive buffer, so that bursts of SERVFAIL replies are less likely to be
  // dropped before drain reads them.
  int big = 1 << 22;
  setsockopt(u, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  constexpr int kQuestions = 5000;
  int servfail = 0, other = 0;
  // Reads replies until none arrives for ms milliseconds and sorts them by the response code, the
  // low four bits of header byte 3, where 2 is SERVFAIL. A reply shorter than the 12-byte header
  // counts as other.
  auto drain = [&](int ms) {
    pollfd p = {u, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      uint8_t reply[512];
      ssize_t n = recv(u, reply, sizeof reply, 0);
      if (n >= 12 && (reply[3] & 0x0F) == 2) {
        servfail++;
      } else {
        other++;
      }
    }
  };
  for (int i = 0; i < kQuestions; i++) {
    SendUdpQuestion(u, server.port(), "hang" + std::to_string(i) + ".example.test", static_cast<uint16_t>(i));
    // After every 50 questions the replies are collected. This keeps the socket buffer from
    // filling up and slows the flood a little, so that fewer questions are lost on the way in.
    if (i % 50 == 49) drain(2);
  }
  drain(1000);
  close(u);
  // All but what the queue and the connection hold were answered SERVFAIL
  // (less what the kernel may drop on a busy machine).
  EXPECT_GE(servfail, kQuestions / 2);
  // At most 4680 of the 5000: at least 320 questions must still be held without an answer. The
  // drain above stops after one quiet second, well before the 10 seconds at which held questions
  // time out.
  EXPECT_LE(servfail, kQuestions - 256 - 64);
  EXPECT_EQ(other, 0);
  EXPECT_LT(upstream.asked.load(), 1000) << "the flood did not all go upstream";
  std::string log = server.Log();
  size_t first = log.find("forwarding queue full, oldest");
  EXPECT_NE(first, std::string::npos);
  // Searches again from just behind the first hit; finding nothing means a single log line for
  // thousands of displaced questions.
  EXPECT_EQ(log.find("forwarding queue full, oldest", first + 1), std::string::npos) << "logged once";
  // Once the unanswered questions have timed out (10 s), questions flow again.
  std::string again;
  // The first digs may still meet a full queue or connection and come back without the address, so
  // up to eight are tried before the check.
  for (int i = 0; i < 8 && again != "192.0.2.1"; i++) {
    again = Trim(server.Dig("+short fine.example.test A").output);
  }
  // The log is cut to 2000 characters to keep the failure message readable after the flood.
  EXPECT_EQ(again, "192.0.2.1") << server.Log().substr(0, 2000);
}

}  // namespace
