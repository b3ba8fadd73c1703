#include "server/net/upstream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "server/engine/alias_reply.h"
#include "common/dns_message.h"
#include "server/engine/reply_writer.h"
#include "server/net/contexts.h"
#include "server/forward/reply_scan.h"
#include "server/net/pending_forwards.h"
#include "server/net/server_state.h"
#include "server/net/sockets.h"
#include "server/net/stale_answers.h"
#include "server/net/tcp_forwards.h"
#include "server/net/tls_channel.h"
#include "server/net/upstream_metrics.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

// Shared by every forwarding path: a move on one sends all later forwards
// to the new server.
std::atomic<unsigned> CurrentServer{0};

enum class Path { kTcpClient, kWorker };

// A length-prefixed reply from the upstream connection, or nullptr (the
// wait for it is bounded by the socket's receive time-out); none_arrived
// tells whether the failure came before the reply's first byte.
uint8_t* ReceiveReply(int connection, size_t* length, bool* none_arrived) {
  uint8_t prefix[2];
  ssize_t first;
  do {
    first = recv(connection, prefix, 1, 0);
  } while (first < 0 && errno == EINTR);
  *none_arrived = first <= 0;
  if (first <= 0 || !ReceiveAll(connection, prefix + 1, 1)) return nullptr;
  size_t l = Get16(prefix);
  auto* reply = static_cast<uint8_t*>(malloc(l + 2));
  if (reply == nullptr) return nullptr;
  memcpy(reply, prefix, 2);
  if (!ReceiveAll(connection, reply + 2, l)) {
    free(reply);
    return nullptr;
  }
  *length = l;
  return reply;
}

