// Faults around the real server: an upstream that goes away and comes back,
// a TCP upstream that refuses, kill -9 in the middle of a save, a full disk
// and a flood of idle TCP clients.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/control_message.h"
#include "common/server_settings.h"
#include "platform/control_socket.h"
#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"

namespace {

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

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

int CountStartingWith(const std::string& folder, const std::string& prefix) {
  int n = 0;
  for (const std::string& f : FilesIn(folder)) n += f.rfind(prefix, 0) == 0;
  return n;
}

// The control socket, one transaction at a time.
class Control {
 public:
  explicit Control(const std::string& path) : fd_(ConnectControlSocket(path)) {}
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The reply's status, or -1 when the transaction failed.
  long Send(uint32_t code, uint32_t size, const std::vector<uint8_t>& payload = {}, ControlMessage* reply = nullptr) {
    ControlMessage m{};
    m.Code = code;
    m.Size = size;
    if (!payload.empty()) memcpy(m.Payload, payload.data(), std::min(payload.size(), sizeof m.Payload));
    long n = ControlTransact(fd_, &m, 8 + payload.size(), sizeof m);
    if (reply) *reply = m;
    return n < 4 ? -1 : static_cast<long>(m.Code);
  }
  long AddA(const std::string& name, const std::string& address) {
    uint32_t key = 0;
    if (!ParseIPv4(address.c_str(), &key)) return -1;
    std::vector<uint8_t> p(20, 0);
    uint32_t ttl = 300;
    memcpy(p.data(), &ttl, 4);
    memcpy(p.data() + 4, &key, 4);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    p.push_back(0);  // the empty text of an A record
    return Send(kCmdAddRecord, 1, p);
  }
  long Text(uint32_t code, const std::string& text) {
    std::vector<uint8_t> p(text.begin(), text.end());
    p.push_back(0);
    return Send(code, 0, p);
  }
  // Command 49: one value written through the checked store.
  long WriteSetting(const std::string& section, const std::string& key, const std::string& value,
                    ControlMessage* reply) {
    std::vector<uint8_t> p;
    for (const std::string* s : {&section, &key, &value}) {
      p.push_back(static_cast<uint8_t>(s->size() + 1));
      p.insert(p.end(), s->begin(), s->end());
      p.push_back(0);
    }
    return Send(kCmdWriteSetting, 0, p, reply);
  }
  bool ReadSettings(ServerSettings* s) {
    ControlMessage m{};
    if (Send(kCmdReadSettings, 0, {}, &m) != 0) return false;
    memcpy(s, m.Payload, sizeof *s);
    return true;
  }
  // The server's pid, from the socket's peer credentials.
  pid_t ServerPid() const {
    ucred cred = {};
    socklen_t len = sizeof cred;
    return getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
  }

 private:
  int fd_;
};

// SIGTERM (the orderly stop that writes the cache dump and the block list),
// then kill -9 after the delay.
void TermThenKill(ServerProcess& server, std::chrono::microseconds delay) {
  pid_t pid = Control(server.ControlPath()).ServerPid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(delay);
  server.Stop(SIGKILL, 5);
}

// dnsmasq as a real upstream on a fixed port, so that it can go away and
// come back at the same address. It runs in a process group of its own:
// its TCP children go with it.
class Dnsmasq {
 public:
  Dnsmasq() : port_(FreePort()) {}
  ~Dnsmasq() { Kill(); }
  uint16_t port() const { return port_; }
  bool Start() {
    const std::string port = "--port=" + std::to_string(port_);
    for (int attempt = 0; attempt < 5; attempt++) {
      pid_ = fork();
      if (pid_ == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
               "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", port.c_str(),
               "--address=/example.test/192.0.2.99", static_cast<char*>(nullptr));
        _exit(127);
      }
      setpgid(pid_, pid_);
      for (int i = 0; i < 30; i++) {
        CommandResult r = RunCommandLine(
            "dig @127.0.0.1 -p " + std::to_string(port_) + " +time=1 +tries=1 +short probe.example.test A", 5);
        if (Trim(r.output) == "192.0.2.99") return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // the port was not free yet
          pid_ = -1;
          break;
        }
      }
      Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGCONT);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Pause() { kill(-pid_, SIGSTOP); }
  void Resume() { kill(-pid_, SIGCONT); }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

class FaultTest : public ::testing::Test {
 public:
  TempDir dir;

