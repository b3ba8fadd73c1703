#include "server/forward/upstream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "server/engine/alias_reply.h"
#include "server/engine/dns_message.h"
#include "server/engine/reply_writer.h"
#include "server/engine/listeners.h"
#include "server/forward/reply_scan.h"
#include "server/forward/request_io.h"
#include "server/forward/tcp_forwards.h"
#include "server/forward/tls_channel.h"
#include "server/service/configuration.h"
#include "server/service/logging.h"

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

// Ends the upstream connection and its TLS channel; credentials stay.
void CloseUpstream(RequestContext* context) {
  DeleteTlsContext(context->tls);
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
  char text[kIPv4TextSize];
  LOG(2, "%s %s upstream connection closed by server\n", FormatIPv4(context->server_address, text));
}

void ReleaseHeld(RequestContext* context) {
  free(context->held);
  context->held = nullptr;
  context->held_length = 0;
}

void DropCredentials(RequestContext* context) {
  FreeCredentials(&context->tls);
  context->tls_established = 0;
  context->credentials_held = 0;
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
// when sent, 0 after closing the connection. The worker keeps the buffer
// (kept) to read the reply into. error: the socket's, when the send failed.
int SendOverTls(RequestContext* context, uint8_t** kept, size_t* kept_capacity, int* error) {
  char text[kIPv4TextSize];
  TlsStreamSizes sizes;
  TlsStatus status = QueryStreamSizes(context->tls, &sizes);
  if (status != kTlsOk) {
    LOG(2, "%s query context attributes failed %x\n", status);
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
    LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIPv4(context->server_address, text),
        static_cast<int>(context->held_length), static_cast<unsigned>(last));
    return 0;
  }
  if (kept != nullptr) {
    *kept = buffer;
    *kept_capacity = capacity;
  } else {
    free(buffer);
  }
  return static_cast<int>(context->held_length);
}

int SendPlain(RequestContext* context, Path path, int* error) {
  char text[kIPv4TextSize];
  ssize_t n = send(context->upstream_socket, context->held, context->held_length, MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  *error = errno;
  CloseUpstream(context);
  LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIPv4(context->server_address, text),
      path == Path::kTcpClient ? static_cast<int>(n) : static_cast<int>(context->held_length),
      static_cast<unsigned>(*error));
  return 0;
}

// Connects to the context's server (with the TLS handshake when asked);
// false after logging why not.
bool OpenUpstream(RequestContext* context, Path path, bool tls) {
  char text[kIPv4TextSize];
  context->upstream_socket = Connect(context, tls);
  if (context->upstream_socket < 0) {
    if (path == Path::kTcpClient) {
      LOG(1, "%s %s tcp connect failed\n", FormatIPv4(context->server_address, text));
    } else {
      LOG(2, "%s %s tcp connect failed\n", FormatIPv4(context->server_address, text));
    }
    return false;
  }
  if (tls) {
    if (TlsConnect(context->tls, context->upstream_socket, context->server_name,
                   context->server_address) != kTlsOk) {
      LOG(1, "%s %s tls handshake failed %s\n", FormatIPv4(context->server_address, text),
          context->server_name ? context->server_name : "");
      CloseUpstream(context);
      return false;
    }
    context->tls_established = 1;
    LogCertificateLines(context->tls);
  }
  return true;
}

// Makes the held request ready to go: its question remembered, a fresh
// upstream id, the current server, and credentials when TLS is asked for.
bool PrepareHeld(RequestContext* context, Path path) {
  if (context->held_length < 4) return false;
  RememberQuestion(context, context->held + 2, context->held_length - 2);
  AssignUpstreamXid(context, context->held + 2);
  SelectServer(context, 0);
  if (Settings.UseTLS && (!context->credentials_held || context->tls == nullptr)) {
    if (AcquireCredentials(&context->tls) != kTlsOk) {
      if (path == Path::kTcpClient) {
        LOG(2, "%s creating credentials failed\n");
      } else {
        LOG(2, "%s tls setup failed\n");
      }
      return false;
    }
    context->credentials_held = 1;
  }
  return true;
}

