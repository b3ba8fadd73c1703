/*
 * Checks the import that fills the live zone from this machine's name and a hosts file, and what
 * the zone file and the log make of the result. The fixture points VELTRIN_HOSTS into a temporary
 * folder and gives the zone home.lan a header; a test then writes the hosts file, calls
 * ImportHostsFile and compares the live list. The zone, configuration and log are shared by the
 * whole process, so they are reset before each test.
 */
#include "server/zone/hosts_import.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/store/zone_file.h"
#include "tests/support/test_support.h"

namespace {

// "owner ttl TYPE data" for each live record, in list order.
std::vector<std::string> Listing() {
  // The lock is held until the return, so the list cannot change during the walk.
  std::vector<std::string> out;
  LockedZone zone = Zone.Lock();
  for (const ZoneNode* n = zone->live; n; n = n->next) {
    const ZoneRecord& r = n->record;
    std::string line = std::string(RecordOwner(&r)) + " " + std::to_string(r.TTL) + " ";
    char text[kIPv6TextSize];
    // An IPv4 address sits in the record's Value, while an IPv6 address (16 raw bytes) and a
    // server name are in its data.
    if (r.Type == kTypeA) {
      line += std::string("A ") + FormatIPv4(r.Value, text);
    } else if (r.Type == kTypeAAAA) {
      line += std::string("AAAA ") + FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r)), text);
    } else if (r.Type == kTypeNS) {
      line += std::string("NS ") + RecordData(&r);
    } else {
      // A type the tests do not expect still gets a line, so it breaks the comparison instead of
      // going unseen.
      line += "TYPE" + std::to_string(r.Type);
    }
    out.push_back(line);
  }
  return out;
}

// The SOA server the import makes of this machine's name in home.lan.
std::string ExpectedServer() {
  char host[1024] = "";
  gethostname(host, sizeof host);
  LowerName(host);
  std::string server = host;
  // A host name without a dot gets the zone's name: pc1 becomes pc1.home.lan, while
  // pc1.corp.example stays as it is.
  if (server.find('.') == std::string::npos) server += ".home.lan";
  return server;
}

class HostsImportTest : public ::testing::Test {
 protected:
  // The order of these members matters: hosts is built from dir, and hosts_env from hosts.
  TempDir dir;
  std::string hosts = dir.File("hosts");
  ScopedEnv hosts_env{"VELTRIN_HOSTS", hosts};

  void SetUp() override {
    ResetConfiguration();
    ResetZoneDatabase();
    ResetLogging();
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
    // 7 is the serial and 600 the TTL that the imported records take over.
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "postmaster", 7, 0, 0, 0, 600), 1);
  }
  void TearDown() override {
    ResetZoneDatabase();
    ResetLogging();
  }
};

TEST_F(HostsImportTest, BuildsTheZoneFromTheHostAndTheHostsFile) {
  WriteTextFile(hosts,
                "# static names\n"
                "127.0.0.1 localhost other\n"
                "192.168.0.10 nas nas.home.lan # storage\n"
                "0.0.0.0 ads.example\n"
                "  10.0.0.2\tPRINTER scanner\n"
                "10.0.0.3x bad\n"
                "::1 ip6-localhost\n"
                "10.0.0.4 #only-a-comment\n"
                "10.0.0.5 dup dup extra\n"
                "10.0.0.6 crlf\r\n"
                "10.0.0.7 last");
  // Counts the names taken from the file: nas, nas.home.lan, printer, scanner, dup, crlf and last.
  // The NS and localhost records are not in it.
  EXPECT_EQ(ImportHostsFile(), 7);

  const std::string server = ExpectedServer();
  {
    // The block releases the zone lock before Listing takes it.
    LockedZone zone = Zone.Lock();
    EXPECT_STREQ(zone->header.Domain, "home.lan");
    EXPECT_EQ(zone->header.Server, server);
    EXPECT_EQ(zone->header.Administrator, "Postmaster." + server);
    EXPECT_EQ(zone->header.Serial, 7u) << "the SOA numbers stay";
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{
                           "home.lan 600 NS " + server,
                           "localhost 600 A 127.0.0.1",
                           "localhost 600 AAAA ::1",
                           "nas 600 A 192.168.0.10",
                           "nas.home.lan 600 A 192.168.0.10",
                           "printer 600 A 10.0.0.2",
                           "scanner 600 A 10.0.0.2",
                           "dup 600 A 10.0.0.5",
                           "crlf 600 A 10.0.0.6",
                           "last 600 A 10.0.0.7",
                       }));
  // A load time is set once a hosts file has been read; without a file it stays 0, as
  // MissingHostsFileKeepsTheHostRecords checks.
  EXPECT_NE(Zone.Lock()->header.LoadedAt, 0u);
}

