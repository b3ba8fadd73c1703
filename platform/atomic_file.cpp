#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool WriteAllBytes(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// Whether a replacement of path, a regular file old, keeps its owner and
// mode: always for our own file; for root also a file of the folder's owner
// (that user could replace it anyway), so that a root tool writing a file of
// a service's user never takes the file away from that service.
bool KeepsOldFile(const std::string& path, const struct stat& old) {
  if (!S_ISREG(old.st_mode)) return false;
  if (old.st_uid == geteuid()) return true;
  if (geteuid() != 0) return false;
  struct stat folder;
  return stat(FolderOf(path).c_str(), &folder) == 0 && folder.st_uid == old.st_uid;
}

}  // namespace

mode_t ReplacementMode(const std::string& path, mode_t mode) {
  mode &= 0777;
  struct stat old;
  if (lstat(path.c_str(), &old) == 0 && KeepsOldFile(path, old)) mode &= old.st_mode;
  return mode;
}

int CreateFreshFile(const std::string& path, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    errno = error;
    return -1;
  }
  return fd;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view text, mode_t mode, const char* temp_template) {
  std::string folder = FolderOf(path);
  std::string temporary = folder + "/" + temp_template;
  // mkostemp creates with O_CREAT|O_EXCL and mode 0600; the final mode is set
  // before any byte is written.
  int fd = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = true;
  struct stat old;
  if (geteuid() == 0 && lstat(path.c_str(), &old) == 0 && KeepsOldFile(path, old) &&
      (old.st_uid != 0 || old.st_gid != 0)) {
    ok = fchown(fd, old.st_uid, old.st_gid) == 0;
  }
  // After the chown, which may clear mode bits.
  ok = ok && fchmod(fd, ReplacementMode(path, mode)) == 0;
  ok = ok && WriteAllBytes(fd, text.data(), text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}
