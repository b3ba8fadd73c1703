/*
 * Opens both ends of the local control socket and runs single request and reply exchanges over it.
 * The listener uses the client's connect function to learn whether a server is already serving the
 * path.
 */
#include "platform/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string ControlSocketPath() {
  const char* env = getenv("VELTRIN_PIPE");
  return env && *env ? env : "/run/veltrin_dns_server";
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The path needs room for its NUL; with Linux's 108-byte sun_path, 107 characters are the limit.
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int OpenControlListener(const std::string& path) {
  sockaddr_un a;
  if (!FillAddress(path, &a)) return -1;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // A socket file left by an earlier run that no one serves any more.
  int probe = ConnectControlSocket(path);
  if (probe >= 0) {
    close(probe);
    close(s);
    return -1;  // another server is running
  }
  // bind refuses an existing name, so the leftover goes first, but only after the probe found no
  // one there.
  unlink(path.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int ConnectControlSocket(const std::string& path) {
  sockaddr_un a;
  if (!FillAddress(path, &a)) return -1;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

long ControlTransact(int fd, void* message, size_t length, size_t capacity) {
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  if (send(fd, message, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return -1;
  // A server that does not answer within 10 seconds is taken as gone.
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  ssize_t n = recv(fd, message, capacity, 0);
  return n > 0 ? n : -1;
}
