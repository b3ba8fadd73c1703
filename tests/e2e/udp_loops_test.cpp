// Several UDP loops ("Threads" 2 and 4) under a mixed load from many client
// sockets at once, over IPv4 and IPv6: local answers, forwards to a fake
// upstream, cached answers and dynamic updates, while the control socket
// walks the zone and reads the statistics. Every question must get exactly
// one reply, its own, with the right answer; the statistics must add up to
// what was sent; and a settings write that rebinds the sockets in the middle
// of the load must leave every loop serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "common/zone_header.h"
#include "platform/control_socket.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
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

// Bounds of one load phase: per client socket, and in time.
constexpr int kQuestionsPerClient = 5000;
constexpr auto kPhaseTime = std::chrono::seconds(5);
constexpr int kClients4 = 6;
constexpr int kClients6 = 2;
constexpr int kReplyWaitMs = 3000;
constexpr int kTries = 4;

enum Kind { kLocalPc, kFreshName, kCachedMx, kLocalNs, kUpdate, kKinds };

struct Ask {
  Kind kind;
  std::string name;
  std::vector<uint8_t> message;
};

std::vector<uint8_t> UpdateMessage(uint16_t id, const std::string& name, uint32_t address) {
  std::vector<uint8_t> m;
  AppendWire16(m, id);
  AppendWire16(m, 0x2800);  // opcode UPDATE
  AppendWire16(m, 1);       // zone
  AppendWire16(m, 0);       // prerequisites
  AppendWire16(m, 1);       // updates
  AppendWire16(m, 0);
  AppendWireName(m, "home.lan");
  AppendWire16(m, 6);  // SOA
  AppendWire16(m, 1);
  AppendWireName(m, name);
  AppendWire16(m, 1);  // A
  AppendWire16(m, 1);
  AppendWire16(m, 0);
  AppendWire16(m, 60);  // TTL
  AppendWire16(m, 4);
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(address >> shift));
  return m;
}

// The address an update of client c, question i adds.
uint32_t UpdateAddress(int phase, int c, int i) {
  return 10u << 24 | static_cast<uint32_t>(phase) << 20 | static_cast<uint32_t>(c) << 12 | static_cast<uint32_t>(i);
}

Ask Pick(int phase, int c, int i) {
  uint16_t id = static_cast<uint16_t>((c * 4099 + i * 7 + phase * 31) | 1);
  std::string tag = "p" + std::to_string(phase) + "c" + std::to_string(c) + "q" + std::to_string(i);
  Kind kind = static_cast<Kind>(i % kKinds);
  Ask ask{kind, "", {}};
  RequestSpec spec;
  spec.id = id;
  switch (kind) {
    case kLocalPc:
      ask.name = "pc.home.lan";
      spec.questions.push_back({ask.name, 1});
      break;
    case kLocalNs:
      ask.name = "ns1.home.lan";
      spec.questions.push_back({ask.name, 1});
      break;
    case kFreshName:
      ask.name = tag + ".example.test";
      spec.questions.push_back({ask.name, 1});
      break;
    case kCachedMx:
      ask.name = "mx.example.test";
      spec.questions.push_back({ask.name, 15});
      break;
    default:
      ask.name = tag + ".home.lan";
      ask.message = UpdateMessage(id, ask.name, UpdateAddress(phase, c, i));
      return ask;
  }
  ask.message = BuildRequest(spec);
  return ask;
}

// The answer records without their TTLs, which the cache counts down.
std::string WithoutTtl(const std::string& record) {
  size_t owner = record.find(' ');
  size_t ttl = owner == std::string::npos ? owner : record.find(' ', owner + 1);
  return ttl == std::string::npos ? record : record.substr(0, owner) + record.substr(ttl);
}

std::string Expected(const Ask& ask) {
  switch (ask.kind) {
    case kLocalPc:
      return "pc.home.lan. IN A 192.168.0.5";
    case kLocalNs:
      return "ns1.home.lan. IN A 127.0.0.1";
    case kFreshName:
      return ask.name + ". IN A 192.0.2.1";
    case kCachedMx:
      return "mx.example.test. IN MX 10 mail.mx.example.test.";
    default:
      return "";
  }
}

