// The server's sockets and the helpers every path opens, closes, reads and
// writes them with. Uses nothing else of net/.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "server/net/request_context.h"

// Up to 16 IPv4 listeners (one per selected interface address), then the
// IPv6 ones.
constexpr int kMaxListeners = 32;

// The TCP listeners, one per address; the UDP sockets of each address are
// the UDP loops' own (udp_loop.h), in the same slots.
struct ListenerTable {
  int tcp[kMaxListeners];
};
// Filled and emptied by the main loop (BindListeners, CloseListeners).
extern ListenerTable Listeners;

int CloseSocket(int socket);
// Connects within 10 seconds, else -1.
int OpenTcpConnection(uint32_t address, uint16_t port);
int OpenTcpConnection(const IpAddress& address, uint16_t port);
int OpenTcpListener(uint32_t address, uint16_t port);
// reuse_port: SO_REUSEPORT, so the other UDP loops bind the same address
// and port and the kernel spreads clients across them.
int OpenUdpSocket(uint32_t address, uint16_t port, bool reuse_port = false);
// An IPv6-only UDP socket on the wildcard and a port the kernel picks: the
// source of forwards to IPv6 servers.
int OpenUpstreamIPv6Socket();

// Reads exactly size bytes from a stream socket; false on close, error or
// the socket's receive time-out.
bool ReceiveAll(int socket, uint8_t* buffer, size_t size);

// Room for the one control message a UDP datagram carries: the address it
// was sent to, or the address a reply leaves from.
constexpr size_t kPacketInfoSpace = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                        ? CMSG_SPACE(sizeof(in6_pktinfo))
                                        : CMSG_SPACE(sizeof(in_pktinfo));
// The local address a received datagram was sent to (an IPv6 one with the
// arriving interface as its scope), unspecified when not told.
IpAddress DestinationOf(msghdr* header);
// Makes the reply leave from local_address (unspecified: the kernel
// chooses), with control (kPacketInfoSpace bytes) holding the control
// message.
void SetReplySource(msghdr* header, uint8_t* control, const IpAddress& local_address);

// Sends a reply to a UDP client from the context's listening socket, with
// the address its question was sent to as the source.
ssize_t SendToUdpClient(const RequestContext* context, const uint8_t* reply, size_t length);
// The log line of a UDP reply to a client: its length, or the failure.
void LogUdpReply(const ClientSockaddr& client, ssize_t sent, uint16_t xid);
// SendToUdpClient, and its log line.
void SendUdpReply(const RequestContext* context, const uint8_t* reply, int n, uint16_t xid);
