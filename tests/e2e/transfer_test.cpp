// The real server as a secondary of a real primary (knotd) on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/control_message.h"
#include "platform/control_socket.h"
#include "tests/e2e/server_process.h"

namespace {

// Starts knotd with a generated zone, lets the server fetch it at start-up and again on command,
// and follows the result through dig and the saved name.db. KnotPrimary writes the zone and
// configuration and runs the daemon; Ready must succeed before the server starts or is told to
// transfer. The steps of the test build on each other, since the second transfer starts from the
// serial the first one left. Transfers and saves finish in their own time, so results are polled
// with a limit.
constexpr int kHosts = 3000;                       // several AXFR messages
constexpr const char* kKnotd = "/usr/sbin/knotd";  // where Debian puts it

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Asks the server for the name's A record until it is `expected` (at most
// 100 times, `pause_ms` apart); returns the last answer.
std::string WaitForAddress(ServerProcess& server, const std::string& name, const std::string& expected, int pause_ms) {
  std::string answer;
  for (int i = 0; i < 100 && answer != expected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    answer = Trim(server.Dig("+short " + name + " A").output);
  }
  return answer;
}

// knotd in the foreground with its zone and state in dir. The server asks
// the primary on port 53, so the primary gets a loopback address of its own.
class KnotPrimary {
 public:
  KnotPrimary(const TempDir& dir, const std::string& address, int refresh = 900) : address_(address) {
    std::string zone =
        "$ORIGIN home.lan.\n$TTL 300\n"
        "@ SOA ns.home.lan. admin.home.lan. 2024120101 " +
        std::to_string(refresh) +
        " 300 86400 600\n"
        "@ NS ns\nns A 127.0.0.1\n";
    for (int i = 0; i < kHosts; i++)
      zone += "host" + std::to_string(i) + " A 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    WriteTextFile(dir.File("home.lan.zone"), zone);
    WriteTextFile(dir.File("knot.conf"), "server:\n  rundir: \"" + dir.path() + "\"\n  listen: " + address +
                                             "@53\nlog:\n  - target: stdout\n    any: info\n"
                                             "database:\n  storage: \"" +
                                             dir.path() +
                                             "\"\n"
                                             "acl:\n  - id: xfr\n    address: 127.0.0.0/8\n    action: transfer\n"
                                             "zone:\n  - domain: home.lan\n    file: \"" +
                                             dir.File("home.lan.zone") + "\"\n    acl: xfr\n");
    log_ = dir.File("knotd.log");
    pid_ = fork();
    if (pid_ == 0) {
      if (freopen(log_.c_str(), "w", stdout) == nullptr) _exit(127);
      dup2(1, 2);
      execl(kKnotd, kKnotd, "-c", dir.File("knot.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~KnotPrimary() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Serving once it answers for the zone.
  bool Ready(const std::string& serial = "2024120101") {
    for (int i = 0; i < 100; i++) {
      CommandResult r = RunCommandLine("dig @" + address_ + " +time=1 +tries=1 +short home.lan SOA", 5);
      if (r.output.find(serial) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Log() const { return ReadTextFile(log_); }

 private:
  std::string address_;
  std::string log_;
  pid_t pid_ = -1;
};

// Control command 4 over the server's socket; the reply's status.
uint32_t StartTransferCommand(const std::string& path) {
  int s = ConnectControlSocket(path);
  ControlMessage m = {};
  m.Code = kCmdStartTransfer;
  // Only the header is sent. The reply lands in the same struct, so m.Code then holds the status
  // instead of the command.
  long length = s >= 0 ? ControlTransact(s, &m, kControlHeaderSize, sizeof m) : -1;
  if (s >= 0) close(s);
  // A failed connection or a short reply gives a value that cannot be mistaken for the expected 0.
  return length >= 4 ? m.Code : 0xFFFFFFFF;  // the reply is the status alone
}

TEST(TransferTest, SecondaryTakesOverTheWholeZoneFromARealPrimary) {
  if (!RunningAsRoot()) GTEST_SKIP() << "the primary must listen on port 53";
  if (!FileExists(kKnotd)) GTEST_SKIP() << "knotd is not installed";
  TempDir primary_dir, dir;
  std::string address =
      "127.42." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string((getpid() & 0xFF) | 1);
  KnotPrimary primary(primary_dir, address);
  ASSERT_TRUE(primary.Ready()) << primary.Log();

  WriteTextFile(dir.File("name.db"),
                "$ORIGIN home.lan.\n@\tSOA\tns.home.lan.\tadmin.home.lan. 5 900 300 86400 600\n"
                "old\tA\t10.9.9.9\npc.office.lan.\tA\t10.1.1.1\n");
  ServerProcess server(dir, "Domain=home.lan\nPrimary=" + address + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();

  // The start-up transfer: the last host comes from the last message.
  std::string last = WaitForAddress(server, "host2999.home.lan", "10.0.11.183", 200);
  EXPECT_EQ(last, "10.0.11.183") << server.Log();
  EXPECT_EQ(Trim(server.Dig("+short host0.home.lan A").output), "10.0.0.0");
  EXPECT_NE(server.Dig("old.home.lan A").output.find("status: NXDOMAIN"), std::string::npos);

  // The saved zone: the primary's serial plus one, the outside record kept.
  std::string file;
  for (int i = 0; i < 50 && file.find("2024120102") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    file = ReadTextFile(dir.File("name.db"));
  }
  EXPECT_NE(file.find("2024120102"), std::string::npos) << file.substr(0, 300);
  EXPECT_NE(file.find("pc.office.lan.\t"), std::string::npos);
  EXPECT_NE(file.find("\nhost2999\t"), std::string::npos);
  EXPECT_EQ(file.find("\nold\t"), std::string::npos);

  // A change on the primary arrives at once through control command 4.
  std::string zone = ReadTextFile(primary_dir.File("home.lan.zone"));
  zone.replace(zone.find("2024120101"), 10, "2024120107");
  WriteTextFile(primary_dir.File("home.lan.zone"), zone + "late A 10.7.7.7\n");
  ASSERT_EQ(RunCommandLine("/usr/sbin/knotc -s " + primary_dir.File("knot.sock") + " zone-reload home.lan").status, 0);
  ASSERT_TRUE(primary.Ready("2024120107"));
  EXPECT_EQ(StartTransferCommand(server.ControlPath()), 0u);
  std::string late = WaitForAddress(server, "late.home.lan", "10.7.7.7", 100);
  EXPECT_EQ(late, "10.7.7.7") << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

// At each refresh the secondary asks the primary's SOA first: an unchanged
// serial transfers nothing, a newer one transfers without control command 4.
TEST(TransferTest, RefreshTransfersOnlyWhenThePrimarysSerialIsNewer) {
  if (!RunningAsRoot()) GTEST_SKIP() << "the primary must listen on port 53";
  if (!FileExists(kKnotd)) GTEST_SKIP() << "knotd is not installed";
  TempDir primary_dir, dir;
  std::string address =
      "127.43." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string((getpid() & 0xFF) | 1);
  KnotPrimary primary(primary_dir, address, 1);  // refresh every second
  ASSERT_TRUE(primary.Ready()) << primary.Log();
  auto transfers = [&] {
    std::string log = primary.Log();
    size_t count = 0;
    for (size_t at = log.find("AXFR, outgoing"); at != std::string::npos; at = log.find("AXFR, outgoing", at + 1)) {
      count += log.compare(log.find(',', at + 15), 9, ", started") == 0;
    }
    return count;
  };
  ServerProcess server(dir, "Domain=home.lan\nPrimary=" + address + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::string last = WaitForAddress(server, "host2999.home.lan", "10.0.11.183", 200);
  ASSERT_EQ(last, "10.0.11.183") << server.Log();
  ASSERT_EQ(transfers(), 1u) << primary.Log();
  // Several refreshes go by (questions keep the server's loop turning):
  // each is an SOA question, none a transfer.
  auto checks = [&] {
    std::string log = server.Log();
    size_t count = 0;
    for (size_t at = log.find("is not newer: no transfer"); at != std::string::npos;
         at = log.find("is not newer: no transfer", at + 1))
      count++;
    return count;
  };
  for (int i = 0; i < 50 && checks() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Dig("+short host0.home.lan A");
  }
  EXPECT_GE(checks(), 2u) << server.Log();
  EXPECT_EQ(transfers(), 1u) << primary.Log();

  std::string zone = ReadTextFile(primary_dir.File("home.lan.zone"));
  zone.replace(zone.find("2024120101"), 10, "2024120102");
  WriteTextFile(primary_dir.File("home.lan.zone"), zone + "later A 10.8.8.8\n");
  ASSERT_EQ(RunCommandLine("/usr/sbin/knotc -s " + primary_dir.File("knot.sock") + " zone-reload home.lan").status, 0);
  ASSERT_TRUE(primary.Ready("2024120102"));
  std::string later = WaitForAddress(server, "later.home.lan", "10.8.8.8", 100);
  EXPECT_EQ(later, "10.8.8.8") << server.Log();
  EXPECT_EQ(transfers(), 2u) << primary.Log();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
