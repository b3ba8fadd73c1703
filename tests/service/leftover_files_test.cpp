/*
 * Fills a data folder and a settings folder with files whose names match or narrowly miss the
 * temporary name patterns, runs RemoveLeftoverFiles, and compares what is left, the returned count
 * and the log. The fixture fixes the clock and time zone so that the log has a known name, and
 * opens it in a third folder that the sweep is not given. Later tests cover another settings file
 * name, folders that do not exist, and a sweep that has to wait for the settings lock.
 */
#include "server/service/leftover_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

// A constant time keeps the log in dns2603.log, the name LogLines reads.
time_t FixedClock() { return 1772927990; }

// Data folder and settings folder apart, so that each pattern is seen to
// stay in its own folder; the log (level 2) in a third.
class LeftoverFilesTest : public ::testing::Test {
 protected:
  // Must stay the first member: the three paths below are built from it, and members are
  // initialized in the order they are declared.
  TempDir dir;
  std::string data = dir.path() + "/data/";
  std::string etc = dir.path() + "/etc";
  std::string logs = dir.path() + "/log/";
  ScopedEnv tz{"TZ", "UTC"};

  void SetUp() override {
    for (const std::string& folder : {data, etc, logs}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ResetLogging();
    ResetConfiguration();
    LogClock = FixedClock;
    EditConfig([&](ServerConfig& config) { config.settings.Log = 2; });
    ASSERT_NE(OpenLog(logs.c_str()), nullptr);
  }
  void TearDown() override { ResetLogging(); }

  std::vector<std::string> LogLines() {
    FlushLog();
    std::vector<std::string> lines;
    std::istringstream in(ReadTextFile(logs + "dns2603.log"));
    // The search starts at position 11 to pass over a space inside the time stamp, and the text
    // after the next space is kept. A line with no such space is kept whole, because npos + 1 is
    // 0.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ', 11) + 1));
    return lines;
  }
};

TEST_F(LeftoverFilesTest, RemovesOnlyTheServersOwnTemporariesInTheirFolders) {
  struct Case {
    std::string folder;
    const char* name;
    bool removed;
    const char* why;
  };
  const Case cases[] = {
      {data, ".zone-a1B2c3", true, "zone file temporary"},
      {data, ".cache-Zz09aQ", true, "cache dump temporary"},
      {data, ".zone-backup", true, "a hidden .zone- name is never an administrator's"},
      {data, ".zone-000000", true, "digits alone"},
      {data, "domains.tmp", true, "fixed block list temporary"},
      {data, "domains.old.tmp", true, "copy of domains.old under way"},
      {data, "hosts-s.tmp", true, "sorted hosts copy under way"},
      {data, ".zone-a1B2c", false, "five characters"},
      {data, ".zone-a1B2c3d", false, "seven characters"},
      {data, ".zone-a1B2c!", false, "not a mkstemp character"},
      {data, ".zone-a1B2-3", false, "a dash inside"},
      {data, "zone-a1B2c3", false, "no leading dot"},
      {data, ".Zone-a1B2c3", false, "another case"},
      {data, ".cache-a1B2c3.tmp", false, "longer name"},
      {data, "name.db", false, "the zone file"},
      {data, "cache.dmp", false, "the cache dump"},
      {data, "domains.blk", false, "the block list"},
      {data, "domains.tmp.1", false, "not the fixed name"},
      {data, "quorin.conf.a1B2c3", false, "a settings temporary outside the settings folder"},
      {etc, "quorin.conf.a1B2c3", true, "settings temporary"},
      {etc, "quorin.conf.aaaaaZ", true, "one capital makes it random"},
      {etc, "quorin.conf.12345a", true, "digits and a letter"},
      {etc, "quorin.conf", false, "the settings file"},
      {etc, "quorin.conf.lock", false, "its lock"},
      {etc, "quorin.conf.backup", false, "a word: an administrator's copy"},
      {etc, "quorin.conf.rpmnew", false, "a package manager's copy"},
      {etc, "quorin.conf.240115", false, "a date"},
      {etc, "quorin.conf.a1B2c", false, "five characters"},
      {etc, "quorin.conf.a1B2c3d", false, "seven characters"},
      {etc, "quorin.confXa1B2c3", false, "no dot"},
      {etc, "other.conf.a1B2c3", false, "another file's name"},
      {etc, ".quorin.conf.a1B2c3", false, "hidden prefix"},
      {etc, ".zone-a1B2c3", false, "a data temporary outside the data folder"},
      {etc, "domains.tmp", false, "a block list name outside the data folder"},
  };
  // The data folder already ends in a slash, so its paths get two here, which the file system
  // treats as one.
  for (const Case& c : cases) WriteTextFile(c.folder + "/" + c.name, "x");
  // Named like leftovers, but not regular files: kept, and nothing behind them touched.
  std::string outside = dir.File("outside.txt");
  WriteTextFile(outside, "keep");
  // The names from here on all have six letters or digits after the prefix, so the name alone
  // would match and the file type has to save them.
  ASSERT_EQ(symlink(outside.c_str(), (data + ".zone-L1nk00").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (etc + "/quorin.conf.L1nk00").c_str()), 0);
  ASSERT_EQ(symlink((data + "gone").c_str(), (data + ".cache-D4ngl3").c_str()), 0);
  ASSERT_EQ(mkdir((data + ".zone-D1r000").c_str(), 0755), 0);
  WriteTextFile(data + ".zone-D1r000/inside", "keep");
  // A sweep that simply opened a FIFO for reading would hang here, as nothing writes to it.
  ASSERT_EQ(mkfifo((data + ".cache-F1f0Ab").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((etc + "/quorin.conf.F1f0Ab").c_str(), 0644), 0);

  int removed = RemoveLeftoverFiles({data, etc + "/quorin.conf"});

  std::vector<std::string> expected_log;
  for (const Case& c : cases) {
    std::string path = c.folder + "/" + c.name;
    EXPECT_EQ(!FileExists(path), c.removed) << c.folder << " " << c.name << ": " << c.why;
    // The log shows a single slash between folder and name, so one is added just for the settings
    // folder.
    std::string shown = (c.folder == data ? data : etc + "/") + c.name;
    if (c.removed) expected_log.push_back("leftover temporary file " + shown + " removed");
  }
  EXPECT_EQ(removed, static_cast<int>(expected_log.size()));
  struct stat st;
  // lstat looks at the entry itself, so the dangling link counts as present although its target
  // does not exist.
  EXPECT_EQ(lstat((data + ".zone-L1nk00").c_str(), &st), 0);
  EXPECT_EQ(lstat((etc + "/quorin.conf.L1nk00").c_str(), &st), 0);
  EXPECT_EQ(lstat((data + ".cache-D4ngl3").c_str(), &st), 0);
  EXPECT_EQ(lstat((data + ".cache-F1f0Ab").c_str(), &st), 0);
  EXPECT_EQ(lstat((etc + "/quorin.conf.F1f0Ab").c_str(), &st), 0);
  EXPECT_EQ(ReadTextFile(outside), "keep");
  EXPECT_EQ(ReadTextFile(data + ".zone-D1r000/inside"), "keep");
  std::vector<std::string> log = LogLines();
  // A folder is read in no fixed order, so both lists are sorted. Comparing them whole also shows
  // that nothing was logged for the entries that were kept.
  std::sort(log.begin(), log.end());
  std::sort(expected_log.begin(), expected_log.end());
  EXPECT_EQ(log, expected_log);
}

TEST_F(LeftoverFilesTest, SettingsTemporariesFollowTheSettingsFileName) {
  for (const char* name : {"my.ini.a1B2c3", "quorin.conf.a1B2c3"}) WriteTextFile(etc + "/" + name, "x");
  // The settings file itself is not there; its name in the argument is enough to choose the
  // pattern.
  EXPECT_EQ(RemoveLeftoverFiles({data, etc + "/my.ini"}), 1);
  EXPECT_FALSE(FileExists(etc + "/my.ini.a1B2c3"));
  EXPECT_TRUE(FileExists(etc + "/quorin.conf.a1B2c3"));
}

TEST_F(LeftoverFilesTest, MissingFoldersRemoveNothing) {
  EXPECT_EQ(RemoveLeftoverFiles({dir.File("none/"), dir.File("none/quorin.conf")}), 0);
  // Looking for the settings lock must not create the missing folder.
  EXPECT_FALSE(FileExists(dir.File("none")));
  EXPECT_TRUE(LogLines().empty());
}

// Another program may be writing the settings right now: its temporary
// lives while it holds the settings lock, and must survive until then.
TEST_F(LeftoverFilesTest, SettingsSweepWaitsForAWriterHoldingTheLock) {
  std::string settings = etc + "/quorin.conf";
  WriteTextFile(settings + ".Wr1teR", "being written");
  int lock = open((settings + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  // flock locks belong to the open file, not the process, so the sweep's own open of the lock file
  // conflicts with this one although both are in the same process.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // -1 stands for a sweep that has not returned, since the count it stores is 0 or more.
  std::atomic<int> removed{-1};
  std::thread sweep([&] { removed = RemoveLeftoverFiles({data, settings}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT rather than ASSERT until the join: returning early would destroy a running std::thread,
  // which ends the whole program.
  EXPECT_EQ(removed.load(), -1);
  EXPECT_TRUE(FileExists(settings + ".Wr1teR"));
  // Closing the only descriptor releases the lock and lets the sweep go on.
  close(lock);
  sweep.join();
  EXPECT_EQ(removed.load(), 1);
  EXPECT_FALSE(FileExists(settings + ".Wr1teR"));
}

}  // namespace
