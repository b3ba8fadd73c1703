// The data files as another user could leave them in a folder open to him:
// links to files he cannot read, and files of his own in the place of
// those the server writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/zone/hosts_import.h"
#include "server/store/zone_file.h"
#include "tests/support/test_support.h"

namespace {

constexpr uid_t kNobody = 65534;
// 2026-03-07 23:59:50 UTC: the log is dns2603.log.
constexpr time_t kLogTime = 1772927990;

class DataLinksTest : public ::testing::Test {
 protected:
  TempDir data;
  TempDir elsewhere;  // the other user's files
  TempDir logs;
  std::string secret = elsewhere.File("secret");
  ScopedEnv hosts_env{"VELTRIN_HOSTS", data.File("hosts")};
  ScopedEnv tz{"TZ", "UTC"};

  void SetUp() override {
    tzset();
    ResetConfiguration();
    ResetLogging();
    ResetZoneDatabase();
    ResetBlockLists();
    ResetCache();
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", data.path().c_str());
      config.settings.Blocking = 1;
      config.settings.CacheDump = 1;
      config.settings.AutoIf = 0;
      config.settings.Log = 1;
    });
    LogClock = [] { return kLogTime; };
    std::string log_dir = logs.path() + "/";
    ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
    NewZone();
  }
  void TearDown() override {
    ResetBlockLists();
    ResetCache();
    ResetZoneDatabase();
    ResetLogging();
  }

  static void NewZone() {
    ResetZoneDatabase();
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "postmaster", 7, 0, 0, 0, 600), 1);
  }
  std::string Log() {
    FlushLog();
    return FileExists(logs.File("dns2603.log")) ? ReadTextFile(logs.File("dns2603.log")) : "";
  }
  static bool SecretBlocked() {
    const char* name = "zz.secret.example";
    return FindBlockedDomain(name, static_cast<int>(strlen(name))) != 0 ||
           FindBlockedHost(name, static_cast<int>(strlen(name))) != 0;
  }
  static bool SecretInZone() { return FindRecord(*Zone.Lock(), ZoneList::kLive, "secret", kTypeA) != nullptr; }
};

// Each data file the server reads: what its secret twin holds and whether
// reading took that in. Every case first shows that the same text in a
// regular file is read, then that a link to it is not.
TEST_F(DataLinksTest, LinkedDataFilesAreNotFollowed) {
  std::string expiry = std::to_string(time(nullptr) + 3600);
  struct Case {
    const char* name;
    std::function<std::string()> text;  // the secret's content
    std::function<bool()> load;         // true: the secret got in
  };
  const Case cases[] = {
      {"name.db",
       [&] {
         EXPECT_EQ(AddRecord(*Zone.Lock(), kTypeA, "secret", 600, 0x06060606, 0, nullptr, 0), 1);
         EXPECT_EQ(SaveZoneFile(Zone, nullptr), 1);
         std::string text = ReadTextFile(data.File("name.db"));
         unlink(data.File("name.db").c_str());
         NewZone();
         return text;
       },
       [&] {
         NewZone();
         LoadZoneFile(Zone, ZoneLoadMode::kStartup);
         return SecretInZone();
       }},
      {"domains.blk", [] { return std::string("zz.secret.example\n"); },
       [&] {
         LoadDomainList();
         return SecretBlocked();
       }},
      // Out of order, so a read would write the sorted copy.
      {"hosts.blk", [] { return std::string("0.0.0.0 zz.secret.example\n0.0.0.0 aa.secret.example\n"); },
       [&] {
         LoadHostsList();
         bool copied = FileExists(data.File("hosts-s.blk"));
         if (copied) {
           EXPECT_NE(ReadTextFile(data.File("hosts-s.blk")).find("secret"), std::string::npos);
         }
         return SecretBlocked() || copied;
       }},
      // The copy is read when newer than hosts.blk; a link in its place
      // leaves hosts.blk to be read.
      {"hosts-s.blk", [] { return std::string("zz.secret.example\n"); },
       [&] {
         WriteTextFile(data.File("hosts.blk"), "0.0.0.0 other.example\n");
         timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
         EXPECT_EQ(utimensat(AT_FDCWD, data.File("hosts.blk").c_str(), old_times, 0), 0);
         LoadHostsList();
         bool master_read = FindBlockedHost("other.example", 13) != 0;
         unlink(data.File("hosts.blk").c_str());
         return SecretBlocked() || !master_read;
       }},
      {"cache.dmp", [&] { return "secret.example\tA\t6.6.6.6\t" + expiry + "\n"; },
       [&] { return LoadCacheDump() > 0; }},
  };
  for (const Case& c : cases) {
    std::string path = data.File(c.name);
    std::string text = c.text();
    ResetBlockLists();
    ResetCache();

    WriteTextFile(path, text);
    EXPECT_TRUE(c.load()) << c.name << " as a regular file is read";
    unlink(path.c_str());
    unlink(data.File("hosts-s.blk").c_str());
    ResetBlockLists();
    ResetCache();

    // Another user's link to a file only the server may read.
    WriteTextFile(secret, text);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    if (RunningAsRoot()) {
      ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    }
    EXPECT_FALSE(c.load()) << c.name << " as a link is not followed";
    if (std::string(c.name) != "hosts-s.blk") {
      EXPECT_FALSE(FileExists(data.File("hosts-s.blk"))) << c.name << ": nothing copied";
    }
    EXPECT_EQ(ReadTextFile(secret), text) << c.name;
    EXPECT_NE(Log().find(path + " not read: a symbolic link, not followed\n"), std::string::npos)
        << c.name << " is logged";
    unlink(path.c_str());
    ResetBlockLists();
    ResetCache();
  }
}

