// Names with control bytes sent by a real client (dnspython) to the real
// server, and what its log file and rivlet then show; a log file name
// planted as a symbolic link.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/e2e/server_process.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 41 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n";

// One update: a name whose first label holds a line break followed by a
// line of its own, one with a screen-clearing escape sequence, DEL, a byte
// over 0x7F and a backslash, and an alias to a name with a bell. The server
// keeps names in lower case: "[2J" comes back as "[2j".
const char kUpdateScript[] = R"(
import sys
import dns.name, dns.query, dns.rcode, dns.update
forged = dns.name.Name([b"x\n2026-01-01 00:00:00 forged", b"home", b"lan", b""])
screen = dns.name.Name([b"\x1b[2J\x7f\xe9\\", b"home", b"lan", b""])
target = dns.name.Name([b"t\x07", b"example", b""])
u = dns.update.UpdateMessage("home.lan.")
u.absent(forged)
u.add(forged, 300, "A", "192.0.2.77")
u.add(screen, 300, "A", "192.0.2.78")
u.add(dns.name.from_text("alias.home.lan."), 300, "CNAME", target.to_text())
print(dns.rcode.to_text(dns.query.udp(u, "127.0.0.1", port=int(sys.argv[1]), timeout=5).rcode()))
)";

// Every byte is printable ASCII or a line end.
bool Printable(const std::string& text) {
  for (unsigned char c : text)
    if (c != '\n' && c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  return true;
}

std::string MonthlyLogName() {
  time_t now = time(nullptr);
  tm utc;
  gmtime_r(&now, &utc);
  char name[32];
  strftime(name, sizeof name, "dns%y%m.log", &utc);
  return name;
}

class HostileNamesTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { WriteTextFile(dir.File("name.db"), kZone); }
};

TEST_F(HostileNamesTest, UpdateNamesCannotForgeLogLinesOrReachTheTerminalRaw) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start({"TZ=UTC"}, false)) << server.Log();
  WriteTextFile(dir.File("update.py"), kUpdateScript);
  CommandResult update =
      RunCommandLine("/usr/bin/python3 " + dir.File("update.py") + " " + std::to_string(server.port()));
  ASSERT_EQ(update.output, "NOERROR\n") << "needs python3-dnspython\n" << server.Log();

  std::string rivlet = std::string("env VELTRIN_PIPE=") + server.ControlPath() +
                       " VELTRIN_CONFIG=" + dir.File("quorin.conf") + " " RIVLET_PATH;
  CommandResult print = RunCommandLine(rivlet + " print");
  EXPECT_EQ(print.status, 1) << print.output;
  EXPECT_TRUE(Printable(print.output)) << print.output;
  // The owner column holds 31 characters.
  EXPECT_NE(print.output.find("x\\0102026-01-01 00:00:00 forged\t300\tA     192.0.2.77"), std::string::npos)
      << print.output;
  EXPECT_NE(print.output.find("\\027[2j\\127\\233\\\\.home.lan.    \t300\tA     192.0.2.78"), std::string::npos)
      << print.output;
  EXPECT_NE(print.output.find("CNAME t\\007.example."), std::string::npos) << print.output;
  ASSERT_EQ(server.Stop(), 0);

  std::string log = ReadTextFile(dir.File(MonthlyLogName()));
  EXPECT_TRUE(Printable(log)) << log;
  EXPECT_NE(log.find(" update x\\0102026-01-01 00:00:00 forged.home.lan 300 IN A\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" update \\027[2j\\127\\233\\\\.home.lan 300 IN A\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00 forged"), std::string::npos) << log;
}

// Whoever can write to the log folder may put a link where the next log file
// goes; the server logs nothing through it and says so once.
TEST_F(HostileNamesTest, SymlinkedLogFileIsNotFollowed) {
  WriteTextFile(dir.File("victim"), "untouched\n");
  ASSERT_EQ(chmod(dir.File("victim").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File(MonthlyLogName()).c_str()), 0);
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start({"TZ=UTC"}, false)) << server.Log();
  for (int i = 0; i < 3; i++) EXPECT_EQ(server.Dig("+short ns1.home.lan A").output, "127.0.0.1\n");
  ASSERT_EQ(server.Stop(), 0);

  EXPECT_EQ(ReadTextFile(dir.File("victim")), "untouched\n");
  struct stat st;
  ASSERT_EQ(stat(dir.File("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string out = server.Log();
  size_t first = out.find("log file " + dir.File(MonthlyLogName()) + " not opened");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("log file ", first + 1), std::string::npos) << "reported once\n" << out;
}

}  // namespace
