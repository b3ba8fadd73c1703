#include "platform/settings_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

SettingsDocument Parse(const std::string& text) {
  SettingsDocument doc;
  ParseSettingsDocument(text, &doc);
  return doc;
}

std::string Find(const SettingsDocument& doc, const char* section, const char* key) {
  std::string_view v;
  return FindSettingValue(doc, section, key, &v) ? std::string(v) : "<none>";
}

TEST(SettingsDocument, LookupRules) {
  // Blanks around section names and keys are dropped but those in values stay: "  Port =  5353" is
  // the key "Port" with the value "  5353".
  SettingsDocument doc = Parse(
      "Stray=before any section\n"
      "# comment=1\n"
      "; also=comment\n"
      "[Quorin]\r\n"
      "Domain=home.lan\r\n"
      "  Port =  5353\n"
      "garbage line without equals\n"
      "Odd=a=b \n"
      "Port=second\n"
      "[ Access ]\n"
      "0=Q Z U,192.168.1.0-192.168.1.255\n"
      "[quorin]\n"
      "Late=yes\n");
  EXPECT_EQ(Find(doc, "quorin", "DOMAIN"), "home.lan") << "names ignore case; CR stripped";
  EXPECT_EQ(Find(doc, "Quorin", "Port"), "  5353") << "value as it stands, first one wins";
  EXPECT_EQ(Find(doc, "Quorin", "Odd"), "a=b ") << "split at the first '='";
  EXPECT_EQ(Find(doc, "Quorin", "Late"), "yes") << "a repeated section header continues it";
  EXPECT_EQ(Find(doc, "Access", "0"), "Q Z U,192.168.1.0-192.168.1.255");
  // A key above the first header belongs to no section, and a comment does not become a key even
  // when it contains "=".
  EXPECT_EQ(Find(doc, "Quorin", "Stray"), "<none>");
  EXPECT_EQ(Find(doc, "Quorin", "# comment"), "<none>");
  EXPECT_EQ(Find(doc, "Access", "Domain"), "<none>");
}

TEST(SettingsDocument, WritesKeepCommentsOrderAndCase) {
  SettingsDocument doc = Parse(
      "# hand-written\n"
      "[Quorin]\n"
      "Domain=home.lan\n"
      "Unknown=kept\n"
      "DOMAIN=duplicate\n"
      "\n"
      "[Other]\n"
      "x=1\n");
  // The first match keeps its place and its spelling "Domain" and gets the new value, while the
  // later "DOMAIN" line goes. A new key lands behind the last one of its section, before the blank
  // line; a new section goes to the end with a blank line in front.
  SetSettingValue(&doc, "quorin", "domain", "office.lan");
  SetSettingValue(&doc, "Quorin", "Port", "5353");
  SetSettingValue(&doc, "Access", "0", "Q,*");
  EXPECT_EQ(SerializeSettingsDocument(doc),
            "# hand-written\n"
            "[Quorin]\n"
            "Domain=office.lan\n"
            "Unknown=kept\n"
            "Port=5353\n"
            "\n"
            "[Other]\n"
            "x=1\n"
            "\n"
            "[Access]\n"
            "0=Q,*\n");
  EXPECT_TRUE(DeleteSettingValue(&doc, "QUORIN", "unknown"));
  EXPECT_FALSE(DeleteSettingValue(&doc, "Quorin", "Unknown")) << "already gone";
  EXPECT_FALSE(DeleteSettingValue(&doc, "Missing", "x")) << "no such section";
  EXPECT_EQ(Find(doc, "Quorin", "Unknown"), "<none>");
}

TEST(SettingsDocument, NamesAndValuesFromOutsideAreChecked) {
  for (const char* good : {"Quorin", "Access", "DNS-Port1", "0", "a_b.c"})
    EXPECT_TRUE(IsValidSettingName(good)) << good;
  // "]", "=" and a line break have a meaning in the file format, so a name holding one would not
  // read back as the same name.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "x]", "k=v", "\xc3\xa4", "a\nb"})
    EXPECT_FALSE(IsValidSettingName(bad)) << bad;
  EXPECT_FALSE(IsValidSettingName(std::string(256, 'a').c_str()));
  EXPECT_TRUE(IsValidSettingName(std::string(255, 'a').c_str()));
  // "=" and brackets are harmless in a value, because a line is split at its first "=". A line
  // break would end the value and start a line of its own.
  EXPECT_TRUE(IsStorableSettingValue("any text = with [brackets]"));
  EXPECT_FALSE(IsStorableSettingValue("two\nlines"));
  EXPECT_FALSE(IsStorableSettingValue("cr\r"));
}

TEST(SettingsFile, UnreadableFileIsNeitherReadNorOverwritten) {
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  // Over the limit by its first two lines and the last newline. It begins with a valid setting, so
  // a reader that just stopped at the limit would seem to succeed, and the following write would
  // lose the rest.
  std::string huge = "[Quorin]\nPort=1\n" + std::string(kMaxSettingsFileSize, '#') + "\n";
  WriteTextFile(path, huge);
  SettingsDocument doc;
  EXPECT_FALSE(LoadSettingsFile(path, &doc));
  EXPECT_FALSE(UpdateSettingsFile(path, [](SettingsDocument* d) {
    SetSettingValue(d, "Quorin", "Port", "2");
    return true;
  }));
  EXPECT_EQ(ReadTextFile(path), huge);
}

