// A zone at office scale, 100,000 records of every kind the server keeps,
// transferred both ways: out to kdig, knotd and named (named-checkzone
// takes their copies), and in from a knotd primary.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/big_zone.h"
#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

// LastHost and LastHostAddress are computed from this number, so they follow when it changes.
constexpr long kRecords = 100000;
constexpr const char* kKnotd = "/usr/sbin/knotd";
constexpr const char* kNamed = "/usr/sbin/named";

using TypeCounts = std::map<std::string, long>;

// Records by type in master-file text (dig, kdig, named-checkzone -D):
// the word behind the class.
TypeCounts CountTypes(const std::string& text) {
  TypeCounts counts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips comments and directives such as $ORIGIN, whose words are not records.
    if (line.empty() || line[0] == ';' || line[0] == '$') continue;
    std::istringstream words(line);
    std::string word, previous;
    while (words >> word) {
      if (previous == "IN") {
        counts[word]++;
        break;
      }
      previous = word;
    }
  }
  return counts;
}

// What a whole transfer of the written zone holds: each record once and
// the SOA at both ends.
TypeCounts Expected(const BigZoneCounts& c) {
  // Maps are compared whole, so a type the zone should not hold makes them differ. A type with a
  // count of 0 would differ too, as CountTypes makes no entry for it; the written zone must hold
  // at least one of each.
  return {{"SOA", 2}, {"NS", c.ns}, {"A", c.a}, {"AAAA", c.aaaa}, {"CNAME", c.cname}, {"MX", c.mx}, {"SRV", c.srv}};
}

std::string Describe(const TypeCounts& counts) {
  std::string out;
  for (const auto& [type, n] : counts) out += type + "=" + std::to_string(n) + " ";
  return out;
}

// A signed transfer as kdig prints it holds a TSIG record per message: the
// zone's records without them.
std::string WithoutTsig(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Looks for the type between tabs, as kdig separates its columns, so a name that merely
    // contains TSIG stays. Output of an unsigned transfer passes through unchanged.
    if (line.find("\tTSIG\t") == std::string::npos) out += line + "\n";
  }
  return out;
}

// The last A record the zone file holds.
std::string LastHost() { return "h" + std::to_string(kRecords - 6) + ".home.lan"; }

// Asks until the answer is `expected`, for about `seconds`; the last answer.
std::string WaitForAnswer(const std::string& dig, const std::string& expected, int seconds) {
  std::string answer;
  // The time is checked only before a question, so the call may run over by one dig and one pause.
  // The last answer is returned even when it is wrong, which lets the caller's assertion show it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    answer = RunCommandLine(dig, 5).output;
    if (answer == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return answer;
}

// Spreads the host number over the last three bytes: 99994 is 1 * 65536 + 134 * 256 + 154, so
// h99994 has 10.1.134.154. The line feed is there because dig +short prints one and WaitForAnswer
// compares the whole output.
std::string LastHostAddress() {
  long i = kRecords - 6;
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255) + "\n";
}

// One constant for the server, both secondaries and kdig, since a signed transfer works only when
// the two ends hold the same key.
constexpr const char* kSecret = "YmrqYOigzbEfgNLipyWfSXTqe8OfwqQ6ECCofd25RWN0lt==";

// Writes the zone before a server exists and keeps its counts as the yardstick for the copies. A
// test calls Start itself, because the settings depend on whether transfers are signed. The server
// is declared after dir and so destroyed before it, while its folder is still there.
class BigZoneOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteBigZone(dir.File("name.db"), "home.lan", kRecords, &counts));
    ASSERT_EQ(counts.total(), kRecords);
  }
  // Signed: the zone goes out only to a transfer signed with the key.
  void Start(bool signed_only) {
    std::string settings = "Domain=home.lan\n";
    if (signed_only) {
      // AutoIf=0 before the sections: the harness appends its own to the last one.
      settings +=
          std::string("AutoIf=0\nAccessControl=1\n[Access]\n0=Q,*\n1=Z,key=xfr-key\n[Keys]\nxfr-key=hmac-sha256:") +
          kSecret + "\n";
    }
    server = std::make_unique<ServerProcess>(dir, settings);
    ASSERT_TRUE(server->Start()) << server->Log();
  }
  std::string Axfr(const std::string& at) { return "kdig @" + at + " +time=10 +retry=0 AXFR home.lan"; }
  TempDir dir;
  BigZoneCounts counts;
  std::unique_ptr<ServerProcess> server;
};

