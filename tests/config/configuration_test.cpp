/*
 * Checks how the settings file becomes the configuration in use and how a changed record goes back
 * into the file. The fixture points VELTRIN_CONFIG at a file in a temporary folder; a test fills
 * it with Store, loads it, and looks at Config() or at the file text after a save. The
 * configuration is shared by the whole process, so tests start from a reset. The last two tests
 * use no file and check that edits and reads from several threads work on whole versions.
 */
#include "server/config/configuration.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "tests/support/test_support.h"

namespace {

// A text that does not parse fails the test but does not stop it.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1) << text;
  return a;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // The order of these three members matters: path is built from dir, and config from path.
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ScopedEnv config{"VELTRIN_CONFIG", path};

  void SetUp() override { ResetConfiguration(); }
  // Replaces the whole file; the body holds only the lines below the section header.
  void Store(const std::string& body) { WriteTextFile(path, "[Quorin]\n" + body); }
};

TEST_F(ConfigurationTest, EmptyStoreGivesTheDefaults) {
  LoadSettings("Quorin");
  const ServerSettings& s = Config().settings;
  EXPECT_EQ(s.Log, 1);
  EXPECT_EQ(s.CreateLog, 0);
  EXPECT_EQ(s.AccessControl, 0);
  EXPECT_EQ(s.UseTCP, 0);
  EXPECT_EQ(s.UseTLS, 0);
  EXPECT_EQ(s.Port, 53);
  EXPECT_EQ(s.CacheEntries, 2048);
  // The field is signed and holds -1, hence the cast.
  EXPECT_EQ(static_cast<uint32_t>(s.ClientTTL), 0xFFFFFFFFu);
  EXPECT_EQ(s.CacheA, 32);
  EXPECT_EQ(s.CacheAAAA, 32);
  EXPECT_EQ(s.NoRoute, 1);
  EXPECT_EQ(s.Blocking, 1);
  EXPECT_EQ(s.AutoIf, 1);
  EXPECT_EQ(s.DhcpDomainCname, 1);
  EXPECT_EQ(s.DnsCount, 0);
  EXPECT_EQ(s.Primary, 0u);
  EXPECT_EQ(s.Gateway, 0u);
  EXPECT_EQ(Config().block.TTL, 60);
  EXPECT_EQ(Config().block.Address, Ip("127.0.0.1"));
  const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(Config().block.Address6, loopback6, 16), 0);

  ZoneHeader header = {};
  LoadSoaSettings("Quorin", &header);
  EXPECT_STREQ(header.Administrator, "postmaster");
  EXPECT_EQ(header.TTL, 3600u);
  EXPECT_EQ(header.Refresh, 36000u);
  EXPECT_EQ(header.Retry, 7200u);
  EXPECT_EQ(header.Expire, 72000u);
  EXPECT_EQ(header.Serial, 0u);
  EXPECT_EQ(header.DomainLength, 0);
  EXPECT_FALSE(FileExists(path)) << "loading writes nothing";
}

// The default follows the CPUs the process may run on; values outside 1 to
// 16 read as the nearer end.
TEST_F(ConfigurationTest, ThreadsDefaultsToTheAllowedCpusAndIsClamped) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The default has the same upper limit of 16 as a stored value.
  const int allowed = CPU_COUNT(&set) > 16 ? 16 : CPU_COUNT(&set);
  LoadSettings("Quorin");
  EXPECT_EQ(Config().network.Threads, allowed);
  // 4294967295 has to give 1 and not 16, as a number that wraps to -1 in 32 bits does. A text
  // without digits counts as not stored and gives the default.
  const struct {
    const char* text;
    int threads;
  } cases[] = {{"0", 1}, {"-5", 1}, {"1", 1}, {"4", 4}, {"16", 16}, {"17", 16}, {"4294967295", 1}, {"x", allowed}};
  for (const auto& c : cases) {
    Store(std::string("Threads=") + c.text + "\n");
    LoadSettings("Quorin");
    EXPECT_EQ(Config().network.Threads, c.threads) << c.text;
  }
  // A narrower affinity narrows the default.
  cpu_set_t one;
  CPU_ZERO(&one);
  // The CPU this thread is running on is one it is allowed to use, so the call below can succeed.
  CPU_SET(sched_getcpu(), &one);
  // Affinity belongs to a thread, so a thread of its own keeps the narrow mask away from the later
  // tests.
  std::thread([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(DefaultThreads(), 1);
  }).join();
}

