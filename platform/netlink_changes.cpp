/*
 * Talks to rtnetlink through libmnl in two ways. A dump opens a socket for one request, feeds the
 * replies to the callback and closes it. The change socket stays open between calls; its Wait
 * discards what it receives, so what changed must be learned from a fresh dump.
 */
#include "platform/netlink_changes.h"

#include <libmnl/libmnl.h>
#include <poll.h>
#include <sys/socket.h>

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

bool DumpIPv4Table(uint16_t type, size_t header_size, NetlinkCallback callback, void* data) {
  return DumpTable(AF_INET, type, header_size, callback, data);
}

bool DumpTable(uint8_t family_number, uint16_t type, size_t header_size, NetlinkCallback callback, void* data) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return false;
  bool ok = mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // mnl_cb_run rejects replies whose sequence number or port does not match the request.
  unsigned seq = static_cast<unsigned>(time(nullptr));
  if (ok) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    auto* family = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(nlh, header_size));
    family[0] = family_number;
    ok = mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0;
  }
  unsigned portid = mnl_socket_get_portid(nl);
  while (ok) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n <= 0) {
      ok = false;
      break;
    }
    int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, callback, data);
    // A dump can span several reads. MNL_CB_STOP comes with the closing NLMSG_DONE, or from a
    // callback that ends early; both count as success.
    if (r == MNL_CB_STOP) break;
    if (r < 0) ok = false;
  }
  mnl_socket_close(nl);
  return ok;
}

NetlinkChangeSocket::~NetlinkChangeSocket() { Close(); }

bool NetlinkChangeSocket::Open() {
  Close();
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return false;
  if (mnl_socket_bind(nl, groups_, MNL_SOCKET_AUTOPID) < 0) {
    int saved = errno;
    mnl_socket_close(nl);
    errno = saved;
    return false;
  }
  nl_ = nl;
  return true;
}

void NetlinkChangeSocket::Close() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
  nl_ = nullptr;
}

int NetlinkChangeSocket::Wait(int timeout_ms) {
  if (nl_ == nullptr) return -1;
  pollfd pfd = {mnl_socket_get_fd(nl_), POLLIN, 0};
  int ready = poll(&pfd, 1, timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  // POLLERR is let through to recv, because an overrun queue raises it too and must count as a
  // change.
  if (pfd.revents & POLLNVAL) return -1;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // Bounded, so that a flood of changes still lets the caller look at its
  // stop flag; what is left wakes the next call at once.
  for (int i = 0; i < 256; i++) {
    ssize_t n = recv(mnl_socket_get_fd(nl_), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    // The receive queue overran: changes were lost, which counts as one.
    if (n < 0 && errno == ENOBUFS) continue;
    // EAGAIN means the queue is drained. A signal here also returns 1, since poll had already
    // reported something.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
    return -1;
  }
  return 1;
}
