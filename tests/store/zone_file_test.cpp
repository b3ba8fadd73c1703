/*
 * Checks how a zone is read from and written to its text file, and how removing records rewrites
 * that file. A fixture gives each test a temporary directory, a fresh example.org zone and the
 * zone's lock. Tests fill the zone by loading text or by adding records, call the load, save or
 * remove function, then compare the live list, the header and the bytes on disk with what they
 * expect. Two tables drive the format and TTL rules, with the zone reset before each row. Saving
 * is also tried where it has to fail, once in a forked child on a full disk.
 */
#include "server/store/zone_file.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

// A text that does not parse is reported through EXPECT, so the test goes on and the failure
// message names the bad address.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1) << text;
  return a;
}

// The address fd00::1 as 16 raw bytes in network order, the form in which AAAA data is stored in a
// record.
const uint8_t kV6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// "owner ttl TYPE data" for each live record, in list order.
std::vector<std::string> Listing(const ZoneDatabase& zone) {
  std::vector<std::string> out;
  // Checked on each listing, so a test that compares lists also proves that the index still agrees
  // with the live list after the load, save or removal before it.
  EXPECT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    const ZoneRecord& r = n->record;
    std::string line = std::string(RecordOwner(&r)) + " " + std::to_string(r.TTL) + " ";
    // AAAA data is 16 binary bytes rather than a name, so it stays out of the string here and is
    // formatted in its own case below.
    std::string data(RecordData(&r), r.Type == kTypeAAAA ? 0 : r.DataLength);
    char text[kIPv6TextSize];
    switch (r.Type) {
      case kTypeA:
        line += std::string("A ") + FormatIPv4(r.Value, text);
        break;
      case kTypeNS:
        line += "NS " + data;
        break;
      case kTypeCNAME:
        line += "CNAME " + data;
        break;
      case kTypeMX:
        line += "MX " + std::to_string(r.Value) + " " + data;
        break;
      case kTypeAAAA:
        line += std::string("AAAA ") + FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r)), text);
        break;
      case kTypeSRV:
        // Value packs the priority into the upper 16 bits and the weight into the lower 16. For 10
        // << 16 | 60, which is 655420, the shift gives 10 and the mask gives 60. The port has a
        // field of its own.
        line += "SRV " + std::to_string(r.Value >> 16) + " " + std::to_string(r.Value & 0xFFFF) + " " +
                std::to_string(r.Port) + " " + data;
        break;
      default:
        line += "TYPE" + std::to_string(r.Type);
        break;
    }
    out.push_back(line);
  }
  return out;
}

