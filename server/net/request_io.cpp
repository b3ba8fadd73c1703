#include "server/net/request_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/address.h"
#include "common/guarded.h"
#include "server/engine/access_list.h"
#include "server/engine/alias_reply.h"
#include "common/dns_message.h"
#include "server/engine/reply_writer.h"
#include "server/net/contexts.h"
#include "server/engine/statistics.h"
#include "server/net/server_state.h"
#include "server/net/pending_forwards.h"
#include "server/net/sockets.h"
#include "server/net/stale_answers.h"
#include "server/engine/query_processor.h"
#include "server/forward/reply_scan.h"
#include "server/net/tcp_forwards.h"
#include "server/net/tcp_input.h"
#include "server/net/tls_channel.h"
#include "server/net/upstream.h"
#include "server/net/upstream_metrics.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"

// Tests shorten the idle time through VELTRIN_TCP_IDLE_SECONDS.
int TcpIdleSeconds = [] {
  const char* text = getenv("VELTRIN_TCP_IDLE_SECONDS");
  int seconds = text ? atoi(text) : 0;
  return seconds > 0 ? seconds : 30;
}();

namespace {

constexpr int kTcpReplyCapacity = 1496;

// The UDP-over-TCP queue; QueueWake tells the worker that a request
// arrived. dropped counts the questions given up for room since the queue
// was last empty, so a burst is logged once.
struct ForwardQueue {
  RequestContext* head = nullptr;
  RequestContext* tail = nullptr;
  int length = 0;
  int dropped = 0;
  bool worker_running = false;
};
Guarded<ForwardQueue> Queue;
int QueueWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

std::atomic<int> TcpClients{0};

// The client's address is made text only when a line is written.
void LogReceive(const ClientSockaddr& client, ssize_t n, uint16_t xid, int error) {
  char text[kIpTextSize];
  if (n >= 2) {
    LOG(2, "%s %s udp request len %d xid %u\n", FormatIpAddress(IpOf(client), text), static_cast<int>(n), xid);
  } else if (n < 0 && error != ECONNREFUSED) {
    // A refused earlier datagram is reported on the next receive: ignore it.
    LOG(2, "%s %s udp request recv error %u\n", FormatIpAddress(IpOf(client), text), static_cast<unsigned>(error));
  }
}

ssize_t ReceiveFrom(UdpLoop& loop, int socket, uint8_t* buffer, size_t size, RequestContext* context) {
  uint8_t* control = loop.control;
  iovec vector = {buffer, size};
  msghdr header = {};
  header.msg_name = &context->client_address;
  header.msg_namelen = sizeof context->client_address;
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof loop.control;
  ssize_t n = recvmsg(socket, &header, MSG_DONTWAIT);
  context->client_address_length = static_cast<int32_t>(header.msg_namelen);
  if (n >= 0) context->local_address = DestinationOf(&header);
  return n;
}

}  // namespace

namespace {

void FlushReplies(QueuedReplies& replies) {
  int i = 0;
  while (i < replies.count) {
    int sent = sendmmsg(replies.socket, replies.headers + i, static_cast<unsigned>(replies.count - i), MSG_DONTWAIT);
    if (sent <= 0) {
      // The first of the rest could not go: report it and try the others.
      LogUdpReply(replies.targets[i], -1, replies.xids[i]);
      i++;
      continue;
    }
    for (int k = i; k < i + sent; k++) {
      LogUdpReply(replies.targets[k], replies.headers[k].msg_len, replies.xids[k]);
    }
    i += sent;
  }
  replies.count = 0;
}

// Queues the reply written into the next free reply slot.
void QueueReply(UdpLoop& loop, const RequestContext* context, int length) {
  int k = loop.replies.count++;
  loop.replies.socket = loop.held.socket;
  loop.replies.targets[k] = context->client_address;
  loop.replies.xids[k] = context->client_xid;
  loop.replies.vectors[k] = {loop.replies.data[k], static_cast<size_t>(length)};
  loop.replies.headers[k] = {};
  loop.replies.headers[k].msg_hdr.msg_name = &loop.replies.targets[k];
  loop.replies.headers[k].msg_hdr.msg_namelen = SockaddrLength(loop.replies.targets[k]);
  loop.replies.headers[k].msg_hdr.msg_iov = &loop.replies.vectors[k];
  loop.replies.headers[k].msg_hdr.msg_iovlen = 1;
  SetReplySource(&loop.replies.headers[k].msg_hdr, loop.replies.controls[k], context->local_address);
}

// Sends a request to the context's server over the upstream UDP socket.
bool SendUpstream(const UdpLoop& loop, RequestContext* context, const uint8_t* request, size_t length) {
  sockaddr_storage server;
  socklen_t server_length = ToSockaddr(context->server_address, context->server_port, &server);
  int upstream = IsIPv4(context->server_address) ? loop.upstream : loop.upstream6;
  ssize_t sent = upstream < 0 ? -1
                              : sendto(upstream, request, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&server),
                                       server_length);
  char text[kIpTextSize];
  if (sent > 0) {
    CountForward(context, *loop.state.metrics);
    LOG(2, "%s %s udp request forwarded len %d xid %u\n", FormatIpAddress(context->server_address, text),
        static_cast<int>(sent), context->upstream_xid);
    return true;
  }
  LOG(2, "%s %s udp request forwarding failed %d\n", FormatIpAddress(context->server_address, text),
      static_cast<int>(sent));
  return false;
}

