// The control socket of the real server, spoken to byte by byte.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/control_message.h"
#include "common/server_settings.h"
#include "common/zone_header.h"
#include "platform/control_socket.h"
#include "server/engine/statistics.h"
#include "server/engine/zone_database.h"
#include "tests/e2e/server_process.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

struct Reply {
  long length = -1;
  ControlMessage m{};
  uint32_t status() const { return m.Code; }
};

class Client {
 public:
  explicit Client(const std::string& path) : fd_(ConnectControlSocket(path)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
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

std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &v, 8);
  return b;
}

class ControlTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }
};

TEST_F(ControlTest, ReadsSettingsHeaderStatisticsAndWalksTheZone) {
  ServerProcess server(dir, "Domain=home.lan\nCacheA=7\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  ASSERT_TRUE(c.ok());
  Reply settings = c.Send(kCmdReadSettings, 0);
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

  server.Dig("+short pc.home.lan A");
  Reply stats = c.Send(kCmdReadStatistics, 0);
  ASSERT_EQ(stats.length, 8 + 120);
  ServerStatistics st;
  memcpy(&st, stats.m.Payload, sizeof st);
  EXPECT_EQ(st.QueriesA, 1u);
  EXPECT_EQ(st.ListenCount, 1u);

  // Walk: every record once, following the next handles.
  std::vector<std::string> owners;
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

TEST_F(ControlTest, AddAndRemoveRecordsAndTheAccessSection) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  Client c(server.ControlPath());
  // Command 17: an MX record with text data.
  std::vector<uint8_t> add(20, 0);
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
  EXPECT_EQ(c.Send(kCmdRemoveRecords, 1, name).status(), 0u);
  EXPECT_EQ(c.Send(kCmdRemoveRecords, 1, name).status(), static_cast<uint32_t>(kCmdRemoveRecords));
  EXPECT_EQ(ReadTextFile(dir.File("name.db")).find("pc\t"), std::string::npos);
  // Command 49: the access section through the validated store.
  auto counted = [](const std::string& s) {
    std::vector<uint8_t> b(s.size() + 2, 0);
    b[0] = static_cast<uint8_t>(s.size() + 1);
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
  };
  std::vector<uint8_t> write = counted("Access");
  for (const std::string& s : {std::string("0"), std::string("Q Z U,*")}) {
    std::vector<uint8_t> part = counted(s);
    write.insert(write.end(), part.begin(), part.end());
  }
  EXPECT_EQ(c.Send(kCmdWriteSetting, 0, write).m.Size, 1u);
  std::vector<uint8_t> escape = counted("../x");
  for (const std::string& s : {std::string("k"), std::string("v")}) {
    std::vector<uint8_t> part = counted(s);
    escape.insert(escape.end(), part.begin(), part.end());
  }
  EXPECT_EQ(c.Send(kCmdWriteSetting, 0, escape).m.Size, 0u) << "a section with path parts is refused";
  EXPECT_NE(ReadTextFile(dir.File("quorin.conf")).find("[Access]\n0=Q Z U,*"), std::string::npos);
  EXPECT_EQ(c.Send(kCmdReloadAccess, 0).status(), 0u);
  Reply walk = c.Send(kCmdWalkAccess, 0);
  ASSERT_EQ(walk.length, 32);
  EXPECT_STREQ(reinterpret_cast<const char*>(walk.m.Payload + 8), "Q Z U");
}

TEST_F(ControlTest, LogFilesStayInTheLogFolder) {
  ServerProcess server(dir, "Domain=home.lan\nCreateLog=1\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  WriteTextFile(dir.File("dns-test.log"), "first line\nsecond line\n");
  Client c(server.ControlPath());
  Reply found = c.Send(kCmdFindFirstLog, 0, Bytes(std::string("dns-*.log") + '\0'));
  ASSERT_EQ(found.length, 336);
  EXPECT_STREQ(reinterpret_cast<const char*>(found.m.Payload + 8 + 44), "dns-test.log");
  uint64_t search;
  memcpy(&search, found.m.Payload, 8);
  EXPECT_EQ(c.Send(kCmdFindNextLog, 8, U64(search)).m.Size, 0u);
  EXPECT_EQ(c.Send(kCmdFindCloseLog, 8, U64(search)).m.Size, 1u);

  Reply open = c.Send(kCmdOpenLog, 0, Bytes(std::string("dns-test.log") + '\0' + "r" + '\0'));
  uint64_t stream;
  memcpy(&stream, open.m.Payload, 8);
  ASSERT_NE(stream, 0u);
  Reply line = c.Send(kCmdReadLogLine, 8, U64(stream));
  EXPECT_EQ(line.length, 8 + 11 + 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(line.m.Payload), "first line\n");
  EXPECT_EQ(c.Send(kCmdReadLogLine, 8, U64(stream + 1)).m.Size, 0u) << "a handle never given";
  EXPECT_EQ(c.Send(kCmdCloseLog, 8, U64(stream)).m.Size, 0u);

  for (const char* bad : {"../quorin.conf", "sub/x.log", ".."}) {
    Reply r = c.Send(kCmdOpenLog, 0, Bytes(std::string(bad) + '\0' + "r" + '\0'));
    uint64_t h;
    memcpy(&h, r.m.Payload, 8);
    EXPECT_EQ(h, 0u) << bad;
  }
}

TEST_F(ControlTest, NonAdministratorsReadButDoNotChange) {
  ServerProcess server(dir, "Domain=home.lan\nAdminGroups=nosuchgroup\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  chmod(dir.path().c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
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
    for (uint32_t code : {2u, 4u, 7u, 8u, 13u, 14u, 17u, 18u, 19u, 21u, 22u, 23u, 47u, 49u}) {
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
    EXPECT_EQ(c.Send(walk, 8, U64(0x123456789ull)).length, 4) << walk;
  }
  std::vector<uint8_t> big(3000, 0);
  int fd = ConnectControlSocket(server.ControlPath());
  ASSERT_GE(fd, 0);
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
  std::string rivlet = std::string("env VELTRIN_PIPE=") + server.ControlPath() + " VELTRIN_CONFIG=" +
                       dir.File("quorin.conf") + " " RIVLET_PATH;
  CommandResult add = RunCommandLine(rivlet + " add laptop.home.lan 600 A 192.168.0.42");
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
