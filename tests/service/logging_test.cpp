/*
 * Drives OpenLog, LOG and the closing calls with a clock the tests move by hand, then compares
 * whole log files or captured standard output. OpenLog is called again after a change of time or
 * setting, as that call is what picks the file, rolls it over or turns logging off. Settings.Log
 * and Settings.CreateLog choose the level and daily or monthly names, and LogMode shows what is in
 * force. The fixture resets this global state for every test.
 */
#include "server/service/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/service/configuration.h"
#include "tests/test_support.h"

namespace {

time_t Now;
time_t TestClock() { return Now; }

// 2026-03-07 23:59:50 UTC
constexpr time_t kBeforeMidnight = 1772927990;

class LoggingTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string log_dir = dir.path() + "/";
  ScopedEnv tz{"TZ", "UTC"};

  void SetUp() override {
    // Loads the TZ value set by the member above; localtime_r need not read the variable by
    // itself.
    tzset();
    ResetLogging();
    ResetConfiguration();
    Settings.Log = 1;
    Now = kBeforeMidnight;
    LogClock = TestClock;
  }
  void TearDown() override { ResetLogging(); }
};

TEST_F(LoggingTest, DailyFilesRollOverAtMidnight) {
  Settings.CreateLog = 1;
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 1);
  // The first %s takes the time stamp, which LOG supplies itself, so the argument 1 goes to %d.
  LOG(1, "%s before %d\n", 1);
  LOG(2, "%s verbose line not written\n");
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

TEST_F(LoggingTest, MonthlyFileKeepsTheMonth) {
  Settings.CreateLog = 0;
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s one\n");
  Now += 3600;  // next day, same month
  OpenLog(log_dir.c_str());
  LOG(1, "%s two\n");
  FlushLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns2603.log")),
            "2026-03-07 23:59:50 one\n2026-03-08 00:59:50 two\n");
}

TEST_F(LoggingTest, LogZeroClosesTheFileAndOneReopensAndAppends) {
  Settings.CreateLog = 1;
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s first\n");
  Settings.Log = 0;
  EXPECT_EQ(OpenLog(log_dir.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 0);
  LOG(1, "%s while off\n");
  Settings.Log = 1;
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(1, "%s again\n");
  // Closing writes out what is buffered, so the file can be read without FlushLog.
  CloseLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")),
            "2026-03-07 23:59:50 first\n2026-03-07 23:59:50 again\n");
}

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
  // A switch to the new month's file is due, but its path does not fit; the file already open
  // stays in use instead of logging being lost.
  Now += 86400 * 40;  // another month: a new name is due
  EXPECT_NE(OpenLog(too_long.c_str()), nullptr);
  EXPECT_EQ(LogMode.load(), 1);
  ResetLogging();
  Settings.Log = 1;
  EXPECT_EQ(OpenLog(too_long.c_str()), nullptr) << "nothing open yet: logging goes off";
  EXPECT_EQ(LogMode.load(), 0);
}

TEST_F(LoggingTest, ConsoleRunWritesEveryLevelToStandardOutput) {
  // A LogMode of 2 before the first OpenLog makes this a console run: standard output is returned
  // although Settings.Log is 1.
  LogMode.store(2);
  EXPECT_EQ(OpenLog(log_dir.c_str()), stdout);
  testing::internal::CaptureStdout();
  LOG(2, "%s verbose %s\n", "text");
  LOG(3, "%s packet\n");
  FlushLog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2026-03-07 23:59:50 verbose text\n");
  EXPECT_EQ(RunCommand("test -z \"$(ls '" + dir.path() + "')\""), 0) << "no file in a console run";
}

TEST_F(LoggingTest, LogSettingTwoFillsTheFileAtStartThenUsesStandardOutput) {
  Settings.Log = 2;
  Settings.CreateLog = 1;
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  LOG(2, "%s start-up detail\n");
  // The first call opened the file; once logging runs at level 2, the next call hands out standard
  // output.
  EXPECT_EQ(OpenLog(log_dir.c_str()), stdout);
  FlushLog();
  EXPECT_EQ(ReadTextFile(dir.File("dns260307.log")), "2026-03-07 23:59:50 start-up detail\n");
}

}  // namespace
