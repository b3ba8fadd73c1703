// NOTIFY between the real server and real peers: knotd and named as
// secondaries told of our updates, and as primaries telling us of theirs;
// a plain UDP socket stands in for a secondary that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_message.h"
#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// PeerNetns is given this in SetUp; the name it settles on is read back through netns_->name(),
// which the daemons and the ip commands use.
constexpr const char* kNetnsPrefix = "veltrin-nt";
// Each peer has a loopback address of its own, so all of them can hold port 53 beside our server
// on 127.0.0.1. SetUp asks for these two; tests with a peer as primary add another address
// themselves.
constexpr const char* kBind = "127.0.0.3";  // named
constexpr const char* kKnot = "127.0.0.4";  // knotd
// Both ends of a signed exchange are configured from this one constant: our [Keys] section,
// named's key clause and knotd's key section. The texts must be identical, or no signature
// verifies.
constexpr const char* kNotifySecret = "dmQnrMXrww4elQddHVOxuj78tPW0LQlnpF1jCVLlUYU=";
// Written into named.conf as well as rndc.conf, so that named's control channel accepts the
// commands rndc sends.
constexpr const char* kRndcKey =
    "key \"rndc-key\" { algorithm hmac-sha256; secret \"dmVsdHJpbi1ub3RpZnktdGVzdC1ybmRjLWtleS0wMDA=\"; };\n";

// Refresh and retry of ten hours: within a test only a NOTIFY explains a
// secondary asking again.
std::string Zone(const std::string& serial, const std::string& extra = "") {
  return "$ORIGIN home.lan.\n$TTL 300\n@\tSOA\tns1.home.lan.\thostmaster.home.lan. " + serial +
         " 36000 36000 864000 300\n@\tNS\tns1\nns1\tA\t127.0.0.1\npc10\tA\t192.168.1.10\n" + extra;
}

// dig ends its output with a line break, which would defeat an exact comparison. Only line breaks
// and spaces at the end go; several answer lines stay several lines.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// Our server on 127.0.0.1:53 of a namespace of the test's own, beside the
// peers on port 53 of their own addresses.
class NotifyPeersTest : public ::testing::Test {
 protected:
  // Either a skip or a failed assertion here keeps the test body from running, so the bodies can
  // use netns_ without checking it. Lacking root skips the test, while a missing tool fails it.
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "a network namespace and port 53 need root";
    for (const char* tool : {"/usr/sbin/knotd", "/usr/sbin/knotc", "/usr/sbin/named", "/usr/sbin/rndc", "/usr/bin/dig",
                             "/usr/bin/nsupdate"})
      ASSERT_TRUE(FileExists(tool)) << tool << " is missing (scripts/install-deps installs it)";
    netns_ = std::make_unique<PeerNetns>(kNetnsPrefix, std::vector<std::string>{kBind, kKnot});
    ASSERT_TRUE(netns_->ok()) << "could not make the network namespace " << netns_->name();
  }

  // `settings` lands between the general settings and [Access], so each line needs its line end,
  // and a section of its own, such as [Keys], must come last in it: whatever follows a section
  // header belongs to that section. A second call replaces the server but keeps the directory,
  // name.db included.
  void StartServer(const std::string& settings) {
    server_ = std::make_unique<ServerProcess>(server_dir_,
                                              "Domain=home.lan\nInclude=127.0.0.1\nAutoIf=0\nAccessControl=1\n" +
                                                  settings + "[Access]\n0=Q Z U,127.0.0.0-127.255.255.255\n",
                                              53);
    // The server has to start inside the namespace, where the peers' addresses are; the result
    // comes out through the captured flag, and the assertion is made outside.
    bool started = false;
    netns_->Run([&] { started = server_->Start(); });
    ASSERT_TRUE(started) << server_->Log();
  }

  // Polls dig inside the namespace until the answer is `expected` (at most
  // 50 tries, 200 ms apart).
  bool WaitForAnswer(const std::string& server, const std::string& question, const std::string& expected) {
    // The whole trimmed output must equal `expected`, so a timeout or an old answer merely leads
    // to the next try. The sleeps add up to 10 s, and a server that stays silent adds about a
    // second of dig per try.
    for (int i = 0; i < 50; i++) {
      if (Trim(Dig(server, "+short " + question)) == expected) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }
  // The log is written out as the server's loop turns: a question turns it.
  bool WaitForLog(const std::string& piece) {
    // The text is looked for before each question, so a line already there costs no wait. pc10 is
    // in every zone that Zone() makes, and its answer is ignored: only the traffic matters.
    for (int i = 0; i < 50 && server_->Log().find(piece) == std::string::npos; i++) {
      std::this_thread::sleep_for(milliseconds(200));
      Dig("127.0.0.1", "+short pc10.home.lan A");
    }
    // Read once more, because the last question may have been the one that brought the line out.
    return server_->Log().find(piece) != std::string::npos;
  }

  // One try of one second; repeating is left to WaitForAnswer. Only the output is returned, so a
  // failed dig shows as text that does not match.
  std::string Dig(const std::string& server, const std::string& args) {
    return netns_->Exec("dig @" + server + " +time=1 +tries=1 " + args, 10).output;
  }

  // Adds the "send" itself, so one call is one update message however many lines it holds. It
  // returns "" on success, so that ASSERT_EQ(Update(...), "") prints nsupdate's complaint when it
  // fails.
  std::string Update(const std::string& lines) {
    WriteTextFile(server_dir_.File("nsupdate.txt"), "server 127.0.0.1 53\nzone home.lan\n" + lines + "send\n");
    CommandResult r = netns_->Exec("nsupdate -t 5 " + server_dir_.File("nsupdate.txt"), 15);
    return r.status == 0 ? "" : "nsupdate failed: " + r.output;
  }

  std::string ServerLogTail() { return "\n--- our server's log:\n" + Tail(server_->Log(), 3000); }

  // Members are destroyed in reverse order: the server first, then the directory it works in, then
  // the namespace it was started in. Keep this order when adding fields.
  std::unique_ptr<PeerNetns> netns_;
  TempDir server_dir_;
  std::unique_ptr<ServerProcess> server_;
};