int Connect(const RequestContext* context, bool tls) {
  uint16_t port = tls ? context->server_tls_port : context->server_port;
  int s = OpenTcpConnection(context->server_address, port);
  if (s >= 0) {
    timeval timeout = {kUpstreamReplySeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  return s;
}

// Ends the upstream connection and its SSL object; the SSL_CTX stays.
void CloseUpstream(RequestContext* context) {
  EndTlsConnection(context->tls);
  context->tls_established = 0;
  context->upstream_socket = CloseSocket(context->upstream_socket);
}

// Servers close connections that stay idle. One closed while we kept it
// shows end of stream or a reset at once; a slow server leaves it quiet.
bool ClosedByServer(int connection) {
  if (connection < 0) return false;
  pollfd fd = {connection, POLLIN | POLLRDHUP, 0};
  if (poll(&fd, 1, 0) <= 0) return false;
  if (fd.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  uint8_t byte;
  return recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool SendFoundClosed(int error) { return error == EPIPE || error == ECONNRESET; }

void LogClosedByServer(const RequestContext* context) {
  char text[kIpTextSize];
  LOG(2, "%s %s upstream connection closed by server\n", FormatIpAddress(context->server_address, text));
}

void ReleaseHeld(RequestContext* context) {
  free(context->held);
  context->held = nullptr;
  context->held_length = 0;
}

// The server's chain after a handshake, one dash more per level, all
// lines under one hold of the log lock so they stay together.
void LogCertificateLines(const TlsSession* session) {
  if (LogMode.load(std::memory_order_relaxed) < 2) return;
  LogLocked([&](FILE* stream, const char* stamp) {
    std::string prefix;
    for (const std::string& name : session->certificate_names) {
      fprintf(stream, "%s Cert: %s%s\n", stamp, prefix.c_str(), name.c_str());
      if (prefix.size() < 30) prefix += '-';
    }
  });
}

// The TLS send step: the held request, encrypted. Returns the held length
// when sent, 0 after closing the connection. error: the socket's, when the
// send failed.
int SendOverTls(RequestContext* context, int* error) {
  char text[kIpTextSize];
  TlsRecordSizes sizes;
  TlsResult status = ReadTlsRecordSizes(context->tls, &sizes);
  if (status != TlsResult::kOk) {
    LOG(2, "%s query context attributes failed %x\n", TlsLogNumber(status));
    CloseUpstream(context);
    return 0;
  }
  size_t capacity = sizes.header + sizes.maximum + sizes.trailer;
  auto* buffer = static_cast<uint8_t*>(malloc(capacity));
  if (buffer == nullptr || context->held_length > sizes.maximum) {
    LOG(2, "%s creating tls buffer failed\n");
    free(buffer);
    CloseUpstream(context);
    return 0;
  }
  memcpy(buffer + sizes.header, context->held, context->held_length);
  ssize_t n = TlsSend(context->tls, buffer, context->held_length, sizes);
  if (n <= 0) {
    int last = errno;
    *error = n < 0 ? last : 0;  // 0: encryption failed, the socket did not
    free(buffer);
    CloseUpstream(context);
    LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIpAddress(context->server_address, text),
        static_cast<int>(context->held_length), static_cast<unsigned>(last));
    return 0;
  }
  free(buffer);
  return static_cast<int>(context->held_length);
}

int SendPlain(RequestContext* context, Path path, int* error) {
  char text[kIpTextSize];
  ssize_t n = send(context->upstream_socket, context->held, context->held_length, MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  *error = errno;
  CloseUpstream(context);
  LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIpAddress(context->server_address, text),
      path == Path::kTcpClient ? static_cast<int>(n) : static_cast<int>(context->held_length),
      static_cast<unsigned>(*error));
  return 0;
}

// Connects to the context's server (with the TLS handshake when asked);
// false after logging why not.
bool OpenUpstream(RequestContext* context, Path path, bool tls) {
  char text[kIpTextSize];
  context->upstream_socket = Connect(context, tls);
  if (context->upstream_socket < 0) {
    if (path == Path::kTcpClient) {
      LOG(1, "%s %s tcp connect failed\n", FormatIpAddress(context->server_address, text));
    } else {
      LOG(2, "%s %s tcp connect failed\n", FormatIpAddress(context->server_address, text));
    }
    return false;
  }
  if (tls) {
    if (TlsConnect(context->tls, context->upstream_socket, context->server_name, context->server_address) !=
        TlsResult::kOk) {
      Bump(Metrics.tls_failures);
      LOG(1, "%s %s tls handshake failed %s\n", FormatIpAddress(context->server_address, text), context->server_name);
      CloseUpstream(context);
      return false;
    }
    context->tls_established = 1;
    LogCertificateLines(context->tls);
  }
  return true;
}

// Makes the held request ready to go: its question remembered, a fresh
// upstream id, the current server, and a TLS client when TLS is asked for.
bool PrepareHeld(RequestContext* context, Path path) {
  if (context->held_length < 4) return false;
  RememberQuestion(context, context->held + 2, context->held_length - 2);
  AssignUpstreamXid(context, context->held + 2);
  context->servers_asked = 0;
  SelectServer(context, 0);
  if (Config().settings.UseTLS && (!context->tls_client_held || context->tls == nullptr)) {
    if (NewTlsClient(&context->tls) != TlsResult::kOk) {
      if (path == Path::kTcpClient) {
        LOG(2, "%s creating credentials failed\n");
      } else {
        LOG(2, "%s tls setup failed\n");
      }
      return false;
    }
    context->tls_client_held = 1;
  }
  return true;
}

// The shared fail-over loop: sends the context's held request to the
// context's server, moving on to the next one after each failure, once per
// configured server. A kept connection the server has closed is replaced
// by a new one to the same server first. Returns the bytes sent (0: not
// sent); on_kept tells whether they went over a connection kept from an
// earlier request. The held request stays with the caller.
int SendHeld(RequestContext* context, Path path, bool* on_kept) {
  char text[kIpTextSize];
  int sent_bytes = 0;
  const bool tls = Config().settings.UseTLS != 0;
  *on_kept = false;
  for (int attempt = 0; attempt < Config().settings.DnsCount; attempt++) {
    // A connection made before "UseTLS" changed is not of the kind asked for.
    if (context->upstream_socket >= 0 && tls != (context->tls_established != 0)) {
      CloseUpstream(context);
    }
    bool kept = context->upstream_socket >= 0;
    if (!kept && !OpenUpstream(context, path, tls)) {
      if (!SelectServer(context, 1)) break;
      continue;
    }
    int error = 0;
    int n = tls ? SendOverTls(context, &error) : SendPlain(context, path, &error);
    if (n <= 0 && kept && SendFoundClosed(error)) {
      LogClosedByServer(context);
      kept = false;
      if (OpenUpstream(context, path, tls)) {
        n = tls ? SendOverTls(context, &error) : SendPlain(context, path, &error);
      }
    }
    if (n > 0) {
      CountForward(context);
      sent_bytes = n;
      *on_kept = kept;
      break;
    }
    SelectServer(context, 1);
  }
  if (sent_bytes > 0) {
    LOG(2, "%s %s tcp request forwarded len %d xid %u\n", FormatIpAddress(context->server_address, text), sent_bytes,
        context->upstream_xid);
  }
  return sent_bytes;
}

}  // namespace

namespace {

// A name from a client's record may fill its field without an end.
void CopyServerName(char (&to)[256], const char (&from)[256]) {
  size_t n = strnlen(from, sizeof to - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}

int ServerCount() {
  int count = Config().settings.DnsCount;
  return count < 0 ? 0 : count > 4 ? 4 : count;
}

}  // namespace

bool UseServer(RequestContext* context, int index) {
  const ServerConfig& config = Config();
  const ServerSettings& settings = config.settings;
  context->server_port = settings.DnsPort[index];
  context->server_tls_port = settings.DnsTlsPort[index];
  CopyServerName(context->server_name, settings.DnsName[index]);
  // The record holds 0 for an IPv6 server: the address comes from beside it.
  context->server_address = config.upstream.address[index];
  context->server_index = static_cast<uint8_t>(index);
  context->servers_asked = static_cast<uint8_t>(context->servers_asked | 1u << index);
  return !IsUnspecified(context->server_address);
}

bool SelectServer(RequestContext* context, int advance) {
  int count = ServerCount();
  if (count <= 0) return false;
  unsigned index = CurrentServer.load(std::memory_order_relaxed) + (advance ? 1u : 0u);
  if (index >= static_cast<unsigned>(count)) index = 0;
  if (index != CurrentServer.load(std::memory_order_relaxed)) Bump(Metrics.failovers);
  CurrentServer.store(index, std::memory_order_relaxed);
  return UseServer(context, static_cast<int>(index));
}

int NextUnaskedServer(const RequestContext* context) {
  int count = ServerCount();
  for (int step = 1; step < count; step++) {
    int index = (context->server_index + step) % count;
    if (!(context->servers_asked & 1u << index)) return index;
  }
  return -1;
}

int ForwardTcpRequest(RequestContext* context) {
  bool kept = false;
  int sent = 0;
  // The context carries one question after another: none stays from the last.
  context->question_count = 0;
  context->question_length = 0;
  if (PrepareHeld(context, Path::kTcpClient)) {
    // Unique among the connection's unanswered forwards, so each reply
    // names one of them.
    for (int tries = 0; tries < 64 && TcpForwardIdInUse(context, context->upstream_xid); tries++) {
      Put16(context->held + 2, context->client_xid);
      AssignUpstreamXid(context, context->held + 2);
    }
    sent = SendHeld(context, Path::kTcpClient, &kept);
    if (sent > 0) ArmStaleAnswer(context, MonotonicMilliseconds());
    if (sent > 0 && !RememberTcpForward(context)) sent = 0;
  }
  // Held on only while it may have to go out again: it went over a kept
  // connection, which the server may have closed meanwhile.
  if (!kept) ReleaseHeld(context);
  return sent;
}

namespace {

bool FailedRcode(int rcode) { return rcode == kRcodeServFail || rcode == kRcodeRefused; }

// Sends a reply to the TCP client with its length in the two bytes in
// front of it; the bytes sent, <= 0 when it did not go out whole.
ssize_t SendToTcpClient(const RequestContext* context, uint8_t* framed, size_t length) {
  Put16(framed, static_cast<uint16_t>(length));
  ssize_t sent = length == 0 ? -1 : send(context->client_socket, framed, length + 2, MSG_NOSIGNAL);
  // Cut short by the send time-out: the client stopped reading.
  if (sent > 0 && static_cast<size_t>(sent) != length + 2) sent = -1;
  if (sent > 0) CountRelayedAnswer(Metrics, framed + 2, length);
  if (sent > 0) {
    LOG(2, "%s %s tcp reply forwarded len %u xid %u\n", ClientText(context).text, static_cast<unsigned>(sent),
        context->client_xid);
  } else {
    LOG(2, "%s %s tcp reply forwarding failed %d\n", ClientText(context).text, static_cast<int>(sent));
  }
  // The client connection may stay open long after: its lines go out now.
  FlushLog();
  return sent;
}

// The server closed a TCP client's upstream connection before any byte of
// a reply. Idle, the next question opens a new connection; a question
// that went over it as a kept connection goes out once more.
int ReopenForTcpClient(RequestContext* context) {
  LogClosedByServer(context);
  CloseUpstream(context);
  if (!TcpForwardsPending(context)) return 1;  // nothing asked
  if (context->held == nullptr) return 0;      // asked over a new connection, or already again
  bool kept = false;
  int sent = SendHeld(context, Path::kTcpClient, &kept);
  ReleaseHeld(context);
  return sent > 0 ? 1 : 0;
}

}  // namespace

int RelayTcpReply(RequestContext* context) {
  char text[kIpTextSize];
  uint8_t* storage = nullptr;  // what to free
  uint8_t* reply = nullptr;    // length prefix + message
  size_t length = 0;           // of the message
  if (Config().settings.UseTLS || context->tls_established) {
    if (!context->tls_established || context->tls == nullptr) {
      LOG(2, "%s tls context not initialized\n");
      return 0;
    }
    TlsRecordSizes sizes;
    TlsResult status = ReadTlsRecordSizes(context->tls, &sizes);
    if (status != TlsResult::kOk) {
      LOG(2, "%s query context attributes failed %x\n", TlsLogNumber(status));
      return 0;
    }
    // Session tickets or a key update woke us, no reply yet: keep waiting.
    status = TlsPump(context->tls);
    if (status == TlsResult::kWantRead) return 1;
    size_t capacity = sizes.header + sizes.maximum + sizes.trailer;
    storage = static_cast<uint8_t*>(malloc(capacity));
    if (storage == nullptr) {
      LOG(2, "%s creating tls buffer failed\n");
      return 0;
    }
    size_t total = 0;
    if (status == TlsResult::kOk) {
      status = TlsReceiveMessage(context->tls, storage, capacity, &reply, &total);
    }
    if (status != TlsResult::kOk) {
      free(storage);
      if (total == 0 && (status == TlsResult::kClosedByPeer || ClosedByServer(context->upstream_socket))) {
        return ReopenForTcpClient(context);
      }
      LOG(2, "%s tls read failed %x\n", TlsLogNumber(status));
      return 0;
    }
    length = total - 2;
  } else {
    bool none_arrived = false;
    storage = ReceiveReply(context->upstream_socket, &length, &none_arrived);
    if (storage == nullptr) {
      if (none_arrived && ClosedByServer(context->upstream_socket)) return ReopenForTcpClient(context);
      return 0;
    }
    reply = storage;
  }
  uint16_t xid = length >= 2 ? Get16(reply + 2) : 0;
  LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIpAddress(context->server_address, text),
      static_cast<int>(length + 2), xid);
  if (!TakeTcpForward(context, xid) || !SameQuestion(context, reply + 2, length)) {
    CountDropped(Metrics, DropReason::kUnmatched);
    free(storage);
    return 0;
  }
  CountUpstreamReply(Metrics, context->server_index, context->sent_at);
  // The last question sent is held for a resend until its reply is here.
  if (context->held != nullptr && context->held_length >= 4 && Get16(context->held + 2) == xid) {
    ReleaseHeld(context);
  }
  if (context->stale_answered) {
    // The client has stale records already: this answer only refreshes them.
    ScanForwardedReply(ServerReplyStores(), reply + 2, static_cast<int>(length));
    LOG(2, "%s %s tcp reply after a stale answer, not relayed\n", ClientText(context).text);
    free(storage);
    FlushLog();
    return 1;
  }
  uint8_t composed[2 + 65535];
  uint8_t stale[2 + kStaleReplySize];
  size_t stale_length = 0;
  const uint8_t* from_cache = nullptr;
  if (FailedRcode(reply[2 + 3] & kFlagRcode)) {
    from_cache = StaleReplyForClient(context, stale + 2, sizeof stale - 2, composed + 2, sizeof composed - 2, 65535,
                                     &stale_length);
  }
  uint8_t* framed;
  if (from_cache != nullptr) {
    framed = from_cache == stale + 2 ? stale : composed;
    length = stale_length;
  } else {
    Put16(reply + 2, context->client_xid);
    ScanForwardedReply(ServerReplyStores(), reply + 2, static_cast<int>(length));
    const uint8_t* answer =
        ReplyForClient(context->alias, reply + 2, &length, composed + 2, sizeof composed - 2, 65535);
    framed = answer == reply + 2 ? reply : composed;
  }
  ssize_t sent = SendToTcpClient(context, framed, length);
  free(storage);
  return static_cast<int>(sent);
}

bool AnswerTcpStale(RequestContext* context, uint64_t now) {
  RequestContext view;
  while (DueTcpStaleForward(context, now, &view)) {
    uint8_t composed[2 + 65535];
    uint8_t stale[2 + kStaleReplySize];
    size_t length = 0;
    const uint8_t* answer =
        StaleReplyForClient(&view, stale + 2, sizeof stale - 2, composed + 2, sizeof composed - 2, 65535, &length);
    if (answer == nullptr) continue;
    if (SendToTcpClient(&view, answer == stale + 2 ? stale : composed, length) <= 0) return false;
    MarkTcpStaleAnswered(context, view.upstream_xid);
  }
  return true;
}

bool AnswerTcpClientStale(RequestContext* context) {
  uint8_t composed[2 + 65535];
  uint8_t stale[2 + kStaleReplySize];
  size_t length = 0;
  const uint8_t* answer =
      StaleReplyForClient(context, stale + 2, sizeof stale - 2, composed + 2, sizeof composed - 2, 65535, &length);
  return answer != nullptr && SendToTcpClient(context, answer == stale + 2 ? stale : composed, length) > 0;
}

namespace {

// The worker's connection and server, lent to a context for the shared
// send steps, and taken back after them.
void LendConnection(WorkerState* state, RequestContext* context) {
  context->upstream_socket = state->connection;
  context->tls_established = state->tls_established;
  context->tls_client_held = state->tls_client_held;
  context->tls = state->tls;
  if (!IsUnspecified(state->server_address)) {
    context->server_address = state->server_address;
    context->server_port = state->server_port;
    context->server_tls_port = state->server_tls_port;
    memcpy(context->server_name, state->server_name, sizeof context->server_name);
  }
}

void TakeConnectionBack(WorkerState* state, RequestContext* context, bool new_connection) {
  if (new_connection) state->heard_at = MonotonicMilliseconds();
  state->connection = context->upstream_socket;
  state->tls_established = context->tls_established;
  state->tls_client_held = context->tls_client_held;
  state->tls = context->tls;
  state->server_address = context->server_address;
  state->server_port = context->server_port;
  state->server_tls_port = context->server_tls_port;
  memcpy(state->server_name, context->server_name, sizeof state->server_name);
  context->upstream_socket = -1;  // the worker keeps it
  context->tls = nullptr;
}

bool InFlightIdInUse(const WorkerState* state, uint16_t xid) {
  for (const RequestContext* c = state->in_flight; c; c = c->next) {
    if (c->upstream_xid == xid) return true;
  }
  return false;
}

void AppendInFlight(WorkerState* state, RequestContext* context) {
  context->next = nullptr;
  RequestContext** link = &state->in_flight;
  while (*link) link = &(*link)->next;
  *link = context;
  state->in_flight_count++;
}

bool Expired(const RequestContext* context, uint32_t now) { return context->arrived_at + 10 < now; }

// Takes the in-flight questions off a connection that is gone: those not
// sent twice yet and still in time are returned to go out again, the others
// are freed (their clients ask again).
RequestContext* TakeOrphans(WorkerState* state) {
  RequestContext* again = nullptr;
  RequestContext** tail = &again;
  uint32_t now = MonotonicSeconds();
  for (RequestContext* c = state->in_flight; c;) {
    RequestContext* next = c->next;
    c->next = nullptr;
    if (c->resent || Expired(c, now)) {
      // Lost with a second connection: no server will answer it.
      if (!Expired(c, now)) AnswerStale(c);
      FreeContext(c);
    } else {
      c->resent = 1;
      *tail = c;
      tail = &c->next;
    }
    c = next;
  }
  state->in_flight = nullptr;
  state->in_flight_count = 0;
  return again;
}

void CloseWorkerUpstream(WorkerState* state) {
  EndTlsConnection(state->tls);
  state->tls_established = 0;
  state->connection = CloseSocket(state->connection);
}

// Ends the connection; what waited on it goes out again over a new one.
void RetireConnection(WorkerState* state, bool drop_tls_client) {
  CloseWorkerUpstream(state);
  if (drop_tls_client) {
    FreeTlsClient(&state->tls);
    state->tls_client_held = 0;
  }
  SendWorkerRequests(state, TakeOrphans(state));
}

// Sends one request over the worker's connection; true when it went out.
// *replaced: the connection the in-flight questions were sent over is gone.
bool SendOneWorkerRequest(WorkerState* state, RequestContext* context, bool* replaced) {
  bool had_connection = state->connection >= 0;
  LendConnection(state, context);
  // A resend carries the client's id again until it gets a new one.
  if (context->resent && context->held_length >= 4) Put16(context->held + 2, context->client_xid);
  bool kept = false;
  bool sent = false;
  if (PrepareHeld(context, Path::kWorker)) {
    for (int tries = 0; tries < 64 && InFlightIdInUse(state, context->upstream_xid); tries++) {
      Put16(context->held + 2, context->client_xid);
      AssignUpstreamXid(context, context->held + 2);
    }
    // Another path moved to the next server: the worker follows it.
    if (context->upstream_socket >= 0 &&
        (!SameIp(context->server_address, state->server_address) || context->server_port != state->server_port ||
         context->server_tls_port != state->server_tls_port)) {
      CloseUpstream(context);
    }
    sent = SendHeld(context, Path::kWorker, &kept) > 0;
  }
  TakeConnectionBack(state, context, state->connection != context->upstream_socket || !kept);
  *replaced = had_connection && (sent ? !kept : state->connection < 0);
  return sent;
}

}  // namespace

void SendWorkerRequests(WorkerState* state, RequestContext* requests) {
  while (requests) {
    RequestContext* context = requests;
    requests = context->next;
    context->next = nullptr;
    bool replaced = false;
    bool sent = SendOneWorkerRequest(state, context, &replaced);
    if (replaced && state->in_flight) {
      // Cut off with the old connection: they go out once more, first.
      RequestContext* orphans = TakeOrphans(state);
      RequestContext** tail = &orphans;
      while (*tail) tail = &(*tail)->next;
      *tail = requests;
      requests = orphans;
    }
    if (sent) {
      AppendInFlight(state, context);
    } else {
      // No server takes it: what the cache still holds is the best answer.
      AnswerStale(context);
      FreeContext(context);
    }
  }
  // Nothing else flushes the worker's lines (handshakes, certificates)
  // until the main loop's next pass, which may be 30 s away.
  FlushLog();
}

RequestContext* ReceiveWorkerReply(WorkerState* state, bool* more) {
  *more = false;
  if (state->connection < 0) return nullptr;
  char text[kIpTextSize];
  uint8_t* storage = nullptr;  // what to free
  uint8_t* reply = nullptr;    // length prefix + message
  size_t length = 0;           // of the message
  bool closed = false;
  if (state->tls_established) {
    TlsRecordSizes sizes;
    TlsResult status = ReadTlsRecordSizes(state->tls, &sizes);
    if (status == TlsResult::kOk) {
      // Session tickets or a key update woke us, no reply yet.
      status = TlsPump(state->tls);
      if (status == TlsResult::kWantRead) return nullptr;
      storage = static_cast<uint8_t*>(malloc(sizes.header + sizes.maximum + sizes.trailer));
      size_t total = 0;
      if (storage == nullptr) {
        status = TlsResult::kOutOfMemory;
      } else if (status == TlsResult::kOk) {
        status = TlsReceiveMessage(state->tls, storage, sizes.header + sizes.maximum + sizes.trailer, &reply, &total);
      }
      if (status == TlsResult::kOk) {
        length = total - 2;
      } else {
        free(storage);
        storage = nullptr;
        closed = total == 0 && (status == TlsResult::kClosedByPeer || ClosedByServer(state->connection));
        if (!closed) LOG(2, "%s tls read failed %x\n", TlsLogNumber(status));
      }
    }
  } else {
    bool none_arrived = false;
    storage = ReceiveReply(state->connection, &length, &none_arrived);
    reply = storage;
    closed = storage == nullptr && none_arrived && ClosedByServer(state->connection);
  }
  if (storage == nullptr) {
    if (closed) {
      LOG(2, "%s %s upstream connection closed by server\n", FormatIpAddress(state->server_address, text));
    }
    RetireConnection(state, false);
    return nullptr;
  }
  state->heard_at = MonotonicMilliseconds();
  uint16_t xid = length >= 2 ? Get16(reply + 2) : 0;
  LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIpAddress(state->server_address, text),
      static_cast<int>(length + 2), xid);
  RequestContext* context = nullptr;
  for (RequestContext** link = &state->in_flight; *link; link = &(*link)->next) {
    if ((*link)->upstream_xid == xid) {
      context = *link;
      *link = context->next;
      context->next = nullptr;
      state->in_flight_count--;
      break;
    }
  }
  if (context == nullptr) {
    // Late: its question was given up already.
    CountDropped(Metrics, DropReason::kUnmatched);
    free(storage);
    *more = state->connection >= 0;
    return nullptr;
  }
  if (!SameQuestion(context, reply + 2, length)) {
    CountDropped(Metrics, DropReason::kQuestion);
    free(storage);
    FreeContext(context);
    RetireConnection(state, true);
    return nullptr;
  }
  *more = state->connection >= 0;
  CountUpstreamReply(Metrics, context->server_index, context->sent_at);
  if (context->stale_answered) {
    // The client has stale records already: this answer only refreshes them.
    ScanForwardedReply(ServerReplyStores(), reply + 2, static_cast<int>(length));
    LOG(2, "%s %s tcp reply after a stale answer, not relayed\n", ClientText(context).text);
    free(storage);
    return context;
  }
  if (FailedRcode(reply[2 + 3] & kFlagRcode) && AnswerStale(context)) {
    free(storage);
    return context;
  }
  Put16(reply + 2, context->client_xid);
  ScanForwardedReply(ServerReplyStores(), reply + 2, static_cast<int>(length));
  // Over TCP the server may answer more than the UDP client takes.
  uint8_t composed[kMaxUdpReply];
  const uint8_t* answer =
      ReplyForClient(context->alias, reply + 2, &length, composed, sizeof composed, context->udp_limit);
  ssize_t sent = length == 0 ? -1 : SendToUdpClient(context, answer, length);
  if (sent > 0) CountRelayedAnswer(Metrics, answer, length);
  free(storage);
  if (sent > 0) {
    LOG(2, "%s %s udp reply forwarded len %d xid %u\n", ClientText(context).text, static_cast<int>(sent),
        context->client_xid);
  } else {
    LOG(2, "%s %s udp reply forwarding failed %d\n", ClientText(context).text, static_cast<int>(sent));
  }
  return context;
}

void WorkerTick(WorkerState* state) {
  uint32_t now = MonotonicSeconds();
  uint64_t clock = Config().forwarding.ServeStale > 0 ? MonotonicMilliseconds() : 0;
  for (RequestContext** link = &state->in_flight; *link;) {
    RequestContext* c = *link;
    if (Expired(c, now)) {
      *link = c->next;
      state->in_flight_count--;
      CountSlot(Metrics.timeouts, c->server_index);
      FreeContext(c);
    } else {
      if (c->stale_at != 0 && c->stale_at <= clock) AnswerStale(c);
      link = &c->next;
    }
  }
  const RequestContext* oldest = state->in_flight;
  if (oldest == nullptr || state->connection < 0) return;
  uint64_t silent = MonotonicMilliseconds() - state->heard_at;
  if (now - oldest->forwarded_at < static_cast<uint32_t>(kStallSeconds) ||
      silent < static_cast<uint64_t>(kStallSeconds) * 1000) {
    return;
  }
  char text[kIpTextSize];
  LOG(2, "%s %s no tcp reply for %d s, moving on\n", FormatIpAddress(state->server_address, text), kStallSeconds);
  // With one server this is a new connection to it: one that went dead
  // without a reset would otherwise take every later question.
  RequestContext probe = {};
  SelectServer(&probe, 1);
  RetireConnection(state, false);
}

int WorkerStaleWait(const WorkerState* state, uint64_t now) {
  uint64_t next = 0;
  for (const RequestContext* c = state->in_flight; c; c = c->next) {
    if (c->stale_at != 0 && (next == 0 || c->stale_at < next)) next = c->stale_at;
  }
  if (next == 0) return -1;
  return next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, 60000));
}