TEST(SettingsFile, MissingFileIsAnEmptyStoreAndAWriteCreatesItsFolder) {
  TempDir dir;
  // Neither "etc" nor "veltrin" exists yet, so the write has to create both levels.
  std::string path = dir.File("etc/veltrin/quorin.conf");
  SettingsDocument doc;
  EXPECT_TRUE(LoadSettingsFile(path, &doc));
  EXPECT_TRUE(doc.lines.empty());
  EXPECT_TRUE(UpdateSettingsFile(path, [](SettingsDocument* d) {
    SetSettingValue(d, "Quorin", "Port", "2");
    return true;
  }));
  // No blank line is put before a section that opens the file, unlike one added behind others.
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=2\n");
}

TEST(SettingsDocument, SectionValuesInOnePass) {
  // "1=" is listed with an empty value, and the second "0" is skipped although it stands under a
  // repeated header.
  SettingsDocument doc = Parse(
      "[Access]\n"
      "0=Q,10.0.0.1\n"
      "1=\n"
      "[Quorin]\n"
      "0=not this section\n"
      "[access]\n"
      "0=Z,10.0.0.9\n"
      "2 = U,10.0.0.2\n");
  std::vector<SettingsValue> values;
  CollectSectionValues(doc, "ACCESS", &values);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].key, "0");
  EXPECT_EQ(values[0].value, "Q,10.0.0.1") << "the first one wins, as for FindSettingValue";
  EXPECT_EQ(values[1].key, "1");
  EXPECT_EQ(values[1].value, "");
  EXPECT_EQ(values[2].key, "2");
  EXPECT_EQ(values[2].value, " U,10.0.0.2");
  // values still holds the three entries from the call above, so an empty result shows that the
  // output is cleared first.
  CollectSectionValues(doc, "None", &values);
  EXPECT_TRUE(values.empty());
}

TEST(SettingsFile, ReadErrorsNameTheirCause) {
  TempDir dir;
  SettingsDocument doc;
  EXPECT_EQ(ReadSettingsFile(dir.File("missing.conf"), &doc), 0);
  WriteTextFile(dir.File("big.conf"), std::string(kMaxSettingsFileSize + 1, '#'));
  EXPECT_EQ(ReadSettingsFile(dir.File("big.conf"), &doc), EFBIG);
  WriteTextFile(dir.File("edge.conf"), std::string(kMaxSettingsFileSize, '#'));
  EXPECT_EQ(ReadSettingsFile(dir.File("edge.conf"), &doc), 0) << "exactly 1 MiB is still read";
  ASSERT_EQ(mkdir(dir.File("folder.conf").c_str(), 0755), 0);
  EXPECT_EQ(ReadSettingsFile(dir.File("folder.conf"), &doc), EINVAL);
  ASSERT_EQ(mkfifo(dir.File("fifo.conf").c_str(), 0644), 0);
  EXPECT_EQ(ReadSettingsFile(dir.File("fifo.conf"), &doc), EINVAL) << "and returns at once";
  // The same document went through each read, and after a failed one it must hold no lines.
  EXPECT_TRUE(doc.lines.empty());
}

// Returns 0 when nothing is there, which no caller expects, so a missing file fails the
// comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One complete update, lock included. The lock tests use it as their writer and judge it by its
// result, the file and errno.
bool SetPort(const std::string& path, const char* port) {
  return UpdateSettingsFile(path, [port](SettingsDocument* d) {
    SetSettingValue(d, "Quorin", "Port", port);
    return true;
  });
}

