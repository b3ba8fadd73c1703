// The control socket of the real server, spoken to byte by byte.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "common/zone_header.h"
#include "platform/control_socket.h"
#include "platform/credentials.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/service/control_server.h"
#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"

namespace {

// Drives a running server through its control socket with hand-built messages, and checks the
// reply's length, code and payload bytes along with the effects in files, logs and dig's answers.
// The fixture writes this zone before a test starts its server; Client then carries one command
// and one reply at a time. Handles and cursors from one reply go back as the payload of the next
// command. Later tests use OtherUser to hold connections or log files under another uid while root
// checks that it is still served. The numbers asserted below, such as serial 7 and the order of
// the walk, come from this text.
const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

// `length` counts the bytes of the whole reply, the 8 of Code and Size included; -1 stands for an
// exchange that failed, as on a connection the server has closed. `Code` carries the command on
// the way out and the status on the way back. Several commands report failure with their own
// number, others answer through `Size`.
struct Reply {
  long length = -1;
  ControlMessage m{};
  uint32_t status() const { return m.Code; }
};

// Owns the socket and closes it on destruction, which is also how the tests give a connection slot
// back. Lists therefore hold Clients through unique_ptr and not by value.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(ConnectControlSocket(path)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // `size` goes into the message as given and is not tied to the payload: some commands expect a
  // record type there, such as 15 for MX. The bytes sent are 8 plus the payload, which must fit
  // into the message's Payload.
  Reply Send(uint32_t code, uint32_t size, const std::vector<uint8_t>& payload = {}) {
    Reply r;
    r.m.Code = code;
    r.m.Size = size;
    if (!payload.empty()) memcpy(r.m.Payload, payload.data(), payload.size());
    r.length = ControlTransact(fd_, &r.m, 8 + payload.size(), sizeof r.m);
    return r;
  }

 private:
  int fd_;
};

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Handles and cursors travel as 8 bytes in the machine's own byte order, since both ends run on
// the same host.
std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &v, 8);
  return b;
}

class ControlTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Has to come before the server starts, as the tests expect these records from the first command
  // on.
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }
};

