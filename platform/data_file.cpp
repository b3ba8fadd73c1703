/*
 * Opens first and judges afterwards: the type is checked on the open descriptor, so the file that
 * was checked is the file that is read. The data file calls build on this one opener with links
 * refused.
 */
#include "platform/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int OpenRegularFile(const std::string& path, bool follow_links, struct stat* st) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat own;
  if (st == nullptr) st = &own;
  int error = 0;
  if (fstat(fd, st) != 0) {
    error = errno;
  } else if (!S_ISREG(st->st_mode)) {
    error = EINVAL;
  } else {
    // Nonblocking mode was wanted for the open alone; later reads get an ordinary descriptor.
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int OpenDataFile(const std::string& path) { return OpenRegularFile(path, false); }

FILE* OpenDataStream(const std::string& path) {
  int fd = OpenDataFile(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    // When fdopen fails the descriptor is still ours to close, and close may overwrite errno.
    int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

const char* DataFileError(int error) {
  if (error == ELOOP) return "a symbolic link, not followed";
  if (error == EINVAL) return "not a regular file";
  return strerrordesc_np(error);
}
