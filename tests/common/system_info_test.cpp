/*
 * Checks how the program finds its own folder and how it decides whether a process or a socket
 * peer is an administrator. The folder tests compare against /proc/self/exe; the token tests fill
 * a PeerToken by hand or read it from a socket, then pass it to IsAdminToken, which also depends
 * on the AdminGroups setting in a temporary file.
 */
#include "common/system_info.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/settings.h"
#include "tests/support/test_support.h"

namespace {

TEST(ModuleDirectory, CutsBehindTheLastSlash) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"/opt/tools/server", "/opt/tools/"}, {"server", ""}, {"/server", "/"}};
  for (const Case& c : cases) {
    char buffer[64];
    strcpy(buffer, c.path);
    EXPECT_EQ(CutToDirectory(buffer, static_cast<int>(strlen(buffer))), static_cast<int>(strlen(c.dir)));
    EXPECT_STREQ(buffer, c.dir);
  }
}

TEST(ModuleDirectory, IsTheFolderOfTheRunningProgram) {
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string expected(exe, strrchr(exe, '/') + 1);
  char dir[PATH_MAX];
  EXPECT_EQ(ModuleDirectory(dir, sizeof dir), static_cast<int>(expected.size()));
  EXPECT_EQ(dir, expected);
  // A buffer that the path fills loses the path's last character, then the
  // name behind the last "/".
  char small[4];
  // Four bytes leave room for three characters of the path, such as "/ho", whose last slash is the
  // first byte. That holds as long as the top folder's name has at least two characters.
  EXPECT_EQ(ModuleDirectory(small, sizeof small), 1);
  EXPECT_STREQ(small, "/");
}

TEST(IsProcessAdmin, RootYesUnprivilegedUserNo) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root";
  EXPECT_EQ(IsProcessAdmin(), 1);
  // Giving up root cannot be undone, so a child does it. The group goes first, because setgid
  // needs the privilege that setuid drops. Exit status 2 means the ids could not be changed, 1
  // that the child still counted as admin.
  pid_t child = fork();
  if (child == 0) {
    // setuid away from root clears the effective capabilities too
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(IsProcessAdmin() == 0 ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class AdminTokenTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
};

TEST_F(AdminTokenTest, RootOrAMemberOfAnAdminGroup) {
  group* g = getgrgid(0);
  ASSERT_NE(g, nullptr);
  std::string root_group = g->gr_name;
  // The unknown first name must be skipped without ending the search of the list.
  ASSERT_EQ(WriteSetting("Quorin", "AdminGroups", ("nosuchgroup, " + root_group).c_str()), 1);

  PeerToken token = {};
  token.uid = 0;
  token.gid = 12345;
  EXPECT_EQ(IsAdminToken(&token), 1) << "uid 0";

  token.uid = 1000;
  EXPECT_EQ(IsAdminToken(&token), 0) << "no admin group";
  token.gid = 0;
  EXPECT_EQ(IsAdminToken(&token), 1) << "primary group";
  token.gid = 12345;
  token.groups[0] = 54321;
  // The match sits at index 1, behind a group that is no admin, so looking at the first entry
  // alone would fail.
  token.groups[1] = 0;
  token.group_count = 2;
  EXPECT_EQ(IsAdminToken(&token), 1) << "supplementary group";

  ASSERT_EQ(WriteSetting("Quorin", "AdminGroups", "nosuchgroup"), 1);
  // The token is the one just accepted; only the stored list has changed, and the next check must
  // follow it.
  EXPECT_EQ(IsAdminToken(&token), 0);
}

TEST_F(AdminTokenTest, PeerOfALocalSocketIsTheConnectingProcess) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  PeerToken token;
  // Both ends of the pair belong to this process, so the peer's ids must be its own.
  ASSERT_TRUE(ReadPeerToken(fds[0], &token));
  EXPECT_EQ(token.uid, getuid());
  EXPECT_EQ(token.gid, getgid());
  EXPECT_EQ(token.pid, getpid());
  EXPECT_EQ(IsAdminToken(&token), IsAdminToken(nullptr));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