TEST_F(ControlTest, ReadsSettingsHeaderStatisticsAndWalksTheZone) {
  ServerProcess server(dir, "Domain=home.lan\nCacheA=7\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  ASSERT_TRUE(c.ok());
  Reply settings = c.Send(kCmdReadSettings, 0);
  // 8 bytes of Code and Size, then the settings as one block of 1220 bytes. The block is copied
  // into a struct, so a change to the struct's layout shows up here.
  ASSERT_EQ(settings.length, 8 + 1220);
  ServerSettings s;
  memcpy(&s, settings.m.Payload, sizeof s);
  EXPECT_EQ(s.Port, server.port());
  EXPECT_EQ(s.CacheA, 7);

  Reply header = c.Send(kCmdReadZoneHeader, 0);
  ASSERT_EQ(header.length, 8 + 824);
  ZoneHeader h;
  memcpy(&h, header.m.Payload, sizeof h);
  EXPECT_STREQ(h.Domain, "home.lan");
  EXPECT_EQ(h.Serial, 7u);

  // One A question before the counters are read, hence exactly 1 in QueriesA; another dig for an A
  // record above this point would change that.
  server.Dig("+short pc.home.lan A");
  Reply stats = c.Send(kCmdReadStatistics, 0);
  ASSERT_EQ(stats.length, 8 + 120);
  ServerStatistics st;
  memcpy(&st, stats.m.Payload, sizeof st);
  EXPECT_EQ(st.QueriesA, 1u);
  EXPECT_EQ(st.ListenCount, 1u);

  // Walk: every record once, following the next handles.
  std::vector<std::string> owners;
  // An empty payload starts the walk, and a record's Next is the cursor for the following one,
  // with 0 at the end. A reply of 4 bytes is a status without a record. The guard ends the loop
  // after 20 rounds should the cursors ever form a circle. The SOA is not among the records the
  // walk gives.
  Reply r = c.Send(kCmdWalkZone, 0);
  for (int guard = 0; r.length > 4 && guard < 20; guard++) {
    const auto* rec = reinterpret_cast<const ZoneRecord*>(r.m.Payload);
    owners.push_back(std::string(RecordOwner(rec)) + " " + std::to_string(rec->Type));
    if (rec->Next == 0) break;
    r = c.Send(kCmdWalkZone, 8, U64(rec->Next));
  }
  EXPECT_EQ(owners, (std::vector<std::string>{"home.lan 2", "ns1.home.lan 1", "pc.home.lan 1"}));

  for (uint32_t unknown : {5u, 9u, 50u}) EXPECT_EQ(c.Send(unknown, 0).status(), kControlUnknown) << unknown;
}

TEST_F(ControlTest, ASettingsWriteThatCannotHappenIsReportedAsFailed) {
  ServerProcess server(dir, "Domain=home.lan\nCacheA=7\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  ASSERT_TRUE(c.ok());
  Reply settings = c.Send(kCmdReadSettings, 0);
  ASSERT_EQ(settings.length, 8 + 1220);
  ServerSettings s;
  memcpy(&s, settings.m.Payload, sizeof s);
  s.CacheA = 9;
  std::vector<uint8_t> changed(sizeof s);
  memcpy(changed.data(), &s, sizeof s);

  // Another writer holds the settings lock past the writer's bound.
  int lock = open(dir.File("quorin.conf.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // The server waits for the lock only for a bounded time and then answers with the command's own
  // number, which means failure. The flock belongs to this open file, so the close below is enough
  // to release it.
  EXPECT_EQ(c.Send(kCmdWriteSettings, sizeof s, changed).status(), static_cast<uint32_t>(kCmdWriteSettings));
  close(lock);
  // Overwrites `s` with what the server now uses, so the 9 set above is gone and must be set again
  // for the second attempt.
  memcpy(&s, c.Send(kCmdReadSettings, 0).m.Payload, sizeof s);
  EXPECT_EQ(s.CacheA, 7) << "what the file holds stays in use";
  EXPECT_EQ(ReadTextFile(dir.File("quorin.conf")).find("CacheA=9"), std::string::npos);

  // Free again: the same write goes through.
  s.CacheA = 9;
  memcpy(changed.data(), &s, sizeof s);
  EXPECT_EQ(c.Send(kCmdWriteSettings, sizeof s, changed).status(), static_cast<uint32_t>(kControlOk));
  EXPECT_NE(ReadTextFile(dir.File("quorin.conf")).find("CacheA=9"), std::string::npos);
}

TEST_F(ControlTest, AddAndRemoveRecordsAndTheAccessSection) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  // Command 17: an MX record with text data.
  std::vector<uint8_t> add(20, 0);
  // The payload starts with a block of 20 bytes, TTL at 0 and the MX preference at 4, the rest
  // zero. Owner and target follow as two NUL-terminated strings. The record type 15 travels in the
  // Size field. The owner has capitals and a final dot, and dig must still find it as home.lan.
  uint32_t ttl = 120, key = 10;
  memcpy(add.data(), &ttl, 4);
  memcpy(add.data() + 4, &key, 4);
  std::vector<uint8_t> names = Bytes(std::string("Home.LAN.") + '\0' + "pc.home.lan" + '\0');
  add.insert(add.end(), names.begin(), names.end());
  EXPECT_EQ(c.Send(kCmdAddRecord, 15, add).status(), 0u);
  EXPECT_EQ(c.Send(kCmdAddRecord, 15, add).status(), static_cast<uint32_t>(kCmdAddRecord)) << "a duplicate";
  EXPECT_EQ(server.Dig("+short home.lan MX").output, "10 pc.home.lan.\n");
  // Command 19: remove by name and type, which writes the zone file.
  std::vector<uint8_t> name = Bytes(std::string("pc.home.lan") + '\0');
  // Size is the type to remove, 1 for A. The same command again finds nothing left and answers
  // with its own number.
  EXPECT_EQ(c.Send(kCmdRemoveRecords, 1, name).status(), 0u);
  EXPECT_EQ(c.Send(kCmdRemoveRecords, 1, name).status(), static_cast<uint32_t>(kCmdRemoveRecords));
  EXPECT_EQ(ReadTextFile(dir.File("name.db")).find("pc\t"), std::string::npos);
  // Command 49: the access section through the validated store.
  auto counted = [](const std::string& s) {
    std::vector<uint8_t> b(s.size() + 2, 0);
    // The length byte counts the closing NUL: "Access" becomes 7, six letters and a NUL, 8 bytes
    // in all. One byte of length limits the text to 254 characters.
    b[0] = static_cast<uint8_t>(s.size() + 1);
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
  };
  std::vector<uint8_t> write = counted("Access");
  for (const std::string& s : {std::string("0"), std::string("Q Z U,*")}) {
    std::vector<uint8_t> part = counted(s);
    write.insert(write.end(), part.begin(), part.end());
  }
  // Section, key and value follow one another as counted strings. This command answers through
  // Size: 1 when the value was written, 0 when it was refused.
  EXPECT_EQ(c.Send(kCmdWriteSetting, 0, write).m.Size, 1u);
  std::vector<uint8_t> escape = counted("../x");
  for (const std::string& s : {std::string("k"), std::string("v")}) {
    std::vector<uint8_t> part = counted(s);
    escape.insert(escape.end(), part.begin(), part.end());
  }
  EXPECT_EQ(c.Send(kCmdWriteSetting, 0, escape).m.Size, 0u) << "a section with path parts is refused";
  EXPECT_NE(ReadTextFile(dir.File("quorin.conf")).find("[Access]\n0=Q Z U,*"), std::string::npos);
  // Command 48 reads a value back by key: its text with the NUL, "" when unset.
  auto read_key = [&](const std::string& section, const std::string& key) {
    std::vector<uint8_t> request = counted(section);
    std::vector<uint8_t> part = counted(key);
    request.insert(request.end(), part.begin(), part.end());
    Reply r = c.Send(kCmdReadSetting, 0, request);
    EXPECT_EQ(r.status(), kControlOk);
    EXPECT_EQ(r.length, 8 + static_cast<long>(r.m.Size));
    return std::string(reinterpret_cast<const char*>(r.m.Payload), r.m.Size);
  };
  // The length given to the constructor keeps the closing NUL: seven characters and the NUL make
  // 8. An unset key thus gives a string of one NUL, not an empty one.
  EXPECT_EQ(read_key("Access", "0"), std::string("Q Z U,*", 8));
  EXPECT_EQ(read_key("Quorin", "Domain"), std::string("home.lan", 9));
  EXPECT_EQ(read_key("Quorin", "BlockBeforeForward"), std::string("", 1));
  // The web panel's password hashes stay in the file.
  {
    // Spelled in lower case on purpose, while the file below says [WebLogins]: the refusal must
    // not depend on the case of the name.
    std::vector<uint8_t> request = counted("weblogins");
    std::vector<uint8_t> part = counted("alice");
    request.insert(request.end(), part.begin(), part.end());
    WriteTextFile(dir.File("quorin.conf"), ReadTextFile(dir.File("quorin.conf")) + "[WebLogins]\nalice=scrypt$x\n");
    Reply r = c.Send(kCmdReadSetting, 0, request);
    EXPECT_EQ(r.status(), kControlNotPermitted);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.m.Payload), 8).find("scrypt"), std::string::npos);
  }
  EXPECT_EQ(c.Send(kCmdReloadAccess, 0).status(), 0u);
  Reply walk = c.Send(kCmdWalkAccess, 0);
  // 8 bytes of header and an entry of 24: the cursor of the next entry at 0, the rights as text at
  // 8, first and last address at 16 and 20.
  ASSERT_EQ(walk.length, 32);
  EXPECT_STREQ(reinterpret_cast<const char*>(walk.m.Payload + 8), "Q Z U");
}