void AddPendingForward(UdpLoop& loop, RequestContext* context) {
  loop.reply_outstanding = 1;
  AddPendingForward(loop.pending, context);
}

// A copy of a forwarded request, to ask the next server with; without
// memory the question simply gets no second server.
void HoldRequest(RequestContext* context, const uint8_t* request, int length) {
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(length) + 2));
  if (copy == nullptr) return;
  Put16(copy, static_cast<uint16_t>(length));
  memcpy(copy + 2, request, static_cast<size_t>(length));
  free(context->held);
  context->held = copy;
  context->held_length = static_cast<uint32_t>(length) + 2;
}

bool FailedRcode(int rcode) { return rcode == kRcodeServFail || rcode == kRcodeRefused; }

// "NextOnServfail": the held request goes to a server not asked yet for it
// and waits among the pending forwards again. False when every server was
// asked (or none takes it): the reply in hand is the last word.
bool AskNextServer(UdpLoop& loop, RequestContext* context, int rcode) {
  if (!Config().forwarding.NextOnServfail || context->held == nullptr ||
      context->held_length < 2 + static_cast<uint32_t>(kDnsHeaderSize)) {
    return false;
  }
  int index = NextUnaskedServer(context);
  if (index < 0) return false;
  Bump(loop.state.metrics->failovers);
  char text[kIpTextSize];
  LOG(2, "%s %s answered %s: asking the next server\n", FormatIpAddress(context->server_address, text),
      rcode == kRcodeRefused ? "REFUSED" : "SERVFAIL");
  uint8_t* request = context->held + 2;
  size_t length = context->held_length - 2;
  for (; index >= 0; index = NextUnaskedServer(context)) {
    UseServer(context, index);
    Put16(request, context->client_xid);
    if (!AssignPendingXid(loop.pending, context, request)) return false;
    if (SendUpstream(loop, context, request, length)) {
      AddPendingForward(loop, context);
      return true;
    }
  }
  return false;
}

// Serves held datagram i. False when it went upstream: that ends the batch,
// so upstream replies are read before the next question, which keeps the
// choice of server as it was.
bool ServeHeldDatagram(UdpLoop& loop, int i) {
  RequestContext* context = NewContext();
  if (context == nullptr) return true;
  context->client_socket = loop.held.socket;
  context->upstream_socket = loop.upstream;
  context->client_address = loop.held.sources[i];
  context->client_address_length = static_cast<int32_t>(loop.held.headers[i].msg_hdr.msg_namelen);
  context->local_address = DestinationOf(&loop.held.headers[i].msg_hdr);
  uint8_t* request = loop.held.data[i];
  int n = static_cast<int>(loop.held.headers[i].msg_len);
  context->client_xid = n >= 2 ? Get16(request) : 0;
  LogReceive(context->client_address, n, context->client_xid, 0);
  if (n <= 0) {
    FreeContext(context);
    return true;
  }
  RequestOutcome outcome = ProcessRequest(loop.state, RequestInfoOf(context), loop.replies.data[loop.replies.count],
                                          kUdpReplyCapacity, nullptr, request, n);
  KeepOutcome(context, outcome);
  if (outcome.action == RequestAction::kReply) QueueReply(loop, context, outcome.length);
  if (outcome.action != RequestAction::kForward) {
    FreeContext(context);
    return true;
  }
  FlushReplies(loop.replies);
  int length = outcome.length;
  if (!SelectServer(context, loop.reply_outstanding)) {
    FreeContext(context);
    return true;
  }
  RememberQuestion(context, request, static_cast<size_t>(length));
  if (!AssignPendingXid(loop.pending, context, request)) {
    FreeContext(context);
    return true;
  }
  if (SendUpstream(loop, context, request, static_cast<size_t>(length))) {
    if (Config().forwarding.NextOnServfail && Config().settings.DnsCount > 1) HoldRequest(context, request, length);
    ArmStaleAnswer(context, MonotonicMilliseconds());
    AddPendingForward(loop, context);
  } else {
    // No server takes it: what the cache still holds is the best answer.
    AnswerStale(context);
    FreeContext(context);
  }
  return false;
}

}  // namespace

bool HeldUdpDatagrams(const UdpLoop& loop) { return loop.held.next < loop.held.count; }

