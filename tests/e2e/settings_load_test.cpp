// Settings replaced under load: clients ask local and forwarded names over
// UDP and TCP while the control socket writes one of two settings records
// every 10 ms. Each reply must fit its question under either record, and the
// server ends alive, holding the record written last.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "platform/control_socket.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/udp_probe.h"
#include "tests/support/dns_wire.h"

namespace {

using udp_probe::Faults;

using Clock = std::chrono::steady_clock;

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

constexpr auto kLoadTime = std::chrono::seconds(20);
constexpr int kMaxQueriesPerClient = 200000;
constexpr int kMaxWrites = 2000;
constexpr int kUdpClients = 3;
constexpr int kTcpClients = 2;
// The records' "ClientTTL": every forwarded answer carries one of the two
// (the upstream gives 3600, far more than the run takes off it).
constexpr int32_t kClientTtl[2] = {120, 600};

enum Kind { kLocalPc, kLocalNs, kFreshName, kCachedMx, kSixAddress, kKinds };

struct Ask {
  Kind kind;
  std::string name;
  uint16_t type;
};

// Fresh names are new to the server each time, so each one is forwarded.
Ask Pick(int client, int i) {
  switch (static_cast<Kind>(i % kKinds)) {
    case kLocalPc:
      return {kLocalPc, "pc.home.lan", 1};
    case kLocalNs:
      return {kLocalNs, "ns1.home.lan", 1};
    case kFreshName:
      return {kFreshName, "c" + std::to_string(client) + "q" + std::to_string(i) + ".example.test", 1};
    case kCachedMx:
      return {kCachedMx, "mx.example.test", 15};
    default:
      return {kSixAddress, "six.example.test", 28};
  }
}

// The answer record for a TTL; local names keep their zone TTL.
std::string Expected(const Ask& ask, int32_t ttl) {
  const std::string t = " " + std::to_string(ttl) + " IN ";
  switch (ask.kind) {
    case kLocalPc:
      return "pc.home.lan. 300 IN A 192.168.0.5";
    case kLocalNs:
      return "ns1.home.lan. 300 IN A 127.0.0.1";
    case kFreshName:
      return ask.name + "." + t + "A 192.0.2.1";
    case kCachedMx:
      return "mx.example.test." + t + "MX 10 mail.mx.example.test.";
    default:
      return "six.example.test." + t + "AAAA 2001:db8::1";
  }
}

// Empty when the reply fits the query: id, question bytes, and the answer.
std::string Mismatch(const Ask& ask, const std::vector<uint8_t>& query, const std::vector<uint8_t>& reply) {
  ParsedReply r = ParseReply(reply.data(), reply.size());
  std::string what = ask.name + "/" + std::to_string(ask.type) + ": ";
  if (!r.ok) return what + "unparsable reply";
  if (r.id != (query[0] << 8 | query[1])) return what + "id " + std::to_string(r.id);
  if (!r.qr || r.rcode != 0 || r.qdcount != 1) return what + "rcode " + std::to_string(r.rcode);
  if (reply.size() < query.size() || !std::equal(query.begin() + 12, query.end(), reply.begin() + 12)) {
    return what + "another question";
  }
  std::string answers;
  for (const std::string& a : r.answer) answers += "[" + a + "]";
  if (r.answer.size() != 1) return what + "answer " + answers;
  if (r.answer[0] != Expected(ask, kClientTtl[0]) && r.answer[0] != Expected(ask, kClientTtl[1])) {
    return what + "answer " + answers;
  }
  return "";
}

struct Tally {
  int answered[kKinds] = {};
  int unanswered = 0;
  std::vector<std::string> fresh;  // fresh names answered
};

int Connected(int type, uint16_t port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// n bytes within ms each; false on a timeout or the end of the stream.
bool ReceiveAll(int s, uint8_t* p, size_t n, int ms) {
  for (size_t done = 0; done < n;) {
    pollfd w = {s, POLLIN, 0};
    if (poll(&w, 1, ms) != 1) return false;
    ssize_t r = recv(s, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One client: questions one at a time, each checked. A question left
// unanswered drops the socket, so a late reply never meets a later question.
void RunClient(bool tcp, int client, uint16_t port, Clock::time_point end, Tally* tally, Faults* faults) {
  int s = -1;
  for (int i = 0; i < kMaxQueriesPerClient && Clock::now() < end; i++) {
    if (s < 0) s = Connected(tcp ? SOCK_STREAM : SOCK_DGRAM, port);
    if (s < 0) {
      tally->unanswered++;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Ask ask = Pick(client, i);
    RequestSpec request;
    request.id = static_cast<uint16_t>(client * 7919 + i);
    request.questions.push_back({ask.name, ask.type});
    std::vector<uint8_t> query = BuildRequest(request);
    std::vector<uint8_t> reply;
    bool answered = false;
    if (tcp) {
      std::vector<uint8_t> framed = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
      framed.insert(framed.end(), query.begin(), query.end());
      uint8_t prefix[2];
      if (send(s, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size()) &&
          ReceiveAll(s, prefix, 2, 3000)) {
        reply.resize(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
        answered = ReceiveAll(s, reply.data(), reply.size(), 3000);
      }
    } else if (send(s, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
      pollfd w = {s, POLLIN, 0};
      if (poll(&w, 1, 3000) == 1) {
        reply.resize(4096);
        ssize_t n = recv(s, reply.data(), reply.size(), 0);
        answered = n > 0;
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
    if (!answered) {
      tally->unanswered++;
      close(s);
      s = -1;
      continue;
    }
    std::string mismatch = Mismatch(ask, query, reply);
    if (!mismatch.empty()) {
      faults->Add((tcp ? "tcp " : "udp ") + mismatch);
      continue;
    }
    tally->answered[ask.kind]++;
    if (ask.kind == kFreshName) tally->fresh.push_back(ask.name);
  }
  if (s >= 0) close(s);
}

struct ControlChannel {
  explicit ControlChannel(const std::string& path) : fd(ConnectControlSocket(path)) {}
  ~ControlChannel() {
    if (fd >= 0) close(fd);
  }
  // The reply's status, or -1 when the exchange failed.
  long WriteSettings(const ServerSettings& s) {
    ControlMessage m{};
    m.Code = kCmdWriteSettings;
    m.Size = sizeof s;
    memcpy(m.Payload, &s, sizeof s);
    // A status-only reply is 4 bytes.
    return ControlTransact(fd, &m, 8 + sizeof s, sizeof m) < 4 ? -1 : static_cast<long>(m.Code);
  }
  bool ReadSettings(ServerSettings* s) {
    ControlMessage m{};
    m.Code = kCmdReadSettings;
    if (ControlTransact(fd, &m, 8, sizeof m) != 8 + static_cast<long>(sizeof *s) || m.Code != kControlOk) {
      return false;
    }
    memcpy(s, m.Payload, sizeof *s);
    return true;
  }
  int fd;
};

// The server's words on questions it failed (at most 10 lines).
std::string FailureLines(const std::string& log) {
  std::string lines;
  int kept = 0;
  for (size_t at = 0; at < log.size() && kept < 10;) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find("no server") != std::string::npos || line.find("SERVFAIL") != std::string::npos) {
      lines += line + "\n";
      kept++;
    }
    at = end + 1;
  }
  return lines;
}

uint32_t Loopback(int last) { return htonl(0x7f000000u | static_cast<uint32_t>(last)); }

// The byte offsets where two records differ, for the failure message.
std::string Differences(const ServerSettings& a, const ServerSettings& b) {
  std::string at;
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof a; i++) {
    if (x[i] != y[i]) at += " " + std::to_string(i);
  }
  return at;
}

TEST(SettingsUnderLoad, RecordsReplacedEveryTenMillisecondsKeepEveryAnswerRight) {
  if (!RunningAsRoot()) GTEST_SKIP() << "nimbard runs only as root";
  // Two upstreams on one port, so the order of the list decides which is
  // asked while either stays reachable.
  FakeUpstream first;
  ASSERT_NE(first.port(), 0);
  FakeUpstream second(true, nullptr, "127.0.0.2", first.port());
  ASSERT_NE(second.port(), 0) << "port " << first.port() << " taken on 127.0.0.2";
  const std::string port = std::to_string(first.port());
  TempDir dir;
  WriteTextFile(dir.File("name.db"), kZone);
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + port + "\nDNS2=127.0.0.2\nDNS-Port2=" +
                                port + "\nClientTTL=" + std::to_string(kClientTtl[0]) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  ControlChannel control(server.ControlPath());
  ASSERT_GE(control.fd, 0);

  // Two records apart in what the query path reads, each taken as the
  // server keeps it after one write (it fills in what the file decides).
  ServerSettings record[2];
  ASSERT_TRUE(control.ReadSettings(&record[0]));
  record[1] = record[0];
  const char* names[2][4] = {
      {"first.example.test", "second.example.test", "spare3.example.test", "spare4.example.test"},
      {"second.example.test", "first.example.test", "other3.example.test", "other4.example.test"}};
  for (int k = 0; k < 2; k++) {
    ServerSettings& r = record[k];
    r.ClientTTL = kClientTtl[k];
    r.CacheEntries = k ? 4096 : 16;
    r.ServerTTL = k ? 60 : 0;
    r.Blocking = k ? 0 : 1;
    r.DnsAddr[0] = Loopback(k ? 2 : 1);
    r.DnsAddr[1] = Loopback(k ? 1 : 2);
    for (int n = 0; n < 4; n++) snprintf(r.DnsName[n], sizeof r.DnsName[n], "%s", names[k][n]);
    ASSERT_EQ(control.WriteSettings(r), kControlOk);
    ASSERT_TRUE(control.ReadSettings(&r));
    EXPECT_EQ(r.ClientTTL, kClientTtl[k]);
    EXPECT_EQ(r.DnsCount, 2);
    EXPECT_EQ(r.DnsAddr[0], Loopback(k ? 2 : 1));
    EXPECT_STREQ(r.DnsName[0], names[k][0]);
  }
  ASSERT_NE(Differences(record[0], record[1]), "");

  const Clock::time_point end = Clock::now() + kLoadTime;
  Faults faults;
  std::vector<Tally> tallies(kUdpClients + kTcpClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kUdpClients + kTcpClients; c++) {
    clients.emplace_back(RunClient, c >= kUdpClients, c, server.port(), end, &tallies[c], &faults);
  }
  int writes = 0;
  int last = 1;  // record[1] is in force now
  for (; writes < kMaxWrites && Clock::now() < end; writes++) {
    long status = control.WriteSettings(record[writes % 2]);
    if (status != kControlOk) {
      faults.Add("settings write " + std::to_string(writes) + ": status " + std::to_string(status));
      break;
    }
    last = writes % 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(faults.count(), 0) << faults.list() << "server lines about failed answers:\n" << FailureLines(server.Log());
  EXPECT_GT(writes, 1);
  std::unordered_set<std::string> asked;
  for (FakeUpstream* u : {&first, &second}) {
    std::vector<std::string> names_asked = u->Asked();
    EXPECT_FALSE(names_asked.empty()) << "either order of the list was in force at times";
    asked.insert(names_asked.begin(), names_asked.end());
  }
  for (size_t c = 0; c < tallies.size(); c++) {
    SCOPED_TRACE(c < kUdpClients ? "udp client " + std::to_string(c) : "tcp client " + std::to_string(c));
    for (int kind = 0; kind < kKinds; kind++) EXPECT_GT(tallies[c].answered[kind], 0) << "kind " << kind;
    for (const std::string& name : tallies[c].fresh) {
      if (!asked.count(name)) {
        ADD_FAILURE() << name << " was answered without asking an upstream";
        break;
      }
    }
  }

  ASSERT_TRUE(server.Running()) << server.Log();
  EXPECT_EQ(server.Dig("+short pc.home.lan A").output, "192.168.0.5\n");
  ServerSettings now;
  ASSERT_TRUE(control.ReadSettings(&now));
  EXPECT_EQ(memcmp(&now, &record[last], sizeof now), 0) << "bytes apart:" << Differences(now, record[last]);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