// A directory that cannot be opened gives the same empty list as an empty one. Names come in
// readdir order, which is unspecified, so callers compare a single name or the count.
std::vector<std::string> FilesIn(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Members are built in the order written and destroyed in reverse. The lock therefore has to
// follow the guarded zone it comes from, and the reference has to follow the lock, so that the
// lock is released while the zone still exists.
class ZoneFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  GuardedZone guarded;
  // Held by the test's thread throughout; the lock is recursive, so the
  // code under test takes it again.
  LockedZone locked = guarded.Lock();
  ZoneDatabase& zone = *locked;

  void SetUp() override {
    ResetConfiguration();
    ClearZone(zone);
    ResetLogging();
    EditConfig([&](ServerConfig& config) {
      // Set after the reset, which would otherwise undo it. This is what makes loads and saves use
      // the same name.db that ZonePath() names.
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
    // The four zeros ask for defaults: the tests below see refresh 36000, retry 7200, expire 72000
    // and TTL 3600. The short names are completed too, "ns1" to ns1.example.org and "hostmaster"
    // to hostmaster.ns1.example.org. The serial starts at 1, and later checks count saves from
    // there.
    ASSERT_EQ(SetZoneHeader(zone, "example.org", "ns1", "hostmaster", 1, 0, 0, 0, 0), 1);
  }
  void TearDown() override {
    ClearZone(zone);
    ResetLogging();
  }

  std::string ZonePath() const { return dir.File("name.db"); }
  // Replaces the zone file with the text and loads it, returning the number of records loaded. A
  // test that wants to read back what a save wrote must call LoadZoneFile directly, since this
  // would overwrite it.
  uint32_t Load(const std::string& text, ZoneLoadMode mode) {
    WriteTextFile(ZonePath(), text);
    return LoadZoneFile(guarded, mode);
  }
};

// The five numbers are serial, refresh, retry, expire and minimum. The minimum of 3600 is why
// records without a TTL are listed with 3600 in the cases that use this prefix.
constexpr const char* kSoa = "$ORIGIN example.org.\n@ SOA ns1 hostmaster 1 2 3 4 3600\n";

// One row of the format table. The records are in Listing() form, and their number is also the
// expected return value of the load.
struct LoadCase {
  const char* what;
  std::string file;
  ZoneLoadMode mode;
  std::vector<std::string> records;
};

TEST_F(ZoneFileTest, ReadsEveryRuleOfTheFormat) {
  // The mode decides what an SOA line means. At start-up, records count only once an SOA has been
  // read, and a second SOA stops the load. On reload, SOA lines are passed over and records load
  // with or without one.
  const ZoneLoadMode S = ZoneLoadMode::kStartup, R = ZoneLoadMode::kReload;
  // Malformed lines are skipped, while a record the zone refuses, such as a duplicate or a CNAME
  // beside an A, stops the reading but keeps what came before. IN is accepted ahead of a TTL but
  // not after it, so "d 600 IN A" yields nothing. SRV weight 65537 becomes 1 and port 65626
  // becomes 90. In the long-line case "t TXT " takes 6 characters and the x's 1017, together 1023,
  // so the "b" that follows starts a new line without a line end.
  const std::vector<LoadCase> cases = {
      {"empty file", "", S, {}},
      {"no SOA at start-up", "$ORIGIN example.org.\nhost A 10.0.0.1\n", S, {}},
      {"no SOA needed on reload", "$ORIGIN example.org.\nhost A 10.0.0.1\n", R, {"host.example.org 3600 A 10.0.0.1"}},
      {"records before the SOA wait at start-up",
       "$ORIGIN example.org.\nearly A 10.0.0.9\n@ SOA ns1 hm 1 2 3 4 3600\nhost A 10.0.0.1\n",
       S,
       {"host.example.org 3600 A 10.0.0.1"}},
      {"records before the SOA load on reload",
       "$ORIGIN example.org.\nearly A 10.0.0.9\n@ SOA ns1 hm 1 2 3 4 3600\nhost A 10.0.0.1\n",
       R,
       {"early.example.org 3600 A 10.0.0.9", "host.example.org 3600 A 10.0.0.1"}},
      {"a record's TTL carries to the next",
       std::string(kSoa) + "host 7200 A 10.0.0.1\nother A 10.0.0.2\n",
       S,
       {"host.example.org 7200 A 10.0.0.1", "other.example.org 7200 A 10.0.0.2"}},
      {"SOA minimum is the TTL without $TTL",
       "$ORIGIN example.org.\n@ SOA ns1 hm 1 2 3 4 900\nhost A 10.0.0.1\n",
       S,
       {"host.example.org 900 A 10.0.0.1"}},
      {"$TTL after a comment and an empty line wins over the SOA",
       "; zone\n\n$TTL 600\n$ORIGIN example.org.\n@ SOA ns1 hm 1 2 3 4 900\nhost A 10.0.0.1\n",
       S,
       {"host.example.org 600 A 10.0.0.1"}},
      {"$TTL without a number is ignored",
       "$TTL x\n$ORIGIN example.org.\nhost A 10.0.0.1\n",
       R,
       {"host.example.org 3600 A 10.0.0.1"}},
      {"without an origin only absolute owners load",
       "@ A 10.0.0.1\nrel A 10.0.0.2\nabs.example.org. A 10.0.0.3\n",
       R,
       {"abs.example.org 3600 A 10.0.0.3"}},
      {"targets are qualified with the origin",
       std::string(kSoa) + "www CNAME host\next CNAME other.net.\n@ NS ns1\n@ MX 10 @\n",
       S,
       {"www.example.org 3600 CNAME host.example.org", "ext.example.org 3600 CNAME other.net",
        "example.org 3600 NS ns1.example.org", "example.org 3600 MX 10 example.org"}},
      {"MX and SRV numbers",
       std::string(kSoa) + "mail MX 10 mx1\n_sip._tcp SRV 10 60 88 sip1\n",
       S,
       {"mail.example.org 3600 MX 10 mx1.example.org", "_sip._tcp.example.org 3600 SRV 10 60 88 sip1.example.org"}},
      {"SRV weight and port are taken modulo 65536",
       std::string(kSoa) + "s SRV 1 65537 65626 t\n",
       S,
       {"s.example.org 3600 SRV 1 1 90 t.example.org"}},
      {"the class word IN",
       std::string(kSoa) + "a IN A 10.1.1.1\nb IN 600 A 10.1.1.1\nc 600 A 10.1.1.1\nd 600 IN A 10.1.1.1\n",
       S,
       {"a.example.org 3600 A 10.1.1.1", "b.example.org 600 A 10.1.1.1", "c.example.org 600 A 10.1.1.1"}},
      {"a line starting with a blank keeps the owner",
       std::string(kSoa) + "host A 10.0.0.1\n$TTL 60\n\tA 10.0.0.2\n",
       S,
       {"host.example.org 3600 A 10.0.0.1", "host.example.org 60 A 10.0.0.2"}},
      {"a first line starting with a blank has no owner",
       " A 10.0.0.3\n$ORIGIN example.org.\nhost A 10.0.0.1\n",
       R,
       {"host.example.org 3600 A 10.0.0.1"}},
      {"an unresolved owner is not carried on",
       "host.example.org. A 10.0.0.1\nrel A 10.0.0.2\n A 10.0.0.3\n",
       R,
       {"host.example.org 3600 A 10.0.0.1"}},
      {"comments, groups, tabs and CR LF",
       "$ORIGIN example.org.\r\n@ SOA ns1 hm (\r\n 1 ; serial\r\n 2 3 4 3600 )\r\n"
       "host\t( A\r\n 10.0.0.1 ) ; the host\r\n",
       S,
       {"host.example.org 3600 A 10.0.0.1"}},
      {"escapes take the next character as it is",
       std::string(kSoa) + "semi\\;colon A 10.0.0.1\na\\ b A 10.0.0.2\nc CNAME \\(x\ne\\\nf A 10.0.0.5\n",
       S,
       {"semi;colon.example.org 3600 A 10.0.0.1", "a b.example.org 3600 A 10.0.0.2",
        "c.example.org 3600 CNAME (x.example.org", "e\nf.example.org 3600 A 10.0.0.5"}},
      {"malformed lines are skipped and the reading goes on",
       std::string(kSoa) +
           "a A 0.0.0.0\nb A 10.0.0.256\nc A 10.0.0.1 x\nd AAAA fd00::1::2\ne MX mx1\nf MX 10\n"
           "g SRV 1 2 target\nh TXT hello\ni A\nj 600A 10.0.0.1\nk IN\n" +
           std::string(64, 'l') + " A 10.0.0.1\nm CNAME " + std::string(250, 'x') + "\nok AAAA fd00::1\n",
       S,
       {"ok.example.org 3600 AAAA fd00::1"}},
      {"another $ word is a relative owner",
       std::string(kSoa) + "$GENERATE A 10.0.0.7\n",
       S,
       {"$generate.example.org 3600 A 10.0.0.7"}},
      {"a duplicate ends the reading",
       std::string(kSoa) + "a A 10.0.0.1\nb A 10.0.0.2\na A 10.0.0.1\nc A 10.0.0.3\n",
       S,
       {"a.example.org 3600 A 10.0.0.1", "b.example.org 3600 A 10.0.0.2"}},
      {"a CNAME conflict ends the reading",
       std::string(kSoa) + "a A 10.0.0.1\na CNAME b\nc A 10.0.0.3\n",
       S,
       {"a.example.org 3600 A 10.0.0.1"}},
      {"a second SOA ends a start-up load",
       std::string(kSoa) + "a A 10.0.0.1\n@ SOA ns1 hm 1 2 3 4 3600\nb A 10.0.0.2\n",
       S,
       {"a.example.org 3600 A 10.0.0.1"}},
      {"reload ignores SOA lines",
       std::string(kSoa) + "a A 10.0.0.1\n@ SOA ns1 hm 1 2 3 4 3600\nb A 10.0.0.2\n",
       R,
       {"a.example.org 3600 A 10.0.0.1", "b.example.org 3600 A 10.0.0.2"}},
      {"a logical line ends after 1023 characters",
       std::string(kSoa) + "t TXT " + std::string(1023 - 6, 'x') + "b A 10.0.0.2\n",
       S,
       {"b.example.org 3600 A 10.0.0.2"}},
      {"a file without a final line end", std::string(kSoa) + "a A 10.0.0.1", S, {"a.example.org 3600 A 10.0.0.1"}},
  };
  for (const LoadCase& c : cases) {
    // A start-up load takes the header from the SOA line, so without this reset one case's serial
    // and minimum TTL would carry over into the next.
    ClearZone(zone);
    ASSERT_EQ(SetZoneHeader(zone, "example.org", "ns1", "hostmaster", 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(Load(c.file, c.mode), c.records.size()) << c.what;
    EXPECT_EQ(Listing(zone), c.records) << c.what;
    // Applies to the cases that stop early as well. A staging list left behind would make the next
    // load refuse to run.
    EXPECT_EQ(zone.staging, nullptr) << c.what;
  }
}

// What a record without a TTL of its own gets: the previous record's TTL in
// a file without $TTL, the last $TTL once there is one.
TEST_F(ZoneFileTest, TtlOfRecordsWithoutOne) {
  // The number of TTLs is also the number of records that the file has to yield, so shorter rows
  // simply have fewer records.
  struct Case {
    const char* what;
    std::string file;
    std::vector<uint32_t> ttls;  // of the records a. to e., in order
  };
  const std::string soa = "$ORIGIN example.org.\n@ SOA ns1 hm 1 2 3 4 3600\n";
  // In the first row "a" takes the SOA minimum 3600, "c" repeats the 300 of "b", and "e" repeats
  // the 60 of "d". With $TTL 1200 in force, "c" goes back to 1200 instead, because a TTL given on
  // one record then holds for that record alone.
  const std::vector<Case> cases = {
      {"no $TTL: the record before carries on",
       soa + "a A 10.0.0.1\nb 300 A 10.0.0.2\nc A 10.0.0.3\nd 60 A 10.0.0.4\ne A 10.0.0.5\n",
       {3600, 300, 300, 60, 60}},
      {"no $TTL, the form older versions wrote",
       soa + "@ \tNS\tns1\nb\t300\tA\t10.0.0.2\nc\t3600\tA\t10.0.0.3\nd\tA\t10.0.0.4\n",
       {3600, 300, 3600, 3600}},
      {"$TTL, then an explicit TTL, then none",
       "$TTL 1200\n" + soa +
           "a A 10.0.0.1\nb 300 A 10.0.0.2\nc A 10.0.0.3\n A 10.0.0.4\n"
           "e IN A 10.0.0.5\n",
       {1200, 300, 1200, 1200, 1200}},
      {"two $TTL lines: the last one in force",
       "$TTL 1200\n" + soa +
           "a A 10.0.0.1\nb 300 A 10.0.0.2\n$TTL 600\nc A 10.0.0.3\n"
           "d 60 A 10.0.0.4\ne A 10.0.0.5\n",
       {1200, 300, 600, 60, 600}},
      {"$TTL after records: the carried TTL until then",
       soa + "a 300 A 10.0.0.1\nb A 10.0.0.2\n$TTL 900\nc A 10.0.0.3\nd 60 A 10.0.0.4\n"
             "e A 10.0.0.5\n",
       {300, 300, 900, 60, 900}},
      {"an SOA with its own TTL leaves $TTL in force",
       "$TTL 1200\n$ORIGIN example.org.\n@ 100 SOA ns1 hm 1 2 3 4 3600\na A 10.0.0.1\n",
       {1200}},
      {"a $TTL that does not parse starts nothing", soa + "a 300 A 10.0.0.1\n$TTL soon\nb A 10.0.0.2\n", {300, 300}},
  };
  for (const Case& c : cases) {
    ClearZone(zone);
    ASSERT_EQ(SetZoneHeader(zone, "example.org", "ns1", "hostmaster", 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(Load(c.file, ZoneLoadMode::kStartup), c.ttls.size()) << c.what;
    std::vector<uint32_t> ttls;
    for (const ZoneNode* n = zone.live; n; n = n->next) ttls.push_back(n->record.TTL);
    EXPECT_EQ(ttls, c.ttls) << c.what;
  }
}

// The SOA line carries a TTL of 100 and a minimum of 300. The host record gets 300, so the SOA's
// own TTL is not passed on to records.
TEST_F(ZoneFileTest, StartupSoaLineSetsTheHeader) {
  Load(
      "$ORIGIN example.org.\n"
      "@ IN 100 SOA ns.example.org. admin.example.org. (\n"
      "  2024 7200 900 ; numbers may span lines\n"
      "  86400 300 )\n"
      "host A 10.0.0.1\n",
      ZoneLoadMode::kStartup);
  // A reference to the live header, not a copy, so the checks after the second load read the new
  // values through it.
  const ZoneHeader& h = zone.header;
  EXPECT_STREQ(h.Domain, "example.org");
  EXPECT_STREQ(h.Server, "ns.example.org");
  EXPECT_STREQ(h.Administrator, "admin.example.org");
  EXPECT_EQ(h.Serial, 2024u);
  EXPECT_EQ(h.Refresh, 7200u);
  EXPECT_EQ(h.Retry, 900u);
  EXPECT_EQ(h.Expire, 86400u);
  EXPECT_EQ(h.TTL, 300u);
  EXPECT_EQ(Listing(zone), std::vector<std::string>{"host.example.org 300 A 10.0.0.1"});

  // A mailbox with "@" names the server; numbers that do not parse keep
  // the stored values; the SOA owner becomes the domain.
  ClearZone(zone);
  ASSERT_EQ(SetZoneHeader(zone, "example.org", "ns1", "hostmaster", 5, 0, 0, 0, 0), 1);
  Load(
      "example.org. SOA hostmaster@ns2.example.org. x 9 8 seven 6 5\n"
      "$ORIGIN example.org.\nhost A 10.0.0.1\n",
      ZoneLoadMode::kStartup);
  EXPECT_STREQ(h.Server, "ns2.example.org");
  EXPECT_STREQ(h.Administrator, "hostmaster@ns2.example.org");
  // The 9 and 8 ahead of "seven" do parse, yet the serial stays 5 and the refresh 36000. One bad
  // number keeps the valid ones beside it from being taken as well.
  EXPECT_EQ(h.Serial, 5u);
  EXPECT_EQ(h.Refresh, 36000u);
  EXPECT_EQ(h.TTL, 3600u);
  EXPECT_EQ(Listing(zone), std::vector<std::string>{"host.example.org 3600 A 10.0.0.1"});

  // Reload leaves the header alone.
  ZoneHeader before = h;
  Load("$ORIGIN example.org.\n@ SOA other. x 1 1 1 1 1\n", ZoneLoadMode::kReload);
  // Compares the raw bytes from Serial to the end of the struct, so the strings Domain, Server and
  // Administrator are covered only as far as they lie behind Serial.
  EXPECT_EQ(memcmp(&before.Serial, &h.Serial, sizeof h - offsetof(ZoneHeader, Serial)), 0);
}

TEST_F(ZoneFileTest, UnreadableFileOrBusyStagingLeavesTheZoneAlone) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "keep.example.org", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  // No test step has written name.db yet, so the open fails. The record added above and the zero
  // load stamp show that nothing was cleared before the failure was noticed.
  EXPECT_EQ(LoadZoneFile(guarded, ZoneLoadMode::kStartup), 0u) << "no file";
  EXPECT_EQ(Listing(zone).size(), 1u);
  EXPECT_EQ(zone.header.LoadedAt, 0u);

  // A load and a zone transfer share the staging list. While it holds a record, a load returns 0
  // even for a valid file, so that the two sets of records do not mix.
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "transfer.example.org", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);
  EXPECT_EQ(Load(std::string(kSoa) + "a A 10.0.0.3\n", ZoneLoadMode::kStartup), 0u);
  EXPECT_EQ(Listing(zone).size(), 1u);
  ASSERT_NE(zone.staging, nullptr);
  EXPECT_EQ(zone.staging->next, nullptr) << "the transfer's list is untouched";
}

TEST_F(ZoneFileTest, LoadReplacesTheLiveListStampsAndLogs) {
  ScopedEnv tz("TZ", "UTC");
  // The C library may keep the old time zone until tzset() runs. The log file's name depends on
  // it: the fixed clock below stands ten seconds before midnight UTC, so a zone further east would
  // name the next day's file.
  tzset();
  LogClock = [] { return static_cast<time_t>(1772927990); };
  EditConfig([&](ServerConfig& config) {
    config.settings.Log = 2;
    config.settings.CreateLog = 1;
  });
  ASSERT_NE(OpenLog(Config().paths.Directory), nullptr);
  ASSERT_EQ(AddRecord(zone, kTypeA, "old.example.org", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  // Taken before the load in whole seconds, so the stamp may equal it but cannot be smaller.
  time_t start = time(nullptr);

  EXPECT_EQ(Load(std::string(kSoa) + "new A 10.0.0.2\n", ZoneLoadMode::kReload), 1u);
  EXPECT_EQ(Listing(zone), std::vector<std::string>{"new.example.org 3600 A 10.0.0.2"});
  EXPECT_GE(zone.header.LoadedAt, static_cast<uint64_t>(start));
  // Closed before reading, so that no log text is still waiting in a buffer when the file is
  // compared.
  CloseLog();
  std::string log = ReadTextFile(dir.File("dns260307.log"));
  EXPECT_NE(log.find("Loaded database:\nexample.org.\tSOA\tns1.example.org.\t"), std::string::npos) << log;
  EXPECT_NE(log.find(" new.example.org 3600 A\t10.0.0.2\n"), std::string::npos) << log;
}

// A zone holding every kind of record and of name the writer treats apart.
void AddSampleZone(ZoneDatabase& zone) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "host.example.org", 0, Ip("192.168.1.10"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.example.org", 60, Ip("192.168.1.20"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeNS, "example.org", 0, 0, 0, "ns1.example.org", 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeCNAME, "www.example.org", 0, 0, 0, "host.example.org", 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeMX, "example.org", 0, 10, 0, "example.org", 0), 1);
  // The address contains zero bytes, so its length is passed as 16; the records with text data
  // pass 0.
  ASSERT_EQ(AddRecord(zone, kTypeAAAA, "host.example.org", 7200, 0, 0, reinterpret_cast<const char*>(kV6), 16), 1);
  ASSERT_EQ(AddRecord(zone, kTypeSRV, "_sip._tcp.example.org", 0, 10u << 16 | 60, 5060, "sip.example.org", 0), 1);
  // A type the writer has no line for. The zone thus has ten live records but only nine record
  // lines in the file.
  ASSERT_EQ(AddRecord(zone, 99, "odd.example.org", 0, 0, 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "ext.other.net", 0, Ip("10.9.9.9"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "myexample.org", 0, Ip("10.9.9.8"), 0, nullptr, 0), 1);
}

// A line leaves out its TTL only when a reader would arrive at the same value anyway. "host"
// follows an NS line with 3600 and the $TTL is 3600, so it has none; "pc" needs its 60, and "www"
// must state 3600 because the line before it says 60. Names in the zone are written relative to
// the origin, others in full with a final dot. The NS record comes first although two A records
// were added before it.
TEST_F(ZoneFileTest, SaveWritesTheDocumentedLines) {
  AddSampleZone(zone);
  ASSERT_EQ(SaveZoneFile(guarded, nullptr), 1);
  EXPECT_EQ(ReadTextFile(ZonePath()),
            "$ORIGIN example.org.\n"
            "$TTL 3600\n"
            "@\t36000\tSOA\tns1.example.org.\thostmaster.ns1.example.org. 2 36000 7200 72000 3600\n"
            "@ \t3600\tNS\tns1\n"
            "host\tA\t192.168.1.10\n"
            "pc\t60\tA\t192.168.1.20\n"
            "www\t3600\tCNAME\thost\n"
            "@ \tMX\t10\t@ \n"
            "host\t7200\tAAAA\tfd00::1\n"
            "_sip._tcp\t3600\tSRV\t10\t60\t5060\tsip\n"
            "ext.other.net.\tA\t10.9.9.9\n"
            // Ends with the domain's text but does not lie in it.
            "myexample.org.\tA\t10.9.9.8\n");
  // A save without a header raises the serial by one, from 1 to 2, and the SOA line in the file
  // already shows the new number.
  EXPECT_EQ(zone.header.Serial, 2u);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"name.db"}) << "no temp file";
}

TEST_F(ZoneFileTest, RoundTripKeepsRecordsAndTtls) {
  const std::string file =
      "$TTL 300\n$ORIGIN example.org.\n"
      "@ SOA ns1 hostmaster 7 2 3 4 3600\n"
      "@ NS ns1\n"
      "ns1 A 10.0.0.1\n"
      "host 7200 A 10.0.0.2\n"
      " AAAA fd00::1\n"
      "www CNAME host\n"
      "@ 300 MX 10 @\n"
      "_ldap._tcp 3600 SRV 1 2 389 host\n"
      "ext.other.net. 60 A 10.0.0.3\n"
      "tail A 10.0.0.4\n"
      "z1 3600 A 10.0.0.5\n"
      "z2 3600 A 10.0.0.6\n";
  // Eleven record lines, not counting the SOA. The $TTL of 300 differs from the SOA minimum of
  // 3600 on purpose, so the checks below can tell which of the two a record received.
  ASSERT_EQ(Load(file, ZoneLoadMode::kStartup), 11u);
  std::vector<std::string> loaded = Listing(zone);
  ASSERT_EQ(loaded[1], "ns1.example.org 300 A 10.0.0.1");
  // The line before has its own TTL of 7200, yet this record falls back to the $TTL.
  ASSERT_EQ(loaded[3], "host.example.org 300 AAAA fd00::1");
  ASSERT_EQ(loaded[5], "example.org 300 MX 10 example.org");
  ASSERT_EQ(loaded[8], "tail.example.org 300 A 10.0.0.4");
  ASSERT_EQ(SaveZoneFile(guarded, nullptr), 1);
  EXPECT_EQ(zone.header.Serial, 8u);
  const std::string written = ReadTextFile(ZonePath());

  EXPECT_EQ(LoadZoneFile(guarded, ZoneLoadMode::kReload), 11u);
  EXPECT_EQ(Listing(zone), loaded);

  ClearZone(zone);
  // Server, mailbox and serial are set to other values here, so the serial 8 and the server name
  // checked below can only have come from the file.
  ASSERT_EQ(SetZoneHeader(zone, "example.org", "x", "y", 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(LoadZoneFile(guarded, ZoneLoadMode::kStartup), 11u);
  EXPECT_EQ(Listing(zone), loaded);
  EXPECT_EQ(zone.header.Serial, 8u);
  EXPECT_STREQ(zone.header.Server, "ns1.example.org");

  // Read as a file without $TTL (the previous record's TTL carries on), the
  // written form gives the same TTLs.
  const std::string directive = "$TTL 3600\n";
  size_t at = written.find(directive);
  ASSERT_NE(at, std::string::npos) << written;
  std::string without = written;
  without.erase(at, directive.size());
  ClearZone(zone);
  ASSERT_EQ(SetZoneHeader(zone, "example.org", "x", "y", 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(Load(without, ZoneLoadMode::kStartup), 11u);
  EXPECT_EQ(Listing(zone), loaded) << written;
}

TEST_F(ZoneFileTest, NamesWithSpecialCharactersRoundTripAndInjectNothing) {
  // Dynamic updates may bring any bytes in a label.
  const char* owners[] = {"a b;c(d)e\\f.example.org", "line\n$origin evil.net.\nx.example.org", "@.example.org",
                          "$x.other.net", "tab\there.example.org"};
  for (const char* owner : owners) {
    ASSERT_EQ(AddRecord(zone, kTypeA, owner, 0, Ip("10.0.0.1"), 0, nullptr, 0), 1) << owner;
  }
  // Names in the data go through the same escaping as owners, so a target with a blank is tried
  // too.
  ASSERT_EQ(AddRecord(zone, kTypeCNAME, "alias.example.org", 0, 0, 0, "odd name.example.org", 0), 1);
  std::vector<std::string> before = Listing(zone);
  ASSERT_EQ(SaveZoneFile(guarded, nullptr), 1);
  EXPECT_EQ(LoadZoneFile(guarded, ZoneLoadMode::kReload), before.size());
  EXPECT_EQ(Listing(zone), before);
}

TEST_F(ZoneFileTest, SaveWithHeaderMovesTheZoneToTheNewDomain) {
  AddSampleZone(zone);
  ZoneHeader header{};
  strcpy(header.Domain, "New.Lan.");
  // Counts the final dot of "New.Lan.". The zone stores the name in lower case without that dot,
  // hence the 7 checked below.
  header.DomainLength = 8;
  strcpy(header.Server, "ns9.new.lan.");
  strcpy(header.Administrator, "admin.new.lan");
  header.Serial = 42;
  header.Refresh = 100;
  header.Retry = 200;
  header.Expire = 300;
  header.TTL = 7200;
  ASSERT_EQ(SaveZoneFile(guarded, &header), 1);

  const ZoneHeader& h = zone.header;
  EXPECT_STREQ(h.Domain, "new.lan");
  EXPECT_EQ(h.DomainLength, 7);
  EXPECT_STREQ(h.Server, "ns9.new.lan");
  EXPECT_STREQ(h.Administrator, "admin.new.lan");
  EXPECT_EQ(h.Serial, 42u) << "a header save keeps the given serial";
  EXPECT_EQ(h.Refresh, 100u);
  EXPECT_EQ(h.Retry, 200u);
  EXPECT_EQ(h.Expire, 300u);
  EXPECT_EQ(h.TTL, 7200u);
  std::string text = ReadTextFile(ZonePath());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The SOA line's own TTL is the refresh value, here 100.
  EXPECT_EQ(text.rfind("$ORIGIN new.lan.\n$TTL 7200\n"
                       "@\t100\tSOA\tns9.new.lan.\tadmin.new.lan. 42 100 200 300 7200\n",
                       0),
            0u)
      << text;
  // Owners and targets inside the old domain move to the new one, while ext.other.net and
  // myexample.org stay. Records keep their 3600 although the zone's default is now 7200. The type
  // 99 record, which has no line in the file, is gone from the live list as well.
  EXPECT_EQ(Listing(zone), (std::vector<std::string>{
                               "new.lan 3600 NS ns1.new.lan",
                               "host.new.lan 3600 A 192.168.1.10",
                               "pc.new.lan 60 A 192.168.1.20",
                               "www.new.lan 3600 CNAME host.new.lan",
                               "new.lan 3600 MX 10 new.lan",
                               "host.new.lan 7200 AAAA fd00::1",
                               "_sip._tcp.new.lan 3600 SRV 10 60 5060 sip.new.lan",
                               "ext.other.net 3600 A 10.9.9.9",
                               "myexample.org 3600 A 10.9.9.8",
                           }));
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    // The flag has to follow the new domain. A plain substring search is enough because neither of
    // the two foreign owners contains "new.lan".
    EXPECT_EQ(n->record.LocalFlag, strstr(RecordOwner(&n->record), "new.lan") ? 1 : 0);
  }
}

TEST_F(ZoneFileTest, FailedSavesChangeNothing) {
  AddSampleZone(zone);
  ZoneHeader header{};
  strcpy(header.Server, "ns9");
  header.Serial = 42;
  EXPECT_EQ(SaveZoneFile(guarded, &header), 0) << "empty domain";
  strcpy(header.Domain, "../../etc/x");
  EXPECT_EQ(SaveZoneFile(guarded, &header), 0) << "not a domain name";
  // Fills the array to its last byte, so the length check has to stop at the array's size rather
  // than look for a terminator.
  memset(header.Domain, 'a', sizeof header.Domain);  // not terminated
  EXPECT_EQ(SaveZoneFile(guarded, &header), 0) << "longer than a domain name";
  EditConfig([&](ServerConfig& config) {
    // A directory that does not exist, so the file cannot be created. Both forms of the save are
    // tried against it, the first now with a valid domain.
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/missing/", dir.path().c_str());
  });
  strcpy(header.Domain, "new.lan");
  EXPECT_EQ(SaveZoneFile(guarded, &header), 0);
  EXPECT_EQ(SaveZoneFile(guarded, nullptr), 0);

  EXPECT_STREQ(zone.header.Domain, "example.org");
  EXPECT_STREQ(zone.header.Server, "ns1.example.org");
  // The serial must not advance on a failed save, or the zone would announce a change that is not
  // on disk.
  EXPECT_EQ(zone.header.Serial, 1u);
  EXPECT_EQ(Listing(zone).size(), 10u);
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST_F(ZoneFileTest, AFullDiskFailsTheSaveAndKeepsTheOldFile) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a private tmpfs";
  // The mount has to stay out of the test process, so the work is done in a child. Test failures
  // recorded there would be lost to the parent, which is why the outcome travels in the exit code.
  pid_t child = fork();
  if (child == 0) {
    // A tiny tmpfs in a mount namespace of this process alone.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      // Leaves without running destructors or exit handlers, since the child holds copies of the
      // fixture's objects that belong to the parent.
      _exit(3);
    }
    const std::string old_text = std::string(kSoa) + "a A 10.0.0.1\n";
    WriteTextFile(ZonePath(), old_text);
    WriteTextFile(dir.File("filler"), std::string(64 * 1024, 'x'));  // fills the rest
    // A zone of its own: the fixture's lock belongs to the parent's thread.
    GuardedZone child_zone;
    LockedZone child_locked = child_zone.Lock();
    ZoneDatabase& own = *child_locked;
    ClearZone(own);
    if (SetZoneHeader(own, "example.org", "ns1", "hostmaster", 1, 0, 0, 0, 0) != 1) _exit(4);
    // Gives roughly 15 KB of text, far more than the full tmpfs can still take. With numbers up to
    // 199 the first label reaches 63 characters, the longest a DNS label may be.
    for (int i = 0; i < 200; i++) {
      std::string name = std::string(60, 'n') + std::to_string(i) + ".example.org";
      if (AddRecord(own, kTypeA, name.c_str(), 0, Ip("10.0.0.1"), 0, nullptr, 0) != 1) _exit(4);
    }
    int rc = SaveZoneFile(child_zone, nullptr);
    bool intact = ReadTextFile(ZonePath()) == old_text;
    bool unchanged = own.header.Serial == 1;
    // The two files are name.db and the filler; a temporary file left behind would make it three.
    bool no_temp = FilesIn(dir.path()).size() == 2;
    _exit(rc == 0 && intact && unchanged && no_temp ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 4 means the child could not build its zone, and 1 that the save succeeded or left
  // something changed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not set up the tmpfs";
}

TEST_F(ZoneFileTest, RemoveZoneRecordUnlinksByHandleAndSaves) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "a.example.org", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "b.example.org", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "c.example.org", 0, Ip("10.0.0.3"), 0, nullptr, 0), 1);
  // The handles are read up front, because the nodes they come from are unlinked one after another
  // below.
  uint64_t a = zone.live->record.Handle;
  uint64_t b = zone.live->next->record.Handle;
  uint64_t c = zone.live->next->next->record.Handle;

  EXPECT_EQ(RemoveZoneRecord(guarded, b), 1);
  EXPECT_EQ(Listing(zone),
            (std::vector<std::string>{"a.example.org 3600 A 10.0.0.1", "c.example.org 3600 A 10.0.0.3"}));
  // Records are also chained by handle next to the node pointers. Taking out the middle one must
  // make the first record's Next skip to the third.
  EXPECT_EQ(zone.live->record.Next, c);
  std::string text = ReadTextFile(ZonePath());
  EXPECT_NE(text.find("\na\t3600\tA\t10.0.0.1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.0.0.2"), std::string::npos);
  EXPECT_EQ(zone.header.Serial, 2u);

  EXPECT_EQ(RemoveZoneRecord(guarded, a), 1);
  EXPECT_EQ(zone.header.RecordListHead, c);
  EXPECT_EQ(RemoveZoneRecord(guarded, a), 0) << "handles are not reused";
  // The saves count 1 to 2 for b, to 3 for a, and to 4 for the second try at a, which removed
  // nothing.
  EXPECT_EQ(zone.header.Serial, 4u) << "the file is written in every case";
  EXPECT_EQ(RemoveZoneRecord(guarded, c), 1);
  EXPECT_EQ(zone.live, nullptr);
  // Handle 0 marks the end of the chain, so an empty zone has 0 as its head.
  EXPECT_EQ(zone.header.RecordListHead, 0u);
}

TEST_F(ZoneFileTest, RemoveZoneRecordsByOwnerAndType) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.example.org", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeMX, "pc.example.org", 0, 10, 0, "mx.example.org", 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "other.example.org", 0, Ip("10.0.0.3"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.example.org", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);

  EXPECT_EQ(RemoveZoneRecords(guarded, kTypeA, "PC.example.org"), 0) << "byte for byte";
  EXPECT_EQ(RemoveZoneRecords(guarded, kTypeA, "pc"), 0) << "not qualified";
  // A final dot is accepted and the return value is the number removed. Both A records go although
  // another owner's record lies between them, and the MX of the same owner stays.
  EXPECT_EQ(RemoveZoneRecords(guarded, kTypeA, "pc.example.org."), 2);
  EXPECT_EQ(Listing(zone), (std::vector<std::string>{"pc.example.org 3600 MX 10 mx.example.org",
                                                     "other.example.org 3600 A 10.0.0.3"}));
  // From 1 to 3 for the two removals. The two calls that matched nothing added no write, unlike
  // removal by an unknown handle.
  EXPECT_EQ(zone.header.Serial, 3u) << "one write per removed record";
  EXPECT_EQ(RemoveZoneRecords(guarded, kTypeANY, "pc.example.org"), 1);
  EXPECT_EQ(Listing(zone), std::vector<std::string>{"other.example.org 3600 A 10.0.0.3"});
  // Longer than a domain name can be, so it matches nothing even with the type that stands for
  // any.
  EXPECT_EQ(RemoveZoneRecords(guarded, kTypeANY, std::string(300, 'x').c_str()), 0);
}

}  // namespace