void ServeHeldUdpDatagrams(UdpLoop& loop) {
  while (loop.held.next < loop.held.count) {
    if (!ServeHeldDatagram(loop, loop.held.next++)) break;
  }
  FlushReplies(loop.replies);
  if (loop.held.next == loop.held.count) loop.held.count = loop.held.next = 0;
}

void ServeUdpDatagrams(UdpLoop& loop, int listening_socket) {
  if (HeldUdpDatagrams(loop)) {
    ServeHeldUdpDatagrams(loop);
    return;
  }
  for (int i = 0; i < kUdpBatch; i++) {
    loop.held.vectors[i] = {loop.held.data[i], sizeof loop.held.data[i]};
    loop.held.headers[i] = {};
    loop.held.headers[i].msg_hdr.msg_name = &loop.held.sources[i];
    loop.held.headers[i].msg_hdr.msg_namelen = sizeof loop.held.sources[i];
    loop.held.headers[i].msg_hdr.msg_iov = &loop.held.vectors[i];
    loop.held.headers[i].msg_hdr.msg_iovlen = 1;
    loop.held.headers[i].msg_hdr.msg_control = loop.held.controls[i];
    loop.held.headers[i].msg_hdr.msg_controllen = sizeof loop.held.controls[i];
  }
  int n = recvmmsg(listening_socket, loop.held.headers, kUdpBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) {
    LogReceive(ClientSockaddr{}, -1, 0, errno);
    return;
  }
  loop.held.socket = listening_socket;
  loop.held.count = n;
  loop.held.next = 0;
  ServeHeldUdpDatagrams(loop);
}

void DropHeldUdpDatagrams(UdpLoop& loop) {
  loop.held.count = loop.held.next = 0;
  loop.replies.count = 0;
}

namespace {

// Sends the relayed replies gathered so far, all from one socket.
void FlushRelayedReplies(UpstreamReplies& out, MetricsCounters& metrics) {
  int i = 0;
  while (i < out.count) {
    int sent = sendmmsg(out.socket, out.relayed + i, static_cast<unsigned>(out.count - i), MSG_DONTWAIT);
    char text[kIpTextSize];
    if (sent <= 0) {
      // The first of the rest could not go: report it and try the others.
      LOG(2, "%s %s udp reply forwarding failed %d\n", FormatIpAddress(IpOf(out.targets[i]), text), -1);
      i++;
      continue;
    }
    for (int k = i; k < i + sent; k++) {
      auto* answer = static_cast<const uint8_t*>(out.relayed_vectors[k].iov_base);
      CountRelayedAnswer(metrics, answer, out.relayed_vectors[k].iov_len);
      LOG(2, "%s %s udp reply forwarded len %d xid %u\n", FormatIpAddress(IpOf(out.targets[k]), text),
          static_cast<int>(out.relayed[k].msg_len), out.xids[k]);
    }
    i += sent;
  }
  out.count = 0;
}

// Checks one upstream reply against the loop's pending forwards and, when
// it answers one, queues what its client gets. 1 when it answered one.
int RelayUpstreamReply(UdpLoop& loop, uint8_t* reply, ssize_t n, const sockaddr_storage& source,
                       socklen_t source_length) {
  IpAddress server{};
  uint16_t server_port = 0;
  if (!FromSockaddr(reinterpret_cast<const sockaddr*>(&source), source_length, &server, &server_port)) return 0;
  uint16_t xid = n >= 2 ? Get16(reply) : 0;
  char text[kIpTextSize];
  LOG(2, "%s %s udp reply received len %d xid %u\n", FormatIpAddress(server, text), static_cast<int>(n), xid);
  if (n < kDnsHeaderSize) {
    CountDropped(*loop.state.metrics, DropReason::kMalformed);
    return 0;
  }
  RequestContext* context = TakePendingForward(loop.pending, server, server_port, xid);
  if (context == nullptr) {
    CountDropped(*loop.state.metrics, DropReason::kUnmatched);
    return 0;
  }
  if (!SameQuestion(context, reply, static_cast<size_t>(n))) {
    // Not the answer to what we asked: keep waiting for the real one.
    ReturnPendingForward(loop.pending, context);
    CountDropped(*loop.state.metrics, DropReason::kQuestion);
    return 0;
  }
  CountUpstreamReply(*loop.state.metrics, context->server_index, context->sent_at);
  int rcode = reply[3] & kFlagRcode;
  if (FailedRcode(rcode) && AskNextServer(loop, context, rcode)) return 1;
  if (context->stale_answered) {
    // The client has stale records already: this answer only refreshes them.
    ScanForwardedReply(ServerReplyStores(loop.state.metrics), reply, static_cast<int>(n));
    LOG(2, "%s %s udp reply after a stale answer, not relayed\n", ClientText(context).text);
    FreeContext(context);
    return 1;
  }
  if (FailedRcode(rcode) && AnswerStale(context)) {
    FreeContext(context);
    return 1;
  }
  Put16(reply, context->client_xid);
  ScanForwardedReply(ServerReplyStores(loop.state.metrics), reply, static_cast<int>(n));
  UpstreamReplies& out = loop.upstream_replies;
  if (out.count > 0 && out.socket != context->client_socket) FlushRelayedReplies(out, *loop.state.metrics);
  int k = out.count;
  size_t answer_length = static_cast<size_t>(n);
  const uint8_t* answer = ReplyForClient(context->alias, reply, &answer_length, out.composed[k], sizeof out.composed[k],
                                         context->udp_limit);
  if (answer_length == 0) {
    LOG(2, "%s %s udp reply forwarding failed %d\n", ClientText(context).text, -1);
    FreeContext(context);
    return 1;
  }
  out.count++;
  out.socket = context->client_socket;
  out.targets[k] = context->client_address;
  out.xids[k] = context->client_xid;
  out.relayed_vectors[k] = {const_cast<uint8_t*>(answer), answer_length};
  out.relayed[k] = {};
  out.relayed[k].msg_hdr.msg_name = &out.targets[k];
  out.relayed[k].msg_hdr.msg_namelen = SockaddrLength(out.targets[k]);
  out.relayed[k].msg_hdr.msg_iov = &out.relayed_vectors[k];
  out.relayed[k].msg_hdr.msg_iovlen = 1;
  SetReplySource(&out.relayed[k].msg_hdr, out.controls[k], context->local_address);
  FreeContext(context);
  return 1;
}

}  // namespace