// Empty when the reply answers this message.
std::string Mismatch(const Ask& ask, const uint8_t* reply, size_t length) {
  const std::vector<uint8_t>& query = ask.message;
  ParsedReply r = ParseReply(reply, length);
  std::string what = ask.name + ": ";
  if (!r.ok) return what + "unparsable reply";
  if (r.id != (query[0] << 8 | query[1])) return what + "id " + std::to_string(r.id);
  if (!r.qr || r.rcode != 0 || r.qdcount != 1) return what + "rcode " + std::to_string(r.rcode);
  // The question section comes back as it was asked (the zone section of an update).
  size_t question_end = 12;
  while (question_end < query.size() && query[question_end] != 0) question_end += query[question_end] + 1u;
  question_end += 5;
  if (length < question_end || memcmp(query.data() + 12, reply + 12, question_end - 12) != 0) {
    return what + "another question";
  }
  if (ask.kind == kUpdate) return r.answer.empty() ? "" : what + "answer in an update reply";
  if (r.answer.size() != 1 || WithoutTtl(r.answer[0]) != Expected(ask)) {
    std::string answers;
    for (const std::string& a : r.answer) answers += "[" + a + "]";
    return what + "answer " + answers;
  }
  return "";
}

struct Tally {
  int sent[kKinds] = {};      // distinct messages
  int answered[kKinds] = {};  // each once, checked
  int resent = 0;             // copies sent again after kReplyWaitMs without a reply
  std::vector<std::string> fresh;
  std::vector<std::string> updated;
  Clock::time_point last_answer;
};

sockaddr_storage ServerAddress(bool six, uint16_t port, socklen_t* length) {
  sockaddr_storage a = {};
  if (six) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    *length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *length = sizeof *v4;
  }
  return a;
}

// One client socket (unconnected, so a moment without a listener during the
// rebind does not end it): one message at a time, sent again as a resolver
// would when no reply came. Any reply that is not the awaited one's (another
// client's, or a second for an earlier message) is a fault.
void RunClient(int phase, int c, bool six, uint16_t port, Clock::time_point end, Tally* tally, Faults* faults) {
  int s = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    faults->Add("socket");
    return;
  }
  socklen_t length = 0;
  sockaddr_storage server = ServerAddress(six, port, &length);
  const std::string who = (six ? "v6 client " : "v4 client ") + std::to_string(c) + " ";
  uint8_t reply[4096];
  for (int i = 0; i < kQuestionsPerClient && Clock::now() < end; i++) {
    Ask ask = Pick(phase, c, i);
    tally->sent[ask.kind]++;
    bool answered = false;
    for (int t = 0; t < kTries && !answered; t++) {
      if (t > 0) tally->resent++;
      sendto(s, ask.message.data(), ask.message.size(), 0, reinterpret_cast<sockaddr*>(&server), length);
      Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
      while (!answered) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd w = {s, POLLIN, 0};
        if (left <= 0 || poll(&w, 1, left) != 1) break;
        ssize_t n = recv(s, reply, sizeof reply, 0);
        if (n <= 0) continue;
        std::string mismatch = Mismatch(ask, reply, static_cast<size_t>(n));
        if (!mismatch.empty()) {
          faults->Add(who + mismatch);
          continue;
        }
        answered = true;
      }
    }
    if (!answered) {
      faults->Add(who + ask.name + ": no reply after " + std::to_string(kTries) + " tries");
      continue;
    }
    tally->answered[ask.kind]++;
    tally->last_answer = Clock::now();
    if (ask.kind == kFreshName) tally->fresh.push_back(ask.name);
    if (ask.kind == kUpdate) tally->updated.push_back(ask.name);
  }
  // Nothing more may come: a second reply to any message is a fault.
  pollfd w = {s, POLLIN, 0};
  while (poll(&w, 1, 300) == 1) {
    ssize_t n = recv(s, reply, sizeof reply, 0);
    faults->Add(who + "a reply after the last one awaited (" + std::to_string(n) + " bytes)");
  }
  close(s);
}

