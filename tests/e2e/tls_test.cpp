// Forwarding over TLS to real servers on loopback: unbound with a TLS
// service port, and stunnel (requiring a client certificate) in front of an
// upstream played by the test. Certificates come from a test CA made here.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/test_ca.h"
#include "tests/support/dns_wire.h"

namespace {

// The server's own zone. The tests ask for names under example.test, which are not in it, so the
// answers have to come from upstream.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "pc\tA\t192.168.0.5\n";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A program run in the background for the test's duration.
class Background {
 public:
  // The exec in the command replaces the shell, so pid_ is the program itself and the SIGTERM sent
  // at the end reaches it rather than a shell in between. Programs must therefore stay in the
  // foreground.
  explicit Background(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() {
    // Waits until the program has gone, so its port is free and its files are unused before the
    // temporary folders declared earlier are removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// unbound answering tls.example.test over TLS only, with the given cert;
// extra: more lines for its server section.
std::string UnboundCommand(const TempDir& dir, uint16_t port, const std::string& cert, const std::string& extra = "") {
  // The port in the name keeps two configurations in one folder apart, as
  // FailsOverAfterAFailedHandshake needs.
  std::string conf = dir.File("unbound-" + std::to_string(port) + ".conf");
  // Giving tls-port the same number as the interface makes that port speak TLS. The empty username
  // and chroot keep unbound under the current user and leave the paths as written. The extra lines
  // land at the end of the server section, so they need its two-space indent and a closing line
  // break.
  WriteTextFile(conf, "server:\n  interface: 127.0.0.1@" + std::to_string(port) +
                          "\n  tls-port: " + std::to_string(port) + "\n  tls-service-key: \"" +
                          dir.File(cert + ".key") + "\"\n  tls-service-pem: \"" + dir.File(cert + ".pem") +
                          "\"\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir.path() +
                          "\"\n  pidfile: \"\"\n  use-syslog: no\n  local-zone: \"example.test.\" static\n"
                          "  local-data: \"tls.example.test. 300 IN A 192.0.2.53\"\n"
                          "  access-control: 127.0.0.0/8 allow\n" +
                          extra + "remote-control:\n  control-enable: no\n");
  // The -d option keeps unbound in the foreground, as Background requires.
  return "unbound -d -c " + conf;
}

// Tries to connect up to 50 times with 100 ms pauses, about 5 seconds when each try fails at once.
// It returns silently even if the port never opens; the test then fails at its first answer.
// /dev/tcp is a feature of bash, hence no plain sh.
void WaitForPort(uint16_t port) {
  for (int i = 0; i < 50; i++) {
    if (RunCommandLine("bash -c 'echo > /dev/tcp/127.0.0.1/" + std::to_string(port) + "'", 2).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class TlsTest : public ::testing::Test {
 protected:
  TempDir dir;  // the server's data
  TempDir pki;  // certificates and the TLS servers' files
  // Must stay declared after pki: members are built in order, and the CA writes its files there
  // and keeps a reference to the folder.
  TestCa ca{pki};
  void SetUp() override {
    // A failing ASSERT in SetUp keeps the test body from running, so no test goes on without a CA.
    ASSERT_TRUE(ca.ok());
    // which returns 0 only when it finds both programs; a missing one fails the test instead of
    // skipping it.
    ASSERT_EQ(RunCommandLine("which unbound stunnel").status, 0) << "unbound and stunnel are needed";
    WriteTextFile(dir.File("name.db"), kZone);
  }
  std::vector<std::string> Env(const std::string& cert_dir = "") {
    // OpenSSL takes its trusted roots from SSL_CERT_FILE, so here the test CA is the trusted root.
    // With no folder given, the client certificate folder is a path these tests never create.
    return {"SSL_CERT_FILE=" + ca.pem(), "VELTRIN_CERT_DIR=" + (cert_dir.empty() ? pki.File("none") : cert_dir)};
  }
};

TEST_F(TlsTest, ForwardsOverTlsOnBothPaths) {
  ASSERT_TRUE(ca.Issue("dns", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  uint16_t port = FreePort();
  Background unbound(UnboundCommand(pki, port, "dns"));
  WaitForPort(port);
  ServerProcess server(
      dir, "Domain=home.lan\nUseTLS=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(port) + "\nDNS-Name1=dns.test\n");
  ASSERT_TRUE(server.Start(Env())) << server.Log();
  // The client asks over TCP first; the UDP question further down takes the worker's path.
  EXPECT_EQ(Trim(server.Dig("+short +tcp tls.example.test A").output), "192.0.2.53") << server.Log();
  // Two questions on one client connection (dig +keepopen) share the TLS session.
  CommandResult two = server.Dig("+tcp +keepopen +short tls.example.test A tls.example.test A");
  EXPECT_EQ(Trim(two.output), "192.0.2.53\n192.0.2.53") << two.output;
  // UDP clients through the worker: no length prefix reaches them.
  EXPECT_EQ(Trim(server.Dig("+short tls.example.test A").output), "192.0.2.53") << server.Log();
  // The log has the server's own certificate without a mark and the root above it with a minus
  // sign, so both lines together show that the whole chain was logged.
  EXPECT_NE(server.Log().find("Cert: C=DE, O=Test, CN=dns.test"), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find("Cert: -C=DE, O=Test, CN=ca root"), std::string::npos) << server.Log();
}

TEST_F(TlsTest, NamesAndChainsAreChecked) {
  ASSERT_TRUE(ca.Issue("dns", "dns.test", "DNS:dns.test"));  // no IP in it
  TempDir other_pki;
  TestCa stranger(other_pki, "stranger");
  ASSERT_TRUE(stranger.ok());
  // Carries the same name as the good certificate and even the IP, so the signer, which Env() does
  // not trust, is what must make this case fail.
  ASSERT_TRUE(stranger.Issue("dns", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  uint16_t port = FreePort();
  uint16_t untrusted_port = FreePort();
  Background unbound(UnboundCommand(pki, port, "dns"));
  Background untrusted(UnboundCommand(other_pki, untrusted_port, "dns"));
  WaitForPort(port);
  WaitForPort(untrusted_port);
  struct Case {
    const char* what;
    uint16_t port;
    const char* name;
    bool answered;
  } cases[] = {
      {"right name", port, "dns.test", true},
      {"another name", port, "other.test", false},
      {"empty name: the IP must be in the certificate", port, "", false},
      {"untrusted chain", untrusted_port, "dns.test", false},
  };
  for (const Case& c : cases) {
    // A fresh folder and server for each case, so no cached answer or log line from the case
    // before can decide the result.
    TempDir data;
    WriteTextFile(data.File("name.db"), kZone);
    ServerProcess server(data, "Domain=home.lan\nUseTLS=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(c.port) +
                                   "\nDNS-Name1=" + c.name + "\n");
    ASSERT_TRUE(server.Start(Env())) << server.Log();
    std::string answer = Trim(server.Dig("+short +tcp tls.example.test A").output);
    // Comparing two booleans covers both directions: an expected answer that is missing fails, and
    // so does an answer that should not have come.
    EXPECT_EQ(answer == "192.0.2.53", c.answered) << c.what << ": " << answer << "\n" << server.Log();
    if (!c.answered) {
      // No answer alone could have other causes; the log line ties it to the handshake.
      EXPECT_NE(server.Log().find("tls handshake failed"), std::string::npos) << c.what;
    }
  }
}

// The log as soon as it holds text, or after a few seconds without it. The
// server's own pass would flush it at the latest after 30 seconds.
std::string LogWith(const ServerProcess& server, const std::string& text) {
  // 30 pauses of 100 ms make about 3 seconds, far below the 30 of the regular flush, so a line
  // that waits for that flush counts as missing.
  for (int i = 0; i < 30 && server.Log().find(text) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return server.Log();
}

// UDP clients are served by the worker: its handshakes log what a TCP
// client's do, and the lines reach the log without waiting for other traffic.
TEST_F(TlsTest, WorkerHandshakesAreLogged) {
  ASSERT_TRUE(ca.Issue("dns", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  uint16_t port = FreePort();
  Background unbound(UnboundCommand(pki, port, "dns"));
  WaitForPort(port);
  struct Case {
    const char* name;
    bool answered;
    std::vector<std::string> lines;
  } cases[] = {
      {"other.test", false, {"127.0.0.1 tls handshake failed other.test"}},
      {"dns.test", true, {"Cert: C=DE, O=Test, CN=dns.test\n", "Cert: -C=DE, O=Test, CN=ca root\n"}},
  };
  for (const Case& c : cases) {
    TempDir data;
    WriteTextFile(data.File("name.db"), kZone);
    ServerProcess server(data, "Domain=home.lan\nUseTLS=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(port) +
                                   "\nDNS-Name1=" + c.name + "\n");
    ASSERT_TRUE(server.Start(Env())) << server.Log();
    // Without +tcp dig asks over UDP, which brings the question to the worker.
    std::string answer = Trim(server.Dig("+short tls.example.test A").output);
    EXPECT_EQ(answer == "192.0.2.53", c.answered) << c.name << ": " << answer << "\n" << server.Log();
    for (const std::string& line : c.lines) {
      // No further question is sent while waiting, so the lines have to reach the log without help
      // from new traffic.
      std::string log = LogWith(server, line);
      EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line << "\n" << log;
    }
  }
}

// A TCP client connection to the server on loopback, asking one question
// at a time; the answers as "name. ttl IN type data".
class TcpClient {
 public:
  // A failed connect leaves s_ at -1, which connected() reports and the destructor skips.
  explicit TcpClient(uint16_t port) {
    s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each receive to 5 seconds, so a missing answer ends as an empty list from Ask and not
    // as a hanging test.
    timeval tv = {5, 0};
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s_);
      s_ = -1;
    }
  }
  ~TcpClient() {
    if (s_ >= 0) close(s_);
  }
  bool connected() const { return s_ >= 0; }
  // Sends one request and reads one reply, each after its length in two bytes, high byte first:
  // 300 bytes are announced as 1, 44. Any failure on the way gives an empty list, which matches no
  // expected answer.
  std::vector<std::string> Ask(const std::string& name, uint16_t id) {
    RequestSpec spec;
    spec.id = id;
    spec.questions.push_back({name, 1});
    std::vector<uint8_t> q = BuildRequest(spec);
    std::vector<uint8_t> framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    if (send(s_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return {};
    uint8_t prefix[2];
    // TCP may deliver the reply in pieces; MSG_WAITALL collects the full count, and a shorter
    // result means the connection ended or the time ran out.
    if (recv(s_, prefix, 2, MSG_WAITALL) != 2) return {};
    std::vector<uint8_t> reply(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
    if (recv(s_, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) return {};
    ParsedReply r = ParseReply(reply.data(), reply.size());
    // The id must match, so a late reply to an earlier question is not taken for this one.
    return r.ok && r.id == id ? r.answer : std::vector<std::string>{};
  }

 private:
  int s_ = -1;
};

// unbound drops TLS connections idle for 200 ms: the next question goes
// over a new connection, for the worker and for a TCP client alike.
TEST_F(TlsTest, ConnectionsTheServerClosedAreReplaced) {
  ASSERT_TRUE(ca.Issue("dns", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  uint16_t port = FreePort();
  Background unbound(UnboundCommand(pki, port, "dns", "  tcp-idle-timeout: 200\n"));
  WaitForPort(port);
  ServerProcess server(
      dir, "Domain=home.lan\nUseTLS=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(port) + "\nDNS-Name1=dns.test\n");
  ASSERT_TRUE(server.Start(Env())) << server.Log();
  // Longer than unbound waits, shorter than the worker keeps its connection.
  const auto pause = std::chrono::milliseconds(700);
  // Opens the worker's TLS connection. After the pause of 700 ms unbound has dropped it at 200 ms,
  // and the second question succeeds only over a new one.
  EXPECT_EQ(Trim(server.Dig("+short tls.example.test A").output), "192.0.2.53") << server.Log();
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(Trim(server.Dig("+short tls.example.test A").output), "192.0.2.53") << "UDP\n" << server.Log();
  const std::vector<std::string> answer = {"tls.example.test. 300 IN A 192.0.2.53"};
  // This one client connection stays open across the pause, so what has to be replaced is the
  // upstream connection behind it.
  TcpClient client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Ask("tls.example.test", 1), answer) << server.Log();
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(client.Ask("tls.example.test", 2), answer) << "TCP\n" << server.Log();
  const std::string closed = "upstream connection closed by server";
  // Shows that the upstream connection really was closed in between; without this the answers
  // could have come over one that stayed open.
  EXPECT_NE(LogWith(server, closed).find(closed), std::string::npos);
}

// The first server offers wrong.test where dns.test is expected, so its handshake fails, and the
// same dig must still get its answer from the second.
TEST_F(TlsTest, FailsOverAfterAFailedHandshake) {
  ASSERT_TRUE(ca.Issue("wrong", "wrong.test", "DNS:wrong.test"));
  ASSERT_TRUE(ca.Issue("dns", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  uint16_t bad = FreePort();
  uint16_t good = FreePort();
  Background first(UnboundCommand(pki, bad, "wrong"));
  Background second(UnboundCommand(pki, good, "dns"));
  WaitForPort(bad);
  WaitForPort(good);
  // Both servers are checked against the same expected name.
  ServerProcess server(dir, "Domain=home.lan\nUseTLS=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(bad) +
                                "\nDNS-Name1=dns.test\nDNS2=127.0.0.1\nDNS-Port2=" + std::to_string(good) +
                                "\nDNS-Name2=dns.test\n");
  ASSERT_TRUE(server.Start(Env())) << server.Log();
  EXPECT_EQ(Trim(server.Dig("+short +tcp tls.example.test A").output), "192.0.2.53") << server.Log();
}

TEST_F(TlsTest, ClientCertificateFromThePersonalStore) {
  ASSERT_TRUE(ca.Issue("dns", "dns.test", "DNS:dns.test,IP:127.0.0.1"));
  TempDir store;
  // The empty SAN writes no subjectAltName line, and the last argument marks the certificate for
  // client use.
  ASSERT_TRUE(ca.Issue("client", "nimbard client", "", true));
  // The store file holds the certificate and its key one after the other.
  WriteTextFile(store.File("client.pem"), ReadTextFile(pki.File("client.pem")) + ReadTextFile(pki.File("client.key")));
  FakeUpstream upstream;
  uint16_t port = FreePort();
  std::string conf = pki.File("stunnel.conf");
  // requireCert and verifyChain make stunnel turn away a client without a certificate from the
  // test CA. What passes is decrypted and handed to the upstream as plain TCP. An empty pid writes
  // no pid file, and foreground keeps the process under Background's control.
  WriteTextFile(conf, "foreground = yes\npid =\n[dot]\naccept = 127.0.0.1:" + std::to_string(port) +
                          "\nconnect = 127.0.0.1:" + std::to_string(upstream.port()) +
                          "\ncert = " + pki.File("dns.pem") + "\nkey = " + pki.File("dns.key") +
                          "\nCAfile = " + ca.pem() + "\nverifyChain = yes\nrequireCert = yes\n");
  Background stunnel("stunnel " + conf);
  WaitForPort(port);
  std::string settings =
      "Domain=home.lan\nUseTLS=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(port) + "\nDNS-Name1=dns.test\n";
  {
    // The inner block ends this server before the second one starts on the same folder.
    ServerProcess server(dir, settings);
    ASSERT_TRUE(server.Start(Env(store.path()))) << server.Log();
    EXPECT_EQ(Trim(server.Dig("+short +tcp a.example.test A").output), "192.0.2.1") << server.Log();
  }
  // Exactly one: the bare connections of WaitForPort end at stunnel without a handshake and do not
  // count as queries.
  EXPECT_EQ(upstream.tcp_queries.load(), 1);
  TempDir empty_store;
  ServerProcess without(dir, settings);
  ASSERT_TRUE(without.Start(Env(empty_store.path()))) << without.Log();
  // Asks for b instead of a, so an answer kept from the first server could not satisfy it.
  EXPECT_NE(Trim(without.Dig("+short +tcp b.example.test A").output), "192.0.2.1");
  EXPECT_EQ(upstream.tcp_queries.load(), 1) << "no certificate, no forward";
}

}  // namespace