// ---- our server as the primary ----

TEST_F(NotifyPeersTest, KnotAndNamedSecondariesTakeAnUpdateWithinSeconds) {
  WriteTextFile(server_dir_.File("name.db"), Zone("1"));
  // One item without a port and one with it: both must end up at port 53, as the two "answered by"
  // checks below demand. The primary is started before the peers so that their first transfer
  // finds it.
  StartServer(std::string("Notify=") + kKnot + "," + kBind + ":53\n");

  TempDir knot_dir;
  std::string conf = "server:\n  rundir: \"" + knot_dir.path() + "\"\n  listen: " + kKnot + "@53\n";
  conf += "database:\n  storage: \"" + knot_dir.path() + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n";
  conf += "remote:\n  - id: primary\n    address: 127.0.0.1@53\n";
  conf += "acl:\n  - id: notify\n    address: 127.0.0.0/8\n    action: notify\n";
  conf += "zone:\n  - domain: home.lan\n    master: primary\n    acl: notify\n    file: \"" +
          knot_dir.File("home.lan.zone") + "\"\n";
  WriteTextFile(knot_dir.File("knot.conf"), conf);
  // Declared after knot_dir, so the daemon object is gone before the directory with its
  // configuration and log.
  Daemon knotd;
  knotd.Start(netns_->name(), {"/usr/sbin/knotd", "-c", knot_dir.File("knot.conf")}, knot_dir.File("knotd.log"));

  NamedDir named_dir;
  ASSERT_FALSE(named_dir.path().empty());
  std::string named_conf = "options {\n  directory \"" + named_dir.path() + "\";\n";
  named_conf += "  pid-file \"" + named_dir.File("named.pid") + "\";\n";
  named_conf += "  session-keyfile \"" + named_dir.File("session.key") + "\";\n";
  // Listening on its own address only keeps named from claiming port 53 on the addresses of our
  // server and knotd. "notify no" further down stops it from sending NOTIFY messages of its own.
  named_conf += std::string("  listen-on port 53 { ") + kBind + "; };\n  listen-on-v6 { none; };\n";
  named_conf += "  recursion no;\n  dnssec-validation no;\n  notify no;\n  allow-notify { 127.0.0.0/8; };\n};\n";
  named_conf += "zone \"home.lan\" { type secondary; primaries { 127.0.0.1; }; file \"home.lan.db\"; };\n";
  WriteTextFile(named_dir.File("named.conf"), named_conf);
  Daemon named;
  // -g keeps named in the foreground with its log on stderr, -4 limits it to IPv4, and -n 1 gives
  // it one worker thread.
  named.Start(netns_->name(), {"/usr/sbin/named", "-g", "-4", "-n", "1", "-c", named_dir.File("named.conf")},
              named_dir.File("named.log"));

  // Both must hold the first version before the update is made. Otherwise the new record could
  // reach them with their initial transfer, and the test would say nothing about NOTIFY.
  for (const char* peer : {kKnot, kBind}) {
    ASSERT_TRUE(WaitForAnswer(peer, "pc10.home.lan A", "192.168.1.10"))
        << peer << " did not take the zone at start\n"
        << knotd.Log() << named.Log() << ServerLogTail();
  }
  // The name is not in the starting zone, so an answer for it from a peer means that peer fetched
  // the zone again after this point.
  ASSERT_EQ(Update("update add new.home.lan 300 A 10.53.0.9\n"), "");
  for (const char* peer : {kKnot, kBind}) {
    EXPECT_TRUE(WaitForAnswer(peer, "new.home.lan A", "10.53.0.9")) << peer << " did not follow the update\n"
                                                                    << knotd.Log() << named.Log() << ServerLogTail();
  }
  // Each answered our NOTIFY; nothing was given up.
  EXPECT_TRUE(WaitForLog(std::string("answered by ") + kKnot + " port 53")) << ServerLogTail();
  EXPECT_TRUE(WaitForLog(std::string("answered by ") + kBind + " port 53")) << ServerLogTail();
  EXPECT_EQ(Count(server_->Log(), "given up"), 0u) << ServerLogTail();
  // A NOTIFY to a loopback address of its own leaves from that address, so
  // the peers allow it from all of 127/8.
  EXPECT_NE(knotd.WholeLog().find("[home.lan.] notify, incoming"), std::string::npos) << knotd.Log();
  // The peers' own logs are checked as well as ours: they show that the message arrived and was
  // recognised as a NOTIFY for this zone.
  EXPECT_NE(named.WholeLog().find("received notify for zone 'home.lan'"), std::string::npos) << named.Log();
}