 protected:
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }
};

// ---- the upstream goes away and comes back ----

// Questions while the upstream is down get no answer or SERVFAIL; once it
// is back, the next question is answered, over UDP and from a TCP client,
// without a restart. Two outages: killed (the port refuses) and stopped
// (questions vanish into a live socket).
void OutageAndRecovery(FaultTest& t, const std::string& extra) {
  Dnsmasq upstream;
  ASSERT_TRUE(upstream.Start()) << "dnsmasq is needed as the upstream";
  ServerProcess server(t.dir,
                       "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n" + extra);
  ASSERT_TRUE(server.Start()) << server.Log();
  ASSERT_EQ(Trim(server.Dig("+short before.example.test A").output), "192.0.2.99") << server.Log();
  int n = 0;
  for (const char* outage : {"killed", "stopped"}) {
    SCOPED_TRACE(outage);
    bool killed = std::string(outage) == "killed";
    if (killed) {
      upstream.Kill();
    } else {
      upstream.Pause();
    }
    for (const char* how : {"", "+tcp "}) {
      CommandResult r = server.Dig(std::string(how) + "down" + std::to_string(n++) + ".example.test A");
      EXPECT_FALSE(Has(r.output, "192.0.2.99")) << r.output;
      // No answer: a time-out, or for a TCP client its connection closed.
      EXPECT_TRUE(Has(r.output, "status: SERVFAIL") || Has(r.output, "timed out") || Has(r.output, "end of file"))
          << how << r.output;
    }
    EXPECT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5") << "local answers go on";
    if (killed) {
      ASSERT_TRUE(upstream.Start());
    } else {
      upstream.Resume();
    }
    for (const char* how : {"", "+tcp "}) {
      std::string name = "back" + std::to_string(n++) + ".example.test";
      EXPECT_EQ(Trim(server.Dig(std::string(how) + "+short " + name + " A").output), "192.0.2.99")
          << how << name << "\n"
          << server.Log();
    }
  }
  EXPECT_TRUE(server.Running());
}

TEST_F(FaultTest, UdpForwardingResumesWhenTheUpstreamComesBack) { OutageAndRecovery(*this, ""); }

TEST_F(FaultTest, UseTcpForwardingResumesWhenTheUpstreamComesBack) { OutageAndRecovery(*this, "UseTCP=1\n"); }

// ---- a TCP upstream that refuses ----

TEST_F(FaultTest, UseTcpFailsOverWhenTheFirstServerRefusesConnections) {
  FakeUpstream upstream;
  uint16_t closed = FreePort();  // nothing listens there
  ServerProcess server(dir, "Domain=home.lan\nUseTCP=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(closed) +
                                "\nDNS2=127.0.0.1\nDNS-Port2=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  for (const char* name : {"a.example.test", "b.example.test"}) {
    EXPECT_EQ(Trim(server.Dig(std::string("+short ") + name + " A").output), "192.0.2.1") << name << server.Log();
  }
  EXPECT_EQ(upstream.tcp_queries.load(), 2);
  EXPECT_EQ(upstream.udp_queries.load(), 0) << "never over UDP";
  EXPECT_EQ(upstream.tcp_connections.load(), 1) << "one kept connection";
  // After the kept connection closed, the next one goes straight to the second server.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Trim(server.Dig("+short c.example.test A").output), "192.0.2.1");
  EXPECT_EQ(upstream.tcp_connections.load(), 2);
  std::string log = server.Log();
  size_t refused = 0;
  for (size_t at = 0; (at = log.find("tcp connect failed", at)) != std::string::npos; at++) refused++;
  EXPECT_EQ(refused, 1u) << log;
}