// The shared fail-over loop: sends the context's held request to the
// context's server, moving on to the next one after each failure, once per
// configured server. A kept connection the server has closed is replaced
// by a new one to the same server first. Returns the bytes sent (0: not
// sent); on_kept tells whether they went over a connection kept from an
// earlier request. Over TLS the worker gets the buffer of the send step in
// tls_buffer. The held request stays with the caller.
int SendHeld(RequestContext* context, Path path, bool* on_kept, uint8_t** tls_buffer = nullptr,
             size_t* tls_capacity = nullptr) {
  char text[kIPv4TextSize];
  int sent_bytes = 0;
  const bool tls = Settings.UseTLS != 0;
  *on_kept = false;
  for (int attempt = 0; attempt < Settings.DnsCount; attempt++) {
    // A connection made before "UseTLS" changed is not of the kind asked for.
    if (context->upstream_socket >= 0 && tls != (context->tls_established != 0)) {
      CloseUpstream(context);
    }
    bool kept = context->upstream_socket >= 0;
    if (!kept && !OpenUpstream(context, path, tls)) {
      if (SelectServer(context, 1) == 0) break;
      continue;
    }
    int error = 0;
    int n = tls ? SendOverTls(context, tls_buffer, tls_capacity, &error)
                : SendPlain(context, path, &error);
    if (n <= 0 && kept && SendFoundClosed(error)) {
      LogClosedByServer(context);
      kept = false;
      if (OpenUpstream(context, path, tls)) {
        n = tls ? SendOverTls(context, tls_buffer, tls_capacity, &error)
                : SendPlain(context, path, &error);
      }
    }
    if (n > 0) {
      sent_bytes = n;
      *on_kept = kept;
      break;
    }
    SelectServer(context, 1);
  }
  if (sent_bytes > 0) {
    LOG(2, "%s %s tcp request forwarded len %d xid %u\n", FormatIPv4(context->server_address, text),
        sent_bytes, context->upstream_xid);
  }
  return sent_bytes;
}

}  // namespace

uint32_t SelectServer(RequestContext* context, int advance) {
  int count = Settings.DnsCount;
  if (count <= 0) return 0;
  if (count > 4) count = 4;
  unsigned index = CurrentServer.load(std::memory_order_relaxed) + (advance ? 1u : 0u);
  if (index >= static_cast<unsigned>(count)) index = 0;
  CurrentServer.store(index, std::memory_order_relaxed);
  context->server_port = Settings.DnsPort[index];
  context->server_tls_port = Settings.DnsTlsPort[index];
  context->server_name = Settings.DnsName[index];
  context->server_address = Settings.DnsAddr[index];
  return context->server_address;
}

int ForwardTcpRequest(RequestContext* context) {
  bool kept = false;
  int sent = 0;
  if (PrepareHeld(context, Path::kTcpClient)) {
    // Unique among the connection's unanswered forwards, so each reply
    // names one of them.
    for (int tries = 0; tries < 64 && TcpForwardIdInUse(context, context->upstream_xid); tries++) {
      Put16(context->held + 2, context->client_xid);
      AssignUpstreamXid(context, context->held + 2);
    }
    sent = SendHeld(context, Path::kTcpClient, &kept);
    if (sent > 0 && !RememberTcpForward(context)) sent = 0;
  }
  // Held on only while it may have to go out again: it went over a kept
  // connection, which the server may have closed meanwhile.
  if (!kept) ReleaseHeld(context);
  return sent;
}