// ---- our server as the secondary ----

TEST_F(NotifyPeersTest, AKnotPrimarysNotifyBringsItsChangeAndAnUnchangedSerialNoTransfer) {
  const std::string address = "127.0.0.6";
  RunCommand("ip -n " + netns_->name() + " addr add " + address + "/32 dev lo");
  TempDir knot_dir;
  WriteTextFile(knot_dir.File("home.lan.zone"), Zone("100"));
  std::string conf = "server:\n  rundir: \"" + knot_dir.path() + "\"\n  listen: " + address + "@53\n";
  conf += "database:\n  storage: \"" + knot_dir.path() + "\"\n";
  conf += "control:\n  listen: \"" + knot_dir.File("knot.sock") + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n";
  // "via" sets the address knotd sends from. Its NOTIFY has to leave from the very address our
  // server knows as its primary.
  conf += "remote:\n  - id: secondary\n    address: 127.0.0.1@53\n    via: " + address + "\n";
  conf += "acl:\n  - id: xfr\n    address: 127.0.0.0/8\n    action: transfer\n";
  conf += "zone:\n  - domain: home.lan\n    notify: secondary\n    acl: xfr\n    file: \"" +
          knot_dir.File("home.lan.zone") + "\"\n";
  WriteTextFile(knot_dir.File("knot.conf"), conf);
  Daemon knotd;
  knotd.Start(netns_->name(), {"/usr/sbin/knotd", "-c", knot_dir.File("knot.conf")}, knot_dir.File("knotd.log"));
  // The primary must be serving serial 100 before our server starts, since that start is expected
  // to load the zone from it.
  ASSERT_TRUE(WaitForAnswer(address, "home.lan SOA", "ns1.home.lan. hostmaster.home.lan. 100 36000 36000 864000 300"))
      << knotd.Log();
  // The control socket is a path in the file system, which a network namespace does not separate,
  // so knotc can run outside it. rndc in the tests with named talks over TCP and has to run
  // inside.
  std::string knotc = "/usr/sbin/knotc -s " + knot_dir.File("knot.sock") + " ";

  // Serial 1 is older than the primary's 100, so the local copy gives way to the transferred zone.
  WriteTextFile(server_dir_.File("name.db"), Zone("1"));
  StartServer("Primary=" + address + "\n");
  ASSERT_TRUE(WaitForLog("Loaded database from Primary Server")) << ServerLogTail();
  // The start itself transfers the zone, so its log lines are the baseline. The counts are only
  // compared with each other, since one transfer may write more than one such line.
  size_t after_start = Count(knotd.WholeLog(), "AXFR, outgoing");

  // The serial must rise, here from 100 to 101, for our server to find the primary's copy newer
  // and fetch it; the added record shows that the content came along.
  WriteTextFile(knot_dir.File("home.lan.zone"), Zone("101", "late\tA\t10.7.7.7\n"));
  ASSERT_EQ(RunCommandLine(knotc + "zone-reload home.lan", 15).status, 0) << knotd.Log();
  EXPECT_TRUE(WaitForAnswer("127.0.0.1", "late.home.lan A", "10.7.7.7")) << knotd.Log() << ServerLogTail();
  EXPECT_TRUE(WaitForLog(std::string("127.0.0.6 notify for home.lan: serial check"))) << ServerLogTail();
  EXPECT_GT(Count(knotd.WholeLog(), "AXFR, outgoing"), after_start) << knotd.Log();

  // The same serial again: one SOA question, no transfer.
  size_t before = Count(knotd.WholeLog(), "AXFR, outgoing");
  // zone-notify sends a NOTIFY without any change to the zone, so our server's serial check finds
  // 101 on both sides.
  ASSERT_EQ(RunCommandLine(knotc + "zone-notify home.lan", 15).status, 0) << knotd.Log();
  EXPECT_TRUE(WaitForLog("serial 101 of home.lan at the primary is not newer: no transfer")) << ServerLogTail();
  // That something does not happen cannot be waited for, so an unwanted transfer gets half a
  // second to show up in knotd's log before the count is compared.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Count(knotd.WholeLog(), "AXFR, outgoing"), before) << knotd.Log();

  // From any other address: refused, and logged.
  std::string refused = Dig("127.0.0.1", "+opcode=notify +norecurse home.lan SOA");
  EXPECT_NE(refused.find("status: REFUSED"), std::string::npos) << refused;
  // dig's own opcode must come back in the reply: a refusal still has to be a NOTIFY response.
  EXPECT_NE(refused.find("opcode: NOTIFY"), std::string::npos) << refused;
  EXPECT_TRUE(WaitForLog("127.0.0.1 notify for home.lan refused: not the primary")) << ServerLogTail();
}

