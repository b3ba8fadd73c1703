#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/data_file.h"
#include "tests/support/test_support.h"

namespace {

constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link is reported as a link. With stat, a link to a regular file would
// pass the S_ISREG checks below. If the call fails, the zeroed struct comes back and those checks
// fail too.
struct stat LinkStat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A file another user left: owned by nobody where the test may give it away.
void PlantFile(const std::string& path, mode_t mode) {
  WriteTextFile(path, "planted\n");
  // A separate chmod sets the mode exactly, whatever the umask took away when the file was
  // created.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  if (RunningAsRoot()) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
}

TEST(ReplaceFileAtomically, TheNewFileIsOursWithTheFixedModeWhateverWasThere) {
  struct Case {
    const char* what;
    mode_t fixed;
    mode_t planted;  // 0: nothing there
    bool link;
  };
  const Case cases[] = {
      {"nothing there", 0644, 0, false},
      {"nothing there, private", 0600, 0, false},
      {"another user's open file", 0600, 0666, false},
      {"another user's setuid file", 0644, 04777, false},
      {"another user's strict file", 0644, 0400, false},
      {"a link to a secret", 0600, 0600, true},
  };
  // 022 takes nothing from 0644 or 0600, so the fixed modes can be compared as they stand.
  umask(022);
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("data");
    std::string secret = dir.File("secret");
    if (c.link) {
      WriteTextFile(secret, "secret\n");
      ASSERT_EQ(chmod(secret.c_str(), 0640), 0);
      ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    } else if (c.planted != 0) {
      PlantFile(path, c.planted);
    }
    ASSERT_TRUE(ReplaceFileAtomically(path, "new\n", c.fixed, ".data-XXXXXX")) << c.what;
    struct stat st = LinkStat(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    // Without root the planted file is the test's own, which may narrow.
    mode_t expected = RunningAsRoot() || c.link || c.planted == 0 ? c.fixed : c.fixed & c.planted;
    // Without root, 0644 over a planted 0400 gives 0400, and 0600 over 0666 gives 0600. The mask
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so one carried over would
    // show.
    EXPECT_EQ(st.st_mode & 07777, expected) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
    EXPECT_EQ(ReadTextFile(path), "new\n") << c.what;
    // The link must be replaced, not written through. The target's 0640 differs from the fixed
    // 0600, so a mode change that followed the link would show as well.
    if (c.link) {
      EXPECT_EQ(ReadTextFile(secret), "secret\n") << c.what;
      EXPECT_EQ(LinkStat(secret).st_mode & 07777, 0640u) << c.what;
    }
  }
}

// Each expected result is the bits both modes share: 0666 with 0644 gives 0644, and 0755 with 0600
// gives 0600.
TEST(ReplaceFileAtomically, OurOwnFileKeepsAStricterModeButNeverAWiderOne) {
  const mode_t cases[][3] = {
      // mode of our file, fixed mode, result
      {0600, 0644, 0600},
      {0640, 0644, 0640},
      {0666, 0644, 0644},
      {0755, 0600, 0600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.File("data");
    WriteTextFile(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), c[0]), 0);
    ASSERT_TRUE(ReplaceFileAtomically(path, "new\n", c[1], ".data-XXXXXX"));
    EXPECT_EQ(LinkStat(path).st_mode & 07777, c[2]) << std::oct << c[0] << " with " << c[1];
  }
}

