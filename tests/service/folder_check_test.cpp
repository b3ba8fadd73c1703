/*
 * Builds real folders with chosen modes and owners and checks which one FolderExposure names as
 * open to other users, then what WarnAboutExposedFolders makes of that in the log. The first two
 * tests look at the returned text alone. The last one goes through the configuration, the log and
 * its clock, which are shared by the whole process, so it resets them before use.
 */
#include "server/service/folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

// The test folders sit in /tmp: root's, sticky, so only the folders made
// here decide.
class FolderCheckTest : public ::testing::Test {
 protected:
  TempDir dir;

  // The mode is set by chmod because mkdir applies the umask, which would usually turn 0777 into
  // 0755. The parent must already exist.
  std::string Folder(const std::string& name, mode_t mode) {
    std::string path = dir.File(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
};

TEST_F(FolderCheckTest, WhoElseCanChangeTheFolder) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Both parents are made before the loop, since the last two cases create a folder inside them.
  // The inner folders have the same mode, 0755, so the parent's sticky bit decides.
  std::string open_parent = Folder("open", 0777);
  std::string sticky_parent = Folder("sticky", 01777);
  struct Case {
    std::string folder;
    mode_t mode;
    std::string exposure;  // "" for none
  };
  const Case cases[] = {
      {"closed", 0755, ""},
      {"private", 0700, ""},
      {"group", 0775, "/group is writable by group " + std::to_string(getegid())},
      {"world", 0777, "/world is writable by all users"},
      // Others cannot swap the folder, but can add names in it.
      {"tmp-like", 01777, "/tmp-like is writable by all users"},
      {"open/inner", 0755, "/open is writable by all users"},
      {"sticky/inner", 0755, ""},
  };
  for (const Case& c : cases) {
    std::string path = Folder(c.folder, c.mode);
    std::string expected = c.exposure.empty() ? "" : dir.path() + c.exposure;
    // The path goes in with a trailing slash, and the expected text names the folder without it.
    EXPECT_EQ(FolderExposure(path + "/"), expected) << c.folder;
  }
  EXPECT_EQ(FolderExposure(dir.File("missing/")), "");
  // Through a link the folder it leads to counts.
  ASSERT_EQ(symlink(dir.File("world").c_str(), dir.File("link").c_str()), 0);
  EXPECT_EQ(FolderExposure(dir.File("link")), dir.path() + "/world is writable by all users");
}

TEST_F(FolderCheckTest, AFolderOfAnotherUserIsExposedAndSoIsWhatLiesBelowIt) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give a folder away";
  std::string theirs = Folder("theirs", 0755);
  std::string below = Folder("theirs/data", 0755);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(FolderExposure(theirs), theirs + " belongs to user 65534");
  // The lower folder is the test's own with mode 0755, yet its parent's owner could replace it, so
  // the parent is reported.
  EXPECT_EQ(FolderExposure(below), theirs + " belongs to user 65534");
}

TEST_F(FolderCheckTest, TheStartWarningNamesEachExposedFolderOnce) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  ResetConfiguration();
  ResetLogging();
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  std::string logs = Folder("logs", 0755) + "/";
  std::string world = Folder("world", 0777) + "/";
  std::string group = Folder("group", 0770) + "/";
  struct Case {
    std::string data;
    std::string log;
    std::string lines;
  };
  const Case cases[] = {
      {logs, logs, ""},
      {world, logs,
       "warning: data folder " + world + " is open to other users: " + dir.path() +
           "/world is writable by all users\n"},
      {logs, group,
       "warning: log folder " + group + " is open to other users: " + dir.path() + "/group is writable by group " +
           std::to_string(getegid()) + "\n"},
      {world, world,
       "warning: data and log folder " + world + " is open to other users: " + dir.path() +
           "/world is writable by all users\n"},
  };
  for (const Case& c : cases) {
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", c.data.c_str());
      snprintf(config.paths.LogDir, sizeof config.paths.LogDir, "%s", c.log.c_str());
    });
    ResetLogging();
    LogClock = [] { return static_cast<time_t>(1772927990); };  // dns2603.log
    // OpenLog gets the same folder whatever LogDir the case sets, and the old file goes first, so
    // the text read below is this case's alone.
    unlink((logs + "dns2603.log").c_str());
    ASSERT_NE(OpenLog(logs.c_str()), nullptr);
    int count = WarnAboutExposedFolders();
    FlushLog();
    std::string log = ReadTextFile(logs + "dns2603.log");
    // Without the time stamp in front.
    std::string lines;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      // Cuts 20 characters off each line and keeps its newline: with the newline at 100, 81
      // characters are copied, from 20 to 100.
      lines += log.substr(at + 20, end + 1 - at - 20);
      at = end + 1;
    }
    EXPECT_EQ(lines, c.lines) << c.data << " " << c.log;
    EXPECT_EQ(count, c.lines.empty() ? 0 : 1);
  }
  ResetLogging();
}

}  // namespace
