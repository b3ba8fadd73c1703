// The real server on loopback, asked by the real dig and by raw sockets.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"

namespace {

// No record carries a TTL of its own: the transfer test expects 300, the last SOA number, on the
// ordinary records and 3600 on the SOA.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n"
    "www\tCNAME\tpc\n"
    "@\tMX\t10\tpc\n";

std::string Short(const CommandResult& r) {
  std::string s = r.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// dig aligns its columns with tabs; compare with single spaces.
std::string Squash(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t';
    // Tabs are stored as spaces, so looking for a space behind is enough to fold a mixed run: "a\t
    // \tb" becomes "a b". Newlines stay.
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// Both sides are squashed, so the expected text can be written with single spaces whatever columns
// dig prints.
bool Contains(const std::string& text, const std::string& part) {
  return Squash(text).find(Squash(part)) != std::string::npos;
}

// With port 0 the kernel picks the port, and PortOf reads it back. The tests bind their upstream
// sockets this way before the server is built, because its settings need the number. The caller
// closes the socket.
int UdpSocket(uint16_t port = 0) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t PortOf(int s) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits up to ms for a datagram; returns its bytes (empty on time-out).
std::vector<uint8_t> Receive(int s, int ms, sockaddr_in* from = nullptr) {
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  std::vector<uint8_t> buffer(4096);
  sockaddr_in source = {};
  socklen_t len = sizeof source;
  ssize_t n = recvfrom(s, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &len);
  if (from) *from = source;
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buffer;
}

void SendTo(int s, const std::vector<uint8_t>& m, uint16_t port) {
  sockaddr_in a = Loopback(port);
  sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Returns -1 if the connection is refused. The 5 s receive limit turns a server that stays silent
// into a failed recv, so that ReadExactly returns false instead of hanging the test.
int TcpConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// TCP may hand over a message in pieces, so reading goes on until n bytes are there. An end of
// stream, an error or the socket's receive time-out before that gives false, with p partly filled.
bool ReadExactly(int s, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv(s, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// gtest builds a new fixture for each test, so no test sees another's files. As a member, dir
// outlives the ServerProcess objects in the test bodies, which hold a reference to it. WriteZone
// belongs before Start, so that the zone is there when the server loads.
class ServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  void WriteZone(const char* text = kZone) { WriteTextFile(dir.File("name.db"), text); }
};

TEST_F(ServerTest, LocalAnswersOverUdpAndTcp) {
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Short(server.Dig("+short pc.home.lan A")), "192.168.0.5");
  EXPECT_EQ(Short(server.Dig("+short +tcp pc.home.lan A")), "192.168.0.5");
  // The alias is followed within the zone: dig prints the CNAME target first, then its address.
  EXPECT_EQ(Short(server.Dig("+short www.home.lan A")), "pc.home.lan.\n192.168.0.5");
  CommandResult nx = server.Dig("nohost.home.lan A");
  EXPECT_TRUE(Contains(nx.output, "status: NXDOMAIN")) << nx.output;
  // "aa" shows that the missing name was answered from the local zone, not passed on.
  EXPECT_TRUE(Contains(nx.output, "flags: qr aa rd ra")) << nx.output;
  // The settings name no DNS1, so a name outside the zone has nowhere to go.
  CommandResult outside = server.Dig("example.com A");
  EXPECT_TRUE(Contains(outside.output, "status: SERVFAIL")) << "no external server: " << outside.output;
  // 0 proves an orderly exit on SIGTERM; a server simply killed by it would give 128 + 15 = 143,
  // and one that had to be forced -1.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(Contains(server.Log(), "started on ip address 0.0.0.0")) << server.Log();
}

TEST_F(ServerTest, SeveralQueriesOnOneTcpConnectionEachExactlyItsFramedMessage) {
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int s = TcpConnect(server.port());
  ASSERT_GE(s, 0);
  for (const char* name : {"pc.home.lan", "ns1.home.lan", "nohost.home.lan"}) {
    std::vector<uint8_t> q = BuildQuery(name, 1);
    // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes would
    // be announced as 1, 44.
    std::vector<uint8_t> framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    // The length arrives in two pieces.
    ASSERT_EQ(send(s, framed.data(), 1, 0), 1);
    // Without the pause both pieces could reach the server in a single read, and the split length
    // would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(send(s, framed.data() + 1, framed.size() - 1, 0), static_cast<ssize_t>(framed.size() - 1));
    uint8_t prefix[2];
    ASSERT_TRUE(ReadExactly(s, prefix, 2)) << name;
    size_t length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
    std::vector<uint8_t> reply(length);
    ASSERT_TRUE(ReadExactly(s, reply.data(), reply.size())) << name;
    // Nothing follows the message: a stream reader would take any further
    // byte for the next length.
    pollfd pending = {s, POLLIN, 0};
    // A connection closed by the server would make poll return 1 too, so this also shows that it
    // stays open for the next query.
    EXPECT_EQ(poll(&pending, 1, 200), 0) << name << ": bytes behind the message";
    ParsedReply parsed = ParseReply(reply.data(), length);
    ASSERT_TRUE(parsed.ok) << name;
    // The id that queries from BuildQuery are expected to carry, unless a test overwrites the
    // first two bytes.
    EXPECT_EQ(parsed.id, 0x1234);
  }
  close(s);
}

TEST_F(ServerTest, ZoneTransferReadByDig) {
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  // A transfer repeats the SOA at its end, so the zone's six records make the seven that dig
  // counts.
  CommandResult axfr = server.Dig("axfr home.lan");
  EXPECT_EQ(axfr.status, 0) << axfr.output;
  for (const char* line : {"home.lan. 3600 IN SOA ns1.home.lan. hostmaster.home.lan. 1 3600 600 86400 300",
                           "pc.home.lan. 300 IN A 192.168.0.5", "www.home.lan. 300 IN CNAME pc.home.lan.",
                           "home.lan. 300 IN MX 10 pc.home.lan.", "XFR size: 7 records"}) {
    EXPECT_TRUE(Contains(axfr.output, line)) << line << "\n" << axfr.output;
  }
}

TEST_F(ServerTest, ForwardsToARealUpstreamAndFailsOverToTheSecondServer) {
  uint16_t upstream = FreePort();
  CommandResult probe = RunCommandLine("which dnsmasq");
  ASSERT_EQ(probe.status, 0) << "dnsmasq is needed as the upstream";
  std::string dnsmasq =
      "dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts "
      "--listen-address=127.0.0.1 --bind-interfaces --user=root --port=" +
      std::to_string(upstream) + " --address=/example.test/192.0.2.99";
  pid_t child = fork();
  if (child == 0) {
    // The inner exec replaces the shell with dnsmasq, so the SIGTERM sent to child at the end
    // reaches dnsmasq itself.
    execl("/bin/sh", "sh", "-c", ("exec " + dnsmasq + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Gives dnsmasq time to bind its port before a query can be forwarded to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first server swallows every query.
  int black_hole = UdpSocket();
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(PortOf(black_hole)) +
                                "\nDNS2=127.0.0.1\nDNS-Port2=" + std::to_string(upstream) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  // dig makes one try of 2 s and gives up, which leaves this forward unanswered for the next step
  // to build on.
  EXPECT_FALSE(Contains(server.Dig("+short a.example.test A").output, "192.0.2.99"))
      << "the first server never answers";
  // The socket has been bound since before the start, so the query sent during that dig is still
  // queued here.
  EXPECT_FALSE(Receive(black_hole, 1000).empty()) << "it was asked";
  // The previous forward is unanswered, so this one goes to the next server.
  CommandResult second = server.Dig("b.example.test A");
  EXPECT_TRUE(Contains(second.output, "b.example.test. 0 IN A 192.0.2.99")) << second.output;
  EXPECT_TRUE(Contains(second.output, "status: NOERROR")) << second.output;
  // Answered: the next forward stays on the server in use.
  EXPECT_EQ(Short(server.Dig("+short c.example.test A")), "192.0.2.99");
  EXPECT_EQ(server.Stop(), 0);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(black_hole);
}

// The test plays the upstream server itself to send replies the server
// must not relay.
TEST_F(ServerTest, RepliesFromElsewhereOrForAnotherQuestionAreDropped) {
  int upstream = UdpSocket();
  int impostor = UdpSocket();
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(PortOf(upstream)) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int client = UdpSocket();
  std::vector<uint8_t> query = BuildQuery("host.example.test", 1);
  SendTo(client, query, server.port());
  sockaddr_in from = {};
  // from receives the address the server forwards from; the replies below have to go there, not to
  // the server's listening port.
  std::vector<uint8_t> forwarded = Receive(upstream, 3000, &from);
  ASSERT_GE(forwarded.size(), 12u);
  EXPECT_NE(forwarded[0] << 8 | forwarded[1], 0x1234) << "a fresh upstream id";
  // The comparison skips the two id bytes, the one part of the query that is meant to change.
  EXPECT_TRUE(std::equal(query.begin() + 2, query.end(), forwarded.begin() + 2)) << "otherwise unchanged";

  // An answer: same id, QR set, one A record.
  auto answer_for = [&](const std::string& name) {
    std::vector<uint8_t> r = BuildQuery(name, 1);
    r[0] = forwarded[0];
    r[1] = forwarded[1];
    // 0x81 sets QR and RD; 0x80 in the next byte sets RA and leaves the response code at 0, no
    // error.
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;  // ANCOUNT
    // The record in wire form: C0 0C points back to the name at offset 12, right behind the
    // header, then come type A, class IN, TTL 60, length 4 and the address 192.0.2.7.
    std::vector<uint8_t> rr = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
    r.insert(r.end(), rr.begin(), rr.end());
    return r;
  };
  auto reply_to_server = [&](int s, const std::vector<uint8_t>& m) {
    sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  };
  // Each of these two replies has the right id and one thing wrong: the first its sender, the
  // second its question.
  reply_to_server(impostor, answer_for("host.example.test"));
  reply_to_server(upstream, answer_for("other.example.test"));
  EXPECT_TRUE(Receive(client, 1000).empty()) << "wrong sender or wrong question reached the client";
  // The correct reply must still get through, which shows that the dropped ones did not use up the
  // waiting forward.
  reply_to_server(upstream, answer_for("host.example.test"));
  std::vector<uint8_t> relayed = Receive(client, 3000);
  ASSERT_FALSE(relayed.empty());
  ParsedReply parsed = ParseReply(relayed.data(), relayed.size());
  EXPECT_EQ(parsed.id, 0x1234) << "the client's own id";
  EXPECT_EQ(parsed.answer, std::vector<std::string>{"host.example.test. 60 IN A 192.0.2.7"});
  close(client);
  close(upstream);
  close(impostor);
}

TEST_F(ServerTest, ABurstOfQuestionsIsAnsweredWholeWithAForwardAmongThem) {
  int upstream = UdpSocket();
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(PortOf(upstream)) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int client = UdpSocket();
  // Sent back to back, so the server finds many waiting at one wake-up.
  constexpr int kQuestions = 200;
  for (int i = 0; i < kQuestions; i++) {
    std::vector<uint8_t> q = BuildQuery(i == 100 ? "far.example.test" : "pc.home.lan", 1);
    // The loop index becomes the id, so each answer can be matched to its question: number 100,
    // the outside name, carries 0, 100.
    q[0] = static_cast<uint8_t>(i >> 8);
    q[1] = static_cast<uint8_t>(i);
    SendTo(client, q, server.port());
  }
  std::vector<bool> seen(kQuestions, false);
  int answered = 0;
  // Ends after 3 s without a datagram, or at once when 199 answers are in, since the outside
  // question can't be answered here.
  for (std::vector<uint8_t> r; !(r = Receive(client, 3000)).empty();) {
    ParsedReply parsed = ParseReply(r.data(), r.size());
    // Must be an ASSERT: an id of 200 or more would index past the end of seen.
    ASSERT_LT(parsed.id, kQuestions);
    EXPECT_FALSE(seen[parsed.id]) << "one answer per question";
    seen[parsed.id] = true;
    EXPECT_EQ(parsed.answer, std::vector<std::string>{"pc.home.lan. 300 IN A 192.168.0.5"});
    if (++answered == kQuestions - 1) break;
  }
  EXPECT_EQ(answered, kQuestions - 1);
  EXPECT_FALSE(seen[100]) << "the outside name waits for its upstream";
  std::vector<uint8_t> forwarded = Receive(upstream, 3000);
  ASSERT_GE(forwarded.size(), 12u);
  // The first copy was taken out above, so anything still arriving would be a second forward of
  // the same question.
  EXPECT_TRUE(Receive(upstream, 300).empty()) << "forwarded once";
  close(client);
  close(upstream);
}

TEST_F(ServerTest, ForwardUnansweredForTenSecondsExpires) {
  int upstream = UdpSocket();
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(PortOf(upstream)) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  int client = UdpSocket();
  SendTo(client, BuildQuery("late.example.test", 1), server.port());
  sockaddr_in from = {};
  std::vector<uint8_t> forwarded = Receive(upstream, 3000, &from);
  ASSERT_GE(forwarded.size(), 12u);
  // Two seconds past the 10 s limit, so the forward has surely expired when the reply is sent.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::vector<uint8_t> late = forwarded;
  // Setting QR turns the forwarded query into a reply with the right id, question and sender, so
  // that its age is what is being tested.
  late[2] |= 0x80;
  sendto(upstream, late.data(), late.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  // Anything sent to the client during the 12 s would still be queued and show up here, so this
  // also checks that expiry sends the client nothing.
  EXPECT_TRUE(Receive(client, 1500).empty()) << "a reply after 10 s is not relayed";
  close(client);
  close(upstream);
}

TEST_F(ServerTest, HostileClientsDoNotDisturbOthers) {
  WriteZone();
  ServerProcess server(dir, "Domain=home.lan\n");
  // Shortens the idle limit to 2 s, so that the silent client's closing can be awaited below.
  ASSERT_TRUE(server.Start({"VELTRIN_TCP_IDLE_SECONDS=2"})) << server.Log();
  // Random bytes over UDP.
  int udp = UdpSocket();
  // The fixed seed gives the same junk on each run with the same C library. Lengths run from 0 to
  // 599, so empty and shorter-than-header datagrams can occur.
  srand(7);
  for (int i = 0; i < 50; i++) {
    std::vector<uint8_t> junk(static_cast<size_t>(rand() % 600));
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rand());
    if (junk.size() > 2) junk[2] &= 0x7F;  // not marked as a reply
    SendTo(udp, junk, server.port());
  }
  // A length and then nothing; a message cut short.
  int silent = TcpConnect(server.port());
  ASSERT_GE(silent, 0);
  // Announces 40 bytes that never follow, so the server is left waiting for them.
  uint8_t length_only[2] = {0, 40};
  send(silent, length_only, 2, 0);
  int cut = TcpConnect(server.port());
  std::vector<uint8_t> q = BuildQuery("pc.home.lan", 1);
  uint8_t cut_prefix[2] = {0, static_cast<uint8_t>(q.size())};
  send(cut, cut_prefix, 2, 0);
  send(cut, q.data(), q.size() / 2, 0);
  close(cut);

  // Asked while the silent connection is still open: a server that blocked on it would fail here.
  EXPECT_EQ(Short(server.Dig("+short pc.home.lan A")), "192.168.0.5");
  EXPECT_EQ(Short(server.Dig("+short +tcp pc.home.lan A")), "192.168.0.5");
  // The silent client is closed after the idle time.
  uint8_t byte;
  // Longer than the 5 s checked below, so a connection left open shows up as a failed recv and not
  // as an endless wait.
  timeval tv = {6, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  // 0 is an orderly end of stream; a time-out or a reset would give -1 and fail.
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "closed by the server";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(silent);
  close(udp);
  EXPECT_TRUE(server.Running());
}

TEST_F(ServerTest, SecondServerOnTheSamePortFailsToBindAndExits) {
  WriteZone();
  ServerProcess first(dir, "Domain=home.lan\n");
  ASSERT_TRUE(first.Start()) << first.Log();
  // A folder of its own keeps the second server's settings, output and control socket apart from
  // the first one's, so that the port is what they compete for.
  TempDir other_dir;
  WriteTextFile(other_dir.File("name.db"), kZone);
  ServerProcess second(other_dir, "Domain=home.lan\n", first.port());
  second.Start();  // the first server answers the readiness probe; wait for the exit
  // Waits up to 5 s. Running also reaps the child, and the log is read only after this so that the
  // error message has been written.
  for (int i = 0; i < 100 && second.Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Contains(second.Log(), "Error, bind on 0.0.0.0 port " + std::to_string(first.port()) + " failed"))
      << second.Log();
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(Short(first.Dig("+short pc.home.lan A")), "192.168.0.5") << "the first one is untouched";
}

TEST_F(ServerTest, HostsFileIsImportedWhenThereIsNoZoneFile) {
  // Must come before the ServerProcess is built, which would otherwise write a hosts file with
  // localhost alone. WriteZone is left out on purpose, since the import is expected only without a
  // zone file.
  WriteTextFile(dir.File("hosts"), "127.0.0.1 localhost\n192.168.0.77 printer printer.home.lan\n");
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Short(server.Dig("+short printer.home.lan A")), "192.168.0.77") << server.Log();
}

}  // namespace