TEST_F(ConfigurationTest, UseTlsImpliesUseTcpUnlessUseTcpIsStored) {
  Store("UseTLS=1\n");
  LoadSettings("Quorin");
  EXPECT_EQ(Config().settings.UseTCP, 1);
  Store("UseTLS=1\nUseTCP=0\n");
  LoadSettings("Quorin");
  EXPECT_EQ(Config().settings.UseTCP, 0);
}

TEST_F(ConfigurationTest, ServerSlotsFillInOrderWithTheirOwnDigitsPortAndName) {
  // DNS2 is the only server and lands in slot 0, but its port and name are looked up under its own
  // digit, 2. DNS-Port1 has no DNS1 to go with and must not be picked up.
  Store("DNS2=10.0.0.1\nDNS-Port2=5300\nDNS-Name2=dns.example\nDNS-Port1=1111\n");
  LoadSettings("Quorin");
  ASSERT_EQ(Config().settings.DnsCount, 1);
  EXPECT_EQ(Config().settings.DnsAddr[0], Ip("10.0.0.1"));
  EXPECT_EQ(Config().settings.DnsPort[0], 5300);
  // A stored port holds for plain DNS and for TLS alike; without one they are 53 and 853.
  EXPECT_EQ(Config().settings.DnsTlsPort[0], 5300);
  EXPECT_STREQ(Config().settings.DnsName[0], "dns.example");

  Store("DNS2=10.0.0.1\nDNS4=10.0.0.4\nDNS-Port4=99\n");
  LoadSettings("Quorin");
  ASSERT_EQ(Config().settings.DnsCount, 2);
  // Slot 0 held port 5300 and a name from the load before, so a slot in use must be filled anew in
  // full.
  EXPECT_EQ(Config().settings.DnsPort[0], 53);
  EXPECT_EQ(Config().settings.DnsTlsPort[0], 853);
  EXPECT_STREQ(Config().settings.DnsName[0], "");
  EXPECT_EQ(Config().settings.DnsAddr[1], Ip("10.0.0.4"));
  EXPECT_EQ(Config().settings.DnsPort[1], 99);

  // Bad, empty and over-long address texts count as no server; slots above
  // the count keep what they held.
  Store("DNS1=10.0.0.300\nDNS2=\nDNS3=" + std::string(40, '1') + "\nDNS4=0.0.0.0\n");
  LoadSettings("Quorin");
  EXPECT_EQ(Config().settings.DnsCount, 0);
  // This is left from the previous load, so only slots below DnsCount may be read as servers.
  EXPECT_EQ(Config().settings.DnsAddr[1], Ip("10.0.0.4"));
}

// The record shows an IPv6 server as 0 in its slot: written back unchanged
// it moves and loses nothing; a changed record keeps the IPv6 key it
// leaves at 0 and writes the rest by slot.
TEST_F(ConfigurationTest, IPv6ServersSurviveTheRecordWrittenBack) {
  Store("DNS2=fd00::53\nDNS3=192.0.2.3\nDNS-Name3=three.example\n");
  LoadSettings("Quorin");
  ASSERT_EQ(Config().settings.DnsCount, 2);
  // DnsAddr has room for IPv4 only; the full address is in upstream, at the same index.
  EXPECT_EQ(Config().settings.DnsAddr[0], 0u);
  EXPECT_EQ(Config().settings.DnsAddr[1], Ip("192.0.2.3"));
  char text[kIpTextSize];
  EXPECT_STREQ(FormatIpAddress(Config().upstream.address[0], text), "fd00::53");
  EXPECT_STREQ(FormatIpAddress(Config().upstream.address[1], text), "192.0.2.3");

  // The loaded record has its servers packed into slots 0 and 1, yet the save must put them back
  // under keys 2 and 3.
  ASSERT_TRUE(SaveSettings("Quorin", Config().settings));
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nDNS2=fd00::53\nDNS3=192.0.2.3\nDNS-Name3=three.example\n");

  // Slots by key, as the panel sends them after writing the texts.
  ServerSettings by_key = Config().settings;
  memset(by_key.DnsAddr, 0, sizeof by_key.DnsAddr);
  memset(by_key.DnsName, 0, sizeof by_key.DnsName);
  // Here the index is the key's digit less one, so index 2 is DNS3. Index 1 stays 0, which must
  // not erase the IPv6 server stored as DNS2.
  by_key.DnsAddr[2] = Ip("192.0.2.3");
  strcpy(by_key.DnsName[2], "three.example");
  ASSERT_TRUE(SaveSettings("Quorin", by_key));
  LoadSettings("Quorin");
  ASSERT_EQ(Config().settings.DnsCount, 2);
  EXPECT_STREQ(FormatIpAddress(Config().upstream.address[0], text), "fd00::53");
  EXPECT_STREQ(Config().settings.DnsName[1], "three.example");

  // An IPv4 address in the slot replaces the IPv6 server.
  ServerSettings replaced = by_key;
  replaced.DnsAddr[1] = Ip("192.0.2.2");
  ASSERT_TRUE(SaveSettings("Quorin", replaced));
  LoadSettings("Quorin");
  EXPECT_EQ(Config().settings.DnsAddr[0], Ip("192.0.2.2"));
  EXPECT_EQ(Config().settings.DnsAddr[1], Ip("192.0.2.3"));
}