int HandleUpstreamUdpReply(UdpLoop& loop, int upstream_socket) {
  UpstreamReplies& in = loop.upstream_replies;
  for (int i = 0; i < kUdpBatch; i++) {
    in.vectors[i] = {in.data[i], sizeof in.data[i]};
    in.headers[i] = {};
    in.headers[i].msg_hdr.msg_name = &in.sources[i];
    in.headers[i].msg_hdr.msg_namelen = sizeof in.sources[i];
    in.headers[i].msg_hdr.msg_iov = &in.vectors[i];
    in.headers[i].msg_hdr.msg_iovlen = 1;
  }
  int n = recvmmsg(upstream_socket, in.headers, kUdpBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  loop.reply_outstanding = 0;
  int relayed = 0;
  for (int i = 0; i < n; i++) {
    if (in.headers[i].msg_len == 0) continue;
    relayed += RelayUpstreamReply(loop, in.data[i], static_cast<ssize_t>(in.headers[i].msg_len), in.sources[i],
                                  in.headers[i].msg_hdr.msg_namelen);
  }
  // Every relayed reply leaves in this pass, before the next question is read.
  FlushRelayedReplies(in, *loop.state.metrics);
  return relayed;
}

void ExpirePendingForwards(UdpLoop& loop, uint32_t now) {
  RequestContext* expired = TakeExpiredForwards(loop.pending, now);
  while (expired) {
    RequestContext* c = expired;
    expired = c->next;
    CountSlot(loop.state.metrics->timeouts, c->server_index);
    FreeContext(c);
  }
}

void ClearPendingForwards(UdpLoop& loop) {
  RequestContext* all = TakeExpiredForwards(loop.pending, 0, true);
  while (all) {
    RequestContext* c = all;
    all = c->next;
    FreeContext(c);
  }
  loop.reply_outstanding = 0;
}

void ServeStaleAnswers(UdpLoop& loop, uint64_t now) {
  if (loop.pending.stale_due == 0 || now < loop.pending.stale_due) return;
  uint64_t next = 0;
  bool answered = false;
  for (RequestContext* c = loop.pending.head; c; c = c->next) {
    if (c->stale_at == 0) continue;
    if (c->stale_at <= now) {
      answered |= AnswerStale(c);
    } else if (next == 0 || c->stale_at < next) {
      next = c->stale_at;
    }
  }
  loop.pending.stale_due = next;
  // The loop may wait long now: the stale lines go out at once.
  if (answered) FlushLog();
}

int StaleWaitMilliseconds(const UdpLoop& loop, uint64_t now) {
  uint64_t due = loop.pending.stale_due;
  if (due == 0) return -1;
  if (due <= now) return 0;
  return due - now > INT_MAX ? INT_MAX : static_cast<int>(due - now);
}

int QueueUdpRequest(UdpLoop& loop, int listening_socket) {
  RequestContext* context = NewContext();
  if (context == nullptr) return 0;
  context->client_socket = listening_socket;
  uint8_t* buffer = loop.queued_request;
  uint8_t* reply = loop.queued_reply;
  uint8_t* request = buffer + 2;
  ssize_t n = ReceiveFrom(loop, listening_socket, request, kUdpOverTcpRequestSize, context);
  int error = errno;
  context->client_xid = n >= 2 ? Get16(request) : 0;
  LogReceive(context->client_address, n, context->client_xid, error);
  if (n <= 0) {
    FreeContext(context);
    return 0;
  }
  RequestOutcome outcome = ProcessRequest(loop.state, RequestInfoOf(context), reply, kUdpReplyCapacity, nullptr,
                                          request, static_cast<int>(n));
  KeepOutcome(context, outcome);
  if (outcome.action != RequestAction::kForward) {
    if (outcome.action == RequestAction::kReply) SendUdpReply(context, reply, outcome.length, context->client_xid);
    FreeContext(context);
    return 0;
  }
  int length = outcome.length;
  Put16(buffer, static_cast<uint16_t>(length));
  context->held = static_cast<uint8_t*>(malloc(static_cast<size_t>(length) + 2));
  if (context->held == nullptr) {
    FreeContext(context);
    return 0;
  }
  memcpy(context->held, buffer, static_cast<size_t>(length) + 2);
  context->held_length = static_cast<uint32_t>(length) + 2;
  context->arrived_at = MonotonicSeconds();
  if (Config().forwarding.ServeStale > 0) {
    // Known before it is sent, for a stale answer in its place.
    RememberQuestion(context, request, static_cast<size_t>(length));
    ArmStaleAnswer(context, MonotonicMilliseconds());
  }
  RequestContext* dropped = nullptr;
  bool first_drop = false;
  bool start;
  {
    auto queue = Queue.Lock();
    if (queue->length >= kMaxQueuedRequests) {
      // Full: the oldest question gives way, since its client has waited
      // longest and is the likeliest to have asked again already.
      dropped = queue->head;
      queue->head = dropped->next;
      if (queue->head == nullptr) queue->tail = nullptr;
      dropped->next = nullptr;
      queue->length--;
      first_drop = queue->dropped++ == 0;
    }
    if (queue->tail) {
      queue->tail->next = context;
    } else {
      queue->head = context;
    }
    queue->tail = context;
    queue->length++;
    start = !queue->worker_running;
    queue->worker_running = true;
  }
  if (dropped) {
    if (first_drop) LOG(1, "%s forwarding queue full, oldest questions answered SERVFAIL\n");
    AnswerStaleOrServfail(dropped);
    FreeContext(dropped);
  }
  if (!start) {
    uint64_t one = 1;
    if (write(QueueWake, &one, sizeof one) < 0) {
      // the counter is already non-zero: the worker wakes anyway
    }
    return 1;
  }
  try {
    std::thread(UpstreamWorkerThread).detach();
  } catch (...) {
    // The request stays queued for the next worker that starts.
    Queue.Lock()->worker_running = false;
    return 0;
  }
  return 1;
}

namespace {

// Takes queued requests, as many as the connection has room for. Those that
// waited past the 10-second rule, always at the head, go to *late instead,
// room or not.
RequestContext* TakeQueued(ForwardQueue& queue, int room, RequestContext** late) {
  RequestContext* taken = nullptr;
  RequestContext** tail = &taken;
  RequestContext** late_tail = late;
  uint32_t now = MonotonicSeconds();
  while (queue.head != nullptr && (room > 0 || queue.head->arrived_at + 10 < now)) {
    RequestContext* context = queue.head;
    queue.head = context->next;
    if (queue.head == nullptr) queue.tail = nullptr;
    context->next = nullptr;
    queue.length--;
    if (context->arrived_at + 10 < now) {
      *late_tail = context;
      late_tail = &context->next;
    } else {
      *tail = context;
      tail = &context->next;
      room--;
    }
  }
  return taken;
}

}  // namespace

void UpstreamWorkerThread() {
  WorkerState state;
  uint64_t last_request = MonotonicMilliseconds();  // or the last reply
  for (;;) {
    RefreshConfig();
    RequestContext* late = nullptr;
    RequestContext* taken;
    int dropped = 0;
    {
      auto queue = Queue.Lock();
      taken = TakeQueued(*queue, kWorkerInFlightMax - state.in_flight_count, &late);
      if (queue->head == nullptr) {
        dropped = queue->dropped;
        queue->dropped = 0;
      }
      // The kept connection closes once 2 seconds pass without a request;
      // a request queued from now on starts a new worker.
      if (taken == nullptr && late == nullptr && state.in_flight == nullptr && queue->head == nullptr &&
          MonotonicMilliseconds() - last_request >= 2000) {
        queue->worker_running = false;
        break;
      }
    }
    if (dropped > 1) LOG(1, "%s forwarding queue full: %d questions answered SERVFAIL\n", dropped);
    while (late) {
      RequestContext* context = late;
      late = context->next;
      AnswerStaleOrServfail(context);
      FreeContext(context);
    }
    if (taken) {
      last_request = MonotonicMilliseconds();
      SendWorkerRequests(&state, taken);
    }
    // Replies as they come, in any order, while further questions go out.
    int wait = 0;
    if (state.in_flight != nullptr) {
      wait = 500;
      int stale = Config().forwarding.ServeStale > 0 ? WorkerStaleWait(&state, MonotonicMilliseconds()) : -1;
      if (stale >= 0 && stale < wait) wait = stale;
    } else {
      uint64_t idle = MonotonicMilliseconds() - last_request;
      wait = idle >= 2000 ? 0 : static_cast<int>(2000 - idle);
    }
    bool full = state.in_flight_count >= kWorkerInFlightMax;
    pollfd fds[2] = {{state.connection, POLLIN, 0}, {QueueWake, static_cast<short>(full ? 0 : POLLIN), 0}};
    bool listen = state.in_flight != nullptr && state.connection >= 0;
    if (listen && TlsHasBufferedInput(state.tls)) wait = 0;
    int ready = poll(listen ? fds : fds + 1, listen ? 2 : 1, wait);
    RefreshConfig();
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t value;
      if (read(QueueWake, &value, sizeof value) < 0) {
        // drained already
      }
    }
    if (listen && ((ready > 0 && fds[0].revents) || TlsHasBufferedInput(state.tls))) {
      for (bool more = true; more;) {
        RequestContext* answered = ReceiveWorkerReply(&state, &more);
        if (answered != nullptr) {
          FreeContext(answered);
          last_request = MonotonicMilliseconds();
        }
        if (more && !TlsHasBufferedInput(state.tls)) {
          pollfd again = {state.connection, POLLIN, 0};
          more = state.in_flight != nullptr && poll(&again, 1, 0) > 0;
        }
      }
      FlushLog();
    }
    WorkerTick(&state);
  }
  CloseWorkerConnection(&state);
}