TEST_F(ControlTest, AccessWalkGivesIPv6EntriesAsTextBehindTheRecord) {
  ServerProcess server(dir,
                       "Domain=home.lan\n[Access]\n0=Q,192.168.1.0-192.168.1.255\n1=Q Z,2001:db8::1\n"
                       "2=U,fd00::-fd00::ffff\n3=Z,fd00:1::/64\n4=Q,10.1.0.0/16\n[Quorin]\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  struct Expected {
    const char* rights;
    uint32_t first, last;
    const char* first_text;
    const char* last_text;
  } expected[] = {
      {"Q", 0xC0A80100u, 0xC0A801FFu, nullptr, nullptr},
      {"Q Z", 0xFFFFFFFFu, 0xFFFFFFFFu, "2001:db8::1", ""},
      {"U", 0xFFFFFFFFu, 0xFFFFFFFFu, "fd00::", "fd00::ffff"},
      {"Z", 0xFFFFFFFFu, 0xFFFFFFFFu, "fd00:1::", "fd00:1::ffff:ffff:ffff:ffff"},
      {"Q", 0x0A010000u, 0x0A01FFFFu, nullptr, nullptr},
  };
  Reply walk = c.Send(kCmdWalkAccess, 0);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.rights);
    const uint8_t* p = walk.m.Payload;
    bool ipv6 = e.first_text != nullptr;
    // 104 is the entry of 24 bytes plus two text fields of 40 each, at 24 and at 64.
    ASSERT_EQ(walk.m.Size, ipv6 ? 104u : 24u);
    ASSERT_EQ(walk.length, 8 + static_cast<long>(walk.m.Size));
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 8), e.rights);
    uint32_t first, last;
    memcpy(&first, p + 16, 4);
    memcpy(&last, p + 20, 4);
    EXPECT_EQ(first, e.first);
    EXPECT_EQ(last, e.last);
    if (ipv6) {
      // Compares all 40 bytes, not just the text, so whatever follows the address must be zero.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 24), 40),
                std::string(e.first_text) + std::string(40 - strlen(e.first_text), '\0'));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 64), 40),
                std::string(e.last_text) + std::string(40 - strlen(e.last_text), '\0'));
    }
    uint64_t next;
    memcpy(&next, p, 8);
    // `e` refers into the array, so comparing addresses recognizes the last row. The cursor must
    // be 0 there and nonzero before it.
    if (&e == &expected[4]) {
      EXPECT_EQ(next, 0u);
      break;
    }
    ASSERT_NE(next, 0u);
    walk = c.Send(kCmdWalkAccess, 8, U64(next));
  }
}