// named as primary, its NOTIFY unsigned or (with a key for its secondary)
// signed, and the zone handed out only with the key.
class NamedPrimaryTest : public NotifyPeersTest {
 protected:
  // Both variants run the same steps. With `sign`, the key enters named's configuration, its
  // allow-transfer list and our server's settings, so the load at the start already needs a signed
  // transfer to succeed.
  void Run(bool sign) {
    const std::string address = "127.0.0.7";
    RunCommand("ip -n " + netns_->name() + " addr add " + address + "/32 dev lo");
    NamedDir named_dir;
    ASSERT_FALSE(named_dir.path().empty());
    WriteTextFile(named_dir.File("home.lan.db"), Zone("200"));
    std::string conf = "options {\n  directory \"" + named_dir.path() + "\";\n";
    conf += "  pid-file \"" + named_dir.File("named.pid") + "\";\n";
    conf += "  session-keyfile \"" + named_dir.File("session.key") + "\";\n";
    conf += "  listen-on port 53 { " + address + "; };\n  listen-on-v6 { none; };\n";
    // The source options tie what named sends to the address our server has as Primary; a NOTIFY
    // from another loopback address would be refused.
    conf += "  recursion no;\n  dnssec-validation no;\n  notify-source " + address + ";\n";
    conf += "  transfer-source " + address + ";\n  query-source address " + address + ";\n};\n";
    // The "AXFR started" lines that are counted below belong to the xfer-out category.
    conf += "logging { category xfer-out { default_stderr; }; category notify { default_stderr; }; };\n";
    conf += kRndcKey;
    if (sign) {
      // named signs everything it sends to a server with keys: the NOTIFY too.
      conf += std::string("key \"xfr-key\" { algorithm hmac-sha256; secret \"") + kNotifySecret + "\"; };\n";
      conf += "server 127.0.0.1 { keys { \"xfr-key\"; }; };\n";
    }
    conf += "controls { inet " + address + " port 953 allow { 127.0.0.0/8; } keys { \"rndc-key\"; }; };\n";
    // "notify explicit" limits the messages to the also-notify list, so the zone's NS record adds
    // no further targets.
    conf +=
        "zone \"home.lan\" { type primary; file \"home.lan.db\"; notify explicit; also-notify { 127.0.0.1; };\n"
        "  allow-transfer { " +
        std::string(sign ? "key \"xfr-key\";" : "127.0.0.0/8;") + " }; };\n";
    WriteTextFile(named_dir.File("named.conf"), conf);
    WriteTextFile(named_dir.File("rndc.conf"), std::string(kRndcKey) +
                                                   "options { default-key \"rndc-key\"; default-server " + address +
                                                   "; default-port 953; };\n");
    Daemon named;
    named.Start(netns_->name(), {"/usr/sbin/named", "-g", "-4", "-n", "1", "-c", named_dir.File("named.conf")},
                named_dir.File("named.log"));
    ASSERT_TRUE(WaitForAnswer(address, "home.lan SOA", "ns1.home.lan. hostmaster.home.lan. 200 36000 36000 864000 300"))
        << named.Log();
    std::string rndc = "rndc -c " + named_dir.File("rndc.conf") + " ";
    // Reads named's whole log afresh on each call, so results from different moments can be
    // compared.
    auto transfers = [&] { return Count(named.WholeLog(), "AXFR started"); };

    WriteTextFile(server_dir_.File("name.db"), Zone("1"));
    // PrimaryKey stands above [Keys] because it is a general setting; the section holding the key
    // itself closes the string, as StartServer requires.
    StartServer("Primary=" + address + "\n" +
                (sign ? std::string("PrimaryKey=xfr-key\n[Keys]\nxfr-key=hmac-sha256:") + kNotifySecret + "\n" : ""));
    ASSERT_TRUE(WaitForLog("Loaded database from Primary Server")) << ServerLogTail();
    size_t after_start = transfers();
    // Besides the transfer, this proves that the searched wording occurs in named's log. Without
    // it, the closing comparison could hold merely because nothing is ever counted.
    ASSERT_GE(after_start, 1u) << named.Log();

    WriteTextFile(named_dir.File("home.lan.db"), Zone("201", "late\tA\t10.7.7.8\n"));
    CommandResult reload = netns_->Exec(rndc + "reload home.lan", 15);
    ASSERT_EQ(reload.status, 0) << reload.output << named.Log();
    EXPECT_TRUE(WaitForAnswer("127.0.0.1", "late.home.lan A", "10.7.7.8")) << named.Log() << ServerLogTail();
    EXPECT_TRUE(WaitForLog(address + " notify for home.lan: serial check")) << ServerLogTail();
    EXPECT_GT(transfers(), after_start) << named.Log();
    if (sign) {
      EXPECT_TRUE(WaitForLog(address + " request signed with key xfr-key verified")) << ServerLogTail();
      EXPECT_NE(named.WholeLog().find("TSIG xfr-key"), std::string::npos) << named.Log();
    }

    // A new baseline, taken after the changed zone has arrived. The notify command that follows
    // leaves the zone at 201, so the count must stay where it is.
    size_t before = transfers();
    CommandResult notify = netns_->Exec(rndc + "notify home.lan", 15);
    ASSERT_EQ(notify.status, 0) << notify.output << named.Log();
    EXPECT_TRUE(WaitForLog("serial 201 of home.lan at the primary is not newer: no transfer")) << ServerLogTail();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(transfers(), before) << named.Log();
  }
};