TEST_F(ConfigurationTest, SaveWritesOnlyWhatDiffersFromTheDefaults) {
  LoadSettings("Quorin");
  ServerSettings record = Config().settings;
  record.Port = 5353;
  record.UseTLS = 1;
  record.UseTCP = 1;  // never saved
  // Equal to the default, so the save must remove the CacheEntries=100 stored below.
  record.CacheEntries = 2048;
  record.ClientTTL = 600;
  record.Primary = Ip("192.0.2.1");
  record.DnsAddr[0] = Ip("192.0.2.53");
  strcpy(record.DnsName[0], "dns.example");
  // Index 1 is left empty, so DNS3 is written and no DNS2.
  record.DnsAddr[2] = Ip("192.0.2.54");
  record.NoRoute = 0;
  record.Gateway = Ip("192.0.2.254");
  // Written after the record was loaded, so the record knows nothing of these lines.
  Store("CacheEntries=100\nDNS-Port1=5300\n# kept\n");
  SaveSettings("Quorin", record);
  // New keys go behind the last key and ahead of the closing comment. DNS-Port1 stays although the
  // record was loaded without it.
  EXPECT_EQ(ReadTextFile(path),
            "[Quorin]\n"
            "DNS-Port1=5300\n"
            "UseTLS=1\n"
            "ClientTTL=600\n"
            "Port=5353\n"
            "Primary=192.0.2.1\n"
            "DNS1=192.0.2.53\n"
            "DNS-Name1=dns.example\n"
            "DNS3=192.0.2.54\n"
            "NoRoute=0\n"
            "Gateway=192.0.2.254\n"
            "# kept\n");

  LoadSettings("Quorin");
  EXPECT_EQ(Config().settings.Port, record.Port);
  EXPECT_EQ(Config().settings.ClientTTL, 600);
  EXPECT_EQ(Config().settings.DnsCount, 2);
  // Stored as DNS3 but loaded into slot 1, since slots fill without gaps.
  EXPECT_EQ(Config().settings.DnsAddr[1], Ip("192.0.2.54"));
  EXPECT_EQ(Config().settings.DnsPort[0], 5300);
}

TEST_F(ConfigurationTest, IntegerTextAndSoaValues) {
  Store(
      "Port=12abc\nCacheA=abc\nDomain=home.lan\nServer=ns.home.lan\nAdministrator=admin\n"
      "Serial=2026121601\nTTL=60\n");
  LoadSettings("Quorin");
  // Leading digits count and the rest is dropped; a text with none, like CacheA here, gives the
  // default.
  EXPECT_EQ(Config().settings.Port, 12);
  EXPECT_EQ(Config().settings.CacheA, 32);
  ZoneHeader header = {};
  LoadSoaSettings("Quorin", &header);
  EXPECT_STREQ(header.Domain, "home.lan");
  EXPECT_EQ(header.DomainLength, 8);
  EXPECT_STREQ(header.Server, "ns.home.lan");
  EXPECT_STREQ(header.Administrator, "admin");
  EXPECT_EQ(header.Serial, 2026121601u);
  EXPECT_EQ(header.TTL, 60u);
}