// knotd and named as secondaries, taking the zone unsigned and signed.
class BigZoneSecondaryTest : public BigZoneOutTest, public ::testing::WithParamInterface<bool> {};

TEST_F(BigZoneOutTest, KdigAndDigReceiveEveryRecord) {
  Start(false);
  CommandResult kdig = RunCommandLine(Axfr("127.0.0.1 -p " + std::to_string(server->port())), 30);
  // The output has a line for each of 100,000 records, so a failure message shows only its
  // beginning.
  ASSERT_EQ(kdig.status, 0) << kdig.output.substr(0, 2000);
  EXPECT_EQ(CountTypes(kdig.output), Expected(counts)) << Describe(CountTypes(kdig.output));
  // kdig reports these in lines that start with a semicolon, which CountTypes skips, so they need
  // a search of their own.
  EXPECT_EQ(kdig.output.find(";; WARNING"), std::string::npos);
  EXPECT_EQ(kdig.output.find(";; ERROR"), std::string::npos);

  // Under the sanitizers the server takes seconds to build the transfer.
  CommandResult dig = RunCommandLine("dig @127.0.0.1 -p " + std::to_string(server->port()) +
                                         " +time=20 +tries=1 +tcp +nocmd +nocomments +noquestion home.lan AXFR",
                                     30);
  ASSERT_EQ(dig.status, 0) << dig.output.substr(0, 2000);
  EXPECT_EQ(CountTypes(dig.output), Expected(counts));
  // dig prints a transfer in master-file form, which lets named-checkzone load it as a zone file.
  WriteTextFile(dir.File("copy.zone"), dig.output);
  CommandResult check = RunCommandLine("named-checkzone home.lan " + dir.File("copy.zone"), 30);
  EXPECT_EQ(check.status, 0) << check.output.substr(0, 2000);
}

TEST_P(BigZoneSecondaryTest, KnotSecondaryTakesEveryRecord) {
  ASSERT_TRUE(FileExists(kKnotd)) << "knotd is missing (scripts/install-deps installs knot)";
  Start(GetParam());
  // Goes under both the remote and the acl entry: knotd signs its request to the server and in
  // turn demands the key from whoever copies the zone from it.
  std::string key = GetParam() ? "    key: xfr-key\n" : "";
  TempDir knot;
  uint16_t port = FreePort();
  std::string conf = "server:\n  rundir: \"" + knot.path() + "\"\n  listen: 127.0.0.1@" + std::to_string(port) + "\n";
  conf += "database:\n  storage: \"" + knot.path() + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n";
  if (GetParam())
    conf += std::string("key:\n  - id: xfr-key\n    algorithm: hmac-sha256\n    secret: ") + kSecret + "\n";
  conf += "remote:\n  - id: primary\n    address: 127.0.0.1@" + std::to_string(server->port()) + "\n" + key;
  conf += "acl:\n  - id: xfr\n    address: 127.0.0.0/8\n" + key + "    action: transfer\n";
  conf += "zone:\n  - domain: home.lan\n    master: primary\n    acl: xfr\n    file: \"" + knot.File("home.lan.zone") +
          "\"\n";
  WriteTextFile(knot.File("knot.conf"), conf);
  Daemon knotd;
  knotd.Start("", {kKnotd, "-c", knot.File("knot.conf")}, knot.File("knotd.log"));
  // One short try per question; the repeating is left to WaitForAnswer while the zone is still on
  // its way.
  std::string ask = "dig @127.0.0.1 -p " + std::to_string(port) + " +time=1 +tries=1 +short ";
  ASSERT_EQ(WaitForAnswer(ask + LastHost() + " A", LastHostAddress(), 25), LastHostAddress())
      << knotd.Log() << server->Log();

  // The acl written above asks for the key in the signed case, so kdig has to sign as well.
  std::string sign = GetParam() ? std::string(" -y hmac-sha256:xfr-key:") + kSecret : "";
  CommandResult copy = RunCommandLine(Axfr("127.0.0.1 -p " + std::to_string(port)) + sign, 30);
  // The TSIG records would add a type that Expected does not have.
  copy.output = WithoutTsig(copy.output);
  ASSERT_EQ(copy.status, 0) << copy.output.substr(0, 2000);
  EXPECT_EQ(CountTypes(copy.output), Expected(counts)) << Describe(CountTypes(copy.output));
  WriteTextFile(knot.File("copy.zone"), copy.output);
  CommandResult check = RunCommandLine("named-checkzone home.lan " + knot.File("copy.zone"), 30);
  EXPECT_EQ(check.status, 0) << check.output.substr(0, 2000);
  EXPECT_EQ(knotd.WholeLog().find("error:"), std::string::npos) << knotd.Log();
}