// ---- kill -9 during saves ----

// Rounds with a random delay of 0-50 ms before the kill; a failure shows
// the seed of its delays.
constexpr int kRounds = 25;
struct Killer {
  unsigned seed = std::random_device{}();
  std::mt19937 random{seed};
  int round = 0;
  // Microseconds. The stop writes its files within a few milliseconds of
  // SIGTERM, so for it every other round draws from the first 5 ms.
  std::chrono::microseconds Delay(bool early_half = false) {
    int most = early_half && round++ % 2 ? 5000 : 50000;
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(random));
  }
};

// The zone file while saves run back to back: each save adds one record and
// raises the serial by one, so a whole file has exactly as many new records
// as its serial has grown.
TEST_F(FaultTest, KillDuringZoneSavesLeavesAWholeZoneFile) {
  Killer killer;
  SCOPED_TRACE("seed " + std::to_string(killer.seed));
  ServerProcess server(dir, "Domain=home.lan\n");
  auto serial_and_records = [&](const std::string& text, std::vector<std::string>* names) {
    uint32_t serial = 0;
    for (const std::string& line : Lines(text)) {
      if (line.find("\tSOA\t") != std::string::npos)
        serial = static_cast<uint32_t>(std::stoul(line.substr(line.find(' ') + 1)));
      if (line.rfind("z", 0) == 0) names->push_back(line.substr(0, line.find('\t')));
    }
    return serial;
  };
  int saves = 0;
  for (int round = 0; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text = ReadTextFile(dir.File("name.db"));
    ASSERT_TRUE(!text.empty() && text.back() == '\n') << text;
    std::vector<std::string> names;
    uint32_t serial = serial_and_records(text, &names);
    ASSERT_EQ(serial - 1, names.size()) << "a save half seen\n" << text;
    ASSERT_TRUE(server.Start()) << server.Log();
    EXPECT_EQ(Trim(server.Dig("+short home.lan SOA").output),
              "ns1.home.lan. hostmaster.home.lan. " + std::to_string(serial) + " 3600 600 86400 300");
    EXPECT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5");
    if (!names.empty()) {
      EXPECT_EQ(Trim(server.Dig("+short " + names.back() + ".home.lan A").output), "10.0.0.1") << names.back();
    }
    if (round == kRounds) break;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      Control c(server.ControlPath());
      for (int k = 0; k < 5000 && !done; k++) {
        std::string name = "z" + std::to_string(round) + "-" + std::to_string(k) + ".home.lan";
        if (c.AddA(name, "10.0.0.1") != 0 || c.Send(kCmdSaveZone, 0) != 0) break;
        saves++;
      }
    });
    std::this_thread::sleep_for(killer.Delay());
    server.Stop(SIGKILL);
    done = true;
    writer.join();
  }
  EXPECT_GT(saves, 0);
  printf("zone: %d saves, %d temporary files left behind\n", saves, CountStartingWith(dir.path(), ".zone-"));
}