struct Control {
  explicit Control(const std::string& path) : fd(ConnectControlSocket(path)) {}
  ~Control() {
    if (fd >= 0) close(fd);
  }
  long Send(ControlMessage* m, size_t length) { return ControlTransact(fd, m, length, sizeof *m); }
  bool Statistics(ServerStatistics* s) {
    ControlMessage m{};
    m.Code = kCmdReadStatistics;
    if (Send(&m, 8) != 8 + static_cast<long>(sizeof *s)) return false;
    memcpy(s, m.Payload, sizeof *s);
    return true;
  }
  // The owners of one walk of the zone; empty when a step failed.
  std::vector<std::string> Walk() {
    std::vector<std::string> owners;
    ControlMessage m{};
    m.Code = kCmdWalkZone;
    long n = Send(&m, 8);
    for (int guard = 0; n > 4 && guard < 100000; guard++) {
      const auto* record = reinterpret_cast<const ZoneRecord*>(m.Payload);
      owners.push_back(RecordOwner(record));
      uint64_t next = record->Next;
      if (next == 0) return owners;
      m = ControlMessage{};
      m.Code = kCmdWalkZone;
      m.Size = 8;
      memcpy(m.Payload, &next, 8);
      n = Send(&m, 16);
    }
    return {};
  }
  // Writes the record back as read: with "Include" set, the server binds
  // its sockets again.
  bool Rebind() {
    ControlMessage m{};
    m.Code = kCmdReadSettings;
    if (Send(&m, 8) != 8 + static_cast<long>(sizeof(ServerSettings))) return false;
    ServerSettings s;
    memcpy(&s, m.Payload, sizeof s);
    m = ControlMessage{};
    m.Code = kCmdWriteSettings;
    m.Size = sizeof s;
    memcpy(m.Payload, &s, sizeof s);
    return Send(&m, 8 + sizeof s) >= 4 && m.Code == kControlOk;
  }
  int fd;
};

// UDP sockets bound to the address (as /proc/net/udp{,6} writes it) and port.
int BoundSockets(const char* table, const std::string& address, uint16_t port) {
  char local[64];
  snprintf(local, sizeof local, "%s:%04X", address.c_str(), port);
  std::ifstream in(table);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(std::string(" ") + local + " ") != std::string::npos) count++;
  }
  return count;
}

uint32_t Delta(const ServerStatistics& after, const ServerStatistics& before, uint32_t ServerStatistics::*field) {
  return after.*field - before.*field;
}

class UdpLoopsTest : public ::testing::TestWithParam<int> {};