TEST_F(NamedPrimaryTest, UnsignedNotifyBringsItsChangeAndAnUnchangedSerialNoTransfer) { Run(false); }
TEST_F(NamedPrimaryTest, SignedNotifyBringsItsChangeAndAnUnchangedSerialNoTransfer) { Run(true); }

// ---- signed both ways ----

std::string KnotKey() {
  // A top-level section of knot.conf, so it goes between other sections, never inside one. The
  // "key: xfr-key" entries in the remote and acl sections refer to this id.
  return std::string("key:\n  - id: xfr-key\n    algorithm: hmac-sha256\n    secret: ") + kNotifySecret + "\n";
}

// knotd asks for the key on every NOTIFY and transfer, as an office setup
// does: our NOTIFY must be signed for it to follow an update, and its own
// signed NOTIFY must be checked and answered signed for ours to follow it.
TEST_F(NotifyPeersTest, SignedNotifyWithKnotBothWays) {
  // Opens a section of its own and therefore goes last in the settings of both StartServer calls.
  std::string keys = std::string("[Keys]\nxfr-key=hmac-sha256:") + kNotifySecret + "\n";

  // Our server as the primary of a knotd secondary.
  WriteTextFile(server_dir_.File("name.db"), Zone("1"));
  StartServer(std::string("Notify=") + kKnot + "\nNotifyKey=xfr-key\n" + keys);
  TempDir knot_dir;
  std::string conf = "server:\n  rundir: \"" + knot_dir.path() + "\"\n  listen: " + kKnot + "@53\n";
  conf += "database:\n  storage: \"" + knot_dir.path() + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n" + KnotKey();
  conf += "remote:\n  - id: primary\n    address: 127.0.0.1@53\n    key: xfr-key\n";
  // With a key in the rule, the address alone is no longer enough: an unsigned NOTIFY would be
  // denied, which the check for "denied" in knotd's log would show.
  conf += "acl:\n  - id: notify\n    address: 127.0.0.0/8\n    key: xfr-key\n    action: notify\n";
  conf += "zone:\n  - domain: home.lan\n    master: primary\n    acl: notify\n    file: \"" +
          knot_dir.File("home.lan.zone") + "\"\n";
  WriteTextFile(knot_dir.File("knot.conf"), conf);
  {
    // The inner block ends this knotd's life before our server changes roles, while knot_dir
    // outlives it.
    Daemon knotd;
    knotd.Start(netns_->name(), {"/usr/sbin/knotd", "-c", knot_dir.File("knot.conf")}, knot_dir.File("knotd.log"));
    ASSERT_TRUE(WaitForAnswer(kKnot, "pc10.home.lan A", "192.168.1.10")) << knotd.Log() << ServerLogTail();
    ASSERT_EQ(Update("update add signed.home.lan 300 A 10.53.0.19\n"), "");
    EXPECT_TRUE(WaitForAnswer(kKnot, "signed.home.lan A", "10.53.0.19")) << knotd.Log() << ServerLogTail();
    EXPECT_TRUE(WaitForLog(std::string("answered by ") + kKnot + " port 53")) << ServerLogTail();
    // Covers the way back as well: knotd signs its answer to a signed NOTIFY, and our server must
    // accept that signature.
    EXPECT_EQ(Count(server_->Log(), "does not verify"), 0u) << ServerLogTail();
    EXPECT_EQ(Count(server_->Log(), "given up"), 0u) << ServerLogTail();
    EXPECT_NE(knotd.WholeLog().find("[home.lan.] notify, incoming"), std::string::npos) << knotd.Log();
    EXPECT_EQ(knotd.WholeLog().find("denied"), std::string::npos) << knotd.Log();
  }
  // Stopped before name.db is put back to serial 1 below, because the server writes that file on
  // updates and the second half needs a copy older than the primary's 200.
  server_->Stop();

  // Our server as the secondary of a knotd primary that signs its NOTIFY.
  const std::string address = "127.0.0.7";
  RunCommand("ip -n " + netns_->name() + " addr add " + address + "/32 dev lo");
  TempDir primary_dir;
  WriteTextFile(primary_dir.File("home.lan.zone"), Zone("200"));
  conf = "server:\n  rundir: \"" + primary_dir.path() + "\"\n  listen: " + address + "@53\n";
  conf += "database:\n  storage: \"" + primary_dir.path() + "\"\n";
  conf += "control:\n  listen: \"" + primary_dir.File("knot.sock") + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n" + KnotKey();
  // The key in the remote section makes knotd sign the NOTIFY it sends; the one in the acl below
  // makes it demand a signature on the transfer request.
  conf += "remote:\n  - id: secondary\n    address: 127.0.0.1@53\n    via: " + address + "\n    key: xfr-key\n";
  conf += "acl:\n  - id: xfr\n    address: 127.0.0.0/8\n    key: xfr-key\n    action: transfer\n";
  conf += "zone:\n  - domain: home.lan\n    notify: secondary\n    acl: xfr\n    file: \"" +
          primary_dir.File("home.lan.zone") + "\"\n";
  WriteTextFile(primary_dir.File("knot.conf"), conf);
  Daemon primary;
  primary.Start(netns_->name(), {"/usr/sbin/knotd", "-c", primary_dir.File("knot.conf")},
                primary_dir.File("knotd.log"));
  ASSERT_TRUE(WaitForAnswer(address, "home.lan SOA", "ns1.home.lan. hostmaster.home.lan. 200 36000 36000 864000 300"))
      << primary.Log();
  WriteTextFile(server_dir_.File("name.db"), Zone("1"));
  StartServer("Primary=" + address + "\nPrimaryKey=xfr-key\n" + keys);
  ASSERT_TRUE(WaitForLog("Loaded database from Primary Server")) << ServerLogTail() << primary.Log();

  WriteTextFile(primary_dir.File("home.lan.zone"), Zone("201", "late\tA\t10.7.7.8\n"));
  ASSERT_EQ(RunCommandLine("/usr/sbin/knotc -s " + primary_dir.File("knot.sock") + " zone-reload home.lan", 15).status,
            0)
      << primary.Log();
  EXPECT_TRUE(WaitForAnswer("127.0.0.1", "late.home.lan A", "10.7.7.8")) << primary.Log() << ServerLogTail();
  EXPECT_TRUE(WaitForLog(address + " notify for home.lan: serial check")) << ServerLogTail();
  EXPECT_TRUE(WaitForLog(address + " request signed with key xfr-key verified")) << ServerLogTail();
  EXPECT_EQ(Count(server_->Log(), "refused"), 0u) << ServerLogTail();
}