TEST_F(DataLinksTest, AFifoInThePlaceOfADataFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(data.File("domains.blk").c_str(), 0666), 0);
  LoadDomainList();
  std::string line = data.File("domains.blk") + " not read: not a regular file\n";
  EXPECT_NE(Log().find(line), std::string::npos);
}

// Each file the server writes, with another user's file or a link in its
// place or in the place of its temporary: the result is a regular file of
// the server's user with the file's own mode, and the link's target is
// never written.
TEST_F(DataLinksTest, WrittenFilesGetTheirOwnModeAndOwnerWhateverWasPlanted) {
  struct Case {
    const char* name;     // the file written
    const char* planted;  // the name taken beforehand
    mode_t mode;
    std::function<bool()> save;
  };
  auto save_zone = [] { return SaveZoneFile(Zone, nullptr) == 1; };
  auto save_domains = [] {
    EXPECT_EQ(AddDomainEntry("new.example"), 1);
    return SaveDomainList() == 1;
  };
  std::string folder;  // the data folder of the case
  auto save_copy = [&] {
    WriteTextFile(folder + "hosts.blk", "0.0.0.0 zz.example\n0.0.0.0 aa.example\n");
    LoadHostsList();
    std::string copy = folder + "hosts-s.blk";
    return FileExists(copy) && ReadTextFile(copy) != "planted\n";
  };
  auto save_cache = [] { return WriteCacheDump() == 1; };
  const Case cases[] = {
      {"name.db", "name.db", 0644, save_zone},
      {"domains.blk", "domains.blk", 0644, save_domains},
      {"domains.blk", "domains.tmp", 0644, save_domains},
      {"hosts-s.blk", "hosts-s.blk", 0644, save_copy},
      {"hosts-s.blk", "hosts-s.tmp", 0644, save_copy},
      {"cache.dmp", "cache.dmp", 0600, save_cache},
  };
  for (const Case& c : cases) {
    for (bool link : {false, true}) {
      std::string what = std::string(c.name) + " with " + c.planted + (link ? " a link" : " planted");
      TempDir fresh;
      folder = fresh.path() + "/";
      EditConfig([&](ServerConfig& config) {
        snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", folder.c_str());
      });
      ResetBlockLists();
      NewZone();
      std::string planted = fresh.File(c.planted);
      WriteTextFile(secret, "secret\n");
      ASSERT_EQ(chmod(secret.c_str(), 0666), 0);
      if (link) {
        ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
      } else {
        WriteTextFile(planted, "planted\n");
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
      }
      if (RunningAsRoot()) {
        ASSERT_EQ(lchown(planted.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(secret.c_str(), kNobody, kNobody), 0);
      }
      ASSERT_TRUE(c.save()) << what;
      struct stat st;
      ASSERT_EQ(lstat(fresh.File(c.name).c_str(), &st), 0) << what;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << what;
      EXPECT_EQ(st.st_uid, geteuid()) << what;
      EXPECT_EQ(ReadTextFile(secret), "secret\n") << what;
      if (std::string(c.planted) != c.name) {
        EXPECT_FALSE(FileExists(planted)) << what;
      }
    }
  }
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", data.path().c_str());
  });
}

}  // namespace
