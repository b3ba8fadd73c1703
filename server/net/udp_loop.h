// What one UDP receive loop owns: its listening sockets, its upstream
// sockets, the datagrams it read and the replies it queued, and the forwards
// it sent. A reply from upstream comes back on the socket its question left
// from, so it always reaches the loop that holds the forward, and nothing on
// that path is shared with the other loops.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "server/engine/engine_state.h"
#include "server/engine/reply_writer.h"
#include "server/net/pending_forwards.h"
#include "server/net/sockets.h"

// UDP receive loops at most ("Threads").
constexpr int kMaxUdpLoops = 16;

// Datagrams read from a listening socket at once, and served in one pass of
// the loop while they are answered locally.
constexpr int kUdpBatch = 32;
constexpr size_t kUdpRequestSize = 1536;
constexpr size_t kUdpOverTcpRequestSize = 2010;
constexpr int kUdpReplyCapacity = 1500;

// Datagrams read from one listening socket with a single recvmmsg and not
// yet served.
struct HeldDatagrams {
  int socket = -1;
  int count = 0;
  int next = 0;
  mmsghdr headers[kUdpBatch];
  iovec vectors[kUdpBatch];
  ClientSockaddr sources[kUdpBatch];
  alignas(cmsghdr) uint8_t controls[kUdpBatch][kPacketInfoSpace];  // where each was sent
  uint8_t data[kUdpBatch][kUdpRequestSize];
};

// The local replies that leave together with one sendmmsg.
struct QueuedReplies {
  int socket = -1;
  int count = 0;
  mmsghdr headers[kUdpBatch];
  iovec vectors[kUdpBatch];
  ClientSockaddr targets[kUdpBatch];
  alignas(cmsghdr) uint8_t controls[kUdpBatch][kPacketInfoSpace];  // the source of each
  uint16_t xids[kUdpBatch];
  uint8_t data[kUdpBatch][kUdpReplyCapacity];
};

// Upstream replies read with one recvmmsg, and the relayed ones that leave
// for their clients with one sendmmsg (grouped by the socket they leave from).
struct UpstreamReplies {
  mmsghdr headers[kUdpBatch];
  iovec vectors[kUdpBatch];
  sockaddr_storage sources[kUdpBatch];
  uint8_t data[kUdpBatch][65535];  // whole: a long reply is cut for the client later
  int socket = -1;
  int count = 0;
  mmsghdr relayed[kUdpBatch];
  iovec relayed_vectors[kUdpBatch];
  ClientSockaddr targets[kUdpBatch];
  alignas(cmsghdr) uint8_t controls[kUdpBatch][kPacketInfoSpace];  // the source of each
  uint16_t xids[kUdpBatch];
  uint8_t composed[kUdpBatch][kMaxUdpReply];  // replies made from aliases
};

struct UdpLoop {
  UdpLoop() {
    for (int& s : udp) s = -1;
  }
  // Slot by slot as Listeners.tcp: this loop's socket on each address
  // (bound with SO_REUSEPORT beside the other loops' when there are several).
  int udp[kMaxListeners];
  int upstream = -1;   // IPv4 forwards leave and return here
  int upstream6 = -1;  // the same for IPv6 servers (-1 where the host has none)
  // Loops other than the main one: their thread, told to end by stop and a
  // write to wake (made once, kept for the process's life).
  std::thread thread;
  std::atomic<bool> stop{false};
  int wake = -1;
  // The stores, and this loop's own counters (set before the loop runs).
  EngineState state{};
  // Touched by the loop's own thread only while it runs.
  PendingForwards pending;
  int reply_outstanding = 0;  // a forward went out and no reply came since
  HeldDatagrams held;
  QueuedReplies replies;
  UpstreamReplies upstream_replies;
  // Buffers of the queue for the upstream worker.
  alignas(cmsghdr) uint8_t control[kPacketInfoSpace];
  uint8_t queued_request[2 + kUdpOverTcpRequestSize];
  uint8_t queued_reply[kUdpReplyCapacity];
};