// ---- a secondary played by the test ----

struct Datagram {
  // Exactly the bytes received, cut to the datagram's length, so two tries can be compared as a
  // whole.
  std::vector<uint8_t> bytes;
  sockaddr_in from;
};

// A UDP socket on loopback that reads and answers only while Receive runs. Datagrams arriving
// between calls wait in the socket's buffer and are handed out by the next call.
class FakeSecondary {
 public:
  FakeSecondary() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, and getsockname then tells which. The
    // server's Notify setting needs that number, so this object is created before the server
    // starts.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~FakeSecondary() { close(fd_); }
  uint16_t port() const { return port_; }

  // Every datagram within ms; answered as a secondary does when answer is set.
  std::vector<Datagram> Receive(int ms, bool answer) {
    // Always waits out the full time, even after datagrams have come, so that surplus ones are
    // counted too.
    std::vector<Datagram> got;
    auto end = steady_clock::now() + milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p = {fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the clock check above, which alone ends the
      // loop.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      Datagram d;
      d.bytes.resize(1500);
      socklen_t length = sizeof d.from;
      ssize_t n = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &length);
      if (n <= 0) continue;
      d.bytes.resize(static_cast<size_t>(n));
      // 12 bytes is the DNS header; anything shorter has no question to echo and is recorded
      // without an answer.
      if (answer && n >= 12) {
        std::vector<uint8_t> reply(d.bytes.begin(), d.bytes.end());
        // Sets QR, the top bit of the third byte, which turns the copied message into a response:
        // 0x24 becomes 0xA4. Id and opcode stay as they were, and so match the NOTIFY.
        reply[2] |= 0x80;
        Put16(reply.data() + kOffsetAnCount, 0);
        // Walks the question name label by label. For home.lan it goes from 12 over "home" to 17
        // and over "lan" to 21, the closing zero; that byte plus type and class make 21 + 1 + 4 =
        // 26 bytes. The SOA behind it is cut off, hence the answer count of 0.
        size_t question_end = 12;
        while (question_end < reply.size() && reply[question_end] != 0) question_end += reply[question_end] + 1u;
        reply.resize(question_end + 1 + 4);
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&d.from), sizeof d.from);
      }
      // The reply was built in a copy, so the caller sees the datagram as the server sent it.
      got.push_back(d);
    }
    return got;
  }

 private:
  int fd_;
  uint16_t port_;
};

