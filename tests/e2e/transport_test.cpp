// Sockets as clients see them: replies leave from the address a question
// was sent to, and a burst of TCP connects is taken at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_message.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/udp_probe.h"
#include "tests/support/dns_wire.h"

namespace {

using udp_probe::Datagram;
using udp_probe::ReadFramed;
using udp_probe::Receive;

using Clock = std::chrono::steady_clock;

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

sockaddr_in Address(const char* text, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

std::string Text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

class TransportTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }
};

// Every path a UDP reply takes: local answers (sent in a batch, or one by one
// on the "UseTCP" path) and relayed answers (from the upstream UDP socket, or
// from the worker's upstream connection).
TEST_F(TransportTest, UdpRepliesLeaveFromTheAddressTheQuestionWasSentTo) {
  struct Case {
    const char* what;
    const char* settings;
    bool over_tcp;  // the worker forwards
  };
  const Case cases[] = {
      {"forwarding over UDP", "", false},
      {"UDP clients through the TCP worker", "UseTCP=1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    TempDir run;
    WriteTextFile(run.File("name.db"), kZone);
    ServerProcess server(run, std::string("Domain=home.lan\n") + c.settings +
                                  "DNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
    ASSERT_TRUE(server.Start()) << server.Log();
    std::string port = std::to_string(server.port());
    // dig takes only a reply from the address it asked.
    for (const char* name : {"pc.home.lan", "x.example.test"}) {
      CommandResult r = RunCommandLine("dig @127.0.0.6 -p " + port + " +time=2 +tries=1 +short " + name + " A");
      EXPECT_EQ(Trim(r.output), name[0] == 'p' ? "192.168.0.5" : "192.0.2.1") << name << "\n" << server.Log();
    }
    // A client on 127.0.0.1 asking 127.0.0.7: the reply names 127.0.0.7 as its source.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Address("127.0.0.1", 0);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in target = Address("127.0.0.7", server.port());
    for (const char* name : {"pc.home.lan", "y.example.test"}) {
      std::vector<uint8_t> q = BuildQuery(name, 1);
      ASSERT_EQ(sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
                static_cast<ssize_t>(q.size()));
      Datagram d = Receive(s, 3000);
      ASSERT_FALSE(d.data.empty()) << name << "\n" << server.Log();
      EXPECT_EQ(Text(d.source), "127.0.0.7") << name;
      EXPECT_EQ(ntohs(d.source.sin_port), server.port()) << name;
      EXPECT_EQ(ParseReply(d.data.data(), d.data.size()).answer.size(), 1u) << name;
    }
    close(s);
    // The two outside names, on the path the case is about.
    EXPECT_EQ(c.over_tcp ? upstream.tcp_queries.load() : upstream.udp_queries.load(), 2);
    EXPECT_EQ(upstream.udp_queries.load() + upstream.tcp_queries.load(), 2);
  }
}

// Questions to four addresses read in one go: each reply keeps the address
// of its own question, not that of a neighbour in the batch.
TEST_F(TransportTest, RepliesInOneBatchEachLeaveFromTheirOwnAddress) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const char* targets[] = {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  std::map<uint16_t, std::string> asked;  // id -> address asked
  for (uint16_t id = 1; id <= 24; id++) {
    RequestSpec spec;
    spec.id = id;
    spec.questions.push_back({"pc.home.lan", 1});
    std::vector<uint8_t> q = BuildRequest(spec);
    const char* to = targets[id % 4];
    sockaddr_in a = Address(to, server.port());
    ASSERT_EQ(sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(q.size()));
    asked[id] = to;
  }
  for (size_t i = 0; i < asked.size(); i++) {
    Datagram d = Receive(s, 3000);
    ASSERT_GE(d.data.size(), 2u) << "reply " << i;
    uint16_t id = static_cast<uint16_t>(d.data[0] << 8 | d.data[1]);
    ASSERT_EQ(asked.count(id), 1u) << id;
    EXPECT_EQ(Text(d.source), asked[id]) << "id " << id;
  }
  close(s);
}

// Connects beyond the backlog of old would wait out a SYN retransmission (a
// second or more); here each one is taken, or closed at once beyond the
// client limit, well within that.
TEST_F(TransportTest, BurstOfTcpConnectsIsAcceptedOrRefusedAtOnce) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  constexpr int kConnects = 300;
  enum State { kConnecting, kAsked, kAnswered, kClosed };
  struct Client {
    int socket = -1;
    State state = kConnecting;
    Clock::time_point started;
    Clock::duration took{};
    std::vector<uint8_t> received;
  };
  std::vector<Client> clients(kConnects);
  std::vector<uint8_t> q = BuildQuery("pc.home.lan", 1);
  std::vector<uint8_t> framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  sockaddr_in a = Address("127.0.0.1", server.port());
  for (Client& c : clients) {
    c.socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.socket, 0);
    c.started = Clock::now();
    int r = connect(c.socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
  }
  auto finish = [](Client& c, State state) {
    c.state = state;
    c.took = Clock::now() - c.started;
  };
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (int open = kConnects; open > 0 && Clock::now() < deadline;) {
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (Client& c : clients) {
      if (c.state == kAnswered || c.state == kClosed) continue;
      fds.push_back({c.socket, static_cast<short>(c.state == kConnecting ? POLLOUT : POLLIN), 0});
      owners.push_back(&c);
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); k++) {
      Client& c = *owners[k];
      if (fds[k].revents == 0) continue;
      if (c.state == kConnecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 ||
            send(c.socket, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
          finish(c, kClosed);
          open--;
        } else {
          c.state = kAsked;
        }
        continue;
      }
      uint8_t buffer[1024];
      ssize_t n = recv(c.socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        finish(c, kClosed);
        open--;
        continue;
      }
      c.received.insert(c.received.end(), buffer, buffer + n);
      if (c.received.size() >= 2 && c.received.size() >= 2u + (c.received[0] << 8 | c.received[1])) {
        finish(c, kAnswered);
        open--;
      }
    }
  }
  int answered = 0, closed = 0;
  Clock::duration longest{};
  for (Client& c : clients) {
    if (c.state != kAnswered && c.state != kClosed) c.took = Clock::now() - c.started;  // still waiting
    answered += c.state == kAnswered;
    closed += c.state == kClosed;
    if (c.took > longest) longest = c.took;
    if (c.state == kAnswered) {
      ParsedReply r = ParseReply(c.received.data() + 2, c.received.size() - 2);
      EXPECT_EQ(r.answer, std::vector<std::string>{"pc.home.lan. 300 IN A 192.168.0.5"});
    }
  }
  for (Client& c : clients) close(c.socket);
  EXPECT_EQ(answered + closed, kConnects) << "each was taken or refused";
  // The limit of 128 clients, less the start-up probe's connection when its
  // thread has not ended yet.
  EXPECT_LE(answered, 128);
  EXPECT_GE(answered, 127);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 1000);
  // With those clients gone, a new one is served again (their threads end on
  // the close, shortly after).
  std::string again;
  for (int i = 0; i < 20 && again != "192.168.0.5"; i++) {
    again = Trim(server.Dig("+short +tcp pc.home.lan A").output);
  }
  EXPECT_EQ(again, "192.168.0.5");
}

}  // namespace

