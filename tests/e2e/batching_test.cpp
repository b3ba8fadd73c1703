// Questions and replies that arrive together and are served together: a
// burst of upstream replies read at once still reaches each its own client,
// and forged ones among them are dropped.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_message.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int BoundUdp(sockaddr_in* address) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *address = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address);
  socklen_t length = sizeof *address;
  getsockname(s, reinterpret_cast<sockaddr*>(address), &length);
  return s;
}

struct Datagram {
  std::vector<uint8_t> data;
  sockaddr_in source = {};
};

Datagram Receive(int s, int ms) {
  Datagram d;
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return d;
  d.data.resize(65535);
  socklen_t length = sizeof d.source;
  ssize_t n = recvfrom(s, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.source), &length);
  d.data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return d;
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

}  // namespace