TEST_F(ControlTest, LogFilesStayInTheLogFolder) {
  ServerProcess server(dir, "Domain=home.lan\nCreateLog=1\n");
  // The server runs with a narrow umask; files it creates still get their mode.
  mode_t umask_before = umask(077);
  bool started = server.Start();
  umask(umask_before);
  ASSERT_TRUE(started) << server.Log();
  WriteTextFile(dir.File("dns-test.log"), "first line\nsecond line\n");
  Client c(server.ControlPath());
  Reply found = c.Send(kCmdFindFirstLog, 0, Bytes(std::string("dns-*.log") + '\0'));
  // 8 bytes of header, 8 of search handle and 320 for the entry found, whose file name begins at
  // offset 44.
  ASSERT_EQ(found.length, 336);
  EXPECT_STREQ(reinterpret_cast<const char*>(found.m.Payload + 8 + 44), "dns-test.log");
  uint64_t search;
  memcpy(&search, found.m.Payload, 8);
  EXPECT_EQ(c.Send(kCmdFindNextLog, 8, U64(search)).m.Size, 0u);
  // Here 1 means closed, while closing a log file further down answers 0.
  EXPECT_EQ(c.Send(kCmdFindCloseLog, 8, U64(search)).m.Size, 1u);

  Reply open = c.Send(kCmdOpenLog, 0, Bytes(std::string("dns-test.log") + '\0' + "r" + '\0'));
  uint64_t stream;
  memcpy(&stream, open.m.Payload, 8);
  ASSERT_NE(stream, 0u);
  Reply line = c.Send(kCmdReadLogLine, 8, U64(stream));
  // "first line\n" is 11 characters, and the closing NUL adds one.
  EXPECT_EQ(line.length, 8 + 11 + 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(line.m.Payload), "first line\n");
  EXPECT_EQ(c.Send(kCmdReadLogLine, 8, U64(stream + 1)).m.Size, 0u) << "a handle never given";
  EXPECT_EQ(c.Send(kCmdCloseLog, 8, U64(stream)).m.Size, 0u);

  // Only regular files of the folder itself: no path parts, no links (the
  // target may be anyone's file), no FIFO (the open would block every
  // command), no folder, no second hard link of a file from elsewhere.
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  WriteTextFile(dir.File("sub/secret"), "secret\n");
  ASSERT_EQ(symlink("/etc/passwd", dir.File("passwd.log").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("sub/secret").c_str(), dir.File("victim.log").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo.log").c_str(), 0666), 0);
  ASSERT_EQ(link(dir.File("sub/secret").c_str(), dir.File("hard.log").c_str()), 0);
  struct Case {
    const char* name;
    const char* mode;
  };
  for (Case bad : {Case{"../quorin.conf", "r"}, Case{"sub/x.log", "r"}, Case{"..", "r"}, Case{"passwd.log", "r"},
                   Case{"victim.log", "r"}, Case{"victim.log", "w"}, Case{"victim.log", "a"}, Case{"fifo.log", "r"},
                   Case{"fifo.log", "w"}, Case{"sub", "r"}, Case{"hard.log", "r"}, Case{"hard.log", "w"}}) {
    Reply r = c.Send(kCmdOpenLog, 0, Bytes(std::string(bad.name) + '\0' + bad.mode + '\0'));
    // A refusal has the same form as a success, 8 bytes of header and 8 of handle, but the handle
    // is 0.
    ASSERT_EQ(r.length, 16) << bad.name << " " << bad.mode;
    uint64_t h;
    memcpy(&h, r.m.Payload, 8);
    EXPECT_EQ(h, 0u) << bad.name << " " << bad.mode;
  }
  EXPECT_EQ(ReadTextFile(dir.File("sub/secret")), "secret\n") << "neither truncated nor appended to";

  // A search lists no link and no FIFO.
  std::vector<std::string> listed;
  Reply next = c.Send(kCmdFindFirstLog, 0, Bytes(std::string("*.log") + '\0'));
  ASSERT_EQ(next.length, 336);
  memcpy(&search, next.m.Payload, 8);
  listed.push_back(reinterpret_cast<const char*>(next.m.Payload + 8 + 44));
  // Size 1 comes with a further entry, anything else ends the search. The names are sorted
  // afterwards because a folder has no fixed order.
  for (int guard = 0; guard < 20; guard++) {
    next = c.Send(kCmdFindNextLog, 8, U64(search));
    if (next.m.Size != 1) break;
    listed.push_back(reinterpret_cast<const char*>(next.m.Payload + 8 + 44));
  }
  c.Send(kCmdFindCloseLog, 8, U64(search));
  std::sort(listed.begin(), listed.end());
  // hard.log is listed although opening it was refused above: it is a regular file by its type,
  // and its second link matters only to the open. "sub" does not match the pattern.
  EXPECT_EQ(listed, (std::vector<std::string>{"dns-test.log", "hard.log"}));

  // A file the command creates gets a fixed mode, whatever the umask.
  Reply created = c.Send(kCmdOpenLog, 0, Bytes(std::string("new.log") + '\0' + "w" + '\0'));
  memcpy(&stream, created.m.Payload, 8);
  ASSERT_NE(stream, 0u);
  EXPECT_EQ(c.Send(kCmdCloseLog, 8, U64(stream)).m.Size, 0u);
  struct stat st;
  ASSERT_EQ(stat(dir.File("new.log").c_str(), &st), 0);
  // Under the mask 077 a plain create with 0644 would end up as 0600, so 0644 here shows that the
  // mode was set regardless of the mask.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ControlTest, NonAdministratorsReadButDoNotChange) {
  ServerProcess server(dir, "Domain=home.lan\nAdminGroups=nosuchgroup\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  // Gives other users read and search permission on the folder, which the child needs once it has
  // dropped root.
  chmod(dir.path().c_str(), 0755);
  pid_t child = fork();
  // The child leaves through _exit in all cases, so the destructors of the server and the folder,
  // which belong to the parent, do not run twice. Assertions made in the child would not reach the
  // parent, so a separate exit status names the step that failed.
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    Client c(server.ControlPath());
    if (!c.ok()) _exit(11);
    if (c.Send(kCmdReadSettings, 0).length != 8 + 1220) _exit(12);
    std::vector<uint8_t> settings(1220, 0);
    if (c.Send(kCmdWriteSettings, 1220, settings).status() != kControlNotPermitted) _exit(13);
    Reply w = c.Send(kCmdOpenLog, 0, Bytes(std::string("x.log") + '\0' + "w" + '\0'));
    if (w.status() != kControlNotPermitted) _exit(14);
    if (c.Send(kCmdClearCache, 0).status() != kControlNotPermitted) _exit(15);
    // Every command that changes anything is refused.
    for (uint32_t code : {2u, 4u, 7u, 8u, 10u, 13u, 14u, 17u, 18u, 19u, 21u, 22u, 23u, 47u, 49u}) {
      // The payload is 16 bytes of filler that suit no command in particular. The answer must
      // still be "not permitted", so the right has to be checked before the content.
      if (c.Send(code, 8, std::vector<uint8_t>(16, 1)).status() != kControlNotPermitted) _exit(20);
    }
    // The gateway commands are anyone's (gateway control is off here).
    if (c.Send(kCmdRemoveGateway, 0).status() != 0) _exit(16);
    if (c.Send(kCmdRestoreGateway, 0).status() != 0) _exit(17);
    if (c.Send(kCmdWalkZone, 0).length <= 4) _exit(18);
    _exit(0);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlTest, StaleCursorsEndWalksAndOversizedMessagesEndTheConnection) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  for (uint32_t walk : {11u, 15u, 20u, 24u, 25u}) {
    // A cursor the server never gave out must end the walk like its last entry, with the 4 bytes
    // of a bare status, for each of these walk commands.
    EXPECT_EQ(c.Send(walk, 8, U64(0x123456789ull)).length, 4) << walk;
  }
  std::vector<uint8_t> big(3000, 0);
  int fd = ConnectControlSocket(server.ControlPath());
  ASSERT_GE(fd, 0);
  // More than one message may hold, and sent in one call on a connection of its own, so that `c`
  // can show afterwards that it was not affected.
  ASSERT_EQ(send(fd, big.data(), big.size(), 0), 3000);
  uint8_t byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "closed without a reply";
  close(fd);
  EXPECT_EQ(c.Send(kCmdReadStatistics, 0).length, 128) << "other connections go on";
}

}  // namespace

namespace {

// rivlet against the real server.
TEST_F(ControlTest, RivletAddsPrintsAndRemovesRecords) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  // The two variables point rivlet at this test's socket and settings file instead of an installed
  // server's.
  std::string rivlet = std::string("env VELTRIN_PIPE=") + server.ControlPath() +
                       " VELTRIN_CONFIG=" + dir.File("quorin.conf") + " " RIVLET_PATH;
  CommandResult add = RunCommandLine(rivlet + " add laptop.home.lan 600 A 192.168.0.42");
  // rivlet does not exit with 0 here: 4 follows a change that dig then confirms, and print gives
  // 1.
  EXPECT_EQ(add.status, 4) << add.output;
  EXPECT_EQ(server.Dig("+short laptop.home.lan A").output, "192.168.0.42\n");
  CommandResult print = RunCommandLine(rivlet + " print");
  EXPECT_EQ(print.status, 1) << print.output;
  EXPECT_NE(print.output.find("laptop.home.lan"), std::string::npos) << print.output;
  EXPECT_NE(print.output.find("192.168.0.42"), std::string::npos) << print.output;
  CommandResult remove = RunCommandLine(rivlet + " remove laptop.home.lan A");
  EXPECT_EQ(remove.status, 4) << remove.output;
  EXPECT_EQ(server.Dig("+short laptop.home.lan A").output, "");
  server.Stop();
  CommandResult down = RunCommandLine(rivlet + " print");
  EXPECT_NE(down.output.find("Service not active"), std::string::npos) << down.output;
}

}  // namespace