namespace {

// The server closed a TCP client's upstream connection before any byte of
// a reply. Idle, the next question opens a new connection; a question
// that went over it as a kept connection goes out once more.
int ReopenForTcpClient(RequestContext* context) {
  LogClosedByServer(context);
  CloseUpstream(context);
  if (!TcpForwardsPending(context)) return 1;  // nothing asked
  if (context->held == nullptr) return 0;    // asked over a new connection, or already again
  bool kept = false;
  int sent = SendHeld(context, Path::kTcpClient, &kept);
  ReleaseHeld(context);
  return sent > 0 ? 1 : 0;
}

// One reply on the worker's connection, over TLS read into the send step's
// buffer (which the result then owns); nullptr after closing the
// connection. closed: the server had closed it before any byte of the reply.
uint8_t* ReadWorkerReply(RequestContext* context, uint8_t* tls_buffer, size_t tls_capacity,
                         uint8_t** reply, size_t* length, bool* closed) {
  if (tls_buffer != nullptr) {
    size_t total = 0;
    TlsStatus status = TlsReceiveMessage(context->tls, tls_buffer, tls_capacity, reply, &total);
    if (status == kTlsOk) {
      *length = total - 2;
      return tls_buffer;
    }
    free(tls_buffer);
    *closed = total == 0 && (status == kTlsContextExpired || ClosedByServer(context->upstream_socket));
    if (!*closed) LOG(2, "%s tls read failed %x\n", status);
  } else {
    bool none_arrived = false;
    uint8_t* storage = ReceiveReply(context->upstream_socket, length, &none_arrived);
    if (storage != nullptr) {
      *reply = storage;
      return storage;
    }
    *closed = none_arrived && ClosedByServer(context->upstream_socket);
  }
  if (*closed) LogClosedByServer(context);
  CloseUpstream(context);
  return nullptr;
}

}  // namespace

