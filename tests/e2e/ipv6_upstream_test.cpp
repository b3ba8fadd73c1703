// External servers reached over IPv6: unbound on ::1 and on an address of
// the test's own namespace, over UDP, TCP and TLS (a test CA with IPv6
// subjectAltNames), an upstream whose answers come from elsewhere, AutoDNS
// taking an IPv6 nameserver line, and an IPv6 server written by key over
// the control socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "platform/control_socket.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/test_ca.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kNetnsPrefix = "vltv6up";
constexpr const char* kSecond = "fd00:53::53";  // unbound too, and the displaced upstream
constexpr const char* kThird = "fd00:53::54";   // where forged answers come from
constexpr const char* kAnswer = "192.0.2.66";   // unbound's v6.example.test A

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A client of the control socket, one message each way.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) : fd_(ConnectControlSocket(path)) {}
  ~ControlClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  ControlMessage Send(uint32_t code, uint32_t size, const std::vector<uint8_t>& payload = {}) {
    ControlMessage m{};
    m.Code = code;
    m.Size = size;
    if (!payload.empty()) memcpy(m.Payload, payload.data(), payload.size());
    // A reply of the status alone is 4 bytes.
    if (ControlTransact(fd_, &m, 8 + payload.size(), sizeof m) < 4) m.Code = ~0u;
    return m;
  }
  // Commands 48 and 49: texts as a length byte (with the NUL) and the text.
  static std::vector<uint8_t> Counted(const std::vector<std::string>& texts) {
    std::vector<uint8_t> b;
    for (const std::string& s : texts) {
      b.push_back(static_cast<uint8_t>(s.size() + 1));
      b.insert(b.end(), s.begin(), s.end());
      b.push_back(0);
    }
    return b;
  }
  bool WriteKey(const std::string& key, const std::string& value) {
    return Send(kCmdWriteSetting, 0, Counted({"Quorin", key, value})).Size == 1;
  }
  std::string ReadKey(const std::string& key) {
    ControlMessage m = Send(kCmdReadSetting, 0, Counted({"Quorin", key}));
    return m.Size == 0 ? "(unread)" : std::string(reinterpret_cast<const char*>(m.Payload), m.Size - 1);
  }
  ServerSettings Record() {
    ServerSettings s{};
    ControlMessage m = Send(kCmdReadSettings, 0);
    memcpy(&s, m.Payload, sizeof s);
    return s;
  }
  uint32_t WriteRecord(const ServerSettings& s) {
    std::vector<uint8_t> bytes(sizeof s);
    memcpy(bytes.data(), &s, sizeof s);
    return Send(kCmdWriteSettings, sizeof s, bytes).Code;
  }

 private:
  int fd_;
};

