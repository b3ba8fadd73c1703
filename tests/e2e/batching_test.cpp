// Questions and replies that arrive together and are served together: a
// burst of upstream replies read at once still reaches each its own client,
// and forged ones among them are dropped; TCP requests that arrive in one
// piece or in many each get their own framed reply, in order.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_message.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/udp_probe.h"
#include "tests/support/dns_wire.h"

namespace {

using udp_probe::BoundUdp;
using udp_probe::Datagram;
using udp_probe::Loopback;
using udp_probe::ReadFramed;
using udp_probe::Receive;

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

// Enough hosts that a transfer takes several messages.
std::string BigZone() {
  std::string zone = kZone;
  for (int i = 0; i < 4000; i++)
    zone +=
        "host" + std::to_string(i) + "\tA\t10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  return zone;
}

void SendTo(int s, const std::vector<uint8_t>& m, const sockaddr_in& to) {
  sendto(s, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The sample of one drop reason in the metrics text (-1: not there).
int Dropped(const std::string& metrics, const std::string& reason) {
  std::string key = "veltrin_upstream_dropped_replies_total{reason=\"" + reason + "\"} ";
  size_t at = metrics.find(key);
  return at == std::string::npos ? -1 : std::stoi(metrics.substr(at + key.size()));
}

// The upstream holds every question of a burst, then answers them all
// back to back, with three forgeries in front: an unknown id, another
// question under a real id, and a real answer from another port. Each
// client gets exactly its own answer; the forgeries are counted by reason.
TEST(BatchingTest, BurstOfUpstreamRepliesReachesEachItsOwnClient) {
  TempDir dir;
  WriteTextFile(dir.File("name.db"), kZone);
  sockaddr_in upstream_address, forger_address;
  int upstream = BoundUdp(&upstream_address);
  int forger = BoundUdp(&forger_address);
  uint16_t metrics_port = FreePort();
  ServerProcess server(
      dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(ntohs(upstream_address.sin_port)) +
               "\nMetricsPort=" + std::to_string(metrics_port) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  constexpr int kClients = 12;
  std::thread play([&] {
    std::vector<Datagram> questions;
    while (questions.size() < kClients) {
      Datagram d = Receive(upstream, 5000);
      if (d.data.empty()) return;
      questions.push_back(d);
    }
    std::set<uint16_t> ids;
    for (const Datagram& q : questions) ids.insert(Get16(q.data.data()));
    std::vector<std::vector<uint8_t>> answers;
    std::string name;
    for (const Datagram& q : questions) answers.push_back(FakeUpstream::Answer(q.data.data(), q.data.size(), &name));
    std::vector<uint8_t> unknown_id = answers[0];
    uint16_t id = Get16(unknown_id.data());
    while (ids.count(id)) id++;
    Put16(unknown_id.data(), id);
    std::vector<uint8_t> other_question = answers[1];
    Put16(other_question.data(), Get16(answers[2].data()));
    const sockaddr_in& server_address = questions[0].source;
    SendTo(upstream, unknown_id, server_address);
    SendTo(upstream, other_question, server_address);
    SendTo(forger, answers[3], server_address);
    for (const auto& a : answers) SendTo(upstream, a, server_address);
  });
  std::vector<int> clients;
  sockaddr_in to = Loopback(server.port());
  for (int i = 0; i < kClients; i++) {
    sockaddr_in a;
    clients.push_back(BoundUdp(&a));
    RequestSpec spec;
    spec.id = static_cast<uint16_t>(100 + i);
    spec.questions.push_back({"n" + std::to_string(i) + ".example.test", 1});
    SendTo(clients.back(), BuildRequest(spec), to);
  }
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    Datagram d = Receive(clients[i], 5000);
    ASSERT_FALSE(d.data.empty()) << server.Log();
    ParsedReply r = ParseReply(d.data.data(), d.data.size());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.id, 100 + i);
    ASSERT_EQ(r.answer.size(), 1u);
    EXPECT_EQ(r.answer[0].substr(0, r.answer[0].find(". ")), "n" + std::to_string(i) + ".example.test");
    EXPECT_TRUE(Receive(clients[i], 0).data.empty()) << "one reply only";
    close(clients[i]);
  }
  play.join();
  std::string metrics = RunCommandLine("curl -sf http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics").output;
  EXPECT_EQ(Dropped(metrics, "unmatched"), 2) << metrics;
  EXPECT_EQ(Dropped(metrics, "question"), 1) << metrics;
  close(upstream);
  close(forger);
}

int ConnectTcp(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  int one = 1;  // each piece a segment of its own
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> framed(2 + m.size());
  Put16(framed.data(), static_cast<uint16_t>(m.size()));
  std::copy(m.begin(), m.end(), framed.begin() + 2);
  return framed;
}

std::vector<uint8_t> Request(uint16_t id, const std::string& name, uint16_t type) {
  RequestSpec spec;
  spec.id = id;
  spec.questions.push_back({name, type});
  return BuildRequest(spec);
}

class BatchingTcpTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), BigZone()); }
};