int RelayTcpReply(RequestContext* context) {
  char text[kIPv4TextSize];
  uint8_t* storage = nullptr;  // what to free
  uint8_t* reply = nullptr;    // length prefix + message
  size_t length = 0;           // of the message
  if (Settings.UseTLS || context->tls_established) {
    if (!context->tls_established || context->tls == nullptr) {
      LOG(2, "%s tls context not initialized\n");
      return 0;
    }
    TlsStreamSizes sizes;
    TlsStatus status = QueryStreamSizes(context->tls, &sizes);
    if (status != kTlsOk) {
      LOG(2, "%s query context attributes failed %x\n", status);
      return 0;
    }
    // Session tickets or a key update woke us, no reply yet: keep waiting.
    status = TlsPump(context->tls);
    if (status == kTlsIncompleteMessage) return 1;
    size_t capacity = sizes.header + sizes.maximum + sizes.trailer;
    storage = static_cast<uint8_t*>(malloc(capacity));
    if (storage == nullptr) {
      LOG(2, "%s creating tls buffer failed\n");
      return 0;
    }
    size_t total = 0;
    if (status == kTlsOk) status = TlsReceiveMessage(context->tls, storage, capacity, &reply, &total);
    if (status != kTlsOk) {
      free(storage);
      if (total == 0 && (status == kTlsContextExpired || ClosedByServer(context->upstream_socket))) {
        return ReopenForTcpClient(context);
      }
      LOG(2, "%s tls read failed %x\n", status);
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
  LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIPv4(context->server_address, text),
      static_cast<int>(length + 2), xid);
  if (!TakeTcpForward(context, xid) || !SameQuestion(context, reply + 2, length)) {
    free(storage);
    return 0;
  }
  // The last question sent is held for a resend until its reply is here.
  if (context->held != nullptr && context->held_length >= 4 && Get16(context->held + 2) == xid) {
    ReleaseHeld(context);
  }
  Put16(reply + 2, context->client_xid);
  ScanForwardedReply(reply + 2, static_cast<int>(length));
  uint8_t composed[2 + 65535];
  const uint8_t* answer =
      ReplyForClient(context, reply + 2, &length, composed + 2, sizeof composed - 2, 65535);
  uint8_t* framed = answer == reply + 2 ? reply : composed;
  Put16(framed, static_cast<uint16_t>(length));
  ssize_t sent = length == 0 ? -1 : send(context->client_socket, framed, length + 2, MSG_NOSIGNAL);
  free(storage);
  if (sent > 0) {
    LOG(2, "%s %s tcp reply forwarded len %u xid %u\n",
        FormatIPv4(context->client_address.sin_addr.s_addr, text), static_cast<unsigned>(sent),
        context->client_xid);
  } else {
    LOG(2, "%s %s tcp reply forwarding failed %d\n",
        FormatIPv4(context->client_address.sin_addr.s_addr, text), static_cast<int>(sent));
  }
  // The client connection may stay open long after: its lines go out now.
  FlushLog();
  return static_cast<int>(sent);
}

void ForwardUdpRequestOverTcp(RequestContext* context, WorkerState* state) {
  context->upstream_socket = state->connection;
  context->tls_established = state->tls_established;
  context->credentials_held = state->credentials_held;
  context->tls = state->tls;
  if (state->server_address) {
    context->server_address = state->server_address;
    context->server_port = state->server_port;
    context->server_tls_port = state->server_tls_port;
    context->server_name = state->server_name;
  }
  char text[kIPv4TextSize];
  uint8_t* tls_buffer = nullptr;  // the TLS send step's, kept for the reply
  size_t tls_capacity = 0;
  bool kept = false;
  if (PrepareHeld(context, Path::kWorker) &&
      SendHeld(context, Path::kWorker, &kept, &tls_buffer, &tls_capacity) > 0) {
    uint8_t* reply = nullptr;
    size_t length = 0;
    bool closed = false;
    uint8_t* storage = ReadWorkerReply(context, tls_buffer, tls_capacity, &reply, &length, &closed);
    if (storage == nullptr && closed && kept) {
      // The kept connection had been closed by the server: once more over a new one.
      tls_buffer = nullptr;
      if (SendHeld(context, Path::kWorker, &kept, &tls_buffer, &tls_capacity) > 0) {
        storage = ReadWorkerReply(context, tls_buffer, tls_capacity, &reply, &length, &closed);
      }
    }
    if (storage != nullptr) {
      uint16_t xid = length >= 2 ? Get16(reply + 2) : 0;
      LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIPv4(context->server_address, text),
          static_cast<int>(length + 2), xid);
      if (xid != context->upstream_xid || !SameQuestion(context, reply + 2, length)) {
        CloseUpstream(context);
        DropCredentials(context);
      } else {
        Put16(reply + 2, context->client_xid);
        ScanForwardedReply(reply + 2, static_cast<int>(length));
        // Over TCP the server may answer more than the UDP client takes.
        uint8_t composed[kMaxUdpReply];
        const uint8_t* answer = ReplyForClient(context, reply + 2, &length, composed, sizeof composed,
                                               context->udp_limit);
        ssize_t sent = length == 0 ? -1 : SendToUdpClient(context, answer, length);
        if (sent > 0) {
          LOG(2, "%s %s udp reply forwarded len %d xid %u\n",
              FormatIPv4(context->client_address.sin_addr.s_addr, text), static_cast<int>(sent),
              context->client_xid);
        } else {
          LOG(2, "%s %s udp reply forwarding failed %d\n",
              FormatIPv4(context->client_address.sin_addr.s_addr, text), static_cast<int>(sent));
        }
      }
      free(storage);
    }
  }
  ReleaseHeld(context);
  // Nothing else flushes the worker's lines (handshakes, certificates,
  // replies) until the main loop's next pass, which may be 30 s away.
  FlushLog();
  state->connection = context->upstream_socket;
  state->tls_established = context->tls_established;
  state->credentials_held = context->credentials_held;
  state->tls = context->tls;
  state->server_address = context->server_address;
  state->server_port = context->server_port;
  state->server_tls_port = context->server_tls_port;
  state->server_name = context->server_name;
  context->upstream_socket = -1;  // the worker keeps it
  context->tls = nullptr;
}

void CloseWorkerConnection(WorkerState* state) {
  FreeCredentials(&state->tls);
  state->tls_established = 0;
  state->credentials_held = 0;
  state->connection = CloseSocket(state->connection);
}

void ResetServerIndex() { CurrentServer.store(0); }
