/*
 * Drives the logging code through OpenLog, LOG, FlushLog and CloseLog and compares the resulting
 * files, or standard output, with exact text. A test edits the configuration or moves the fake
 * clock, calls OpenLog as one pass of a main loop would, then logs and looks at the result.
 * LogMode, LogClock and the configuration are global, so the fixture sets them up afresh for each
 * test. Text is flushed or the log closed before a file is read back.
 */
#include "server/config/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/config/configuration.h"
#include "tests/support/test_support.h"

namespace {

// Moves only when a test changes it, which makes file names and time stamps exact.
time_t Now;
time_t TestClock() { return Now; }

// 2026-03-07 23:59:50 UTC
constexpr time_t kBeforeMidnight = 1772927990;

// Members are initialised in the order they are declared, so dir must stay above log_dir, which is
// built from it.
class LoggingTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string log_dir = dir.path() + "/";
  ScopedEnv tz{"TZ", "UTC"};

  void SetUp() override {
    // TZ is already set by the tz member, but the C library may hold a zone it read earlier; this
    // makes it read the variable again.
    tzset();
    ResetLogging();
    ResetConfiguration();
    EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
    Now = kBeforeMidnight;
    LogClock = TestClock;
  }
  void TearDown() override { ResetLogging(); }
};

TEST_F(LoggingTest, DailyFilesRollOverAtMidnight) {
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 1);
  // LOG fills the first %s itself with the time, so the caller's arguments start at the second
  // conversion: 1 goes to %d.
  LOG(1, "%s before %d\n", 1);
  LOG(2, "%s verbose line not written\n");
  // 23:59:55, still the 7th, so no new file is due.
  Now += 5;
  FILE* same = OpenLog(log_dir.c_str());
  EXPECT_NE(same, nullptr);
  Now += 10;  // 00:00:05 on the 8th
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s after\n");
  FlushLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")), "2026-03-07 23:59:50 before 1\n");
  EXPECT_EQ(ReadTextFile(dir.File("dns260308.log")), "2026-03-08 00:00:05 after\n");
}

// CreateLog 0 names the file by year and month, where 1 adds the day. Passing midnight from the
// 7th to the 8th therefore leaves both lines in one file.
TEST_F(LoggingTest, MonthlyFileKeepsTheMonth) {
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 0; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s one\n");
  Now += 3600;  // next day, same month
  OpenLog(log_dir.c_str());
  LOG(1, "%s two\n");
  FlushLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns2603.log")), "2026-03-07 23:59:50 one\n2026-03-08 00:59:50 two\n");
}