// Root writing a file of the folder's owner (a service's settings file that
// may hold keys) must not take it from that user, nor open it wider.
TEST(ReplaceFileAtomically, RootKeepsTheOwnerOfAFileOfTheFoldersOwner) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give files away";
  struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Case {
    const char* what;
    uid_t folder;
    Owned old;
    Owned after;
  } cases[] = {
      {"the folder owner's 0640", kNobody, {kNobody, kNobody, 0640}, {kNobody, kNobody, 0640}},
      {"the folder owner's 0600", kNobody, {kNobody, 0, 0600}, {kNobody, 0, 0600}},
      {"root's with the service's group", 0, {0, kNobody, 0640}, {0, kNobody, 0640}},
      {"a third user's in the folder of another", kNobody, {1234, 1234, 0600}, {0, 0, 0644}},
      {"another user's in root's folder", 0, {kNobody, kNobody, 0640}, {0, 0, 0644}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), c.folder, c.folder), 0);
    std::string path = dir.File("quorin.conf");
    WriteTextFile(path, "old\n");
    ASSERT_EQ(chown(path.c_str(), c.old.uid, c.old.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.old.mode), 0);
    ASSERT_TRUE(ReplaceFileAtomically(path, "new\n", 0644, "quorin.conf.XXXXXX"));
    struct stat st = LinkStat(path);
    EXPECT_EQ(st.st_uid, c.after.uid);
    EXPECT_EQ(st.st_gid, c.after.gid);
    EXPECT_EQ(st.st_mode & 07777, c.after.mode);
    EXPECT_EQ(ReadTextFile(path), "new\n");
  }
}

TEST(ReplaceFileAtomically, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  std::string path = dir.File("data");
  WriteTextFile(path, "old\n");
  // A folder in the file's place cannot be renamed over.
  std::string folder = dir.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_FALSE(ReplaceFileAtomically(folder, "new\n", 0644, ".data-XXXXXX"));
  // The temporary's name starts with a dot, so ls needs -A to list it. grep needs -x to drop whole
  // names only, because ".data-..." also contains "data" and would otherwise be filtered out
  // unseen.
  std::string others = "ls -A '" + dir.path() + "' | grep -v -x -e data -e folder";
  EXPECT_EQ(RunCommand("test -z \"$(" + others + ")\""), 0) << "no temporary left";
  EXPECT_EQ(ReadTextFile(path), "old\n");
}

TEST(CreateFreshFile, ReplacesWhateverHadTheNameWithANewFile) {
  TempDir dir;
  std::string secret = dir.File("secret");
  WriteTextFile(secret, "secret\n");
  std::string link = dir.File("link.tmp");
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  std::string planted = dir.File("planted.tmp");
  PlantFile(planted, 0666);
  // Would cut 0644 down to 0600, so finding 0644 below shows that the requested mode holds against
  // the umask.
  umask(077);
  for (const std::string& path : {link, planted, dir.File("new.tmp")}) {
    int fd = CreateFreshFile(path, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_TRUE(WriteAllBytes(fd, "mine\n", 5));
    close(fd);
    struct stat st = LinkStat(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path << ": umask aside";
    EXPECT_EQ(st.st_uid, geteuid()) << path;
    EXPECT_EQ(ReadTextFile(path), "mine\n") << path;
  }
  umask(022);
  EXPECT_EQ(ReadTextFile(secret), "secret\n");
}

TEST(OpenDataFile, OnlyRegularFilesAreOpenedAndLinksNeverFollowed) {
  TempDir dir;
  std::string secret = dir.File("secret");
  WriteTextFile(secret, "secret\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(symlink(secret.c_str(), dir.File("link").c_str()), 0);
  // ELOOP is expected for this one too, not ENOENT: the link itself is refused, whether or not its
  // target exists.
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {"secret", 0}, {"link", ELOOP}, {"dangling", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}, {"missing", ENOENT},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // Cleared so that a code left by the previous case cannot satisfy the check.
    errno = 0;
    FILE* f = OpenDataStream(dir.File(c.name));
    // A FIFO without a writer must not hold the reader.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    if (c.error == 0) {
      ASSERT_NE(f, nullptr) << c.name;
      char line[16] = {};
      EXPECT_NE(fgets(line, sizeof line, f), nullptr);
      EXPECT_STREQ(line, "secret\n");
      // Callers get an ordinary blocking stream, and the close-on-exec flag keeps it from leaking
      // into programs started later.
      EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
      EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
      fclose(f);
    } else {
      EXPECT_EQ(f, nullptr) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
      // Reached with a stream only when the expectation above has failed, which does not end the
      // test.
      if (f) fclose(f);
    }
  }
  EXPECT_STREQ(DataFileError(ELOOP), "a symbolic link, not followed");
  EXPECT_STREQ(DataFileError(EINVAL), "not a regular file");
}

}  // namespace
