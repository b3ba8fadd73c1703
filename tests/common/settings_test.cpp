/*
 * Checks the settings store through its public calls against a real file in a temporary folder.
 * The fixture points VELTRIN_CONFIG at that file, so the store and the tests' direct text reads
 * and writes meet in one place, and expectations can compare the whole file text besides return
 * values. Write calls give 1 when done and 0 when refused or failed. Snapshots and batches change
 * what later calls see or store until they are closed, so the order of calls inside those tests
 * matters. Work that needs a second process runs in forked children, which report through their
 * exit status.
 */
#include "common/settings.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration and each initialiser here uses the member
  // before it, so the three must not be reordered.
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ScopedEnv config{"VELTRIN_CONFIG", path};

  // `size` is what ReadSetting is told, not the real size of the buffer. A test can pass a small
  // one to provoke the "does not fit" rules, but none above 512. Each call also checks that the
  // returned count is the text length without the terminator.
  std::string Read(const char* key, const char* fallback = "<default>", int size = 64) {
    char buffer[512];
    int n = ReadSetting("Quorin", key, fallback, buffer, size);
    EXPECT_EQ(n, static_cast<int>(strlen(buffer)));
    return buffer;
  }
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  EXPECT_EQ(Read("Domain"), "<default>");
  EXPECT_EQ(Read("Domain", nullptr), "");
  EXPECT_EQ(ReadSettingInt("Quorin", "Port", 53), 53);
  EXPECT_FALSE(FileExists(path)) << "reading creates nothing";
}

TEST_F(SettingsTest, IntegersAreDecimalTextAndDefaultsAreDeleted) {
  // The last argument is the default. A value equal to it is not stored but removes the key, which
  // the second half of the test relies on.
  ASSERT_EQ(WriteSettingInt("Quorin", "Port", 5353, 53), 1);
  ASSERT_EQ(WriteSettingInt("Quorin", "ClientTTL", -1, 0), 1);
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=5353\nClientTTL=-1\n");
  EXPECT_EQ(ReadSettingInt("Quorin", "Port", 53), 5353);
  EXPECT_EQ(ReadSettingInt("Quorin", "ClientTTL", 0), -1);

  EXPECT_EQ(WriteSettingInt("Quorin", "Port", 53, 53), 1) << "equal to default: deleted";
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nClientTTL=-1\n");
  EXPECT_EQ(WriteSettingInt("Quorin", "Port", 53, 53), 0) << "deleting a missing value fails";
  EXPECT_EQ(WriteSetting("NoSuchSection", "Port", nullptr), 0);
}

// A reader that opens a reading inside another one (settings and access
// list reloaded together) sees the outer reading, and the file is read
// afresh only once the outermost reading ends.
TEST_F(SettingsTest, NestedReadingsShareTheOuterOne) {
  WriteTextFile(path, "[Quorin]\nPort=1\n");
  ASSERT_EQ(BeginSettingsSnapshot(), 0);
  // Changed on disk while a reading is open, so Port=2 must stay hidden until both End calls have
  // run. After the first End one reading is still open and the answer is still 1.
  WriteTextFile(path, "[Quorin]\nPort=2\n");
  ASSERT_EQ(BeginSettingsSnapshot(), 0);
  EXPECT_EQ(ReadSettingInt("Quorin", "Port", 53), 1);
  EndSettingsSnapshot();
  EXPECT_EQ(ReadSettingInt("Quorin", "Port", 53), 1) << "the outer reading is still open";
  EndSettingsSnapshot();
  EXPECT_EQ(ReadSettingInt("Quorin", "Port", 53), 2);
}

TEST_F(SettingsTest, IntegerTextRules) {
  // Leading digits count and the rest is dropped, so 12abc gives 12. Without a digit after the
  // optional sign, as in B, C and H, the default 99 comes back. E is 2^32 - 1 and wraps to -1 in a
  // 32-bit int.
  WriteTextFile(path, "[Quorin]\nA=12abc\nB=abc\nC=\nD=-7\nE=4294967295\nF= 42\nG=+3\nH=-\n");
  struct Case {
    const char* key;
    int value;
  } cases[] = {{"A", 12}, {"B", 99}, {"C", 99}, {"D", -7}, {"E", -1}, {"F", 42}, {"G", 3}, {"H", 99}};
  for (const Case& c : cases) EXPECT_EQ(ReadSettingInt("Quorin", c.key, 99), c.value) << c.key;
}