// Many questions written with one send: each gets exactly its reply, the
// local ones in the order asked, a transfer's messages together and whole,
// and a forwarded one after the replies to the questions before it.
TEST_F(BatchingTcpTest, QuestionsWrittenInOneSendEachGetTheirReplyInOrder) {
  FakeUpstream upstream;
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  struct Case {
    const char* what;
    int at;         // where the odd one goes among 60 local questions (-1: none)
    uint16_t type;  // its type: A of a forwarded name, or AXFR of the zone
  } cases[] = {{"local only", -1, 0}, {"a forward in the middle", 30, 1}, {"a transfer in the middle", 30, 252}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int s = ConnectTcp(server.port());
    ASSERT_GE(s, 0);
    std::vector<uint8_t> all;
    std::vector<uint16_t> asked;
    for (uint16_t id = 1; id <= 61; id++) {
      int i = id - 1;
      std::vector<uint8_t> q;
      if (i == c.at) {
        q = Request(id, c.type == 252 ? "home.lan" : "far.example.test", c.type);
      } else if (i != 60 || c.at >= 0) {
        q = Request(id, i % 2 ? "pc.home.lan" : "host" + std::to_string(i) + ".home.lan", 1);
      } else {
        continue;
      }
      std::vector<uint8_t> f = Framed(q);
      all.insert(all.end(), f.begin(), f.end());
      asked.push_back(id);
    }
    ASSERT_EQ(send(s, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
    const uint16_t odd = c.at >= 0 ? static_cast<uint16_t>(c.at + 1) : 0;
    std::vector<uint16_t> local, order;
    int soa = 0, runs = 0, messages = 0;
    size_t odd_position = 0;
    bool forwarded = false;
    while (local.size() + forwarded + (runs > 0) < asked.size() || (c.type == 252 && soa < 2)) {
      std::vector<uint8_t> m = ReadFramed(s);
      ASSERT_FALSE(m.empty()) << "after " << order.size() << " replies, " << soa << " SOA\n" << server.Log();
      ParsedReply r = ParseReply(m.data(), m.size());
      ASSERT_TRUE(r.ok);
      if (r.id == odd && c.type == 252) {
        runs += order.empty() || order.back() != odd;
        messages++;
        for (const std::string& rr : r.answer) soa += rr.find(" IN SOA ") != std::string::npos;
      } else if (r.id == odd) {
        ASSERT_EQ(r.answer.size(), 1u);
        EXPECT_EQ(r.answer[0].substr(0, r.answer[0].find(". ")), "far.example.test");
        odd_position = local.size();
        forwarded = true;
      } else {
        ASSERT_EQ(r.answer.size(), 1u) << r.id;
        int i = r.id - 1;
        std::string name = i % 2 ? "pc.home.lan" : "host" + std::to_string(i) + ".home.lan";
        EXPECT_EQ(r.answer[0].substr(0, r.answer[0].find(". ")), name);
        local.push_back(r.id);
      }
      order.push_back(r.id);
    }
    std::vector<uint16_t> expected;
    for (uint16_t id : asked) {
      if (id != odd) expected.push_back(id);
    }
    EXPECT_EQ(local, expected);
    if (c.type == 1) {
      EXPECT_GE(odd_position, static_cast<size_t>(c.at)) << "not before the replies asked before it";
    }
    if (c.type == 252) {
      EXPECT_EQ(runs, 1) << "the transfer's messages together";
      EXPECT_EQ(soa, 2);
      EXPECT_GT(messages, 1);
      EXPECT_EQ(std::find(order.begin(), order.end(), odd) - order.begin(), c.at) << "in its place";
    }
    // Nothing more: every question was answered once.
    pollfd p = {s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(s);
  }
}

// A request cut into pieces, each sent on its own, is answered once it is
// whole, wherever the cuts fall; so is the request after it in the same
// pieces.
TEST_F(BatchingTcpTest, RequestSplitAcrossSendsIsAnswered) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::vector<uint8_t> first = Framed(Request(7, "pc.home.lan", 1));
  std::vector<uint8_t> second = Framed(Request(8, "host3.home.lan", 1));
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  const size_t n = first.size();
  struct Case {
    const char* what;
    std::vector<size_t> cuts;  // offsets in both requests where a piece ends
  } cases[] = {
      {"after byte 1", {1}},
      {"after the prefix", {2}},
      {"mid-body", {n / 2}},
      {"every byte", {}},
      {"first whole and the second's first byte", {n + 1}},
      {"mid-body of each", {5, n + 9}},
  };
  for (size_t i = 1; i < both.size(); i++) cases[3].cuts.push_back(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int s = ConnectTcp(server.port());
    ASSERT_GE(s, 0);
    size_t from = 0;
    std::vector<size_t> ends = c.cuts;
    ends.push_back(both.size());
    for (size_t end : ends) {
      ASSERT_EQ(send(s, both.data() + from, end - from, MSG_NOSIGNAL), static_cast<ssize_t>(end - from));
      from = end;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.cuts.size() > 4 ? 2 : 60));
    }
    for (uint16_t id : {7, 8}) {
      std::vector<uint8_t> m = ReadFramed(s);
      ASSERT_FALSE(m.empty()) << server.Log();
      ParsedReply r = ParseReply(m.data(), m.size());
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.id, id);
      ASSERT_EQ(r.answer.size(), 1u);
    }
    close(s);
  }
}

// A request announced at the longest length and trickled in never gets the
// connection past the request bound (shortened here through the idle
// time): the server ends it, and still serves others.
TEST_F(BatchingTcpTest, LongestRequestTrickledStopsAtTheBound) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start({"VELTRIN_TCP_IDLE_SECONDS=2"})) << server.Log();
  int s = ConnectTcp(server.port());
  ASSERT_GE(s, 0);
  std::vector<uint8_t> piece(4000, 0);
  piece[0] = piece[1] = 0xFF;  // 65535 bytes declared
  bool closed = false;
  size_t sent = 0;
  for (int i = 0; i < 40 && !closed; i++) {
    if (send(s, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) sent += piece.size();
    piece[0] = piece[1] = 0;
    closed = ClosedByPeerWithin(s, 250);
  }
  EXPECT_TRUE(closed) << "after " << sent << " bytes";
  EXPECT_LT(sent, 65537u);
  close(s);
  CommandResult dig = server.Dig("+tcp +short pc.home.lan A");
  EXPECT_EQ(dig.output, "192.168.0.5\n") << server.Log();
}

}  // namespace