namespace {

// An upstream answer larger than the UDP client takes reaches it cut at a
// record boundary with TC, and the client's retry over TCP gets it whole.
TEST_F(TransportTest, LargeUpstreamAnswersAreCutWithTcForUdpClients) {
  for (const char* settings : {"", "UseTCP=1\n"}) {
    SCOPED_TRACE(*settings ? "through the TCP worker" : "forwarding over UDP");
    FakeUpstream upstream;
    TempDir run;
    WriteTextFile(run.File("name.db"), kZone);
    ServerProcess server(run, std::string("Domain=home.lan\n") + settings +
                                  "DNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
    ASSERT_TRUE(server.Start()) << server.Log();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Address("127.0.0.1", server.port());
    for (uint16_t advertised : {uint16_t{0}, uint16_t{1232}, uint16_t{8192}}) {
      std::vector<uint8_t> q = BuildQuery("many.example.test", 1, advertised != 0);
      if (advertised) Put16(q.data() + q.size() - 11 + 3, advertised);
      ASSERT_EQ(sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
                static_cast<ssize_t>(q.size()));
      Datagram d = Receive(s, 3000);
      ASSERT_FALSE(d.data.empty()) << advertised << "\n" << server.Log();
      size_t limit = advertised ? advertised : 512;
      EXPECT_LE(d.data.size(), limit) << advertised;
      ParsedReply r = ParseReply(d.data.data(), d.data.size());
      EXPECT_TRUE(r.ok) << advertised << ": counts must match the records kept";
      bool whole = advertised == 8192;  // 150 uncompressed records: about 5 KB
      EXPECT_EQ(r.tc, !whole) << advertised;
      if (whole) {
        EXPECT_EQ(r.answer.size(), 150u);
      } else {
        EXPECT_LT(r.answer.size(), 150u);
      }
    }
    close(s);
    // dig asks again over TCP on TC.
    CommandResult all = RunCommandLine("dig @127.0.0.1 -p " + std::to_string(server.port()) +
                                       " +time=3 +tries=1 +noedns +short many.example.test A");
    size_t lines = 0;
    for (char c : all.output) lines += c == '\n';
    EXPECT_EQ(lines, 150u) << all.output.substr(0, 300);
  }
}

}  // namespace

namespace {

void SendFramed(int s, const std::vector<uint8_t>& m) {
  std::vector<uint8_t> framed = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  framed.insert(framed.end(), m.begin(), m.end());
  send(s, framed.data(), framed.size(), MSG_NOSIGNAL);
}

// Questions pipelined on one TCP connection, local and forwarded mixed, and
// an upstream that answers the later question first: every question gets
// its own reply, with its own id.
TEST_F(TransportTest, PipelinedQuestionsOnOneTcpConnectionEachGetTheirReply) {
  // The upstream: one connection, two questions read, answered in reverse.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &al);
  listen(listener, 4);
  std::thread upstream([listener] {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv = {5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> first = ReadFramed(c), second = ReadFramed(c);
    std::string name;
    for (const auto* q : {&second, &first}) {
      if (!q->empty()) SendFramed(c, FakeUpstream::Answer(q->data(), q->size(), &name));
    }
    ReadFramed(c);  // until the server closes
    close(c);
  });
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(ntohs(a.sin_port)) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Address("127.0.0.1", server.port());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::map<uint16_t, std::string> asked = {{1, "one.example.test"}, {2, "pc.home.lan"}, {3, "three.example.test"}};
  for (const auto& [id, name] : asked) {
    RequestSpec spec;
    spec.id = id;
    spec.questions.push_back({name, 1});
    SendFramed(s, BuildRequest(spec));
  }
  std::map<uint16_t, std::string> answered;
  for (size_t i = 0; i < asked.size(); i++) {
    std::vector<uint8_t> m = ReadFramed(s);
    ASSERT_FALSE(m.empty()) << "reply " << i << " of " << asked.size() << "\n" << server.Log();
    ParsedReply r = ParseReply(m.data(), m.size());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.answer.size(), 1u);
    answered[r.id] = r.answer[0].substr(0, r.answer[0].find(". "));
  }
  EXPECT_EQ(answered, asked);
  close(s);
  upstream.join();
  close(listener);
}

}  // namespace

namespace {

int ConnectFrom(const char* source, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Address(source, 0);
  sockaddr_in to = Address("127.0.0.1", port);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Clients that send their request a byte at a time, each byte well inside
// the idle time, hold a slot no longer than the request bound: all 128
// slots come free, and a new client is served again.
TEST_F(TransportTest, TricklingTcpClientsAreDroppedWithinTheRequestBound) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  constexpr int kClients = 130;
  struct Client {
    int socket = -1;
    Clock::time_point first_byte;
    Clock::duration held{};
    bool closed = false;
  };
  std::vector<Client> clients(kClients);
  for (Client& c : clients) {
    c.socket = ConnectFrom("127.0.0.1", server.port());
    ASSERT_GE(c.socket, 0);
    const uint8_t first = 0;  // a 64-byte message is announced, byte by byte
    send(c.socket, &first, 1, MSG_NOSIGNAL);
    c.first_byte = Clock::now();
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point next_trickle = start + std::chrono::seconds(3);
  uint8_t trickle = 64;  // the prefix's second byte, then the message's bytes
  for (int open = kClients; open > 0 && Clock::now() < start + std::chrono::seconds(16);) {
    if (Clock::now() >= next_trickle) {
      for (Client& c : clients) {
        if (!c.closed) send(c.socket, &trickle, 1, MSG_NOSIGNAL);
      }
      trickle = 0;
      next_trickle += std::chrono::seconds(3);
    }
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (Client& c : clients) {
      if (c.closed) continue;
      fds.push_back({c.socket, POLLIN, 0});
      owners.push_back(&c);
    }
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t k = 0; k < fds.size(); k++) {
      if (fds[k].revents == 0) continue;
      uint8_t buffer[64];
      if (recv(fds[k].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
      owners[k]->closed = true;
      owners[k]->held = Clock::now() - owners[k]->first_byte;
      open--;
    }
  }
  int closed = 0, at_once = 0;
  Clock::duration longest{};
  for (Client& c : clients) {
    closed += c.closed;
    at_once += c.closed && c.held < std::chrono::seconds(2);  // beyond the 128 slots
    longest = std::max(longest, c.held);
    close(c.socket);
  }
  EXPECT_EQ(closed, kClients) << "every trickling client is dropped";
  EXPECT_LE(at_once, 3);
  auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  EXPECT_GE(longest_ms, 9000) << "the bound, not an earlier cut";
  EXPECT_LE(longest_ms, 12500) << "10 seconds from the first byte";
  // The slots came free: a new client is served at once.
  EXPECT_EQ(Trim(server.Dig("+short +tcp pc.home.lan A").output), "192.168.0.5") << server.Log();
}

// A client the access list refuses gets REFUSED, then the connection ends;
// an admitted one keeps its connection for further questions.
TEST_F(TransportTest, RefusedTcpClientIsClosedAfterItsAnswer) {
  ServerProcess server(dir, "Domain=home.lan\nAccessControl=1\n[Access]\n0=Q,127.0.0.2\n[Quorin]\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  struct Case {
    const char* source;
    uint8_t rcode;
    bool closed;
  } cases[] = {{"127.0.0.1", 5, true}, {"127.0.0.2", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    int s = ConnectFrom(c.source, server.port());
    ASSERT_GE(s, 0);
    timeval tv = {5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SendFramed(s, BuildQuery("pc.home.lan", 1));
    std::vector<uint8_t> reply = ReadFramed(s);
    ASSERT_GE(reply.size(), 12u) << server.Log();
    EXPECT_EQ(reply[3] & 0x0F, c.rcode);
    EXPECT_EQ(ClosedByPeerWithin(s, 1500), c.closed);
    close(s);
  }
}

}  // namespace