void ForwardUdpRequestOverTcp(RequestContext* context, WorkerState* state) {
  // The worker's lists own their contexts: this one moves into a copy.
  auto* own = static_cast<RequestContext*>(malloc(sizeof(RequestContext)));
  if (own == nullptr) return;
  *own = *context;
  own->tls = nullptr;  // the worker's channel is lent for the send
  context->held = nullptr;
  context->alias.data = nullptr;
  context->tcp_forwards = nullptr;
  own->next = nullptr;
  if (own->arrived_at == 0) own->arrived_at = MonotonicSeconds();
  SendWorkerRequests(state, own);
  uint64_t give_up = MonotonicMilliseconds() + static_cast<uint64_t>(kUpstreamReplySeconds) * 1000;
  while (state->in_flight != nullptr && state->connection >= 0) {
    uint64_t now = MonotonicMilliseconds();
    if (now >= give_up) break;
    if (!TlsHasBufferedInput(state->tls)) {
      pollfd fd = {state->connection, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(give_up - now)) <= 0) continue;
    }
    bool more = false;
    RequestContext* answered = ReceiveWorkerReply(state, &more);
    if (answered != nullptr) FreeContext(answered);
  }
  // Whatever is still waiting is given up.
  while (state->in_flight) {
    RequestContext* c = state->in_flight;
    state->in_flight = c->next;
    FreeContext(c);
  }
  state->in_flight_count = 0;
  FlushLog();
}

void CloseWorkerConnection(WorkerState* state) {
  while (state->in_flight) {
    RequestContext* c = state->in_flight;
    state->in_flight = c->next;
    FreeContext(c);
  }
  state->in_flight_count = 0;
  FreeTlsClient(&state->tls);
  state->tls_established = 0;
  state->tls_client_held = 0;
  state->connection = CloseSocket(state->connection);
}

void ResetServerIndex() { CurrentServer.store(0); }