// The cache dump written by the orderly stop: whole with the old names or
// the new, and read back at the next start (answered without the upstream).
TEST_F(FaultTest, KillDuringTheCacheDumpLeavesAWholeDump) {
  Killer killer;
  SCOPED_TRACE("seed " + std::to_string(killer.seed));
  FakeUpstream upstream;
  ServerProcess server(
      dir, "Domain=home.lan\nCacheDump=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  std::set<std::string> old_names;
  int kept_new = 0;
  for (int round = 0; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.Start()) << server.Log();
    if (!old_names.empty()) {
      int asked = upstream.udp_queries.load();
      const std::string& name = *std::next(old_names.begin(), static_cast<long>(killer.random() % old_names.size()));
      EXPECT_EQ(Trim(server.Dig("+short " + name + " MX").output), "10 mail." + name + ".");
      EXPECT_EQ(upstream.udp_queries.load(), asked) << name << " not read back from the dump";
    }
    if (round == kRounds) break;
    std::set<std::string> new_names = old_names;
    std::string questions;
    for (int k = 0; k < 20; k++) {
      std::string name = "m" + std::to_string(round) + "-" + std::to_string(k) + ".example.test";
      new_names.insert(name);
      questions += " " + name + " MX";
    }
    server.Dig("+short" + questions);
    TermThenKill(server, killer.Delay(true));
    std::string text = ReadTextFile(dir.File("cache.dmp"));
    std::set<std::string> names;
    for (const std::string& line : Lines(text)) {
      size_t tab = line.find('\t');
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
      EXPECT_TRUE(Has(line, "\tMX\t10\tmail." + line.substr(0, tab) + "\t")) << line;
      names.insert(line.substr(0, tab));
    }
    ASSERT_TRUE(text.empty() || text.back() == '\n') << text;
    ASSERT_TRUE(names == old_names || names == new_names)
        << names.size() << " names, old " << old_names.size() << ", new " << new_names.size();
    kept_new += names == new_names;
    old_names = names;
  }
  printf("cache dump: %d of %d rounds wrote the new dump, %d temporary files left behind\n", kept_new, kRounds,
         CountStartingWith(dir.path(), ".cache-"));
}

// domains.blk written by the orderly stop: the old list or the new one, and
// it blocks after the next start.
TEST_F(FaultTest, KillDuringTheBlockListSaveLeavesAWholeList) {
  Killer killer;
  SCOPED_TRACE("seed " + std::to_string(killer.seed));
  WriteTextFile(dir.File("domains.blk"), "base.example.test\n");
  // Blocked addresses are written into forwarded replies.
  FakeUpstream upstream;
  ServerProcess server(dir, "Domain=home.lan\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  std::set<std::string> old_list = {"base.example.test"};
  int kept_new = 0;
  for (int round = 0; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string& entry = *std::next(old_list.begin(), static_cast<long>(killer.random() % old_list.size()));
    EXPECT_EQ(Trim(server.Dig("+short x." + entry + " A").output), "127.0.0.1") << entry;
    if (round == kRounds) break;
    std::set<std::string> new_list = old_list;
    {
      Control c(server.ControlPath());
      for (int k = 0; k < 50; k++) {
        std::string name = "b" + std::to_string(round) + "-" + std::to_string(k) + ".example.test";
        ASSERT_EQ(c.Text(kCmdAddBlockedDomain, name), 0);
        new_list.insert(name);
      }
    }
    TermThenKill(server, killer.Delay(true));
    std::string text = ReadTextFile(dir.File("domains.blk"));
    ASSERT_TRUE(!text.empty() && text.back() == '\n') << text;
    std::vector<std::string> lines = Lines(text);
    std::set<std::string> list(lines.begin(), lines.end());
    ASSERT_TRUE(list == old_list || list == new_list)
        << list.size() << " entries, old " << old_list.size() << ", new " << new_list.size();
    kept_new += list == new_list;
    old_list = list;
  }
  printf("domains.blk: %d of %d rounds saved the new list\n", kept_new, kRounds);
}

// Command 49 back to back: the settings file is always the old text or the
// text with one newer value, and the server starts on it with that value.
TEST_F(FaultTest, KillDuringSettingWritesLeavesAWholeSettingsFile) {
  Killer killer;
  SCOPED_TRACE("seed " + std::to_string(killer.seed));
  ServerProcess server(dir, "Domain=home.lan\n");
  auto without_value = [](const std::string& text, int* value) {
    std::string rest;
    *value = 32;  // the default
    for (const std::string& line : Lines(text)) {
      if (line.rfind("CacheA=", 0) == 0) {
        *value = std::stoi(line.substr(7));
      } else {
        rest += line + "\n";
      }
    }
    return rest;
  };
  int writes = 0;
  for (int round = 0; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.Start()) << server.Log();
    // The first control request of a run marks the file as used.
    ServerSettings s;
    ASSERT_TRUE(Control(server.ControlPath()).ReadSettings(&s));
    std::string before = ReadTextFile(dir.File("quorin.conf"));
    int value;
    std::string rest = without_value(before, &value);
    EXPECT_EQ(s.CacheA, value) << before;
    if (round == kRounds) break;
    std::atomic<int> last{value};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      Control c(server.ControlPath());
      for (int k = 0; k < 5000 && !done; k++) {
        int v = 100 + round * 5000 + k;
        ControlMessage reply{};
        if (c.WriteSetting("Quorin", "CacheA", std::to_string(v), &reply) != 0 || reply.Size != 1) break;
        last = v;
        writes++;
      }
    });
    std::this_thread::sleep_for(killer.Delay());
    server.Stop(SIGKILL);
    done = true;
    writer.join();
    std::string after = ReadTextFile(dir.File("quorin.conf"));
    int written;
    ASSERT_EQ(without_value(after, &written), rest) << after;
    // The last confirmed value, or the one whose write was under way.
    EXPECT_TRUE(written == last || written == (last == value ? 100 + round * 5000 : last + 1))
        << written << " after " << last;
  }
  EXPECT_GT(writes, 0);
  printf("settings: %d writes, %d temporary files left behind\n", writes,
         CountStartingWith(dir.path(), "quorin.conf."));
}