TEST_F(HostsImportTest, TheDocumentedHostGetsItsSoaAndNs) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to name the host in a UTS namespace";
  WriteTextFile(hosts, "");
  // The host is renamed in a child with its own UTS namespace, so neither the machine nor later
  // tests see the name pc1. The child reports through its exit code and leaves with _exit, so that
  // no cleanup of the fixture runs a second time.
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("pc1", 3) != 0) _exit(3);
    ImportHostsFile();
    LockedZone zone = Zone.Lock();
    bool ok = strcmp(zone->header.Server, "pc1.home.lan") == 0 &&
              strcmp(zone->header.Administrator, "Postmaster.pc1.home.lan") == 0 && zone->live != nullptr &&
              zone->live->record.Type == kTypeNS && strcmp(RecordOwner(&zone->live->record), "home.lan") == 0 &&
              strcmp(RecordData(&zone->live->record), "pc1.home.lan") == 0;
    _exit(ok ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit code to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not name the host";
}

TEST_F(HostsImportTest, MissingHostsFileKeepsTheHostRecords) {
  EXPECT_EQ(ImportHostsFile(), 0);
  EXPECT_EQ(Listing().size(), 3u) << "NS and the two localhost records";
  EXPECT_EQ(Zone.Lock()->header.LoadedAt, 0u);
}

TEST_F(HostsImportTest, LongLinesAreCutNotSplit) {
  // The tail of an over-long comment is no line of its own.
  std::string text = "#" + std::string(1022, 'c') + "10.0.0.9 sneaky\n";
  // The cut at 1023 characters runs through "cutname": it is not taken.
  std::string names = "10.0.0.8";
  char name[8];
  // Each name adds 6 characters: 8 for the address and 168 * 6 make 1016. The 8 of " cutname"
  // would end at 1024, so the cut at 1023 leaves "cutnam".
  for (int i = 0; i < 168; i++) {
    snprintf(name, sizeof name, " n%04d", i);
    names += name;
  }
  text += names + " cutname\n";
  WriteTextFile(hosts, text);
  EXPECT_EQ(ImportHostsFile(), 168);
  EXPECT_EQ(FindRecord(*Zone.Lock(), ZoneList::kLive, "sneaky", kTypeA), nullptr);
  EXPECT_NE(FindRecord(*Zone.Lock(), ZoneList::kLive, "n0167", kTypeA), nullptr);
  EXPECT_EQ(FindRecord(*Zone.Lock(), ZoneList::kLive, "cutnam", kTypeA), nullptr);
}

TEST_F(HostsImportTest, StartWithoutZoneFileImportsAndTheSaveReadsBack) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // With a fixed clock and UTC the log is named dns260307.log whenever and wherever the test runs.
  LogClock = [] { return static_cast<time_t>(1772927990); };
  EditConfig([&](ServerConfig& config) {
    config.settings.Log = 2;
    config.settings.CreateLog = 1;
  });
  ASSERT_NE(OpenLog(Config().paths.Directory), nullptr);
  WriteTextFile(hosts, "192.168.0.10 nas\n192.168.0.11 pc.home.lan\n192.168.0.12 e\x1b[2Jx\n");

  // No zone file has been saved yet, so nothing is loaded and the import has to fill the zone.
  ASSERT_EQ(LoadZoneFile(Zone, ZoneLoadMode::kStartup), 0u);
  EXPECT_EQ(ImportHostsFile(), 3);
  std::vector<std::string> imported = Listing();

  ASSERT_EQ(SaveZoneFile(Zone, nullptr), 1);
  ResetZoneDatabase();
  // The header starts again with serial and TTL 0, so the records and the serial checked below can
  // come only from the file. The serial was 7 and the save made it 8.
  ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "postmaster", 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(LoadZoneFile(Zone, ZoneLoadMode::kStartup), imported.size());
  EXPECT_EQ(Listing(), imported);
  EXPECT_EQ(Zone.Lock()->header.Serial, 8u);

  CloseLog();
  std::string log = ReadTextFile(dir.File("dns260307.log"));
  EXPECT_NE(log.find("Loaded hosts:\nhome.lan.\tSOA\t"), std::string::npos) << log;
  EXPECT_NE(log.find(" nas 600 A\t192.168.0.10\n"), std::string::npos) << log;
  // The escape byte 0x1b appears as \027, its decimal value as DNS text writes it, and the J in
  // lower case.
  EXPECT_NE(log.find(" e\\027[2jx 600 A\t192.168.0.12\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the listing escapes names like every log line";
}

}  // namespace