TEST(SettingsLock, OnlyTheOwnerCanOpenTheLockFile) {
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ASSERT_TRUE(SetPort(path, "1"));
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
  // The folder is opened to 0755 first; otherwise the child could be turned away by the folder,
  // and EACCES would say nothing about the lock file.
  if (RunningAsRoot()) {
    // What counts: another user cannot open it, so cannot hold it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since after setuid the process may no longer change it. The child
      // leaves with _exit so that it runs neither the destructor of TempDir nor the rest of the
      // test program. Status 2 means the switch of user failed, 1 that the open did not end in
      // EACCES.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(open((path + ".lock").c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // A lock file others can open (an older version's, or planted) is replaced.
  ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
  // Kept open until the inode numbers are compared: while a descriptor refers to the old file, its
  // number cannot be given to the new one.
  int old_lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(old_lock, 0);
  ASSERT_EQ(fchmod(old_lock, 0644), 0);
  ASSERT_TRUE(SetPort(path, "2"));
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
  struct stat old_stat, new_stat;
  ASSERT_EQ(fstat(old_lock, &old_stat), 0);
  ASSERT_EQ(stat((path + ".lock").c_str(), &new_stat), 0);
  // A new inode is needed, not just a new mode, because a process that already has the old file
  // open could still lock it.
  EXPECT_NE(old_stat.st_ino, new_stat.st_ino);
  close(old_lock);

  // A link in its place is never followed.
  ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
  WriteTextFile(dir.File("target"), "keep");
  ASSERT_EQ(chmod(dir.File("target").c_str(), 0644), 0);
  ASSERT_EQ(symlink(dir.File("target").c_str(), (path + ".lock").c_str()), 0);
  EXPECT_FALSE(SetPort(path, "3"));
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=2\n");
  EXPECT_EQ(ModeOf(dir.File("target")), 0644u);
}

// A server running as its own user and root tools write one settings file in
// a folder of that user: each must take the other's lock as it stands, and
// what root makes there must stay usable by the folder's owner.
TEST(SettingsLock, RootAndTheFoldersOwnerShareOneLock) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t kNobody = 65534, kOther = 1234;
  struct Owned {
    uid_t uid;
    mode_t mode;
  };
  struct Case {
    const char* what;
    uid_t folder;
    bool lock_there;
    Owned lock;
    bool kept;  // the same lock file afterwards
    Owned after;
  } cases[] = {
      {"own 0600", 0, true, {0, 0600}, true, {0, 0600}},
      {"the folder owner's 0600", kNobody, true, {kNobody, 0600}, true, {kNobody, 0600}},
      {"another user's in our folder", 0, true, {kNobody, 0600}, false, {0, 0600}},
      {"another user's in the folder of a third", kNobody, true, {kOther, 0600}, false, {kNobody, 0600}},
      {"the folder owner's 0644", kNobody, true, {kNobody, 0644}, false, {kNobody, 0600}},
      {"own 0640", 0, true, {0, 0640}, false, {0, 0600}},
      {"made by root in a folder of another user", kNobody, false, {0, 0}, false, {kNobody, 0600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), c.folder, c.folder), 0);
    std::string lock = dir.File("quorin.conf.lock");
    struct stat before = {};
    if (c.lock_there) {
      WriteTextFile(lock, "");
      ASSERT_EQ(chown(lock.c_str(), c.lock.uid, c.lock.uid), 0);
      ASSERT_EQ(chmod(lock.c_str(), c.lock.mode), 0);
      ASSERT_EQ(stat(lock.c_str(), &before), 0);
    }
    // Held open, so that a replacement cannot get the same inode number.
    int old_lock = c.lock_there ? open(lock.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_TRUE(SetPort(dir.File("quorin.conf"), "1"));
    if (old_lock >= 0) close(old_lock);
    struct stat after = {};
    ASSERT_EQ(lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(c.lock_there && after.st_ino == before.st_ino, c.kept);
    EXPECT_EQ(after.st_uid, c.after.uid);
    EXPECT_EQ(after.st_mode & 07777, c.after.mode);
  }
}

// The other side: the folder's owner finds a lock root made before it gave
// locks away (one it cannot open) and makes its own instead of failing;
// root then takes that one as it is, and a root write leaves the file the
// owner's.
TEST(SettingsLock, TheFoldersOwnerReplacesALockItCannotOpen) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to change users";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string folder = dir.File("etc");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  std::string path = folder + "/quorin.conf";
  std::string lock = path + ".lock";
  WriteTextFile(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(SetPort(path, "1") ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  ino_t servers_lock = st.st_ino;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  ASSERT_TRUE(SetPort(path, "2"));
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, servers_lock);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=2\n");
}

// The lock held by another process: the writer gives up after a bounded
// wait instead of hanging, and succeeds once the lock is free.
TEST(SettingsLock, WaitForAnotherHolderIsBounded) {
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ASSERT_TRUE(SetPort(path, "1"));
  // The order matters: the first round must fail and leave Port=1, the second loosens the mode of
  // the same lock file and must succeed.
  for (bool loose : {false, true}) {
    SCOPED_TRACE(loose ? "lock file open to others" : "lock file 0600");
    if (loose) {
      ASSERT_EQ(chmod((path + ".lock").c_str(), 0644), 0);
    }
    // Tells the parent when the child really holds the lock; without it the writer could get there
    // first.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = open((path + ".lock").c_str(), O_RDONLY);  // flock needs no write access
      char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    // With its own copy of the write end closed, the read below returns 0 if the child dies early,
    // instead of waiting forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    auto start = std::chrono::steady_clock::now();
    bool written = SetPort(path, loose ? "3" : "2");
    // Saved at once, before later calls can change errno.
    int error = errno;
    auto waited = std::chrono::steady_clock::now() - start;
    if (loose) {
      // Replaced: the holder's lock no longer counts.
      EXPECT_TRUE(written);
      EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(error, EWOULDBLOCK);
      EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=1\n");
    }
    EXPECT_LT(waited, std::chrono::seconds(30)) << "returns rather than waiting for the holder";
    // The child's end closes its descriptor and so releases the lock. Waiting for it makes sure
    // that the lock is free before the next round or the final write.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(SetPort(path, "4"));
  EXPECT_EQ(ReadTextFile(path), "[Quorin]\nPort=4\n");
}

}  // namespace