TEST_P(UdpLoopsTest, MixedLoadFromManySocketsIsAnsweredOnceEachAndSurvivesARebind) {
  if (!RunningAsRoot()) GTEST_SKIP() << "nimbard runs only as root";
  const int threads = GetParam();
  FakeUpstream upstream(false);
  ASSERT_NE(upstream.port(), 0);
  TempDir dir;
  WriteTextFile(dir.File("name.db"), kZone);
  // "Include" makes a settings write rebind; ::1 is served beside it.
  ServerProcess server(dir, "Domain=home.lan\nThreads=" + std::to_string(threads) +
                                "\nInclude=127.0.0.1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) +
                                "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(BoundSockets("/proc/net/udp", "0100007F", server.port()), threads);
  EXPECT_EQ(BoundSockets("/proc/net/udp6", "00000000000000000000000001000000", server.port()), threads);

  Control control(server.ControlPath());
  ASSERT_GE(control.fd, 0);
  const std::vector<std::string> zone_before = control.Walk();
  ASSERT_EQ(zone_before.size(), 3u);
  Faults faults;
  std::set<std::string> updated;
  int walks = 0;

  // Phase 0 runs without a rebind, so the totals must match exactly; phase 1
  // rebinds halfway, where a datagram in a socket being closed is lost and
  // asked again.
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    ServerStatistics before{}, after{};
    ASSERT_TRUE(control.Statistics(&before));
    const int asked_before = upstream.udp_queries.load();
    const Clock::time_point start = Clock::now(), end = start + kPhaseTime;
    std::vector<Tally> tallies(kClients4 + kClients6);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients4 + kClients6; c++) {
      clients.emplace_back(RunClient, phase, c, c >= kClients4, server.port(), end, &tallies[c], &faults);
    }
    // The control socket walks the zone meanwhile: each walk whole, the
    // records the load does not touch always in it.
    std::atomic<bool> load_done{false};
    std::thread walker([&] {
      Control walking(server.ControlPath());
      for (int k = 0; k < 200 && !load_done.load(); k++) {
        std::vector<std::string> owners = walking.Walk();
        std::set<std::string> seen(owners.begin(), owners.end());
        if (!seen.count("pc.home.lan") || !seen.count("ns1.home.lan")) {
          faults.Add("walk " + std::to_string(k) + " of " + std::to_string(owners.size()) + " records");
        }
        walks++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Clock::time_point rebound = start;
    if (phase == 1) {
      std::this_thread::sleep_until(start + kPhaseTime / 3);
      EXPECT_TRUE(control.Rebind());
      rebound = Clock::now();
    }
    for (std::thread& t : clients) t.join();
    load_done.store(true);
    walker.join();
    ASSERT_TRUE(control.Statistics(&after));

    Tally total;
    for (const Tally& t : tallies) {
      for (int k = 0; k < kKinds; k++) {
        total.sent[k] += t.sent[k];
        total.answered[k] += t.answered[k];
      }
      total.resent += t.resent;
      updated.insert(t.updated.begin(), t.updated.end());
      for (const std::string& name : t.fresh) total.fresh.push_back(name);
    }
    for (const Tally& t : tallies) EXPECT_GT(t.last_answer, rebound) << "the load went on past the rebind";
    for (int k = 0; k < kKinds; k++) EXPECT_EQ(total.answered[k], total.sent[k]) << "kind " << k;
    EXPECT_GT(total.answered[kFreshName], 0);
    // Every question the server read counts once; one asked again counts
    // again only when its first copy reached the server too.
    const uint32_t questions = static_cast<uint32_t>(total.sent[kLocalPc] + total.sent[kLocalNs] +
                                                     total.sent[kFreshName] + total.sent[kCachedMx]);
    const uint32_t queries = Delta(after, before, &ServerStatistics::Queries);
    const uint32_t forwarded = Delta(after, before, &ServerStatistics::Forwarded);
    const uint32_t answers = Delta(after, before, &ServerStatistics::Answers);
    const int asked = upstream.udp_queries.load() - asked_before;
    printf("phase %d: %d messages, %d sent again, %u queries, %u forwarded, %u answers\n", phase,
           total.sent[0] + total.sent[1] + total.sent[2] + total.sent[3] + total.sent[4], total.resent, queries,
           forwarded, answers);
    if (phase == 0) {
      EXPECT_EQ(total.resent, 0);
      EXPECT_EQ(queries, questions);
      EXPECT_EQ(Delta(after, before, &ServerStatistics::QueriesA),
                static_cast<uint32_t>(total.sent[kLocalPc] + total.sent[kLocalNs] + total.sent[kFreshName]));
      EXPECT_EQ(Delta(after, before, &ServerStatistics::QueriesMX), static_cast<uint32_t>(total.sent[kCachedMx]));
      EXPECT_EQ(Delta(after, before, &ServerStatistics::Updates), static_cast<uint32_t>(total.sent[kUpdate]));
      // Each forward reached the upstream once; the rest was answered here.
      EXPECT_EQ(static_cast<uint32_t>(asked), forwarded);
      EXPECT_EQ(forwarded + answers, queries + static_cast<uint32_t>(total.sent[kUpdate]));
    } else {
      EXPECT_LE(total.resent, 3 * (kClients4 + kClients6)) << "only the rebind may lose datagrams";
      EXPECT_GE(queries, questions);
      EXPECT_LE(queries, questions + static_cast<uint32_t>(total.resent));
    }
    EXPECT_GE(forwarded, static_cast<uint32_t>(total.fresh.size()));
    // No fresh name was answered without the upstream being asked for it.
    std::vector<std::string> names = upstream.Asked();
    std::set<std::string> asked_names(names.begin(), names.end());
    for (const std::string& name : total.fresh) {
      if (!asked_names.count(name)) {
        ADD_FAILURE() << name << " answered without asking the upstream";
        break;
      }
    }
  }
  EXPECT_EQ(faults.count(), 0) << faults.list();
  EXPECT_GT(walks, 2);

  ASSERT_TRUE(server.Running()) << server.Log();
  // The rebind made every loop's sockets again.
  EXPECT_EQ(BoundSockets("/proc/net/udp", "0100007F", server.port()), threads);
  EXPECT_EQ(BoundSockets("/proc/net/udp6", "00000000000000000000000001000000", server.port()), threads);
  // Every update landed, once.
  std::vector<std::string> owners = control.Walk();
  std::multiset<std::string> in_zone(owners.begin(), owners.end());
  EXPECT_EQ(owners.size(), zone_before.size() + updated.size());
  for (const std::string& name : updated) EXPECT_EQ(in_zone.count(name), 1u) << name;
  EXPECT_EQ(server.Dig("+short pc.home.lan A").output, "192.168.0.5\n");
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, UdpLoopsTest, ::testing::Values(2, 4));

}  // namespace