TEST_F(ConfigurationTest, StartupWritesPathAndDerivesTheFolders) {
  LoadStartupSettings();
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  *(strrchr(exe, '/') + 1) = '\0';
  EXPECT_STREQ(Config().paths.Path, exe);
  // With neither folder stored, both come from the program's own folder.
  EXPECT_STREQ(Config().paths.Directory, exe);
  EXPECT_STREQ(Config().paths.LogDir, exe);
  char stored[PATH_MAX];
  // Read from the file, which shows that the startup wrote Path there.
  ReadSetting("Quorin", "Path", "", stored, sizeof stored);
  EXPECT_STREQ(stored, exe);

  // Folders written without their trailing "/" still work as prefixes.
  ASSERT_EQ(WriteSetting("Quorin", "Directory", "/var/lib/nimbard"), 1);
  LoadStartupSettings();
  EXPECT_STREQ(Config().paths.Directory, "/var/lib/nimbard/");
  // LogDir follows Directory until it has a key of its own.
  EXPECT_STREQ(Config().paths.LogDir, "/var/lib/nimbard/");
  ASSERT_EQ(WriteSetting("Quorin", "LogDir", "/var/log/nimbard/"), 1);
  LoadStartupSettings();
  EXPECT_STREQ(Config().paths.LogDir, "/var/log/nimbard/");
}

TEST_F(ConfigurationTest, IncludeSelectsInterfacesOfTheRealAddressTable) {
  TestNetns ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns";
  ASSERT_TRUE(ns.Ip("link set lo up"));
  ASSERT_TRUE(ns.Ip("link add va type veth peer name vb"));
  ASSERT_TRUE(ns.Ip("addr add 10.0.0.5/24 dev va"));
  Store("Include=10.0.0.5,192.168.1.1,garbage\n");
  // Loading and saving run inside the namespace, so that the address table holds just the two
  // addresses set up above.
  ns.Run([&] {
    LoadSettings("Quorin");
    ASSERT_EQ(Config().settings.InterfaceCount, 2);
    EXPECT_EQ(Config().settings.InterfaceAddr[0], Ip("127.0.0.1"));
    EXPECT_EQ(Config().settings.InterfaceAddr[1], Ip("10.0.0.5"));
    EXPECT_EQ(Config().settings.IncludeMask, 1u << 1);
    // The list is written from the mask, so the two entries that matched nothing disappear from
    // the file.
    SaveSettings("Quorin", Config().settings);
    char include[64];
    ReadSetting("Quorin", "Include", "", include, sizeof include);
    EXPECT_STREQ(include, "10.0.0.5");

    ServerSettings none = Config().settings;
    none.IncludeMask = 0;
    SaveSettings("Quorin", none);
    // Getting the fallback text back shows that the key is gone, not just empty.
    ReadSetting("Quorin", "Include", "<none>", include, sizeof include);
    EXPECT_STREQ(include, "<none>");
  });
}

// A port outside 1 to 65535 is never used and never stored: the port
// loaded before stays (the start itself is refused, see LoadStartupSettings).
TEST_F(ConfigurationTest, OutOfRangePortsAreRefused) {
  Store("Port=5353\n");
  ASSERT_TRUE(LoadSettings("Quorin"));
  // 71144 cut to 16 bits would be the valid port 5608, and 2147483648 is one more than a signed
  // 32-bit number holds; both must be judged before any narrowing.
  for (const char* port : {"0", "-1", "65536", "71144", "2147483648"}) {
    SCOPED_TRACE(port);
    Store(std::string("Port=") + port + "\n");
    EXPECT_FALSE(LoadSettings("Quorin"));
    EXPECT_EQ(Config().settings.Port, 5353);
  }
  Store("Port=65535\n");
  EXPECT_TRUE(LoadSettings("Quorin"));
  EXPECT_EQ(Config().settings.Port, 65535);

  Store("Port=5300\n");
  ServerSettings sent = Config().settings;  // a client's copy of the record
  sent.Port = 71144;
  // The save succeeds and only leaves the port out. The file keeps its 5300, not the 65535 in use.
  EXPECT_TRUE(SaveSettings("Quorin", sent));
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=5300\n");
}

