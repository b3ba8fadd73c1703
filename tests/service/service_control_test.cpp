#include "server/service/save_timer.h"
#include "server/service/service_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/settings.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Used both as user and as group number, so the account nobody must have 65534 for both where
// these tests run.
constexpr uid_t kNobody = 65534;

// The packaged unit with its ExecStart line replaced.
std::string PackagedUnit(const std::string& exec_start) {
  std::string text = ReadTextFile(VELTRIN_SOURCE_DIR "/packaging/DNSserver.service");
  // The leading newline makes the search match at the start of a line only. The copy keeps that
  // newline and everything from the end of the old line on, so the rest of the unit stays byte for
  // byte. Without such a line the result is empty, which the install test rejects before
  // comparing.
  size_t line = text.find("\nExecStart=");
  if (line == std::string::npos) return "";
  size_t end = text.find('\n', line + 1);
  return text.substr(0, line + 1) + "ExecStart=" + exec_start + text.substr(end);
}

// Owner, group and permission bits in one value, so that a single comparison checks them together
// and a failure prints them together.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Owner& o) {
  // std::oct stays in force on the stream, so std::dec puts it back for whatever is printed next.
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}
Owner OwnerOf(const std::string& path) {
  struct stat st;
  // A path that cannot be examined gives 0:0 with mode 0, the same user number as root's. lstat
  // reports a link itself, not its target.
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A key that is not set gives an empty string, which the tests use to show that an install left
// the settings alone.
std::string Setting(const char* key) {
  char value[1024];
  ReadSetting("Quorin", key, "", value, sizeof value);
  return value;
}

// A stand-in for systemctl: it appends its arguments to "calls", exits with
// the number in "fail-<verb>" when that file exists, and answers is-active
// with the lines of "states" in turn (the last one repeating).
class ServiceControlTest : public ::testing::Test {
 protected:
  // Declared first because the paths and environment values below are built from it.
  TempDir dir;
  std::string unit_dir = dir.File("units");
  std::string unit = unit_dir + "/DNSserver.service";
  std::string program = dir.File("bin/nimbard");
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  ScopedEnv units{"VELTRIN_UNIT_DIR", unit_dir};
  ScopedEnv systemctl{"VELTRIN_SYSTEMCTL", dir.File("systemctl")};
  // The real useradd must never run here; nobody stands in for nimbard.
  ScopedEnv useradd{"VELTRIN_USERADD", dir.File("useradd")};
  // An account that already exists, so an ordinary install has no reason to call useradd.
  ScopedEnv service_user{"VELTRIN_SERVICE_USER", "nobody"};
  ScopedEnv state_dir{"VELTRIN_STATE_DIR", dir.File("var/lib/nimbard")};
  ScopedEnv log_dir{"VELTRIN_LOG_DIR", dir.File("var/log/nimbard")};
  // Keeps the waits between status queries to a millisecond; the case that never stops makes 30 of
  // them.
  ScopedEnv poll{"VELTRIN_POLL_MS", "1"};

  void SetUp() override {
    mkdir(unit_dir.c_str(), 0755);
    MakeProgram(program);
    // The call is recorded before the failure file is looked at, so a failing verb still shows up
    // in the list. For is-active the first line of "states" is the answer, and it is deleted while
    // more than one line is left: "deactivating, active, failed" gives these three in turn and
    // then failed again. The exit status is 0 for active and 3 for anything else.
    WriteTextFile(dir.File("systemctl"),
                  "#!/bin/sh\n"
                  "d='" +
                      dir.path() +
                      "'\n"
                      "echo \"$*\" >> \"$d/calls\"\n"
                      "[ -f \"$d/fail-$1\" ] && exit \"$(cat \"$d/fail-$1\")\"\n"
                      "if [ \"$1\" = is-active ]; then\n"
                      "  state=$(head -n 1 \"$d/states\" 2>/dev/null)\n"
                      "  [ \"$(wc -l < \"$d/states\")\" -gt 1 ] && sed -i 1d \"$d/states\"\n"
                      "  echo \"${state:-inactive}\"\n"
                      "  [ \"$state\" = active ] && exit 0\n"
                      "  exit 3\n"
                      "fi\n"
                      "exit 0\n");
    // The file is written as plain text and needs the execute bits before it can be run as a
    // program.
    chmod(dir.File("systemctl").c_str(), 0755);
    // Records its arguments; exits with the number in "fail-useradd".
    WriteTextFile(dir.File("useradd"), "#!/bin/sh\nd='" + dir.path() +
                                           "'\n"
                                           "echo \"$*\" >> \"$d/useradd-calls\"\n"
                                           "[ -f \"$d/fail-useradd\" ] && exit \"$(cat \"$d/fail-useradd\")\"\n"
                                           "exit 0\n");
    chmod(dir.File("useradd").c_str(), 0755);
  }

  void MakeProgram(const std::string& path) {
    // Makes the last folder of the path only, so its parent must exist. A folder that is already
    // there is fine, as the result is not looked at.
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    WriteTextFile(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
  }
  // The file stays, so the verb fails on each later call until the file is removed or rewritten.
  // Status 0 is allowed and lets the call succeed.
  void Fail(const std::string& verb, int status) { WriteTextFile(dir.File("fail-" + verb), std::to_string(status)); }
  std::string Calls() { return ReadTextFile(dir.File("calls")); }
  std::string Install(const std::string& path) {
    CaptureStdout();
    // Failed installs return 0 here as well; the outcome shows in the captured text, which is why
    // the tests compare that.
    EXPECT_EQ(InstallService(path.c_str()), 0);
    return GetCapturedStdout();
  }
  std::string Remove() {
    CaptureStdout();
    EXPECT_EQ(RemoveService(), 0);
    return GetCapturedStdout();
  }
};

TEST_F(ServiceControlTest, InstallWritesTheUnitEnablesStartsAndSetsTheFolders) {
  EXPECT_EQ(Install(program), "DNS Server installed.\nDNS Server started.\n");
  std::string expected = PackagedUnit(program);
  ASSERT_NE(expected, "");
  EXPECT_EQ(ReadTextFile(unit), expected);
  // The reload comes before enable and start, so that systemd knows the new unit by the time it is
  // named.
  EXPECT_EQ(Calls(), "daemon-reload\nenable DNSserver\nstart DNSserver\n");
  // The settings hold the folder with a trailing slash, although the environment variable gives it
  // without one.
  EXPECT_EQ(Setting("Directory"), dir.File("var/lib/nimbard/"));
  EXPECT_EQ(Setting("LogDir"), dir.File("var/log/nimbard/"));
  struct stat st;
  ASSERT_EQ(stat(dir.File("var/lib/nimbard").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(dir.File("var/log/nimbard").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0007, 0u) << "logs are not for everyone";
}

TEST_F(ServiceControlTest, InstallKeepsAFolderTheAdministratorChose) {
  std::string mine = dir.File("mine/data/");
  // Neither mine nor mine/data exists yet, so the install has to create both levels.
  ASSERT_EQ(WriteSetting("Quorin", "Directory", mine.c_str()), 1);
  EXPECT_EQ(Install(program), "DNS Server installed.\nDNS Server started.\n");
  EXPECT_EQ(Setting("Directory"), mine);
  EXPECT_EQ(Setting("LogDir"), dir.File("var/log/nimbard/"));
  EXPECT_TRUE(FileExists(mine));
  EXPECT_FALSE(FileExists(dir.File("var/lib/nimbard")));
}

// The server runs as its own user: it must own the settings folder (it
// replaces the file by rename), the file, and its data and log folders.
TEST_F(ServiceControlTest, InstallGivesTheSettingsAndTheFoldersToTheServiceUser) {
  WriteTextFile(dir.File("quorin.conf"), "[Keys]\nk=hmac-sha256:c2VjcmV0\n");
  chmod(dir.File("quorin.conf").c_str(), 0640);
  // A folder of another user stays theirs, a system folder stays root's.
  std::string theirs = dir.File("theirs");
  mkdir(theirs.c_str(), 0750);
  // Giving a folder to another user takes root, so this test stops here without it.
  ASSERT_EQ(chown(theirs.c_str(), 1234, 1234), 0);
  ASSERT_EQ(WriteSetting("Quorin", "Directory", (theirs + "/").c_str()), 1);
  ASSERT_EQ(WriteSetting("Quorin", "LogDir", "/tmp/"), 1);
  // Warnings go to stderr and the result to stdout. Install captures stdout alone, so the two
  // captures can overlap.
  CaptureStderr();
  EXPECT_EQ(Install(program), "DNS Server installed.\nDNS Server started.\n");
  std::string errors = GetCapturedStderr();
  EXPECT_FALSE(FileExists(dir.File("useradd-calls"))) << "the user exists";
  // The temporary folder is itself the settings folder here, as quorin.conf lies directly in it.
  EXPECT_EQ(OwnerOf(dir.path()).uid, kNobody);
  // The mode set above must survive the install, which writes LogDir's neighbours only if they are
  // unset but still hands the file over.
  EXPECT_EQ(OwnerOf(dir.File("quorin.conf")), (Owner{kNobody, kNobody, 0640}));
  EXPECT_EQ(OwnerOf(theirs).uid, 1234u);
  EXPECT_EQ(OwnerOf("/tmp").uid, 0u);
  EXPECT_NE(errors.find("owner of " + theirs + " left as it is - it belongs to another user"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("owner of /tmp left as it is - a system folder"), std::string::npos) << errors;

  // The installed layout, with the settings folder made where it was missing.
  unlink(unit.c_str());
  // Takes the place of the fixture's value until the end of the test. The new settings file holds
  // no folders, so the install falls back to the state and log folders from the environment.
  ScopedEnv config_elsewhere{"VELTRIN_CONFIG", dir.File("etc/veltrin/quorin.conf")};
  EXPECT_EQ(Install(program), "DNS Server installed.\nDNS Server started.\n");
  EXPECT_EQ(OwnerOf(dir.File("etc/veltrin")).uid, kNobody);
  EXPECT_EQ(OwnerOf(dir.File("etc/veltrin/quorin.conf")).uid, kNobody);
  // The lock file comes into being during the install, so it has to be handed over along with the
  // settings.
  EXPECT_EQ(OwnerOf(dir.File("etc/veltrin/quorin.conf.lock")).uid, kNobody);
  EXPECT_EQ(OwnerOf(dir.File("var/lib/nimbard")).uid, kNobody);
  EXPECT_EQ(OwnerOf(dir.File("var/log/nimbard")), (Owner{kNobody, kNobody, 0750}));
}

// A missing user is made with useradd; when that fails the install goes on
// and says why.
TEST_F(ServiceControlTest, InstallCreatesAMissingUserAndGoesOnWhenItCannot) {
  ScopedEnv missing{"VELTRIN_SERVICE_USER", "veltrin-no-such-user"};
  struct Case {
    int useradd_status;
    std::string message;
  } cases[] = {
      {0, "DNS Server: the user veltrin-no-such-user is still missing after useradd\n"},
      {9, "DNS Server: cannot create the user veltrin-no-such-user - useradd exited with status 9 (0x9)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.useradd_status);
    unlink(unit.c_str());
    // The script appends to this file, so the calls of the case before would otherwise be counted
    // too.
    unlink(dir.File("useradd-calls").c_str());
    Fail("useradd", c.useradd_status);
    CaptureStderr();
    EXPECT_EQ(Install(program), "DNS Server installed.\nDNS Server started.\n");
    EXPECT_EQ(GetCapturedStderr(), c.message);
    // The home folder is the fixed /var/lib/nimbard, not the folder VELTRIN_STATE_DIR names.
    EXPECT_EQ(ReadTextFile(dir.File("useradd-calls")),
              "--system --user-group --no-create-home --home-dir /var/lib/nimbard --shell /usr/sbin/nologin "
              "veltrin-no-such-user\n");
    // With no account to give it to, the data folder stays with root, who runs the test.
    EXPECT_EQ(OwnerOf(dir.File("var/lib/nimbard")).uid, 0u);
  }
}

TEST_F(ServiceControlTest, InstallOverAnExistingUnitChangesNothing) {
  WriteTextFile(unit, "kept\n");
  EXPECT_EQ(Install(program), "DNS Server service installation failed - File exists (0x11)\n");
  EXPECT_EQ(ReadTextFile(unit), "kept\n");
  // The existing unit is noticed before systemctl is called or a setting is written.
  EXPECT_FALSE(FileExists(dir.File("calls")));
  EXPECT_EQ(Setting("Directory"), "");
}

// Without enable the service would not start at boot: the install is undone.
TEST_F(ServiceControlTest, InstallThatCannotEnableRemovesTheUnit) {
  struct Case {
    const char* name;
    bool missing_systemctl;
    std::string output;
    std::string calls;
  } cases[] = {
      {"enable fails", false, "DNS Server service installation failed - systemctl enable exited with status 1 (0x1)\n",
       "daemon-reload\nenable DNSserver\ndaemon-reload\n"},
      {"no systemctl", true, "DNS Server service installation failed - No such file or directory (0x2)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dir.File("calls").c_str());
    // Has no effect in the second case, where the script that would read it is never run.
    Fail("enable", 1);
    ScopedEnv tool{"VELTRIN_SYSTEMCTL", c.missing_systemctl ? dir.File("no-such-systemctl") : dir.File("systemctl")};
    EXPECT_EQ(Install(program), c.output);
    EXPECT_FALSE(FileExists(unit));
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Setting("Directory"), "");
  }
}

TEST_F(ServiceControlTest, AFailedStartIsNotReportedAsStarted) {
  Fail("start", 5);
  EXPECT_EQ(Install(program),
            "DNS Server installed.\n"
            "DNS Server failed to start - systemctl start exited with status 5 (0x5)\n");
  // A failed start does not undo the install: the unit stays in place and enabled.
  EXPECT_TRUE(FileExists(unit));
}

// The program path comes from the file system: it must reach systemd as the
// same one word, and a name systemd would refuse is not installed at all.
TEST_F(ServiceControlTest, ExecStartNamesTheProgramExactly) {
  struct Case {
    std::string folder;
    std::string word;  // ExecStart value, "" for refused
    std::string output;
  } cases[] = {
      {"with space", "\"" + dir.File("with space/nimbard") + "\"", ""},
      {"100%", "\"" + dir.File("100%%/nimbard") + "\"", ""},
      {"a$b;c", "\"" + dir.File("a$b;c/nimbard") + "\"", ""},
      {"\xc3\xbc", "\"" + dir.File("\\xc3\\xbc/nimbard") + "\"", ""},
      {"quo\"te", "", "Unable to install DNS Server - Invalid argument (0x16)\n"},
      {"back\\slash", "", "Unable to install DNS Server - Invalid argument (0x16)\n"},
      {"new\nline", "", "Unable to install DNS Server - Invalid argument (0x16)\n"},
  };
  // The check by systemd itself runs only where the tool is installed; the comparison of the text
  // does not depend on it.
  bool have_analyzer = RunCommand("command -v systemd-analyze >/dev/null") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    unlink(unit.c_str());
    std::string path = dir.File(c.folder + "/nimbard");
    MakeProgram(path);
    std::string output = Install(path);
    if (c.word.empty()) {
      EXPECT_EQ(output, c.output);
      EXPECT_FALSE(FileExists(unit));
      continue;
    }
    std::string text = ReadTextFile(unit);
    // The newlines on both sides make this match the whole line, so extra words after the path
    // would fail.
    EXPECT_NE(text.find("\nExecStart=" + c.word + "\n"), std::string::npos) << text;
    if (have_analyzer) {
      // Fails when the unescaped name is not an executable file.
      EXPECT_EQ(RunCommand("systemd-analyze verify '" + unit + "' 2>&1"), 0);
    }
  }
}

TEST_F(ServiceControlTest, InstallResolvesThePathAndReportsAMissingProgram) {
  // The folder must exist, or other/.. could not be resolved.
  mkdir(dir.File("other").c_str(), 0755);
  Install(dir.File("other/../bin/nimbard"));
  // A plain path stands without quotes, unlike the names with special characters in the test
  // above.
  EXPECT_NE(ReadTextFile(unit).find("\nExecStart=" + program + "\n"), std::string::npos);
  unlink(unit.c_str());
  EXPECT_EQ(Install(dir.File("bin/missing")), "Unable to install DNS Server - No such file or directory (0x2)\n");
  EXPECT_FALSE(FileExists(unit));
}

TEST_F(ServiceControlTest, RemoveStopsDisablesAndDeletes) {
  const std::string kStopped = "\nDNS Server stopped.\nDNS Server deleted.\n";
  // The limit is 30 queries. Each answer that is not a stopped state adds a dot to the one in
  // "Stopping DNS Server.", and "failed" counts as stopped. So "deactivating, active, failed"
  // takes three queries and prints three dots in all.
  std::string thirty(30, '.');
  std::string thirty_queries;
  for (int i = 0; i < 30; i++) thirty_queries += "is-active DNSserver\n";
  struct Case {
    const char* name;
    std::string states;
    const char* failing;  // verb whose call fails
    bool unit_is_folder;  // so that deleting it fails
    std::string output;
    std::string calls;
    bool unit_left;
  } cases[] = {
      {"already stopped", "inactive\n", nullptr, false, "Stopping DNS Server." + kStopped,
       "stop DNSserver\nis-active DNSserver\ndisable DNSserver\ndaemon-reload\n", false},
      {"stops while polled", "deactivating\nactive\nfailed\n", nullptr, false, "Stopping DNS Server..." + kStopped,
       "stop DNSserver\nis-active DNSserver\nis-active DNSserver\nis-active DNSserver\n"
       "disable DNSserver\ndaemon-reload\n",
       false},
      {"never stops", "deactivating\n", nullptr, false,
       "Stopping DNS Server." + thirty + "\nDNS Server failed to stop.\nDNS Server deleted.\n",
       "stop DNSserver\n" + thirty_queries + "disable DNSserver\ndaemon-reload\n", false},
      {"stop refused", "inactive\n", "stop", false, kStopped,
       "stop DNSserver\nis-active DNSserver\ndisable DNSserver\ndaemon-reload\n", false},
      {"disable fails", "inactive\n", "disable", false,
       "Stopping DNS Server.\nDNS Server stopped.\n"
       "DNS Server failed to delete service - systemctl disable exited with status 1 (0x1)\n",
       "stop DNSserver\nis-active DNSserver\ndisable DNSserver\n", true},
      {"unit cannot be deleted", "inactive\n", nullptr, true,
       "Stopping DNS Server.\nDNS Server stopped.\n"
       "DNS Server failed to delete service - Is a directory (0x15)\n",
       "stop DNSserver\nis-active DNSserver\ndisable DNSserver\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The star stands outside the quotes so that the shell expands it to every failure file. rm
    // -rf also clears the unit when the case before made it a folder.
    RunCommand("rm -rf '" + unit + "' '" + dir.File("calls") + "' '" + dir.File("fail-") + "'*");
    if (c.unit_is_folder) {
      mkdir(unit.c_str(), 0755);
    } else {
      WriteTextFile(unit, "unit\n");
    }
    // Written anew for each case because the script deletes lines as it answers.
    WriteTextFile(dir.File("states"), c.states);
    if (c.failing) Fail(c.failing, 1);
    EXPECT_EQ(Remove(), c.output);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(FileExists(unit), c.unit_left);
  }
}

TEST_F(ServiceControlTest, RemoveWithoutAUnitTouchesNothing) {
  EXPECT_EQ(Remove(), "DNS Server failed to access service - No such file or directory (0x2)\n");
  // The unit file is looked for first, so systemctl is not even asked to stop the service.
  EXPECT_FALSE(FileExists(dir.File("calls")));
}

// ---- status reports ----

class ReportStatusTest : public ::testing::Test {
 protected:
  TempDir dir;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  void SetUp() override { ASSERT_GE(fd, 0); }
  void TearDown() override {
    close(fd);
    // Keeps the debug run of one test from silencing the reports of the next.
    DebugFlag.store(false);
  }
  // Binds the test's socket to a NOTIFY_SOCKET value.
  void Bind(const std::string& target) {
    // The target must not be empty and must fit in sun_path, as neither is checked here.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, target.data(), target.size());
    if (target[0] == '@') address.sun_path[0] = '\0';
    // Counts exactly the bytes of the name. An abstract name has no terminator, and its length is
    // part of it, so one byte more would make a different address.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
  }
  std::string Received() {
    char buffer[256];
    // A local datagram is queued by the time the send returns, so there is no need to wait, and an
    // empty result means that nothing was sent.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
  }
};

TEST_F(ReportStatusTest, SendsOneDatagramToPathOrAbstractSocket) {
  // The process number keeps runs at the same time apart, since abstract names are shared by the
  // whole network namespace.
  std::string targets[] = {dir.File("notify"), "@veltrin-notify-test-" + std::to_string(getpid())};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // A socket can be bound only once, so each target gets a new one; TearDown closes the last.
    close(fd);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Bind(target);
    ScopedEnv notify{"NOTIFY_SOCKET", target};
    EXPECT_TRUE(ReportStatus("READY=1\nSTATUS=Serving"));
    EXPECT_EQ(Received(), "READY=1\nSTATUS=Serving");
    EXPECT_TRUE(ReportStatus("STOPPING=1"));
    EXPECT_EQ(Received(), "STOPPING=1");
  }
}

TEST_F(ReportStatusTest, DebugRunSendsNothing) {
  Bind(dir.File("notify"));
  ScopedEnv notify{"NOTIFY_SOCKET", dir.File("notify")};
  DebugFlag.store(true);
  // Leaving the report out counts as success, so a debug run does not look like a failure to the
  // caller.
  EXPECT_TRUE(ReportStatus("READY=1"));
  EXPECT_EQ(Received(), "");
}

TEST_F(ReportStatusTest, UnreachableSocketIsAFailure) {
  for (std::string target :
       {dir.File("nobody"), std::string("relative/notify"), "/" + std::string(sizeof(sockaddr_un::sun_path), 'x')}) {
    SCOPED_TRACE(target);
    ScopedEnv notify{"NOTIFY_SOCKET", target};
    EXPECT_FALSE(ReportStatus("READY=1"));
  }
}

// ---- timer thread ----

class TimerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { StopFlag.store(0); }
  void TearDown() override {
    // The flag goes up before the signal, so that a thread woken by it finds the flag set. It is
    // lowered only after ResetTimer, ready for the next test.
    StopFlag.store(1);
    SignalTimer();
    ResetTimer();
    StopFlag.store(0);
  }
  static double SecondsToJoin() {
    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the measured wait.
    auto start = std::chrono::steady_clock::now();
    JoinTimerThread();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(TimerThreadTest, SignalAtStopEndsTheThreadAtOnce) {
  JoinTimerThread();  // never started: returns
  // Signalled while it waits, and before it has begun to wait.
  for (int delay_ms : {50, 0}) {
    SCOPED_TRACE(delay_ms);
    StopFlag.store(0);
    StartTimerThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    StopFlag.store(1);
    SignalTimer();
    // A wide limit for slow machines: it tells a prompt end from a thread that sleeps on, and does
    // not measure speed.
    EXPECT_LT(SecondsToJoin(), 5.0);
  }
}

TEST_F(TimerThreadTest, EndsOnStopFlagAfterItsPeriod) {
  SetTimerPeriod(std::chrono::milliseconds(20));
  StartTimerThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // No signal follows, so the thread has to notice the flag by itself when its 20 ms period runs
  // out.
  StopFlag.store(1);
  EXPECT_LT(SecondsToJoin(), 5.0);
}

}  // namespace
