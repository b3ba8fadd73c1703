// Signed updates and transfers with real peers: nsupdate, dig and kdig as
// clients, knotd and named as secondaries of the server, knotd as the
// primary of the server as secondary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/control_message.h"
#include "platform/control_socket.h"
#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

// Secrets as base64; the log must never hold one.
constexpr const char* kSecret = "c2SloyM3YMKblq77z5otEAXhZH68fr0qjxFhjEJltRQ=";
// Goes with hmac-sha512 under the name big-key, so a second algorithm is exercised. The access
// list gives that key Z but not U, which is why an update signed with it must be refused.
constexpr const char* kBigSecret = "YmlpEJOtQ3PpuV1kl4EjkNlmNQFhBMQhMi2lYPuvzE5ucZerCYEbn8RgVJ7rHTBhbRo=";
// Never part of Keys(). Clients present it under the real name xfr-key, so the server finds the
// key but the signature does not verify: BADSIG, where an unknown name gives BADKEY.
// SignedPrimaryTest turns this round and gives it to the server itself.
constexpr const char* kWrongSecret = "d3Dlmzwpr7FaouM9OTQtig81n3uzCARlh8PvSMaitvB=";
constexpr const char* kAddrSecret = "YWShdo0xMAadq1BrbuQ0QPWxpb07m3vwHEAvy9Wn";
constexpr int kHosts = 3000;  // several messages of a transfer

// The entry broken has a value that is not base64. The server has to start all the same, log that
// entry and go on accepting the other three keys.
std::string Keys() {
  return std::string("[Keys]\nxfr-key=hmac-sha256:") + kSecret + "\nbig-key=hmac-sha512:" + kBigSecret +
         "\naddr-key=hmac-sha256:" + kAddrSecret + "\nbroken=hmac-sha256:not base64\n";
}

// Counts lines, not occurrences: a line holding the part twice adds 1, and a last line without a
// newline is counted too.
size_t CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