// Command 2 changes two values in one record; a kill between the two key
// writes must not leave one changed and the other not.
TEST_F(FaultTest, KillDuringASettingsRecordWriteLeavesTheOldOrTheNewRecord) {
  Killer killer;
  SCOPED_TRACE("seed " + std::to_string(killer.seed));
  ServerProcess server(dir, "Domain=home.lan\nCacheA=100\nCacheEntries=1100\n");
  for (int round = 0; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.Start()) << server.Log();
    ServerSettings s;
    ASSERT_TRUE(Control(server.ControlPath()).ReadSettings(&s));
    ASSERT_EQ(s.CacheEntries - s.CacheA, 1000) << "CacheA " << s.CacheA << ", CacheEntries " << s.CacheEntries << "\n"
                                               << ReadTextFile(dir.File("quorin.conf"));
    if (round == kRounds) break;
    std::atomic<bool> done{false};
    std::thread writer([&, s]() mutable {
      Control c(server.ControlPath());
      for (int k = 0; k < 5000 && !done; k++) {
        s.CacheA = 101 + round * 5000 + k;
        s.CacheEntries = s.CacheA + 1000;
        std::vector<uint8_t> record(sizeof s);
        memcpy(record.data(), &s, sizeof s);
        if (c.Send(kCmdWriteSettings, sizeof s, record) != 0) break;
      }
    });
    std::this_thread::sleep_for(killer.Delay());
    server.Stop(SIGKILL);
    done = true;
    writer.join();
  }
}