int TcpClientCount() { return TcpClients.load(std::memory_order_relaxed); }

int QueuedRequestCount() { return Queue.Lock()->length; }

namespace {

// Gives an accepted connection its thread; 1 when one was started.
int StartTcpClient(int connection, const ClientSockaddr& peer, socklen_t length) {
  // Beyond the bound a connection is closed at once, so a flood of idle
  // clients cannot take every thread.
  if (TcpClients.fetch_add(1) >= kMaxTcpClients) {
    TcpClients.fetch_sub(1);
    Bump(Metrics.tcp_refused);
    close(connection);
    return 0;
  }
  RequestContext* context = NewContext();
  if (context == nullptr) {
    TcpClients.fetch_sub(1);
    close(connection);
    return 0;
  }
  context->client_socket = connection;
  context->arrived_over_tcp = 1;
  context->client_address = peer;
  context->client_address_length = static_cast<int32_t>(length);
  try {
    std::thread(TcpClientThread, context).detach();
  } catch (...) {
    TcpClients.fetch_sub(1);
    close(connection);
    FreeContext(context);
    return 0;
  }
  return 1;
}

// One descriptor held back for the moment the process has none left.
int SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
bool Starved = false;

// Out of descriptors the waiting connection would keep the listener
// readable and the main loop spinning: the spare is given up to take it and
// close it at once. When even that fails, the loop is slowed instead.
void ShedWaitingConnection(int listening_socket) {
  if (!Starved) LOG(1, "%s out of descriptors: TCP connections closed unserved\n");
  Starved = true;
  if (SpareDescriptor >= 0) close(SpareDescriptor);
  int connection = accept4(listening_socket, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection >= 0) close(connection);
  SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (connection < 0) poll(nullptr, 0, 50);
}

}  // namespace