std::string HostAddress(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

class TsigE2eTest : public ::testing::Test {
 protected:
  // Serial 7 is looked for again in named's log. The addresses of ns1 and pc lie outside 10.0., so
  // a count of that prefix over a whole transfer gives exactly kHosts.
  void SetUp() override {
    std::string zone =
        "$ORIGIN home.lan.\n@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 300\n@\tNS\tns1\n"
        "ns1\tA\t127.0.0.1\npc\tA\t192.168.0.5\n";
    for (int i = 0; i < kHosts; i++) zone += "host" + std::to_string(i) + "\tA\t" + HostAddress(i) + "\n";
    WriteTextFile(dir.File("name.db"), zone);
  }
  // Updates and transfers only with a key; queries for everyone. An
  // external server is set so that a signed outside question would be
  // forwarded.
  std::unique_ptr<ServerProcess> Start() {
    // The settings file is read back between construction and Start(), so the sections below are
    // added to what it already holds and are in place when the server first reads it.
    auto server = std::make_unique<ServerProcess>(dir, "Domain=home.lan\nAccessControl=1\nDNS1=127.0.0.1\n");
    std::string conf = ReadTextFile(dir.File("quorin.conf"));
    // Entry 1 gives xfr-key both transfers and updates, entry 2 gives big-key transfers only, and
    // entry 3 asks for the address and the key together. Unsigned clients match entry 0 alone and
    // can only query.
    conf += "[Access]\n0=Q,*\n1=Z U,key=xfr-key\n2=Z,key=big-key\n3=U,127.0.0.2,key=addr-key\n" + Keys();
    WriteTextFile(dir.File("quorin.conf"), conf);
    // Has to come before Start(): a test checks that the log has no warning about other users
    // reading the file. SignedPrimaryTest leaves this step out and expects the warning.
    chmod(dir.File("quorin.conf").c_str(), 0600);
    // ASSERT_TRUE needs a function returning void, so a failed start is only recorded here and the
    // caller still gets the server.
    EXPECT_TRUE(server->Start()) << server->Log();
    return server;
  }
  // The script is an argument of printf '%s', not its format, and stands in single quotes, so
  // neither it nor the lines passed in may contain one. Those lines go before the zone statement
  // and must end in a newline. A pipeline's status is that of its last command, so the result
  // carries nsupdate's.
  CommandResult Update(const ServerProcess& server, const std::string& options, const std::string& lines) {
    std::string port = std::to_string(server.port());
    std::string script = "server 127.0.0.1 " + port + "\n" + lines + "zone home.lan\nupdate add pc7.home.lan 300 A " +
                         "192.168.0.77\nsend\n";
    return RunCommandLine("printf '%s' '" + script + "' | nsupdate " + options);
  }
  TempDir dir;
};

// The refused forms run first, since each is checked against the untouched zone file and an absent
// pc7. The accepted updates then add pc7, pc8 and pc9, one name each, so that every answer can
// only come from its own update.
TEST_F(TsigE2eTest, SignedUpdatesApplyAndEveryOtherFormChangesNothing) {
  auto server = Start();
  std::string before = ReadTextFile(dir.File("name.db"));
  struct Case {
    const char* what;
    std::string options;
    std::string lines;
    const char* code;  // what nsupdate reports
  } refused[] = {
      {"wrong secret", std::string("-y hmac-sha256:xfr-key:") + kWrongSecret, "", ""},
      {"unknown key", std::string("-y hmac-sha256:nobody:") + kSecret, "", ""},
      {"unsigned", "", "", "REFUSED"},
      {"a key without the right", std::string("-y hmac-sha512:big-key:") + kBigSecret, "", "REFUSED"},
      {"the key from another address", std::string("-y hmac-sha256:addr-key:") + kAddrSecret, "", "REFUSED"},
  };
  for (const Case& c : refused) {
    CommandResult r = Update(*server, c.options, c.lines);
    EXPECT_NE(r.status, 0) << c.what << "\n" << r.output;
    // Empty for the wrong secret and the unknown key; those two are told apart by the server's log
    // after the loop.
    if (c.code[0]) {
      EXPECT_NE(r.output.find(c.code), std::string::npos) << c.what << "\n" << r.output;
    }
    // The file and the live answer are both checked, since a refused update could leave a trace in
    // one and not in the other.
    EXPECT_EQ(ReadTextFile(dir.File("name.db")), before) << c.what;
    EXPECT_EQ(server->Dig("+short pc7.home.lan A").output, "") << c.what;
  }
  std::string log = server->Log();
  EXPECT_NE(log.find("signed with key xfr-key refused: BADSIG"), std::string::npos) << log.substr(0, 3000);
  EXPECT_NE(log.find("signed with key nobody refused: BADKEY"), std::string::npos);
  EXPECT_NE(log.find("key broken of [Keys] not understood"), std::string::npos);

  // The same update that was refused five times above; only the secret and key differ, so its
  // success shows that the signature decides.
  CommandResult good = Update(*server, std::string("-y hmac-sha256:xfr-key:") + kSecret, "");
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(server->Dig("+short pc7.home.lan A").output, "192.168.0.77\n");
  EXPECT_NE(ReadTextFile(dir.File("name.db")).find("\npc7\t"), std::string::npos);

  // A key file, and the address-bound key from its address.
  WriteTextFile(dir.File("xfr.key"),
                std::string("key \"xfr-key\" {\n  algorithm hmac-sha256;\n  secret \"") + kSecret + "\";\n};\n");
  // Written out because Update() always adds pc7. With -k, nsupdate takes the name, algorithm and
  // secret from the file.
  CommandResult file = RunCommandLine("printf '%s' 'server 127.0.0.1 " + std::to_string(server->port()) +
                                      "\nzone home.lan\nupdate add pc8.home.lan 300 A 192.168.0.88\nsend\n' | "
                                      "nsupdate -k " +
                                      dir.File("xfr.key"));
  EXPECT_EQ(file.status, 0) << file.output;
  EXPECT_EQ(server->Dig("+short pc8.home.lan A").output, "192.168.0.88\n");
  CommandResult bound = RunCommandLine(
      "printf '%s' 'server 127.0.0.1 " + std::to_string(server->port()) +
      "\nlocal 127.0.0.2\nzone home.lan\nupdate add pc9.home.lan 300 A 192.168.0.99\nsend\n' | nsupdate -y "
      "hmac-sha256:addr-key:" +
      kAddrSecret);
  EXPECT_EQ(bound.status, 0) << bound.output;
  EXPECT_EQ(server->Dig("+short pc9.home.lan A").output, "192.168.0.99\n");

  // Signed questions: a local answer comes back signed (dig checks it); one
  // that would be forwarded is refused, never sent on with our key.
  CommandResult local = server->Dig(std::string("-y hmac-sha256:xfr-key:") + kSecret + " home.lan SOA");
  EXPECT_EQ(local.status, 0) << local.output;
  EXPECT_NE(local.output.find("status: NOERROR"), std::string::npos) << local.output;
  EXPECT_NE(local.output.find("TSIG\thmac-sha256."), std::string::npos) << local.output;
  // dig reports a reply signature that does not verify in its text, so the exit status alone would
  // not show it.
  EXPECT_EQ(local.output.find("failure"), std::string::npos) << local.output;
  CommandResult outside = server->Dig(std::string("-y hmac-sha256:xfr-key:") + kSecret + " example.com A");
  EXPECT_NE(outside.output.find("status: REFUSED"), std::string::npos) << outside.output;
  EXPECT_EQ(outside.output.find("failure"), std::string::npos) << outside.output;

  // Read again, because the earlier copy was taken before the accepted updates and the signed
  // questions.
  log = server->Log();
  EXPECT_EQ(log.find("readable by other users"), std::string::npos) << "the file is 0600";
  for (const char* secret : {kSecret, kBigSecret, kWrongSecret, kAddrSecret}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
  }
}

// The secrets never cross the control socket, and the walk shows only the
// entries a panel can write back as they are.
TEST_F(TsigE2eTest, ControlSocketNeverGivesKeysAndWalksUnkeyedEntriesOnly) {
  auto server = Start();
  int s = ConnectControlSocket(server->ControlPath());
  ASSERT_GE(s, 0);
  // One message serves both ways: it is zeroed, filled with the request and sent as the header
  // plus the payload bytes in use, and the reply then replaces it. Callers therefore read Code and
  // Payload from the same m.
  auto send = [&](uint32_t code, const std::vector<uint8_t>& payload, uint32_t size, ControlMessage* m) {
    *m = {};
    m->Code = code;
    m->Size = size;
    if (!payload.empty()) memcpy(m->Payload, payload.data(), payload.size());
    return ControlTransact(s, m, kControlHeaderSize + payload.size(), sizeof *m);
  };
  // Appends a length byte, the text and a null, with the null included in the length: "Keys"
  // becomes 5, K, e, y, s, 0. The length has to fit one byte, so the text can have at most 254
  // characters.
  auto counted = [](std::vector<uint8_t>& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  };
  // The refusal must not depend on how the section name is spelled in upper and lower case.
  for (const char* section : {"Keys", "keys", "KEYS"}) {
    std::vector<uint8_t> request;
    counted(request, section);
    counted(request, "xfr-key");
    ControlMessage m;
    send(kCmdReadSetting, request, 0, &m);
    EXPECT_EQ(m.Code, kControlNotPermitted) << section;
    // The string is built over the full payload size, so the search goes on past null bytes and
    // also finds text left behind the end of a shorter reply.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Payload), sizeof m.Payload).find("hmac"), std::string::npos);
  }
  // Nor through the log commands, when the log folder holds the settings
  // file (as here); another file there opens.
  for (const char* name : {"quorin.conf", "name.db"}) {
    // Two null-terminated strings in a row, the file name and the mode; "name.db" gives 7 + 1 + 1
    // + 1 = 10 bytes. The nulls are added as characters because a literal would end at the first
    // one.
    std::string text = std::string(name) + '\0' + "r" + '\0';
    ControlMessage m;
    send(kCmdOpenLog, std::vector<uint8_t>(text.begin(), text.end()), 0, &m);
    uint64_t handle;
    // A handle of 0 means nothing was opened. name.db lies in the same folder and must open, which
    // shows that the refusal is about the settings file and not the folder.
    memcpy(&handle, m.Payload, 8);
    EXPECT_EQ(handle != 0, std::string(name) == "name.db") << name;
  }
  // Entries 0 (Q,*) alone: 1 to 3 name keys.
  ControlMessage walk;
  ASSERT_GE(send(kCmdWalkAccess, {}, 0, &walk), 32);
  // The payload starts with an eight-byte position for the next step of the walk, and the entry's
  // rights follow as text. A next position of 0 ends the walk, so the three keyed entries are not
  // even hinted at.
  EXPECT_STREQ(reinterpret_cast<const char*>(walk.Payload + 8), "Q");
  uint64_t next;
  memcpy(&next, walk.Payload, 8);
  EXPECT_EQ(next, 0u);
  close(s);
}

// Two clients and two algorithms check the chain of signatures over a zone too large for one
// message. Counting the host records shows that nothing was lost between messages.
TEST_F(TsigE2eTest, SignedTransfersOfManyMessagesVerifyInDigAndKdig) {
  auto server = Start();
  std::string port = std::to_string(server->port());
  CommandResult dig = server->Dig(std::string("-y hmac-sha256:xfr-key:") + kSecret +
                                  " +tcp +nocmd +nocomments +noquestion home.lan AXFR");
  ASSERT_EQ(dig.status, 0) << Tail(dig.output);
  EXPECT_EQ(CountLines(dig.output, "\tA\t10.0."), static_cast<size_t>(kHosts));
  EXPECT_EQ(dig.output.find("failed"), std::string::npos) << Tail(dig.output);
  EXPECT_EQ(dig.output.find("failure"), std::string::npos) << Tail(dig.output);
  // dig shows each message's TSIG: more than one message, each signed.
  EXPECT_GE(CountLines(dig.output, "\tTSIG\t"), 2u) << Tail(dig.output);

  CommandResult kdig = RunCommandLine(
      "kdig @127.0.0.1 -p " + port + " +time=5 +retry=0 -y hmac-sha512:big-key:" + kBigSecret + " AXFR home.lan", 30);
  ASSERT_EQ(kdig.status, 0) << Tail(kdig.output);
  EXPECT_EQ(CountLines(kdig.output, "\tA\t10.0."), static_cast<size_t>(kHosts));
  EXPECT_EQ(CountLines(kdig.output, ";; WARNING") + CountLines(kdig.output, ";; ERROR"), 0u) << Tail(kdig.output);

  // Without the key, or with a wrong secret: nothing of the zone.
  CommandResult unsigned_axfr = server->Dig("+tcp home.lan AXFR");
  EXPECT_EQ(CountLines(unsigned_axfr.output, "\tA\t10.0."), 0u);
  CommandResult wrong = RunCommandLine(
      "kdig @127.0.0.1 -p " + port + " +time=5 +retry=0 -y hmac-sha256:xfr-key:" + kWrongSecret + " AXFR home.lan", 30);
  EXPECT_EQ(CountLines(wrong.output, "\tA\t10.0."), 0u);
  EXPECT_NE(wrong.output.find("BADSIG"), std::string::npos) << Tail(wrong.output);
}

TEST_F(TsigE2eTest, KnotAndBindSecondariesTakeTheZoneWithTheKey) {
  auto server = Start();
  std::string last = HostAddress(kHosts - 1) + "\n";

  ASSERT_TRUE(FileExists("/usr/sbin/knotd")) << "knotd is missing (scripts/install-deps installs knot)";
  TempDir knot;
  uint16_t knot_port = FreePort();
  std::string conf = "server:\n  rundir: \"" + knot.path() + "\"\n  listen: 127.0.0.1@" + std::to_string(knot_port) +
                     "\ndatabase:\n  storage: \"" + knot.path() + "\"\nlog:\n  - target: stdout\n    any: info\n";
  conf += std::string("key:\n  - id: xfr-key\n    algorithm: hmac-sha256\n    secret: ") + kSecret + "\n";
  conf += "remote:\n  - id: primary\n    address: 127.0.0.1@" + std::to_string(server->port()) + "\n    key: xfr-key\n";
  conf += "zone:\n  - domain: home.lan\n    master: primary\n    file: \"" + knot.File("home.lan.zone") + "\"\n";
  WriteTextFile(knot.File("knot.conf"), conf);
  Daemon knotd;
  knotd.Start("", {"/usr/sbin/knotd", "-c", knot.File("knot.conf")}, knot.File("knotd.log"));

  ASSERT_TRUE(FileExists("/usr/sbin/named")) << "named is missing (scripts/install-deps installs bind9)";
  NamedDir named_dir;
  ASSERT_FALSE(named_dir.path().empty());
  uint16_t named_port = FreePort();
  std::string named_conf = "options {\n  directory \"" + named_dir.path() + "\";\n";
  // With its own pid file and session key file and an empty controls block, this named keeps clear
  // of any other instance on the machine.
  named_conf += "  pid-file \"" + named_dir.File("named.pid") + "\";\n";
  named_conf += "  session-keyfile \"" + named_dir.File("session.key") + "\";\n";
  named_conf += "  listen-on port " + std::to_string(named_port) + " { 127.0.0.1; };\n  listen-on-v6 { none; };\n";
  named_conf += "  recursion no;\n  dnssec-validation no;\n  notify no;\n};\ncontrols { };\n";
  named_conf += std::string("key \"xfr-key\" { algorithm hmac-sha256; secret \"") + kSecret + "\"; };\n";
  named_conf += "zone \"home.lan\" { type secondary; primaries port " + std::to_string(server->port()) +
                " { 127.0.0.1 key \"xfr-key\"; }; file \"home.lan.db\"; };\n";
  WriteTextFile(named_dir.File("named.conf"), named_conf);
  Daemon named;
  // With -g named stays in the foreground and logs to standard error, which is where the log texts
  // checked below come from.
  named.Start("", {"/usr/sbin/named", "-g", "-4", "-n", "1", "-c", named_dir.File("named.conf")},
              named_dir.File("named.log"));

  // Both daemons are already running, so the second one loads while the first is polled. Each gets
  // up to 150 rounds with a 100 ms pause, at least 15 seconds, and the loop ends at the first
  // right answer.
  for (uint16_t port : {knot_port, named_port}) {
    std::string ask = "dig @127.0.0.1 -p " + std::to_string(port) + " +time=1 +tries=1 +short ";
    std::string answer;
    for (int i = 0; i < 150 && answer != last; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      answer = RunCommandLine(ask + "host" + std::to_string(kHosts - 1) + ".home.lan A", 5).output;
    }
    EXPECT_EQ(answer, last) << "secondary on port " << port << "\n"
                            << knotd.Log() << named.Log() << Tail(server->Log());
  }
  EXPECT_EQ(CountLines(knotd.WholeLog(), "error:"), 0u) << knotd.Log();
  // Serial 7 comes from SetUp(). The key name in this line shows that the transfer was signed,
  // which the right answers above would not prove.
  EXPECT_NE(named.WholeLog().find("transferred serial 7: TSIG 'xfr-key'"), std::string::npos) << named.Log();
  EXPECT_EQ(CountLines(named.WholeLog(), "failure"), 0u) << named.Log();
}

// The server as secondary of a knotd primary that hands the zone out only
// with the key; the primary on port 53 of a loopback address of its own.
class SignedPrimaryTest : public ::testing::Test {
 protected:
  void StartPrimary() {
    // The port is fixed at 53, so runs are kept apart by address, taken from the low 16 bits of
    // the process id: 4660 (0x1234) gives 18 and 52 | 1 = 53, so 127.43.18.53. Setting the lowest
    // bit keeps the last octet from being 0.
    address_ = "127.43." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string((getpid() & 0xFF) | 1);
    std::string zone =
        "$ORIGIN home.lan.\n$TTL 300\n@ SOA ns.home.lan. admin.home.lan. 2024120101 1 300 86400 600\n"
        "@ NS ns\nns A 127.0.0.1\n";
    for (int i = 0; i < kHosts; i++) zone += "host" + std::to_string(i) + " A " + HostAddress(i) + "\n";
    WriteTextFile(primary_dir_.File("home.lan.zone"), zone);
    std::string conf = "server:\n  rundir: \"" + primary_dir_.path() + "\"\n  listen: " + address_ +
                       "@53\nlog:\n  - target: stdout\n    any: info\ndatabase:\n  storage: \"" + primary_dir_.path() +
                       "\"\n";
    conf += std::string("key:\n  - id: xfr-key\n    algorithm: hmac-sha256\n    secret: ") + kSecret + "\n";
    // A transfer needs both a loopback source and the key. The plain SOA question used below to
    // see whether knotd is up is not covered by this rule and goes unsigned.
    conf += "acl:\n  - id: xfr\n    address: 127.0.0.0/8\n    key: xfr-key\n    action: transfer\n";
    conf += "zone:\n  - domain: home.lan\n    file: \"" + primary_dir_.File("home.lan.zone") + "\"\n    acl: xfr\n";
    WriteTextFile(primary_dir_.File("knot.conf"), conf);
    knotd_.Start("", {"/usr/sbin/knotd", "-c", primary_dir_.File("knot.conf")}, primary_dir_.File("knotd.log"));
    // Returns as soon as the zone's serial shows up in an answer. Running out of rounds records a
    // failure but does not stop the calling test.
    for (int i = 0; i < 100; i++) {
      if (RunCommandLine("dig @" + address_ + " +time=1 +tries=1 +short home.lan SOA", 5).output.find("2024120101") !=
          std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "knotd does not serve\n" << knotd_.Log();
  }
  // The server starts from a zone of its own with serial 5, lower than the primary's, so a
  // transfer is due. The record old exists only here and shows whether the zone was replaced. The
  // directory belongs to the caller and must outlive the server.
  std::unique_ptr<ServerProcess> Secondary(const TempDir& dir, const char* secret) {
    WriteTextFile(dir.File("name.db"),
                  "$ORIGIN home.lan.\n@\tSOA\tns.home.lan.\tadmin.home.lan. 5 900 300 86400 600\nold\tA\t10.9.9.9\n");
    // PrimaryKey is spelled XFR-Key while the section below has xfr-key, so the key is only found
    // if names match regardless of case.
    auto server =
        std::make_unique<ServerProcess>(dir, "Domain=home.lan\nPrimary=" + address_ + "\nPrimaryKey=XFR-Key\n");
    std::string conf = ReadTextFile(dir.File("quorin.conf"));
    WriteTextFile(dir.File("quorin.conf"), conf + "[Keys]\nxfr-key=hmac-sha256:" + secret + "\n");
    EXPECT_TRUE(server->Start()) << server->Log();
    return server;
  }
  TempDir primary_dir_;
  std::string address_;
  // Declared last and so destroyed first, before the directory that holds its configuration, zone
  // and log.
  Daemon knotd_;
};

TEST_F(SignedPrimaryTest, TransfersSignedAndWithAWrongKeyNothing) {
  // Ports below 1024 are normally open to root only.
  if (!RunningAsRoot()) GTEST_SKIP() << "the primary must listen on port 53";
  ASSERT_TRUE(FileExists("/usr/sbin/knotd")) << "knotd is missing (scripts/install-deps installs knot)";
  StartPrimary();

  TempDir good_dir;
  auto good = Secondary(good_dir, kSecret);
  std::string answer;
  // The starting zone has no such host, so the answer can only come from a finished transfer.
  for (int i = 0; i < 100 && answer != HostAddress(kHosts - 1) + "\n"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = good->Dig("+short host" + std::to_string(kHosts - 1) + ".home.lan A").output;
  }
  EXPECT_EQ(answer, HostAddress(kHosts - 1) + "\n") << Tail(good->Log()) << knotd_.Log();
  // Refreshes (every second) ask the SOA signed and take knotd's signed
  // answer (questions keep the server's loop turning).
  std::string log;
  for (int i = 0; i < 80 && log.find("is not newer: no transfer") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    good->Dig("+short home.lan SOA");
    log = good->Log();
  }
  EXPECT_NE(log.find("is not newer: no transfer"), std::string::npos) << Tail(log);
  EXPECT_EQ(log.find("not taken"), std::string::npos) << Tail(log);
  good->Stop();

  TempDir bad_dir;
  auto bad = Secondary(bad_dir, kWrongSecret);
  // On the first check log still holds the good server's text; the bad server's log is first read
  // inside the loop. Under TSIG's rules a reply to a request with a bad signature is itself
  // unsigned, hence the wording looked for.
  for (int i = 0; i < 50 && log.find("not signed with key xfr-key") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = bad->Log();
  }
  EXPECT_NE(log.find("not signed with key xfr-key or does not verify"), std::string::npos) << Tail(log);
  // The test's settings file is open to every user: warned about.
  EXPECT_NE(log.find("holds TSIG keys and is readable by other users"), std::string::npos) << Tail(log);
  // The failed transfer must leave everything as it was: no host from the primary is served, the
  // old record still answers, and the zone file has not been rewritten.
  EXPECT_EQ(bad->Dig("+short host0.home.lan A").output, "");
  EXPECT_EQ(bad->Dig("+short old.home.lan A").output, "10.9.9.9\n");
  EXPECT_EQ(ReadTextFile(bad_dir.File("name.db")).find("host0"), std::string::npos);
}

}  // namespace