// Six characters as mkstemp makes them after prefix.
bool IsTemporaryOf(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
         std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Temporaries of saves cut short by kill -9, and ones laid down by hand
// before the first start, are gone once the server answers again; files
// merely named like them stay as they were.
TEST_F(FaultTest, RestartRemovesTheTemporariesOfKilledSaves) {
  Killer killer;
  SCOPED_TRACE("seed " + std::to_string(killer.seed));
  const std::vector<std::string> leftovers = {".zone-a1B2c3", ".cache-Zz09aQ", "quorin.conf.k2L9pQ", "domains.tmp",
                                              "hosts-s.tmp"};
  const std::vector<std::string> kept = {".zone-a1B2c", ".zone-a1B2c3d", "zone-a1B2c3", "quorin.conf.backup",
                                         "notes.txt"};
  for (const std::string& name : leftovers) WriteTextFile(dir.File(name), "left by a crash\n");
  for (const std::string& name : kept) WriteTextFile(dir.File(name), "kept " + name + "\n");
  TempDir elsewhere;
  WriteTextFile(elsewhere.File("target"), "behind a link\n");
  ASSERT_EQ(symlink(elsewhere.File("target").c_str(), dir.File(".zone-L1nk00").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File(".cache-D1r000").c_str(), 0755), 0);
  WriteTextFile(dir.File(".cache-D1r000/inside"), "in a folder\n");
  auto others_unchanged = [&] {
    for (const std::string& name : kept) EXPECT_EQ(ReadTextFile(dir.File(name)), "kept " + name + "\n") << name;
    EXPECT_EQ(ReadTextFile(elsewhere.File("target")), "behind a link\n");
    EXPECT_EQ(ReadTextFile(dir.File(".zone-L1nk00")), "behind a link\n") << "the link stays";
    EXPECT_EQ(ReadTextFile(dir.File(".cache-D1r000/inside")), "in a folder\n");
  };

  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  ASSERT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5");
  std::string log = server.Log();
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(FileExists(dir.File(name))) << name;
    EXPECT_TRUE(Has(log, " leftover temporary file " + dir.File(name) + " removed\n")) << name << "\n" << log;
  }
  others_unchanged();

  // Zone saves and setting writes back to back, killed at random.
  int cut = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      Control c(server.ControlPath());
      ControlMessage reply{};
      for (int k = 0; k < 5000 && !done; k++) {
        std::string name = "t" + std::to_string(round) + "-" + std::to_string(k) + ".home.lan";
        if (c.AddA(name, "10.0.0.1") != 0 || c.Send(kCmdSaveZone, 0) != 0 ||
            c.WriteSetting("Quorin", "CacheA", std::to_string(100 + k), &reply) != 0)
          break;
      }
    });
    std::this_thread::sleep_for(killer.Delay());
    server.Stop(SIGKILL);
    done = true;
    writer.join();
    std::vector<std::string> temporaries;
    for (const std::string& name : FilesIn(dir.path())) {
      if (IsTemporaryOf(name, ".zone-") || IsTemporaryOf(name, "quorin.conf.")) temporaries.push_back(name);
    }
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5");  // a pass of the loop flushes the log
    log = server.Log();
    for (const std::string& name : temporaries) {
      if (name == ".zone-L1nk00" || name == "quorin.conf.backup") continue;
      std::string tail = name.substr(name.size() - 6);
      // Beside the settings file a word or a date may be an administrator's copy.
      if (name[0] == 'q' && (tail.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos ||
                             tail.find_first_not_of("0123456789") == std::string::npos))
        continue;
      EXPECT_FALSE(FileExists(dir.File(name))) << name;
      EXPECT_TRUE(Has(log, " leftover temporary file " + dir.File(name) + " removed\n")) << name << "\n" << log;
      cut++;
    }
  }
  others_unchanged();
  printf("restart: %d temporaries of killed saves removed\n", cut);
}

// ---- a full disk ----

// A small tmpfs over the test's folder, unmounted before the folder goes.
class FullDiskTest : public ::testing::Test {
 protected:
  TempDir dir;
  bool mounted = false;
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
    mounted = mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=512k") == 0;
    ASSERT_TRUE(mounted) << strerror(errno);
  }
  void TearDown() override {
    if (mounted) umount2(dir.path().c_str(), MNT_DETACH);
  }
  // Writes until the disk is full.
  void Fill() {
    int fd = open(dir.File("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    for (int i = 0; i < 1024 && write(fd, block.data(), block.size()) > 0; i++) {
    }
    for (int i = 0; i < 4096 && write(fd, block.data(), 1) > 0; i++) {
    }
    close(fd);
  }
};