TEST_F(LoggingTest, LogZeroClosesTheFileAndOneReopensAndAppends) {
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s first\n");
  EditConfig([&](ServerConfig& config) { config.settings.Log = 0; });
  // With Log at 0 the same call closes the log and sets LogMode to 0, which silences the LOG line
  // below.
  EXPECT_EQ(OpenLog(log_dir.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 0);
  LOG(1, "%s while off\n");
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s again\n");
  CloseLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")), "2026-03-07 23:59:50 first\n2026-03-07 23:59:50 again\n");
}

// A failed open sets LogMode to 0 but leaves the wish to log in place: with the configuration
// untouched, the same call succeeds once the folder exists.
TEST_F(LoggingTest, MissingFolderLogsNothingAndTriesAgainLater) {
  std::string missing = dir.path() + "/nope/";
  EXPECT_EQ(OpenLog(missing.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 0);
  LOG(1, "%s lost\n");
  ASSERT_EQ(RunCommand("mkdir '" + missing + "'"), 0);
  EXPECT_NE(OpenLog(missing.c_str()), nullptr) << "the next pass opens it";
  EXPECT_EQ(LogMode.load(), 1);
}

TEST_F(LoggingTest, OverlongPathKeepsAnOpenFile) {
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  std::string too_long = "/" + std::string(1100, 'x') + "/";
  // Forty days on is 16 April, so the name changes whether files are daily or monthly.
  Now += 86400 * 40;  // another month: a new name is due
  EXPECT_NE(OpenLog(too_long.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 1);
  ResetLogging();
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  EXPECT_EQ(OpenLog(too_long.c_str()), nullptr) << "nothing open yet: logging goes off";
  EXPECT_EQ(LogMode.load(), 0);
}

TEST_F(LoggingTest, ConsoleRunWritesEveryLevelToStandardOutput) {
  // Mode 2 before the first OpenLog makes this a console run: stdout is returned although the Log
  // setting is 1.
  LogMode.store(2);
  EXPECT_EQ(OpenLog(log_dir.c_str()), stdout);
  testing::internal::CaptureStdout();
  LOG(2, "%s verbose %s\n", "text");
  // Above mode 2, so this line must be missing from the captured text.
  LOG(3, "%s packet\n");
  FlushLog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2026-03-07 23:59:50 verbose text\n");
  EXPECT_EQ(RunCommand("test -z \"$(ls '" + dir.path() + "')\""), 0) << "no file in a console run";
}

// The first OpenLog gives the file and the second gives stdout, so the number of calls matters
// here.
TEST_F(LoggingTest, LogSettingTwoFillsTheFileAtStartThenUsesStandardOutput) {
  EditConfig([&](ServerConfig& config) {
    config.settings.Log = 2;
    config.settings.CreateLog = 1;
  });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(2, "%s start-up detail\n");
  EXPECT_EQ(OpenLog(log_dir.c_str()), stdout);
  FlushLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")), "2026-03-07 23:59:50 start-up detail\n");
}

// Names in log lines come from the wire and from files: a line break in
// one must not start a forged line, nor may a byte reach a terminal that
// shows the log as a control sequence.
TEST_F(LoggingTest, LinesShowEveryUnprintableByteAsAnEscape) {
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  // An unprintable byte becomes a backslash and three decimal digits: line feed (10) is \010,
  // escape (27) is \027. A backslash is doubled, which keeps a literal \010 in a name distinct
  // from an escaped byte.
  const std::string name = "a.home.lan\n2026-03-07 23:59:50 update forged.home.lan\r\t\x1b[2J\x7f\x80\xff\\x";
  LOG(1, "%s update %s %u\n", name.c_str(), 60u);
  // Only the line feed that ends the format is written raw. This one comes from an argument, so it
  // is escaped and the next entry follows on the same line.
  LOG(1, "%s no final newline %s", "\n");
  LOG(1, "%s two final newlines\n\n");
  std::string long_name(2000, 'n');
  long_name[1999] = '\x1b';  // beyond the short buffer
  LOG(1, "%s long %s\n", long_name.c_str());
  FlushLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")),
            "2026-03-07 23:59:50 update a.home.lan\\0102026-03-07 23:59:50 update forged.home.lan"
            "\\013\\009\\027[2J\\127\\128\\255\\\\x 60\n"
            "2026-03-07 23:59:50 no final newline \\010"
            "2026-03-07 23:59:50 two final newlines\\010\n"
            "2026-03-07 23:59:50 long " +
                long_name.substr(0, 1999) + "\\027\n");
}

// Whoever can write to the log folder may plant the next file's name. None
// of these is written to, and the failure is reported once, not at every
// pass of the main loop.
TEST_F(LoggingTest, PlantedFilesAreNotWrittenTo) {
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  const std::string log = dir.File("dns260307.log");
  const std::string target = dir.File("target");
  struct Case {
    const char* what;
    std::string plant;  // shell command
  };
  const std::vector<Case> cases = {
      {"link to a file", "ln -s '" + target + "' '" + log + "'"},
      {"dangling link", "ln -s '" + dir.File("absent") + "' '" + log + "'"},
      {"FIFO", "mkfifo '" + log + "'"},
      {"second hard link", "ln '" + target + "' '" + log + "'"},
      {"folder", "mkdir '" + log + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLogging();
    EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
    LogClock = TestClock;
    WriteTextFile(target, "secret\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(RunCommand(c.plant), 0);
    testing::internal::CaptureStderr();
    // Opening a FIFO for writing normally blocks until a reader comes, so that case also shows
    // that OpenLog returns.
    EXPECT_EQ(OpenLog(log_dir.c_str()), nullptr);
    EXPECT_EQ(LogMode.load(), 0);
    LOG(1, "%s written\n");
    EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
    EXPECT_EQ(OpenLog(log_dir.c_str()), nullptr) << "the next pass tries again";
    std::string reported = testing::internal::GetCapturedStderr();
    // Equal first and last positions mean a single report. With no report both searches would give
    // npos and agree, hence the check after this one.
    EXPECT_EQ(reported.find("log file " + log + " not opened"), reported.rfind("log file ")) << "once:\n" << reported;
    EXPECT_NE(reported.find("not opened"), std::string::npos) << reported;
    EXPECT_EQ(ReadTextFile(target), "secret\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(FileExists(dir.File("absent")));
    // The name must be free again before the next case's command can plant something there.
    ASSERT_EQ(RunCommand("rm -rf '" + log + "' '" + target + "'"), 0);
  }
  // Once the planted name is gone, logging resumes.
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  struct stat st;
  // lstat, because stat would follow a link and describe the file behind it.
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(LoggingTest, NewFilesGetTheirModeWhateverTheUmaskAndOldFilesKeepTheirs) {
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  // Mask 0 takes no bits away and 077 takes all those of group and others, yet both must end in
  // kLogFileMode.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ResetLogging();
    EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
    LogClock = TestClock;
    mode_t old = umask(mask);
    FILE* f = OpenLog(log_dir.c_str());
    // Restored before the assertion, which on failure would leave the test with the changed mask.
    umask(old);
    ASSERT_NE(f, nullptr);
    struct stat st;
    ASSERT_EQ(stat(dir.File("dns260307.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kLogFileMode);
    CloseLog();
    ASSERT_EQ(unlink(dir.File("dns260307.log").c_str()), 0);
  }
  // A file of ours from an earlier run is appended to as it is.
  WriteTextFile(dir.File("dns260307.log"), "earlier\n");
  ASSERT_EQ(chmod(dir.File("dns260307.log").c_str(), 0600), 0);
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s later\n");
  CloseLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")), "earlier\n2026-03-07 23:59:50 later\n");
  struct stat st;
  ASSERT_EQ(stat(dir.File("dns260307.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LoggingTest, AFileOfAnotherUserIsNotWrittenTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  const std::string log = dir.File("dns260307.log");
  WriteTextFile(log, "theirs\n");
  // Writable by anyone, so the mode gives no ground for refusing the file; its owner does.
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenLog(log_dir.c_str()), nullptr);
  // Ends the capture, since googletest allows one for stderr at a time.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadTextFile(log), "theirs\n");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "never taken over";
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

}  // namespace
