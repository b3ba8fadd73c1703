// The settings file as the whole server meets it: a file it cannot read or a
// port out of range fails the start, a held settings lock does not stall it,
// and access entries that do not parse admit nobody.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

// The service run (no -debug), as systemd starts it.
CommandResult RunService(const TempDir& dir, const std::string& config) {
  // The settings file and the control socket both come from the environment and point into the
  // test's folder; env -u drops an inherited NOTIFY_SOCKET, so the run reports to no service
  // manager.
  return RunCommandLine("env -u NOTIFY_SOCKET VELTRIN_CONFIG=" + config + " VELTRIN_PIPE=" + dir.File("control.sock") +
                            " " + NIMBARD_PATH,
                        20);
}

// All cases use the same path in turn. Each puts a bad file or a folder there, runs the server
// until it exits, and expects status 1 and a message that gives the reason and the path.
TEST(SettingsStart, UnreadableFileOrBadPortFailsTheStart) {
  if (!RunningAsRoot()) GTEST_SKIP() << "nimbard runs only as root";
  TempDir dir;
  std::string config = dir.File("quorin.conf");
  // The valid part that each text case extends, so the oversized filler or the port is what the
  // start fails on.
  std::string base = "[Quorin]\nDirectory=" + dir.path() + "/\nLogDir=" + dir.path() + "/\n";
  struct Case {
    const char* name;
    std::string text;  // empty: a folder in place of the file
    // Text the output must contain. The port cases hold the number as written: 71144 cut to 16
    // bits would be 5608, a usable port, so a wrapped value must be neither accepted nor reported.
    const char* message;
  } cases[] = {
      {"over 1 MiB", base + "Port=5353\n" + std::string(1 << 20, '#') + "\n", "larger than 1 MiB"},
      {"a folder", "", "cannot be read"},
      {"port 0", base + "Port=0\n", "\"Port\" 0 in"},
      {"port 71144", base + "Port=71144\n", "\"Port\" 71144 in"},
      {"port -1", base + "Port=-1\n", "\"Port\" -1 in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      // The case before left a file here, and mkdir fails on a path that exists. The folder is
      // removed again at the end of the round, because the next case writes a file to the same
      // path.
      unlink(config.c_str());
      ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    } else {
      WriteTextFile(config, c.text);
    }
    CommandResult r = RunService(dir, config);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("nimbard: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(config), std::string::npos) << r.output;
    if (c.text.empty()) {
      ASSERT_EQ(rmdir(config.c_str()), 0);
    } else {
      EXPECT_EQ(ReadTextFile(config), c.text) << "the file is left as it was";
    }
  }
}

// Another process holding the settings lock (only root can open it) does
// not keep the server from starting and answering.
TEST(SettingsStart, HeldSettingsLockDoesNotStallTheStart) {
  if (!RunningAsRoot()) GTEST_SKIP() << "nimbard runs only as root";
  TempDir dir;
  ServerProcess server(dir, "");
  std::string lock_path = dir.File("quorin.conf.lock");
  // Opened before the fork, so parent and child share one open file description, which is what
  // flock locks.
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  // The child makes only system calls and leaves through _exit, so it never runs the test
  // program's exit handlers or flushes its copied output buffers.
  if (holder == 0) {
    char ok = flock(lock, LOCK_EX) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Keeps the descriptor, and with it the lock, until the parent kills this process.
    pause();
    _exit(0);
  }
  // The lock stays: the child still has its copy of the descriptor, and flock lets go only when
  // the last one is closed.
  close(lock);
  // With the parent's write end closed, the read below returns 0 if the child dies before writing,
  // instead of waiting forever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);
  bool started = server.Start();
  CommandResult dig = server.Dig("+short localhost A");
  // The holder is ended before the first ASSERT on the results, since a failing ASSERT returns
  // from the test and would leave it paused.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(started) << server.Log();
  EXPECT_NE(dig.output.find("127.0.0.1"), std::string::npos) << dig.output;
  EXPECT_NE(server.Log().find("lock"), std::string::npos) << "the skipped write is reported\n" << server.Log();
  struct stat st;
  ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Clients on addresses of their own inside a namespace: the server on
// 10.99.0.1, the outside client 10.99.0.2, and 10.99.0.3 the one client a
// valid entry behind the malformed ones admits.
TEST(SettingsAccess, MalformedEntriesAdmitNoOutsideClient) {
  PeerNetns ns("veltrin-acl", {"10.99.0.1", "10.99.0.2", "10.99.0.3"});
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns";
  const std::vector<std::string> malformed = {
      "Q Z U,10.77.1.300", "Q Z U,",    "Q Z U,10.99.0.1-::1",     "Q Z U,host.name",
      "Q Z U,10.88.0",     "Q Z U,-",   "Q Z U,10.99.0.1-10.99.0", "Q Z U,10.99.0.2x",
      "Q Z U,*-",          "Q Z U,a,b",
  };
  std::string access = "AccessControl=1\nAutoIf=0\n[Access]\n";
  // The malformed entries get the keys 0 to 9 and the valid one gets 10, so it takes effect only
  // if reading goes on past all the bad ones.
  for (size_t i = 0; i < malformed.size(); i++) access += std::to_string(i) + "=" + malformed[i] + "\n";
  access += std::to_string(malformed.size()) + "=Q,10.99.0.3\n";
  TempDir dir;
  WriteTextFile(dir.File("name.db"),
                "$ORIGIN home.lan.\n$TTL 300\n@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
                "@\tNS\tns1\nns1\tA\t10.99.0.1\npc\tA\t192.168.1.10\n");
  ServerProcess server(dir, "Domain=home.lan\n" + access);
  ns.Run([&] {
    // A failing ASSERT leaves only this lambda; the log checks after Run still take place.
    ASSERT_TRUE(server.Start()) << server.Log();
    std::string dig = "dig @10.99.0.1 -p " + std::to_string(server.port()) + " +time=2 +tries=1 ";
    // The -b option sets the source address, which decides whether the server sees the outside
    // client or the admitted one.
    CommandResult outside = RunCommandLine(dig + "-b 10.99.0.2 pc.home.lan A", 15);
    EXPECT_NE(outside.output.find("status: REFUSED"), std::string::npos) << outside.output;
    CommandResult transfer = RunCommandLine(dig + "-b 10.99.0.2 +tcp home.lan AXFR", 15);
    EXPECT_EQ(transfer.output.find("192.168.1.10"), std::string::npos) << transfer.output;
    // The doubled backslashes leave \n for the shell's printf, which turns it into the line breaks
    // nsupdate reads.
    CommandResult update = RunCommandLine(
        "sh -c 'printf \"server 10.99.0.1 " + std::to_string(server.port()) +
            "\\nlocal 10.99.0.2\\nzone home.lan\\nupdate add evil.home.lan 60 A 6.6.6.6\\nsend\\n\" | nsupdate'",
        15);
    EXPECT_NE(update.output.find("REFUSED"), std::string::npos) << update.output;
    // Shows that the refusals above come from the access list and not from a server that refuses
    // everybody.
    CommandResult admitted = RunCommandLine(dig + "-b 10.99.0.3 +short pc.home.lan A", 15);
    EXPECT_NE(admitted.output.find("192.168.1.10"), std::string::npos) << admitted.output;
    server.Stop();
  });
  std::string log = server.Log();
  for (size_t i = 0; i < malformed.size(); i++) {
    std::string line = "access entry " + std::to_string(i) + "=" + malformed[i] + " not understood";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << Tail(log);
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << line;
    }
  }
}

}  // namespace