int AcceptTcpClient(int listening_socket) {
  // Every connection waiting now, not one per wake-up: a burst of clients
  // is taken (or refused) at once. Bounded by what the listen queue holds,
  // so a steady flood cannot keep the loop from its other sockets.
  int started = 0;
  for (int i = 0; i < SOMAXCONN; i++) {
    ClientSockaddr peer = {};
    socklen_t length = sizeof peer;
    int connection = accept4(listening_socket, &peer.any, &length, SOCK_CLOEXEC);
    if (connection < 0) {
      // A client that gave up while queued; the others still wait.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        ShedWaitingConnection(listening_socket);
      break;  // none left
    }
    Starved = false;
    started += StartTcpClient(connection, peer, length);
  }
  return started;
}

namespace {

// Local replies gathered to leave with one send, with what their log lines
// tell.
constexpr size_t kTcpOutputSize = 16384;
constexpr int kTcpOutputReplies = 32;
struct TcpOutput {
  size_t used = 0;
  int count = 0;
  int lengths[kTcpOutputReplies];
  uint16_t xids[kTcpOutputReplies];
  uint8_t data[kTcpOutputSize];
};

// A request up to this long is copied to the stack to be served.
constexpr size_t kTcpScratchRequest = 1536;

// False when it did not all go: a client that stopped reading leaves the
// stream out of step.
bool FlushTcpOutput(RequestContext* context, TcpOutput& out) {
  if (out.used == 0) return true;
  ssize_t sent = send(context->client_socket, out.data, out.used, MSG_NOSIGNAL);
  bool whole = sent == static_cast<ssize_t>(out.used);
  if (whole) {
    for (int k = 0; k < out.count; k++) {
      LOG(2, "%s %s tcp reply len %d xid %u\n", ClientText(context).text, out.lengths[k], out.xids[k]);
    }
  } else {
    LOG(2, "%s %s tcp reply failed %d\n", ClientText(context).text, static_cast<int>(sent));
  }
  out.used = 0;
  out.count = 0;
  return whole;
}

// Serves one whole framed request; its local reply joins the gathered
// ones. 0: served; > 0: it goes upstream (held in the context, what was
// gathered sent); < 0: the connection ends.
int ServeTcpRequest(RequestContext* context, const uint8_t* framed, size_t length, TcpOutput& out) {
  LOG(2, "%s %s tcp request len %d\n", ClientText(context).text, static_cast<int>(length + 2));
  if (out.count == kTcpOutputReplies || kTcpOutputSize - out.used < 2 + kTcpReplyCapacity) {
    if (!FlushTcpOutput(context, out)) return -1;
  }
  // A question may be rewritten past the request's end before it is
  // forwarded, where the next request lies: the engine works on a copy.
  size_t size = 2 + (length < static_cast<size_t>(kRequestBufferMinimum) ? kRequestBufferMinimum : length);
  uint8_t scratch[2 + kTcpScratchRequest];
  uint8_t* buffer = size <= sizeof scratch ? scratch : static_cast<uint8_t*>(malloc(size));
  if (buffer == nullptr) return -1;
  memcpy(buffer, framed, length + 2);
  uint8_t* cell = out.data + out.used;  // the reply's length goes in its first two bytes
  uint8_t* reply = cell + 2;
  RequestOutcome outcome = ProcessRequest(ServerState(), RequestInfoOf(context), reply, kTcpReplyCapacity, &cell,
                                          buffer + 2, static_cast<int>(length));
  KeepOutcome(context, outcome);
  uint16_t xid = length >= 2 ? Get16(buffer + 2) : 0;
  if (outcome.action == RequestAction::kForward) {
    if (buffer == scratch) {
      size_t held = static_cast<size_t>(outcome.length) + 2;
      buffer = static_cast<uint8_t*>(malloc(held > size ? held : size));
      if (buffer == nullptr) return -1;
      memcpy(buffer, scratch, static_cast<size_t>(outcome.length) + 2);
    }
    Put16(buffer, static_cast<uint16_t>(outcome.length));
    free(context->held);
    context->held = buffer;
    context->held_length = static_cast<uint32_t>(outcome.length + 2);
    // The replies to the requests before it go first.
    return FlushTcpOutput(context, out) ? outcome.length + 2 : -1;
  }
  if (buffer != scratch) free(buffer);
  bool in_place = cell == out.data + out.used;
  if (outcome.action == RequestAction::kDrop) {
    FlushTcpOutput(context, out);
    return -1;
  }
  if (outcome.action == RequestAction::kReplyMessages) {
    // Each message carries its length already; a client that stops reading
    // ends the connection through the send bound.
    bool flushed = FlushTcpOutput(context, out);
    size_t total = static_cast<size_t>(outcome.length), done = 0;
    while (flushed && done < total) {
      ssize_t n = send(context->client_socket, cell + done, total - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (!in_place) free(cell);
    LOG(2, "%s %s tcp transfer len %d%s\n", ClientText(context).text, static_cast<int>(done),
        done == total ? "" : " cut short");
    return done == total ? 0 : -1;
  }
  int r = outcome.length;
  Put16(cell, static_cast<uint16_t>(r));
  bool refused = in_place && r >= kDnsHeaderSize && (reply[3] & 0x0F) == kRcodeRefused;
  if (in_place) {
    out.lengths[out.count] = r + 2;
    out.xids[out.count] = xid;
    out.count++;
    out.used += static_cast<size_t>(r) + 2;
  } else {
    bool flushed = FlushTcpOutput(context, out);
    ssize_t sent = flushed ? send(context->client_socket, cell, static_cast<size_t>(r) + 2, MSG_NOSIGNAL) : -1;
    free(cell);
    if (sent > 0) {
      LOG(2, "%s %s tcp reply len %d xid %u\n", ClientText(context).text, static_cast<int>(sent), xid);
    } else {
      LOG(2, "%s %s tcp reply failed %d\n", ClientText(context).text, static_cast<int>(sent));
    }
    if (sent != static_cast<ssize_t>(r) + 2) return -1;
  }
  // A client the access list keeps out gets its REFUSED and no further
  // time: its connection ends here.
  if (refused && !CheckAccess(ClientIp(context), 'Q')) {
    FlushTcpOutput(context, out);
    return -1;
  }
  return 0;
}

// Serves the whole requests the input holds, in order, and sends their
// local replies together. 0: all served; > 0: the last one served goes
// upstream, the rest wait; < 0: the connection ends. A partial request
// left over must be whole within its bound from now on.
int ServeTcpInput(RequestContext* context, TcpInput& input, TcpOutput& out) {
  int r = 0;
  for (int length; r == 0 && (length = WholeTcpRequest(input)) >= 0;) {
    const uint8_t* framed = input.data + input.start;
    input.start += 2 + static_cast<size_t>(length);
    input.deadline = 0;
    r = ServeTcpRequest(context, framed, static_cast<size_t>(length), out);
  }
  if (r == 0 && !FlushTcpOutput(context, out)) r = -1;
  if (input.start == input.end) {
    input.start = input.end = 0;
  } else if (input.deadline == 0 && WholeTcpRequest(input) < 0) {
    // The whole request within its bound from the first byte on, however
    // it is cut into pieces; a shorter idle time bounds it as well.
    int bound = TcpIdleSeconds < kTcpRequestSeconds ? TcpIdleSeconds : kTcpRequestSeconds;
    input.deadline = MonotonicMilliseconds() + static_cast<uint64_t>(bound) * 1000;
  }
  return r;
}

// False when the connection ends.
bool ServeTcpClientInput(RequestContext* context, TcpInput& input, TcpOutput& out) {
  int r = ServeTcpInput(context, input, out);
  if (r < 0) return false;
  // No server took it: stale records, when the cache has them, keep the
  // connection going.
  return r == 0 || ForwardTcpRequest(context) > 0 || AnswerTcpClientStale(context);
}

}  // namespace

void TcpClientThread(RequestContext* context) {
  // A receive that waits longer than the idle time ends the connection too,
  // and so does a client that stops taking its replies.
  timeval timeout = {TcpIdleSeconds, 0};
  setsockopt(context->client_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  timeval send_timeout = {kTcpRequestSeconds, 0};
  setsockopt(context->client_socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  TcpInput input;
  TcpOutput out;
  bool open = OpenTcpInput(&input);
  while (open && !StopFlag.load()) {
    // Input the TLS channel already holds (a second reply from the same
    // record) will not wake poll.
    if (TlsHasBufferedInput(context->tls)) {
      if (RelayTcpReply(context) <= 0) break;
      continue;
    }
    // Nor will requests read already behind a forward: they are served as
    // if they had just arrived.
    if (WholeTcpRequest(input) >= 0) {
      if (!ServeTcpClientInput(context, input, out)) break;
      continue;
    }
    pollfd fds[2] = {{context->client_socket, POLLIN, 0}, {context->upstream_socket, POLLIN, 0}};
    int count = context->upstream_socket >= 0 ? 2 : 1;
    const int idle = TcpIdleSeconds * 1000;
    int wait = idle;
    bool stale_wait = false;
    uint64_t now = MonotonicMilliseconds();
    uint64_t stale_time = NextTcpStaleTime(context);
    if (stale_time != 0) {
      uint64_t left = stale_time > now ? stale_time - now : 0;
      if (left < static_cast<uint64_t>(wait)) wait = static_cast<int>(left);
      stale_wait = left < static_cast<uint64_t>(idle);
    }
    if (input.deadline != 0) {
      uint64_t left = input.deadline > now ? input.deadline - now : 0;
      if (left < static_cast<uint64_t>(wait)) {
        wait = static_cast<int>(left);
        stale_wait = false;
      }
    }
    int ready = poll(fds, static_cast<nfds_t>(count), wait);
    // What arrived is served with the settings in force now.
    RefreshConfig();
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // A partial request past its bound ends the connection.
    if (input.deadline != 0 && MonotonicMilliseconds() >= input.deadline) break;
    if (ready == 0) {
      if (stale_wait) {
        // A forward's stale time came, not the end of the idle time.
        if (!AnswerTcpStale(context, MonotonicMilliseconds())) break;
        continue;
      }
      if (wait < idle) continue;  // woke before the partial request's bound
      break;
    }
    if (fds[0].revents) {
      // One receive takes what is there; every whole request in it is served.
      if (!MakeTcpInputRoom(&input)) break;
      ssize_t n = recv(context->client_socket, input.data + input.end, input.capacity - input.end, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      input.end += static_cast<size_t>(n);
      if (!ServeTcpClientInput(context, input, out)) break;
    } else if (count == 2 && fds[1].revents) {
      if (RelayTcpReply(context) <= 0) break;
    }
  }
  FreeTcpInput(&input);
  close(context->client_socket);
  FreeTlsClient(&context->tls);
  if (context->upstream_socket >= 0) close(context->upstream_socket);
  FreeContext(context);
  TcpClients.fetch_sub(1);
  FlushLog();
}