// An upstream on [fd00:53::53]:5353 whose every answer is preceded by a
// forged one (another address in place of 192.0.2.1) from [fd00:53::54]:5353
// and from [fd00:53::53]:5354: a server that relays either lets an off-path
// sender answer for it.
class DisplacedUpstream {
 public:
  static constexpr uint16_t kPort = 5353;
  explicit DisplacedUpstream(const PeerNetns& netns) {
    // Sockets keep the namespace they were made in.
    netns.Run([&] {
      own_ = Bind(kSecond, kPort);
      other_port_ = Bind(kSecond, kPort + 1);
      other_address_ = Bind(kThird, kPort);
    });
    if (ok()) thread_ = std::thread([this] { Serve(); });
  }
  ~DisplacedUpstream() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int s : {own_, other_port_, other_address_}) {
      if (s >= 0) close(s);
    }
  }
  bool ok() const { return own_ >= 0 && other_port_ >= 0 && other_address_ >= 0; }

 private:
  static int Bind(const char* address, uint16_t port) {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (s < 0 || inet_pton(AF_INET6, address, &a.sin6_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (s >= 0) close(s);
      return -1;
    }
    return s;
  }
  void Serve() {
    // Bounded by the test's questions; polls so that the stop is seen.
    while (!stop_) {
      pollfd p = {own_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      uint8_t query[512];
      sockaddr_in6 from = {};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(own_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0) continue;
      std::string name;
      std::vector<uint8_t> real = FakeUpstream::Answer(query, static_cast<size_t>(n), &name);
      if (real.size() < 4) continue;
      std::vector<uint8_t> forged = real;
      const uint8_t kForged[4] = {203, 0, 113, 66};
      memcpy(forged.data() + forged.size() - 4, kForged, 4);  // the A record's data ends the reply
      for (int s : {other_address_, other_port_}) {
        sendto(s, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
      }
      // Behind the forgeries, so that they are read first.
      std::this_thread::sleep_for(milliseconds(300));
      sendto(own_, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  int own_ = -1, other_port_ = -1, other_address_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A namespace of the test's own: unbound answering v6.example.test on ::1
// and fd00:53::53 (port 53, plain), and over TLS on [::1]:853 with a
// certificate for IP ::1; nimbard runs there on 127.0.0.1.
class Ipv6UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "a network namespace and port 53 need root";
    for (const char* tool : {"/usr/sbin/unbound", "/usr/bin/dig", "/usr/bin/openssl"})
      ASSERT_TRUE(FileExists(tool)) << tool << " is missing (scripts/install-deps installs it)";
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(ca_.Issue("good", "dns.test", "DNS:dns.test,IP:::1"));
    netns_ = std::make_unique<PeerNetns>(kNetnsPrefix, std::vector<std::string>{});
    ASSERT_TRUE(netns_->ok()) << "could not make the network namespace";
    for (const char* address : {kSecond, kThird}) {
      ASSERT_EQ(RunCommandLine("ip -n " + netns_->name() + " addr add " + address + "/128 dev lo nodad").status, 0);
    }
    StartUnbound(unbound_, "main", {"::1@53", std::string(kSecond) + "@53", "::1@853"}, 853, "good");
  }

  // unbound on IPv6 alone, with TLS on tls_port among its interfaces.
  void StartUnbound(Daemon& daemon, const std::string& name, const std::vector<std::string>& interfaces, int tls_port,
                    const std::string& cert) {
    std::string conf = "server:\n";
    for (const std::string& i : interfaces) conf += "  interface: " + i + "\n";
    conf += "  tls-port: " + std::to_string(tls_port) + "\n  tls-service-key: \"" + pki_.File(cert + ".key") +
            "\"\n  tls-service-pem: \"" + pki_.File(cert + ".pem") +
            "\"\n  do-ip4: no\n  do-ip6: yes\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + pki_.path() +
            "\"\n  pidfile: \"\"\n  use-syslog: no\n  local-zone: \"example.test.\" static\n"
            "  local-data: \"v6.example.test. 300 IN A " +
            kAnswer +
            "\"\n  access-control: ::/0 allow\n"
            "remote-control:\n  control-enable: no\n";
    WriteTextFile(pki_.File(name + ".conf"), conf);
    daemon.Start(netns_->name(), {"/usr/sbin/unbound", "-d", "-c", pki_.File(name + ".conf")},
                 pki_.File(name + ".log"));
    std::string probe = interfaces[0].substr(0, interfaces[0].find('@'));
    std::string port = interfaces[0].substr(interfaces[0].find('@') + 1);
    std::string tcp = std::stoi(port) == tls_port ? "+tls " : "";
    bool up = false;
    for (int i = 0; i < 30 && !up; i++) {
      up = Trim(netns_->Exec("dig @" + probe + " -p " + port + " " + tcp + "+time=1 +tries=1 +short v6.example.test A")
                    .output) == kAnswer;
      if (!up) std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(up) << "unbound does not answer: " << daemon.Log();
  }

  // nimbard in the namespace, its data in a fresh folder.
  void StartServer(const std::string& settings) {
    data_ = std::make_unique<TempDir>();
    WriteTextFile(data_->File("name.db"),
                  "$ORIGIN home.lan.\n@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n");
    for (const auto& [name, text] : files_) WriteTextFile(data_->File(name), text);
    server_ = std::make_unique<ServerProcess>(*data_, "Domain=home.lan\nAutoIf=0\n" + settings);
    bool started = false;
    netns_->Run([&] {
      started = server_->Start({"SSL_CERT_FILE=" + ca_.pem(), "VELTRIN_CERT_DIR=" + pki_.File("none")});
    });
    ASSERT_TRUE(started) << server_->Log();
  }

  std::string Dig(const std::string& args) {
    return Trim(
        netns_->Exec("dig @127.0.0.1 -p " + std::to_string(server_->port()) + " +time=3 +tries=1 " + args, 15).output);
  }

  // The server's output once it holds text `times` times (or after a few
  // seconds). A local question makes the main loop pass, which writes out
  // what a relayed reply left in the log's buffer.
  std::string LogWith(const std::string& text, size_t times = 1) {
    for (int i = 0; i < 30 && Count(server_->Log(), text) < times; i++) {
      Dig("+short home.lan SOA");
      std::this_thread::sleep_for(milliseconds(100));
    }
    return server_->Log();
  }

  // Declared in the order of building; torn down the other way round.
  TempDir pki_;
  TestCa ca_{pki_};
  std::unique_ptr<PeerNetns> netns_;
  Daemon unbound_;
  std::vector<std::pair<std::string, std::string>> files_;  // more files for the data folder
  std::unique_ptr<TempDir> data_;
  std::unique_ptr<ServerProcess> server_;
};

// Every forwarding path reaches a server that listens on ::1 only, and says
// so in the log with the address in IPv6 text.
TEST_F(Ipv6UpstreamTest, ForwardsOverUdpTcpAndTls) {
  struct Case {
    const char* what;
    const char* settings;
    const char* dig;
    const char* line;  // in the log
  } cases[] = {
      {"UDP", "DNS1=::1\n", "", " ::1 udp request forwarded len "},
      {"TCP client", "DNS1=::1\n", "+tcp ", " ::1 tcp request forwarded len "},
      {"UDP clients through the worker", "UseTCP=1\nDNS1=::1\n", "", " ::1 tcp request forwarded len "},
      {"TLS, TCP client, no name: the IPv6 address in the certificate", "UseTLS=1\nDNS1=::1\n", "+tcp ",
       "Cert: C=DE, O=Test, CN=dns.test"},
      {"TLS through the worker", "UseTLS=1\nDNS1=::1\n", "", "Cert: C=DE, O=Test, CN=dns.test"},
      {"TLS with the address as name", "UseTLS=1\nDNS1=::1\nDNS-Name1=::1\n", "+tcp ",
       "Cert: C=DE, O=Test, CN=dns.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer(c.settings);
    EXPECT_EQ(Dig(std::string(c.dig) + "+short v6.example.test A"), kAnswer) << server_->Log();
    std::string log = LogWith(c.line);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("tls handshake failed"), std::string::npos) << log;
    server_->Stop();
  }
}

// With no "DNS-Name" the certificate must carry the server's IPv6 address:
// one naming only its host name and 127.0.0.1 is refused on both paths.
TEST_F(Ipv6UpstreamTest, TlsWithoutNameRefusesACertificateWithoutTheIPv6Address) {
  ASSERT_TRUE(ca_.Issue("v4only", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  Daemon other;
  StartUnbound(other, "v4only", {"::1@854"}, 854, "v4only");
  for (const char* dig : {"+tcp ", ""}) {
    SCOPED_TRACE(dig);
    StartServer("UseTLS=1\nDNS1=::1\nDNS-Port1=854\n");
    EXPECT_EQ(Dig(std::string(dig) + "+short v6.example.test A").find(kAnswer), std::string::npos);
    std::string log = LogWith("::1 tls handshake failed");
    EXPECT_NE(log.find(" ::1 tls handshake failed"), std::string::npos) << log;
    EXPECT_NE(log.find(" ::1 tls certificate refused"), std::string::npos) << log;
    server_->Stop();
  }
}

// Answers from another IPv6 address, or from the server's address but
// another port, are not relayed; the server's own answer is.
TEST_F(Ipv6UpstreamTest, RepliesFromAnotherAddressOrPortAreDropped) {
  DisplacedUpstream upstream(*netns_);
  ASSERT_TRUE(upstream.ok());
  StartServer(std::string("DNS1=") + kSecond + "\nDNS-Port1=" + std::to_string(DisplacedUpstream::kPort) + "\n");
  for (const char* name : {"one.example.test", "two.example.test"}) {
    EXPECT_EQ(Dig(std::string("+short ") + name + " A"), "192.0.2.1") << server_->Log();
  }
  std::string log = LogWith("udp reply forwarded", 2);
  EXPECT_EQ(Count(log, std::string(" ") + kThird + " udp reply received"), 2u) << log;
  EXPECT_EQ(Count(log, std::string(" ") + kSecond + " udp reply received"), 4u) << "forged and real ones\n" << log;
  EXPECT_EQ(Count(log, "udp reply forwarded len"), 2u) << log;
}

// "AutoDNS" takes IPv6 nameserver lines, ::1 left out.
TEST_F(Ipv6UpstreamTest, AutoDnsForwardsToAnIPv6NameserverLine) {
  files_.push_back({"resolv.conf", std::string("nameserver ::1\nnameserver ") + kSecond + "\n"});
  StartServer("AutoDNS=1\n");
  // The address watch reads resolv.conf as it starts, beside the listeners.
  std::string answer;
  for (int i = 0; i < 20 && answer != kAnswer; i++) {
    answer = Dig("+short v6.example.test A");
    if (answer != kAnswer) std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(answer, kAnswer) << server_->Log();
  std::string log = LogWith(" udp request forwarded");
  EXPECT_NE(log.find(std::string(" ") + kSecond + " udp request forwarded len "), std::string::npos) << log;
  EXPECT_EQ(log.find(" ::1 udp request forwarded"), std::string::npos) << log;
  ControlClient control(server_->ControlPath());
  ServerSettings record = control.Record();
  EXPECT_EQ(record.DnsCount, 1) << "the IPv6 server counts";
  EXPECT_EQ(record.DnsAddr[0], 0u) << "the record cannot hold it";
}

// A link-local server, reached through the interface its address names:
// a veth pair into a second namespace, where the upstream listens on
// fe80::53%v6b. Written as a setting and as a nameserver line alike.
TEST_F(Ipv6UpstreamTest, ForwardsToALinkLocalServerThroughItsInterface) {
  PeerNetns far("vltv6far", {});
  ASSERT_TRUE(far.ok());
  for (const std::string& command :
       {"link add v6a netns " + netns_->name() + " type veth peer name v6b netns " + far.name(),
        "-n " + netns_->name() + " link set v6a up", "-n " + far.name() + " link set v6b up",
        "-n " + netns_->name() + " addr add fe80::52/64 dev v6a nodad",
        "-n " + far.name() + " addr add fe80::53/64 dev v6b nodad"}) {
    ASSERT_EQ(RunCommandLine("ip " + command).status, 0) << command;
  }
  std::unique_ptr<FakeUpstream> upstream;
  far.Run([&] { upstream = std::make_unique<FakeUpstream>(true, nullptr, "fe80::53%v6b", 53); });
  ASSERT_EQ(upstream->port(), 53);
  struct Case {
    const char* what;
    const char* settings;
    const char* resolv_conf;
    const char* dig;
  } cases[] = {
      {"UDP", "DNS1=fe80::53%v6a\n", "", ""},
      {"TCP client", "DNS1=fe80::53%v6a\n", "", "+tcp "},
      {"AutoDNS", "AutoDNS=1\n", "nameserver fe80::53\nnameserver fe80::53%v6a\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files_ = {{"resolv.conf", c.resolv_conf}};
    StartServer(c.settings);
    std::string answer;
    for (int i = 0; i < 20 && answer != "192.0.2.1"; i++) {
      answer = Dig(std::string(c.dig) + "+short link.example.test A");
      if (answer != "192.0.2.1") std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(answer, "192.0.2.1") << server_->Log();
    std::string line = std::string(" fe80::53%v6a ") + (c.dig[0] ? "tcp" : "udp") + " request forwarded len ";
    std::string log = LogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    server_->Stop();
  }
  EXPECT_EQ(upstream->udp_queries.load() + upstream->tcp_queries.load(), 3);
}

// The panel writes an IPv6 server by key (49), then the record (2) that has
// 0 in its slot: the server stays and the reload forwards to it.
TEST_F(Ipv6UpstreamTest, AnIPv6ServerWrittenByKeyOutlivesTheRecordWrite) {
  StartServer("");
  ControlClient control(server_->ControlPath());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(control.WriteKey("DNS2", kSecond));
  ServerSettings record = control.Record();
  EXPECT_EQ(record.DnsCount, 0) << "used from the next load only";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(control.WriteRecord(record), static_cast<uint32_t>(kControlOk));
    EXPECT_EQ(control.ReadKey("DNS2"), kSecond);
    EXPECT_NE(ReadTextFile(data_->File("quorin.conf")).find(std::string("DNS2=") + kSecond + "\n"), std::string::npos)
        << ReadTextFile(data_->File("quorin.conf"));
    record = control.Record();
    EXPECT_EQ(record.DnsCount, 1);
    EXPECT_EQ(record.DnsAddr[0], 0u);
    EXPECT_EQ(Dig("+short v6.example.test A"), kAnswer) << server_->Log();
  }
  std::string log = LogWith(" udp request forwarded", 2);
  EXPECT_EQ(Count(log, std::string(" ") + kSecond + " udp request forwarded len "), 2u) << log;
}

}  // namespace