// The serial of the SOA in a NOTIFY's answer section, "" without one.
std::string NotifySerial(const Datagram& d) {
  // The serial is counted from the end, since an SOA closes with serial, refresh, retry, expire
  // and minimum: in "... 6 36000 36000 864000 300" the fifth word from the end is 6. Seven words
  // are the least a record with its two names can have.
  ParsedReply m = ParseReply(d.bytes.data(), d.bytes.size());
  if (!m.ok || m.answer.empty()) return "";
  std::vector<std::string> words = Split(m.answer[0], " ");
  return words.size() >= 7 ? words[words.size() - 5] : "";
}

class NotifyRetryTest : public ::testing::Test {
 protected:
  // The one usable address stands between an item that is no address and one with port 0, with
  // stray spaces around it. The list must still yield that address.
  void Start(uint16_t notify_port) {
    WriteTextFile(dir.File("name.db"), Zone("5"));
    server = std::make_unique<ServerProcess>(
        dir, "Domain=home.lan\nAutoIf=0\nNotify=bad-item, 127.0.0.1:" + std::to_string(notify_port) + " ,[::1]:0\n");
    ASSERT_TRUE(server->Start()) << server->Log();
  }
  // Returns nothing: it only gives the line up to 20 rounds to appear, and callers then check the
  // log themselves. The question keeps the server's loop turning.
  void WaitForLog(const std::string& piece) {
    for (int i = 0; i < 20 && server->Log().find(piece) == std::string::npos; i++) {
      std::this_thread::sleep_for(milliseconds(100));
      server->Dig("+short home.lan SOA");
    }
  }
  // Unlike the Update of the tests with peers, the "send" lines come from the caller, so one run
  // of nsupdate can make several separate updates.
  std::string Update(const std::string& lines) {
    WriteTextFile(dir.File("nsupdate.txt"),
                  "server 127.0.0.1 " + std::to_string(server->port()) + "\nzone home.lan\n" + lines);
    CommandResult r = RunCommandLine("nsupdate -t 5 " + dir.File("nsupdate.txt"), 20);
    return r.status == 0 ? "" : "nsupdate failed: " + r.output;
  }
  // Declared before the server, so the directory is removed only after the server object is gone.
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(NotifyRetryTest, AnAddressThatNeverAnswersGetsFiveTriesThenAGiveUp) {
  FakeSecondary silent;
  Start(silent.port());
  // This item is the last in the Notify list, so its message is the one to wait for before both
  // complaints are checked.
  WaitForLog("[::1]:0");
  EXPECT_NE(server->Log().find("setting \"Notify\": \"bad-item\" is not an address to notify: left out"),
            std::string::npos)
      << server->Log();
  EXPECT_NE(server->Log().find("\"[::1]:0\" is not an address to notify"), std::string::npos) << server->Log();
  ASSERT_EQ(Update("update add a.home.lan 300 A 10.0.0.1\nsend\n"), "");
  // 5 * 2000 + 1500 = 11500 ms: two seconds for each try and some to spare, in which a sixth
  // message would show up as well.
  std::vector<Datagram> got = silent.Receive(5 * 2000 + 1500, false);
  ASSERT_EQ(got.size(), 5u) << server->Log();
  for (const Datagram& d : got) {
    // With one id for all tries, an answer to any of them can be matched to the NOTIFY, even when
    // it comes late.
    EXPECT_EQ(d.bytes, got[0].bytes) << "every try the same message, id and all";
  }
  const std::vector<uint8_t>& m = got[0].bytes;
  ASSERT_GE(m.size(), 12u);
  // Opcode 4 shifted to its place gives 0x2000 and AA adds 0x0400; the response bit stays 0
  // because this is a request.
  EXPECT_EQ(Get16(m.data() + kOffsetFlags), 0x2400) << "QR 0, opcode NOTIFY, AA";
  EXPECT_EQ(Get16(m.data() + kOffsetQdCount), 1);
  ParsedReply parsed = ParseReply(m.data(), m.size());
  ASSERT_TRUE(parsed.ok);
  // The short SOA answer starts with the two names, so its third word is the serial. The zone
  // began at 5 and took one update, which the log line below expects as serial 6.
  EXPECT_EQ(NotifySerial(got[0]), Split(Trim(server->Dig("+short home.lan SOA").output), " ")[2]);
  WaitForLog("given up");
  EXPECT_NE(server->Log().find("notify for home.lan serial 6 to 127.0.0.1 port " + std::to_string(silent.port()) +
                               " not answered after 5 tries: given up"),
            std::string::npos)
      << server->Log();
  EXPECT_EQ(silent.Receive(500, false).size(), 0u) << "nothing after the give-up";
}

TEST_F(NotifyRetryTest, ABurstOfUpdatesIsOneNotifyAndAnAnsweredOneIsNotRepeated) {
  FakeSecondary secondary;
  Start(secondary.port());
  std::string burst;
  // Each "send" closes an update of its own, so this makes six changes in a single run of
  // nsupdate.
  for (int i = 1; i <= 6; i++)
    burst += "update add b" + std::to_string(i) + ".home.lan 300 A 10.0.0." + std::to_string(i) + "\nsend\n";
  auto started = steady_clock::now();
  ASSERT_EQ(Update(burst), "");
  // Each update writes name.db; on a loaded machine the six may take seconds.
  auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started).count();
  std::vector<Datagram> got = secondary.Receive(3500, true);
  // Tries of the same NOTIFY share an id, as the test above shows, so fewer ids than datagrams
  // would mean a repeat.
  std::set<uint16_t> ids;
  for (const Datagram& d : got) ids.insert(Get16(d.bytes.data()));
  EXPECT_EQ(ids.size(), got.size()) << "an answered NOTIFY is not sent again";
  EXPECT_GE(got.size(), 1u) << server->Log();
  // The limit grows with the time the updates took, in whole seconds: 300 ms allows 2 messages,
  // 2500 ms allows 4.
  EXPECT_LE(got.size(), 2u + static_cast<size_t>(took / 1000))
      << "six changes in " << took << " ms, one NOTIFY per second at most" << server->Log();
  // Has to be fatal, since back() on an empty vector is undefined.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(NotifySerial(got.back()), Split(Trim(server->Dig("+short home.lan SOA").output), " ")[2])
      << "the last NOTIFY carries the newest serial";
  std::string answered = "answered by 127.0.0.1 port " + std::to_string(secondary.port());
  WaitForLog(answered);
  EXPECT_NE(server->Log().find(answered), std::string::npos) << server->Log();
}

}  // namespace