// Saves on a full disk fail and leave the previous zone file, cache dump and
// block list whole, with no temporary file; after space is freed the server
// starts on them.
TEST_F(FullDiskTest, SavesFailWithoutLosingThePreviousFiles) {
  FakeUpstream upstream;
  WriteTextFile(dir.File("name.db"), kZone);
  WriteTextFile(dir.File("domains.blk"), "base.example.test\n");
  ServerProcess server(
      dir, "Domain=home.lan\nCacheDump=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(Trim(server.Dig("+short kept.example.test MX").output), "10 mail.kept.example.test.");
  ASSERT_EQ(server.Stop(), 0);
  const std::string dump = ReadTextFile(dir.File("cache.dmp"));
  ASSERT_TRUE(Has(dump, "kept.example.test")) << dump;

  ASSERT_TRUE(server.Start()) << server.Log();
  {
    Control c(server.ControlPath());
    EXPECT_EQ(Trim(server.Dig("+short lost.example.test MX").output), "10 mail.lost.example.test.");
    ASSERT_EQ(c.Text(kCmdAddBlockedDomain, "lost.example.test"), 0);
    ASSERT_EQ(c.AddA("lost.home.lan", "10.0.0.9"), 0);
    std::vector<std::string> files = FilesIn(dir.path());
    Fill();
    EXPECT_EQ(c.Send(kCmdSaveZone, 0), static_cast<long>(kCmdSaveZone)) << "a failed save is reported";
    EXPECT_EQ(Trim(server.Dig("+short lost.home.lan A").output), "10.0.0.9") << "the record stays in memory";
    EXPECT_EQ(server.Stop(), 0) << "the stop goes on past failed writes";
    files.push_back("filler");
    for (const std::string& f : FilesIn(dir.path())) {
      EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f << ": a temporary file left behind";
    }
  }
  EXPECT_EQ(ReadTextFile(dir.File("name.db")), kZone);
  EXPECT_EQ(ReadTextFile(dir.File("cache.dmp")), dump);
  EXPECT_EQ(ReadTextFile(dir.File("domains.blk")), "base.example.test\n");

  unlink(dir.File("filler").c_str());
  ASSERT_TRUE(server.Start()) << server.Log();
  int asked = upstream.udp_queries.load();
  EXPECT_EQ(Trim(server.Dig("+short kept.example.test MX").output), "10 mail.kept.example.test.");
  EXPECT_EQ(upstream.udp_queries.load(), asked) << "read back from the old dump";
  EXPECT_EQ(Trim(server.Dig("+short base.example.test A").output), "127.0.0.1");
  EXPECT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5");
  Control c(server.ControlPath());
  ASSERT_EQ(c.AddA("again.home.lan", "10.0.0.8"), 0);
  EXPECT_EQ(c.Send(kCmdSaveZone, 0), 0) << "saves work again with space";
  EXPECT_TRUE(Has(ReadTextFile(dir.File("name.db")), "again\t"));
}

// ---- a flood of idle TCP clients ----

int TcpConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

TEST_F(FaultTest, IdleTcpFloodBeyondTheBoundLeavesUdpServedAndTcpRecovers) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::vector<int> flood;
  for (int i = 0; i < 200; i++) {
    int s = TcpConnect(server.port());
    ASSERT_GE(s, 0) << i;
    flood.push_back(s);
    // The listen backlog is short: unpaced, every few connects wait out a
    // one-second SYN retransmission and the flood alone takes half a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Connections beyond the 128 held ones are closed at once.
  int closed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<bool> seen(flood.size(), false);
  while (closed < 72 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < flood.size(); i++) {
      if (!seen[i] && ClosedByPeerWithin(flood[i], 0)) {
        seen[i] = true;
        closed++;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(closed, 72);
  EXPECT_LE(closed, 74) << "at most a probe's slot short of 128 held";
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(Trim(server.Dig("+short pc.home.lan A").output), "192.168.0.5") << "UDP during the flood";
  }
  int extra = TcpConnect(server.port());
  EXPECT_TRUE(ClosedByPeerWithin(extra, 3000)) << "beyond the bound";
  close(extra);

  for (int s : flood) close(s);
  std::string answer;
  for (int i = 0; i < 30 && answer != "192.168.0.5"; i++) {
    answer = Trim(server.Dig("+tcp +short pc.home.lan A").output);
    if (answer != "192.168.0.5") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer, "192.168.0.5") << "a TCP client after the flood";
  EXPECT_TRUE(server.Running());
}

}  // namespace