namespace {

// ---- bounds that keep one local user from taking the server ----

// A child process running as another user. It reports through its exit
// status; Hold() tells the parent it is ready and waits until released, so
// the parent can act while the child keeps what it holds.
class OtherUser {
 public:
  // Two pipes join the processes: the child reports on ready_, the parent lets go through
  // release_. `body` runs in the child on a copy of the parent's memory, so nothing it sets is
  // seen here except its return value, which as an exit status has to lie between 0 and 255. If a
  // pipe cannot be made there is no child, and Wait() gives -1.
  OtherUser(uid_t uid, const std::function<int(OtherUser&)>& body) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Nothing of the parent's, above all no release end of another
      // child, which would keep that child from seeing its release.
      for (int fd = 3; fd < 1024; fd++) {
        // This also closes the child's own copy of the release end. As long as a copy is open
        // anywhere, the parent's close raises no hangup and Hold() would wait out its minute.
        if (fd != ready_[1] && fd != release_[0]) close(fd);
      }
      // Root's supplementary groups go as well, so that none of them can count for the child. The
      // uid comes last because the two calls before it need root.
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
      _exit(body(*this));
    }
    // With the parent's copy of the write end gone, a child that ends early gives end of file on
    // ready_, and WaitHeld() returns instead of waiting for its timeout.
    close(ready_[1]);
    close(release_[0]);
  }
  // Release comes before Wait, otherwise a child still in Hold() would keep the parent here for up
  // to a minute.
  ~OtherUser() {
    Release();
    Wait();
    close(ready_[0]);
  }
  // In the child.
  void Hold() {
    char byte = 1;
    if (write(ready_[1], &byte, 1) != 1) _exit(101);
    // No byte is ever written to this pipe; the parent's close wakes the poll as a hangup. The 60
    // s keep a forgotten child from staying for good.
    pollfd p = {release_[0], POLLIN, 0};
    poll(&p, 1, 60000);
  }
  // In the parent: true once the child holds (false when it ended first).
  bool WaitHeld() {
    pollfd p = {ready_[0], POLLIN, 0};
    char byte;
    // poll also returns 1 when the child has ended, so the byte actually read tells holding from
    // gone.
    return poll(&p, 1, 60000) == 1 && read(ready_[0], &byte, 1) == 1;
  }
  void Release() {
    if (release_[1] >= 0) close(release_[1]);
    // Marks the end as closed, so that the destructor's second call does not close an unrelated
    // descriptor that has taken the number since.
    release_[1] = -1;
  }
  // The child's exit status, or -1.
  int Wait() {
    // The child is reaped once and its status kept, so a test may call Wait() and the destructor
    // may call it again.
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

uint64_t OpenLogHandle(Client& c, const char* name) {
  Reply r = c.Send(kCmdOpenLog, 0, Bytes(std::string(name) + '\0' + "r" + '\0'));
  uint64_t h = 0;
  // Only a reply of full length holds a handle. A shorter one leaves 0, which the tests read as
  // "not opened".
  if (r.length == 16) memcpy(&h, r.m.Payload, 8);
  return h;
}

// Connections that answered a command, out of `attempts` tries.
std::vector<std::unique_ptr<Client>> Connect(const std::string& path, int attempts) {
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < attempts; i++) {
    auto c = std::make_unique<Client>(path);
    // A successful connect is not enough, since the kernel may complete it before the server turns
    // the client away; an answered command of 8 + 120 bytes shows that it was admitted. Those that
    // fail are closed at the end of the round.
    if (c->ok() && c->Send(kCmdReadStatistics, 0).length == 128) kept.push_back(std::move(c));
  }
  return kept;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class ControlBoundsTest : public ControlTest {
 protected:
  void SetUp() override {
    // The skip returns from this function, so the steps below do not run and the test body is not
    // entered.
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to act as other users";
    ControlTest::SetUp();
    chmod(dir.path().c_str(), 0755);
    WriteTextFile(dir.File("dns-test.log"), "line\n");
  }
  std::string Rivlet(const ServerProcess& server) const {
    return std::string("env VELTRIN_PIPE=") + server.ControlPath() + " VELTRIN_CONFIG=" + dir.File("quorin.conf") +
           " " RIVLET_PATH;
  }
  // Root's control commands, rivlet's included, and TCP DNS all answer.
  void ExpectRootAndTcpServed(ServerProcess& server) {
    Client root(server.ControlPath());
    EXPECT_EQ(root.Send(kCmdReadStatistics, 0).length, 128);
    EXPECT_NE(OpenLogHandle(root, "dns-test.log"), 0u);
    EXPECT_EQ(root.Send(kCmdReloadAccess, 0).status(), 0u) << "an administrator's";
    CommandResult add = RunCommandLine(Rivlet(server) + " add laptop.home.lan 600 A 192.168.0.42");
    EXPECT_EQ(add.status, 4) << add.output;
    EXPECT_EQ(server.Dig("+tcp +short laptop.home.lan A").output, "192.168.0.42\n");
    // Takes back the record added above, so that the helper can run several times in one test; a
    // record left behind would make the next add a duplicate.
    CommandResult remove = RunCommandLine(Rivlet(server) + " remove laptop.home.lan A");
    EXPECT_EQ(remove.status, 4) << remove.output;
  }
};

TEST_F(ControlBoundsTest, OpenLogFilesAreBoundedPerConnection) {
  ServerProcess server(dir, "Domain=home.lan\nAdminGroups=nosuchgroup\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  const std::string path = server.ControlPath();
  OtherUser nobody(65534, [&](OtherUser& self) {
    Client c(path);
    std::vector<uint64_t> handles;
    // Far more attempts than the bound. The refused ones give 0 and are not kept, so the count
    // must match the bound exactly.
    for (int i = 0; i < 1000; i++) {
      uint64_t h = OpenLogHandle(c, "dns-test.log");
      if (h != 0) handles.push_back(h);
    }
    if (handles.size() != kMaxHandlesPerConnection) return 10;
    // A search takes a handle too.
    if (c.Send(kCmdFindFirstLog, 0, Bytes(std::string("*.log") + '\0')).length != 8) return 11;
    // Every stream still reads; a closed one makes room for one more.
    if (c.Send(kCmdReadLogLine, 8, U64(handles.back())).m.Size == 0) return 12;
    // One handle given back must allow exactly one more open: the first succeeds, the second is
    // refused again.
    if (c.Send(kCmdCloseLog, 8, U64(handles.back())).m.Size != 0) return 13;
    if (OpenLogHandle(c, "dns-test.log") == 0 || OpenLogHandle(c, "dns-test.log") != 0) return 14;
    // Keeps all handles in use while the parent checks that root, DNS over TCP and rivlet are
    // served.
    self.Hold();
    return c.Send(kCmdReadStatistics, 0).length == 128 ? 0 : 15;
  });
  // The text after << is evaluated only when the assertion fails. Otherwise Wait() would block, as
  // the child is still holding and has not been released.
  ASSERT_TRUE(nobody.WaitHeld()) << "exit " << nobody.Wait();
  ExpectRootAndTcpServed(server);
  nobody.Release();
  EXPECT_EQ(nobody.Wait(), 0);
}

TEST_F(ControlBoundsTest, ConnectionsAreBoundedPerUserAndInAll) {
  ServerProcess server(dir, "Domain=home.lan\nAdminGroups=nosuchgroup\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  const std::string path = server.ControlPath();
  auto holding = [&](int attempts, size_t expected) {
    return [&path, attempts, expected](OtherUser& self) {
      auto kept = Connect(path, attempts);
      // One is added so that no connection at all is not taken for the success status 0; the
      // messages subtract it again. Five kept leaves as 6 and is printed as 5.
      if (kept.size() != expected) return static_cast<int>(kept.size()) + 1;
      self.Hold();
      return 0;
    };
  };
  // One user: 3,000 attempts, the bound's worth kept.
  auto started = std::chrono::steady_clock::now();
  OtherUser nobody(65534, holding(3000, kMaxConnectionsPerUser));
  ASSERT_TRUE(nobody.WaitHeld()) << "kept " << nobody.Wait() - 1;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  printf("3000 attempts by one user: %lld ms\n", static_cast<long long>(took.count()));
  ExpectRootAndTcpServed(server);

  // Other users fill what non-administrators may hold in all; a further one
  // gets nothing.
  std::vector<std::unique_ptr<OtherUser>> others;
  // `nobody` already counts as the first of these users, so the loop starts at 1. If there were 40
  // places for non-administrators and 8 per user, that would make 5 users, four of them started
  // here. The division has to come out even, or `late` would still find a place.
  int users = (kMaxControlConnections - kAdministratorReserve) / kMaxConnectionsPerUser;
  for (int i = 1; i < users; i++) {
    others.push_back(
        std::make_unique<OtherUser>(61000 + i, holding(kMaxConnectionsPerUser + 1, kMaxConnectionsPerUser)));
    ASSERT_TRUE(others.back()->WaitHeld()) << i << ": kept " << others.back()->Wait() - 1;
  }
  OtherUser late(61999, holding(3, 0));
  ASSERT_TRUE(late.WaitHeld()) << "kept " << late.Wait() - 1;
  ExpectRootAndTcpServed(server);

  // The reserve is the administrators' last room: then root is refused too.
  auto root = Connect(path, kAdministratorReserve + 1);
  EXPECT_EQ(root.size(), static_cast<size_t>(kAdministratorReserve));
  root.clear();
  // A slot given back is taken again, once the server has seen the close.
  size_t taken = 0;
  // The server learns of the closed connections in its own time, so the attempt is repeated with
  // 20 ms between tries rather than made once.
  for (int i = 0; i < 100 && taken == 0; i++) {
    taken = Connect(path, 1).size();
    if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(taken, 1u);

  nobody.Release();
  EXPECT_EQ(nobody.Wait(), 0);
  // Destroying the children releases them and waits for each, so their connections are closed
  // before the final check.
  others.clear();
  late.Release();
  EXPECT_EQ(late.Wait(), 0);
  ExpectRootAndTcpServed(server);
  // Refusals are logged, not each of them.
  std::string log = server.Log();
  // Thousands of refused attempts by this user leave a single line. The second count is for the
  // limit on all users together, which both `late` and root ran into.
  EXPECT_EQ(CountOf(log, "control connections of user 65534 refused"), 1) << log;
  EXPECT_EQ(CountOf(log, "control connections refused"), 1) << log;
}

TEST_F(ControlBoundsTest, IdleConnectionsAreClosedAndTheirSlotsFreed) {
  ServerProcess server(dir, "Domain=home.lan\nAdminGroups=nosuchgroup\n");
  ASSERT_TRUE(server.Start({"VELTRIN_CONTROL_IDLE_SECONDS=2"})) << server.Log();
  const std::string path = server.ControlPath();
  OtherUser nobody(65534, [&](OtherUser&) {
    auto kept = Connect(path, kMaxConnectionsPerUser + 1);
    if (kept.size() != kMaxConnectionsPerUser) return 10;
    // One connection keeps sending commands, slower than the idle time in
    // all: it stays, the others are closed.
    for (int i = 0; i < 8; i++) {
      // Eight pauses of half a second make 4 s, twice the idle time, yet no single pause comes
      // near 2 s. An idle clock that was not restarted by a command would close this connection
      // too.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (kept[0]->Send(kCmdWalkZone, 0).length <= 4) return 11;
    }
    for (size_t i = 1; i < kept.size(); i++) {
      // Unused for about 4 s, so the exchange must fail. Of the places counted next, kept[0] still
      // holds one, hence the bound less one.
      if (kept[i]->Send(kCmdReadStatistics, 0).length != -1) return 12;
    }
    // Their slots are free again.
    return Connect(path, kMaxConnectionsPerUser).size() == kMaxConnectionsPerUser - 1 ? 0 : 13;
  });
  // An administrator's idle connection is closed as well.
  Client root(path);
  ASSERT_EQ(root.Send(kCmdReadStatistics, 0).length, 128);
  // Root's connection rests for 3 s, over the limit of 2, while the child is going through its own
  // steps.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(root.Send(kCmdReadStatistics, 0).length, -1);
  EXPECT_EQ(nobody.Wait(), 0);
}

// Out of descriptors, neither the main loop nor the control socket's accept
// spins: waiting TCP clients are closed, control clients wait, and both are
// served again once descriptors are free.
TEST_F(ControlTest, OutOfDescriptorsTheServerBacksOffAndRecovers) {
  WriteTextFile(dir.File("dns-test.log"), "line\n");
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::vector<std::unique_ptr<Client>> holders;
  holders.push_back(std::make_unique<Client>(server.ControlPath()));
  ASSERT_EQ(holders[0]->Send(kCmdReadStatistics, 0).length, 128);
  // The server's process: the peer of a control connection.
  PeerToken token;
  {
    int probe = ConnectControlSocket(server.ControlPath());
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(ReadPeerToken(probe, &token));
    close(probe);
  }
  const pid_t pid = token.pid;
  // Counts the entries of the process's fd folder, less "." and "..".
  auto descriptors = [pid] {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n - 2;
  };
  // Room for about 20 more: with 15 open the bound would be 35. It is set on the running server
  // from outside, for the soft and the hard limit alike.
  const rlim_t bound = static_cast<rlim_t>(descriptors() + 20);
  rlimit limit = {bound, bound};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
  // Open log files until the server has no descriptor left.
  bool exhausted = false;
  // One connection may not hold enough files, so each further round opens another. The inner loop
  // stays within the bound per connection, so a handle of 0 there means that the descriptors have
  // run out and not that the connection's share is used up.
  for (int round = 0; round < 4 && !exhausted; round++) {
    if (round > 0) {
      holders.push_back(std::make_unique<Client>(server.ControlPath()));
      if (holders.back()->Send(kCmdReadStatistics, 0).length != 128) break;
    }
    for (size_t i = 0; i < kMaxHandlesPerConnection && !exhausted; i++) {
      exhausted = OpenLogHandle(*holders.back(), "dns-test.log") == 0;
    }
  }
  ASSERT_TRUE(exhausted);

  auto cpu_ticks = [pid] {
    std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field of the stat line is the program's name in parentheses and may itself
    // contain blanks or parentheses. Cutting after the last ")" makes the next word field 3;
    // fields 14 and 15 are the user and system time in clock ticks.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
  };
  // Waiting clients of both kinds. The control client first: once TCP
  // clients wait, the listener's spare descriptor comes free for a moment
  // now and then, and a control accept that takes it is never refused.
  int waiting = ConnectControlSocket(server.ControlPath());
  ASSERT_GE(waiting, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::vector<int> tcp;
  for (int i = 0; i < 3; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    tcp.push_back(s);
  }
  long long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Ticks to seconds, then divided by the 2 s of the pause: with 100 ticks a second, 40 ticks are
  // 0.4 s or 0.2 of a core, which is the bound.
  double busy = static_cast<double>(cpu_ticks() - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 2;
  printf("out of descriptors: %.0f %% of a core\n", busy * 100);
  EXPECT_LT(busy, 0.2);
  // Waiting TCP clients are closed unserved; one whose turn came just as
  // another thread took the freed descriptor waits instead, and is served
  // once descriptors are back.
  std::vector<int> still_waiting;
  for (int s : tcp) {
    if (ClosedByPeerWithin(s, 2000)) {
      close(s);
    } else {
      still_waiting.push_back(s);
    }
  }
  printf("%zu of %zu waiting TCP clients closed unserved\n", tcp.size() - still_waiting.size(), tcp.size());
  EXPECT_LT(still_waiting.size(), tcp.size());

  // Closing the holders' connections also ends the log files opened through them, which is what
  // gives the server its descriptors back.
  holders.clear();
  for (int s : still_waiting) {
    std::vector<uint8_t> query = BuildQuery("pc.home.lan", 1);
    // DNS over TCP puts the query's length in front as two bytes, high byte first: 29 bytes of
    // query are sent after 0 and 29.
    uint8_t framed[2 + 512] = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
    memcpy(framed + 2, query.data(), query.size());
    EXPECT_EQ(send(s, framed, 2 + query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(2 + query.size()));
    pollfd p = {s, POLLIN, 0};
    uint8_t reply[2];
    // The two length bytes are enough to show that a reply came; its content is checked through
    // dig below.
    EXPECT_TRUE(poll(&p, 1, 5000) == 1 && recv(s, reply, sizeof reply, 0) == 2) << "served after all";
    close(s);
  }
  EXPECT_EQ(server.Dig("+tcp +short pc.home.lan A").output, "192.168.0.5\n");
  ControlMessage m{};
  m.Code = kCmdReadStatistics;
  // The connection was made before the descriptors came back and is used here for the first time,
  // with a request of 8 bytes and no payload.
  EXPECT_EQ(ControlTransact(waiting, &m, 8, sizeof m), 128) << "the waiting control client is served";
  close(waiting);
  std::string log = server.Log();
  EXPECT_EQ(CountOf(log, "out of descriptors: TCP connections closed unserved"), 1) << log;
  EXPECT_EQ(CountOf(log, "control socket: out of descriptors"), 1) << log;
}

}  // namespace

// nimbard -webpasswd: a hash of a local account's password in [WebLogins],
// never the password; root, unknown names and short passwords change nothing.
TEST_F(ControlTest, WebPasswordStoresAHashForALocalAccountOnly) {
  WriteTextFile(dir.File("quorin.conf"), "[Quorin]\nDomain=home.lan\n");
  std::string run = "env VELTRIN_CONFIG=" + dir.File("quorin.conf") + " " + NIMBARD_PATH + " -webpasswd ";
  struct Case {
    const char* user;
    const char* password;
    int status;
  } cases[] = {
      {"root", "long-enough-1", 2},   {"no-such-account-here", "long-enough-1", 2},
      {"../x", "long-enough-1", 2},   {"nobody", "short", 2},
      {"nobody", "long-enough-1", 0},
  };
  // The accepted case comes last, so the hash looked for below has to come from it. The refused
  // ones exit with 2, as does a wrong number of arguments at the end.
  for (const Case& c : cases) {
    CommandResult r = RunCommandLine("echo '" + std::string(c.password) + "' | " + run + c.user);
    EXPECT_EQ(r.status, c.status) << c.user << ": " << r.output;
  }
  std::string text = ReadTextFile(dir.File("quorin.conf"));
  // Compares only the start of the entry and leaves open what follows it. The two checks after it
  // make sure that neither the password nor a line for root got into the file.
  EXPECT_NE(text.find("[WebLogins]\nnobody=scrypt$15$8$1$"), std::string::npos) << text;
  EXPECT_EQ(text.find("long-enough-1"), std::string::npos);
  EXPECT_EQ(text.find("root="), std::string::npos);
  EXPECT_EQ(RunCommandLine(run + "nobody nobody").status, 2) << "usage";
}