TEST_F(SettingsTest, ValueThatDoesNotFitTheBufferGivesTheDefault) {
  // With a size of 40, the 40 digits of DNS1 would need 41 bytes with the terminator, so the
  // default replaces them rather than a cut value. The 39 digits of DNS2 fit exactly.
  WriteTextFile(path, "[Quorin]\nDNS1=" + std::string(40, '1') + "\nDNS2=" + std::string(39, '1') + "\n");
  EXPECT_EQ(Read("DNS1", "", 40), "");
  EXPECT_EQ(Read("DNS2", "", 40), std::string(39, '1'));
  // A default longer than the buffer is cut to it.
  EXPECT_EQ(Read("Missing", "abcdef", 4), "abc");
}

TEST_F(SettingsTest, NamesFromOutsideAreRefusedAndNothingIsWritten) {
  EXPECT_EQ(WriteSetting("../x", "Port", "1"), 0);
  EXPECT_EQ(WriteSetting("Quorin", "a/b", "1"), 0);
  EXPECT_EQ(WriteSetting("Quorin", "Domain", "two\nlines"), 0);
  // No write before this succeeded, so the missing file shows that a refusal does not even create
  // an empty one.
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ReadSettingInt("../x", "Port", 7), 7);
}

TEST_F(SettingsTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kKeys = 60;
  pid_t children[2];
  for (int c = 0; c < 2; c++) {
    // Each child has its own section and its own keys. A key missing at the end can therefore only
    // be an update lost when one child replaced the file with text read before the other's write.
    children[c] = fork();
    if (children[c] == 0) {
      for (int i = 0; i < kKeys; i++) {
        std::string key = "P" + std::to_string(c) + "K" + std::to_string(i);
        // _exit ends the child at once, without returning into the test framework or running exit
        // handlers inherited from the parent.
        if (WriteSetting(c ? "Access" : "Quorin", key.c_str(), key.c_str()) != 1) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; c++) {
    for (int i = 0; i < kKeys; i++) {
      std::string key = "P" + std::to_string(c) + "K" + std::to_string(i);
      char buffer[64];
      ReadSetting(c ? "Access" : "Quorin", key.c_str(), "", buffer, sizeof buffer);
      EXPECT_EQ(key, buffer);
    }
  }
  // No temporary file is left behind.
  EXPECT_EQ(RunCommand("test $(ls '" + dir.path() + "' | wc -l) -eq 2"), 0);
}

TEST_F(SettingsTest, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a private tmpfs";
  // The mount is made in a child because unshare changes the calling process alone; the test
  // process keeps seeing the ordinary folder.
  pid_t child = fork();
  if (child == 0) {
    // A tiny tmpfs in a mount namespace of this process alone.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      _exit(3);
    }
    // Written after the mount, since the tmpfs now covers the folder and hides whatever lay there
    // before.
    const std::string old_text = "[Quorin]\nPort=5353\n";
    WriteTextFile(path, old_text);
    WriteTextFile(dir.File("filler"), std::string(64 * 1024, 'x'));  // fills the rest
    int rc = WriteSetting("Quorin", "Domain", std::string(8000, 'd').c_str());
    bool intact = ReadTextFile(path) == old_text;
    _exit(rc == 0 && intact ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not set up the tmpfs";
}

TEST_F(SettingsTest, ABatchIsStoredInOneReplacement) {
  WriteTextFile(path, "[Quorin]\nPort=5353\nLog=0\n");
  // From here to the commit a write returning 1 means accepted, not stored. Deleting a missing
  // value also gives 1, unlike outside a batch.
  BeginSettingsBatch();
  EXPECT_EQ(WriteSettingInt("Quorin", "Port", 53, 53), 1);
  EXPECT_EQ(WriteSetting("Quorin", "Missing", nullptr), 1) << "a value already gone is fine in a batch";
  EXPECT_EQ(WriteSetting("Quorin", "Domain", "home.lan"), 1);
  EXPECT_EQ(WriteSetting("Quorin", "../x", "1"), 0) << "bad names are still refused";
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=5353\nLog=0\n") << "nothing on disk before the commit";
  ASSERT_EQ(CommitSettingsBatch(), 1);
  // Port equals its default and is gone, Log is untouched, and Domain follows the section's last
  // line. The refused name did not spoil the rest of the batch.
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nLog=0\nDomain=home.lan\n");
  EXPECT_EQ(WriteSetting("Quorin", "Log", nullptr), 1) << "writes go straight to the file again";
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nDomain=home.lan\n");
}

TEST_F(SettingsTest, PerUserFileIsSeparate) {
  ScopedEnv user("VELTRIN_USER_CONFIG", dir.File("user.conf"));
  ASSERT_EQ(WriteSettingIn(SettingsScope::kUser, "Quorin", "Language", "deutsch"), 1);
  char buffer[32];
  ReadSettingIn(SettingsScope::kUser, "Quorin", "Language", "", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "deutsch");
  // Read asks for the ordinary scope, which still goes to quorin.conf, so a value stored for the
  // user must not show there.
  EXPECT_EQ(Read("Language"), "<default>");
}

}  // namespace
