#include "server/net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "server/config/logging.h"

ListenerTable Listeners = [] {
  ListenerTable table;
  for (int i = 0; i < kMaxListeners; i++) table.tcp[i] = -1;
  return table;
}();

namespace {

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int CloseSocket(int socket) {
  if (socket >= 0) close(socket);
  return -1;
}

int OpenTcpConnection(uint32_t address, uint16_t port) { return OpenTcpConnection(IpFromIPv4(address), port); }

int OpenTcpConnection(const IpAddress& address, uint16_t port) {
  sockaddr_storage a;
  socklen_t a_length = ToSockaddr(address, port, &a);
  int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), a_length) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  pollfd p = {s, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (poll(&p, 1, 10000) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    close(s);
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  return s;
}

int OpenTcpListener(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  // A restart must not wait for old connections in TIME_WAIT; this still
  // refuses a second listener on the same port.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(address, port);
  // A short queue would drop the SYNs of a burst of connects, and each of
  // those clients would wait out a retransmission (a second or more).
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int OpenUdpSocket(uint32_t address, uint16_t port, bool reuse_port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a = Address(address, port);
  int one = 1;
  if ((reuse_port && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int OpenUpstreamIPv6Socket() {
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // IPv4 servers have their own socket: this one never takes mapped traffic.
  int one = 1;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool ReceiveAll(int socket, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = recv(socket, buffer + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

IpAddress DestinationOf(msghdr* header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(header); c; c = CMSG_NXTHDR(header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      // The local address the datagram reached; for a broadcast, the
      // receiving interface's own address, which a reply can leave from.
      if (info.ipi_spec_dst.s_addr == 0) return IpAddress{};
      return IpFromIPv4(info.ipi_spec_dst.s_addr);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      // The interface goes along: a link-local source means nothing without it.
      return IpFromIPv6(info.ipi6_addr.s6_addr, info.ipi6_ifindex);
    }
  }
  return IpAddress{};
}

void SetReplySource(msghdr* header, uint8_t* control, const IpAddress& local_address) {
  if (IsUnspecified(local_address)) {
    header->msg_control = nullptr;
    header->msg_controllen = 0;
    return;
  }
  memset(control, 0, kPacketInfoSpace);
  header->msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (IsIPv4(local_address)) {
    header->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info = {};
    info.ipi_spec_dst.s_addr = IPv4Of(local_address);
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return;
  }
  header->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo info = {};
  memcpy(&info.ipi6_addr, local_address.bytes, 16);
  // Only a link-local source is tied to the interface the question came
  // in on; a global one leaves by the route to the client.
  info.ipi6_ifindex = IsLinkLocalIPv6(local_address) ? local_address.scope : 0;
  memcpy(CMSG_DATA(c), &info, sizeof info);
}

ssize_t SendToUdpClient(const RequestContext* context, const uint8_t* reply, size_t length) {
  alignas(cmsghdr) uint8_t control[kPacketInfoSpace];
  iovec vector = {const_cast<uint8_t*>(reply), length};
  msghdr header = {};
  header.msg_name = const_cast<ClientSockaddr*>(&context->client_address);
  header.msg_namelen = SockaddrLength(context->client_address);
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  SetReplySource(&header, control, context->local_address);
  return sendmsg(context->client_socket, &header, MSG_DONTWAIT);
}

void LogUdpReply(const ClientSockaddr& client, ssize_t sent, uint16_t xid) {
  // The address is made text only when the line is written.
  char text[kIpTextSize];
  if (sent <= 0) {
    LOG(2, "%s %s udp reply failed %d\n", FormatIpAddress(IpOf(client), text), static_cast<int>(sent));
  } else {
    LOG(2, "%s %s udp reply len %d xid %u\n", FormatIpAddress(IpOf(client), text), static_cast<int>(sent), xid);
  }
}

void SendUdpReply(const RequestContext* context, const uint8_t* reply, int n, uint16_t xid) {
  ssize_t sent = SendToUdpClient(context, reply, static_cast<size_t>(n));
  LogUdpReply(context->client_address, sent, xid);
}