TEST_F(ConfigurationTest, UnreadableFileKeepsTheSettingsInUse) {
  Store("Port=5353\nAccessControl=1\n");
  ASSERT_TRUE(LoadSettings("Quorin"));
  // The padding alone is as long as the limit, so the lines before it push the file over.
  Store("Port=5353\nAccessControl=1\n" + std::string(kMaxSettingsFileSize, '#'));
  EXPECT_FALSE(LoadSettings("Quorin"));
  // The default is 0, so falling back to defaults here would turn access control off.
  EXPECT_EQ(Config().settings.AccessControl, 1);
  EXPECT_EQ(Config().settings.Port, 5353);
}

TEST_F(ConfigurationTest, StartupStopsOnAnUnreadableFileOrABadPort) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"over 1 MiB", "[Quorin]\nPort=5353\n" + std::string(kMaxSettingsFileSize, '#'), "larger than 1 MiB"},
      {"port 0", "[Quorin]\nPort=0\n", "\"Port\" 0"},
      {"port wraps", "[Quorin]\nPort=71144\n", "\"Port\" 71144"},
      {"negative port", "[Quorin]\nPort=-53\n", "\"Port\" -53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, settings from the case before would still be in place.
    ResetConfiguration();
    WriteTextFile(path, c.text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LoadStartupSettings());
    std::string err = testing::internal::GetCapturedStderr();
    // The message has to name the value as written, not as wrapped, and the file it came from.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // no regular file: unreadable as well
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadStartupSettings());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
  // The folder has to go for the path to be truly missing in the last check.
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_TRUE(LoadStartupSettings()) << "a missing file is every default";
  EXPECT_EQ(Config().settings.Port, 53);
}

}  // namespace

// Readers see whole versions: a record published while a reader works is
// never half old and half new, and a version a reader holds stays in place
// until that reader refreshes, however many versions come meanwhile.
TEST(ConfigVersionTest, ReadersSeeWholeVersionsAndKeepTheirsUntilTheyRefresh) {
  ResetConfiguration();
  // Puts one value into fields that lie far apart, so that a mixed version shows as a mismatch.
  // For 27 the name is filled with "b", as 27 % 26 is 1.
  auto fill = [](ServerConfig& config, int32_t value) {
    config.settings.ClientTTL = value;
    config.settings.CacheEntries = value;
    memset(config.settings.DnsName[3], 'a' + value % 26, sizeof config.settings.DnsName[3] - 1);
    config.forwarding.ServeStale = value;
  };
  // The reader needs a version that agrees with itself from its first look, which the state after
  // a reset need not do.
  EditConfig([&](ServerConfig& config) { fill(config, 0); });
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    for (int pass = 0; pass < 20000 && !done.load(); pass++) {
      // The only place where the reader moves on to a newer version.
      RefreshConfig();
      const ServerConfig& held = Config();
      int32_t value = held.settings.ClientTTL;
      // Looks several times without a refresh while the writer goes on publishing. Values and
      // address must both stay the same.
      for (int look = 0; look < 4; look++) {
        if (held.settings.CacheEntries != value || held.forwarding.ServeStale != value ||
            held.settings.DnsName[3][254] != 'a' + value % 26 || &Config() != &held) {
          torn++;
        }
      }
    }
  });
  for (int32_t value = 1; value <= 2000; value++) EditConfig([&](ServerConfig& config) { fill(config, value); });
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // No refresh comes before this: EditConfig also moves the calling thread to the version it made.
  EXPECT_EQ(Config().settings.ClientTTL, 2000) << "the writer reads its own version at once";
}

// Edits from several threads never lose each other's changes.
TEST(ConfigVersionTest, ConcurrentEditsAllLand) {
  ResetConfiguration();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([] {
      // 4 threads with 500 steps each make 2000, counted from the 0 a reset leaves; the default of
      // 2048 comes only with a load. An edit based on an outdated copy would lower the sum.
      for (int i = 0; i < 500; i++) EditConfig([](ServerConfig& config) { config.settings.CacheEntries++; });
    });
  }
  for (std::thread& writer : writers) writer.join();
  // This thread made none of the edits, so it has to refresh to see them.
  RefreshConfig();
  EXPECT_EQ(Config().settings.CacheEntries, 2000);
}