TEST_P(BigZoneSecondaryTest, NamedSecondaryTakesEveryRecord) {
  ASSERT_TRUE(FileExists(kNamed)) << "named is missing (scripts/install-deps installs bind9)";
  Start(GetParam());
  NamedDir named_dir;
  ASSERT_FALSE(named_dir.path().empty());
  uint16_t port = FreePort();
  std::string conf = "options {\n  directory \"" + named_dir.path() + "\";\n";
  // The pid and session key files go to the test's own folder, away from those of a named
  // installed on the machine.
  conf += "  pid-file \"" + named_dir.File("named.pid") + "\";\n";
  conf += "  session-keyfile \"" + named_dir.File("session.key") + "\";\n";
  conf += "  listen-on port " + std::to_string(port) + " { 127.0.0.1; };\n  listen-on-v6 { none; };\n";
  conf += "  recursion no;\n  dnssec-validation no;\n  notify no;\n};\ncontrols { };\n";
  if (GetParam()) conf += std::string("key \"xfr-key\" { algorithm hmac-sha256; secret \"") + kSecret + "\"; };\n";
  // named stores a secondary's zone in raw format by default; text is what named-checkzone reads
  // below.
  conf += "zone \"home.lan\" { type secondary; primaries { 127.0.0.1 port " + std::to_string(server->port()) +
          (GetParam() ? " key \"xfr-key\"" : "") + "; }; file \"home.lan.db\"; masterfile-format text; };\n";
  WriteTextFile(named_dir.File("named.conf"), conf);
  Daemon named;
  named.Start("", {kNamed, "-g", "-4", "-n", "1", "-c", named_dir.File("named.conf")}, named_dir.File("named.log"));
  std::string ask = "dig @127.0.0.1 -p " + std::to_string(port) + " +time=1 +tries=1 +short ";
  ASSERT_EQ(WaitForAnswer(ask + LastHost() + " A", LastHostAddress(), 25), LastHostAddress())
      << named.Log() << server->Log();

  // named's own file, once it is written, loads and holds every record.
  CommandResult dump;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // named can answer from memory before its file is written, so the check is repeated for about
  // ten seconds. Comparing the A count as well as the status keeps an incomplete file from ending
  // the wait.
  do {
    dump = RunCommandLine("named-checkzone -D -o - home.lan " + named_dir.File("home.lan.db"), 30);
    if (dump.status == 0 && CountTypes(dump.output)["A"] == counts.a) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(dump.status, 0) << dump.output.substr(0, 2000);
  TypeCounts expected = Expected(counts);
  expected["SOA"] = 1;  // a zone file has one
  EXPECT_EQ(CountTypes(dump.output), expected) << Describe(CountTypes(dump.output));
  EXPECT_EQ(
      named.WholeLog().find("transfer of 'home.lan/IN' from 127.0.0.1#" + std::to_string(server->port()) + ": failed"),
      std::string::npos)
      << named.Log();
}

// Bool() yields false and true, so each secondary test runs twice, with the suffixes Unsigned and
// Signed.
INSTANTIATE_TEST_SUITE_P(Transfers, BigZoneSecondaryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Signed" : "Unsigned"; });

// knotd in the foreground as primary of the written zone. The server asks
// its primary on port 53, so knotd gets a loopback address of its own.
class KnotPrimary {
 public:
  KnotPrimary(const TempDir& dir, const std::string& address, BigZoneCounts* counts) : address_(address) {
    // A constructor cannot use ASSERT macros, so the result is kept for Ready to report. The
    // caller's counts are filled here and describe the zone knotd serves.
    ok_ = WriteBigZone(dir.File("home.lan.zone"), "home.lan", kRecords, counts, 2024120101);
    WriteTextFile(dir.File("knot.conf"), "server:\n  rundir: \"" + dir.path() + "\"\n  listen: " + address +
                                             "@53\nlog:\n  - target: stdout\n    any: info\n"
                                             "database:\n  storage: \"" +
                                             dir.path() +
                                             "\"\n"
                                             "acl:\n  - id: xfr\n    address: 127.0.0.0/8\n    action: transfer\n"
                                             "zone:\n  - domain: home.lan\n    file: \"" +
                                             dir.File("home.lan.zone") + "\"\n    acl: xfr\n");
    knotd_.Start("", {kKnotd, "-c", dir.File("knot.conf")}, dir.File("knotd.log"));
  }
  // True once knotd answers for the last host. It must hold before the server starts, or the
  // server could ask a primary that has no zone yet.
  bool Ready() {
    if (!ok_) return false;
    std::string ask = "dig @" + address_ + " +time=1 +tries=1 +short " + LastHost() + " A";
    return WaitForAnswer(ask, LastHostAddress(), 20) == LastHostAddress();
  }
  std::string Log() const { return knotd_.Log(); }

 private:
  std::string address_;
  bool ok_ = false;
  Daemon knotd_;
};

TEST(BigZoneInTest, SecondaryTakesEveryRecordFromKnot) {
  if (!RunningAsRoot()) GTEST_SKIP() << "the primary must listen on port 53";
  if (!FileExists(kKnotd)) GTEST_SKIP() << "knotd is not installed";
  TempDir primary_dir, dir;
  // Built from the process id so that parallel runs seldom meet on port 53: id 4660 (0x1234) gives
  // 127.44.18.53. The | 1 keeps the last part from being 0.
  std::string address =
      "127.44." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string((getpid() & 0xFF) | 1);
  BigZoneCounts counts;
  KnotPrimary primary(primary_dir, address, &counts);
  ASSERT_TRUE(primary.Ready()) << primary.Log();

  ServerProcess server(dir, "Domain=home.lan\nPrimary=" + address + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::string ask = "dig @127.0.0.1 -p " + std::to_string(server.port()) + " +time=1 +tries=1 +short ";
  ASSERT_EQ(WaitForAnswer(ask + LastHost() + " A", LastHostAddress(), 25), LastHostAddress()) << server.Log();

  CommandResult copy =
      RunCommandLine("kdig @127.0.0.1 -p " + std::to_string(server.port()) + " +time=10 +retry=0 AXFR home.lan", 30);
  ASSERT_EQ(copy.status, 0) << copy.output.substr(0, 2000);
  EXPECT_EQ(CountTypes(copy.output), Expected(counts)) << Describe(CountTypes(copy.output));
  // The saved zone holds them too.
  std::string file;
  // Reads the file up to 50 times, 100 ms apart, since it may be saved only after the server has
  // begun to answer.
  for (int i = 0; i < 50 && file.find("2024120102") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    file = ReadTextFile(dir.File("name.db"));
  }
  EXPECT_NE(file.find("2024120102"), std::string::npos) << file.substr(0, 300);
  // Searches for h99994 at the start of a line and followed by a tab: the saved file names hosts
  // relative to the zone, so the domain is cut off.
  EXPECT_NE(file.find("\n" + LastHost().substr(0, LastHost().find('.')) + "\t"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
