#include "server/forward/upstream.h"

#include <arpa/inet.h>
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
#include "server/forward/tls_channel.h"
#include "server/service/configuration.h"
#include "server/service/logging.h"

namespace {

// Shared by every forwarding path: a move on one sends all later forwards
// to the new server.
std::atomic<unsigned> CurrentServer{0};

enum class Path { kTcpClient, kWorker };

// A length-prefixed reply from the upstream connection, or nullptr (the
// wait for it is bounded by the socket's receive time-out).
uint8_t* ReceiveReply(int connection, size_t* length) {
  uint8_t prefix[2];
  if (!ReceiveAll(connection, prefix, 2)) return nullptr;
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
// (kept) to read the reply into.
int SendOverTls(RequestContext* context, uint8_t** kept, size_t* kept_capacity) {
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
    int error = errno;
    free(buffer);
    CloseUpstream(context);
    LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIPv4(context->server_address, text),
        static_cast<int>(context->held_length), static_cast<unsigned>(error));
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

int SendPlain(RequestContext* context, Path path) {
  char text[kIPv4TextSize];
  ssize_t n = send(context->upstream_socket, context->held, context->held_length, MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  int error = errno;
  CloseUpstream(context);
  LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIPv4(context->server_address, text),
      path == Path::kTcpClient ? static_cast<int>(n) : static_cast<int>(context->held_length),
      static_cast<unsigned>(error));
  return 0;
}

// The shared fail-over loop: sends the context's held request to the
// current server, moving on to the next one after each failure, once per
// configured server. Returns the bytes sent (0: not sent). The held
// request is released either way. Over TLS the worker gets the buffer of
// the send step in tls_buffer.
int SendHeld(RequestContext* context, Path path, uint8_t** tls_buffer = nullptr,
             size_t* tls_capacity = nullptr) {
  char text[kIPv4TextSize];
  int sent_bytes = 0;
  const bool tls = Settings.UseTLS != 0;
  if (context->held_length >= 4) {
    RememberQuestion(context, context->held + 2, context->held_length - 2);
    AssignUpstreamXid(context, context->held + 2);
    SelectServer(context, 0);
    bool ready = true;
    if (tls && (!context->credentials_held || context->tls == nullptr)) {
      if (AcquireCredentials(&context->tls) == kTlsOk) {
        context->credentials_held = 1;
      } else {
        if (path == Path::kTcpClient) {
          LOG(2, "%s creating credentials failed\n");
        } else {
          LOG(2, "%s tls setup failed\n");
        }
        ready = false;
      }
    }
    for (int attempt = 0; ready && attempt < Settings.DnsCount; attempt++) {
      // A connection made before "UseTLS" changed is not of the kind asked for.
      if (context->upstream_socket >= 0 && tls != (context->tls_established != 0)) {
        CloseUpstream(context);
      }
      if (context->upstream_socket < 0) {
        context->upstream_socket = Connect(context, tls);
        if (context->upstream_socket < 0) {
          if (path == Path::kTcpClient) {
            LOG(1, "%s %s tcp connect failed\n", FormatIPv4(context->server_address, text));
          } else {
            LOG(2, "%s %s tcp connect failed\n", FormatIPv4(context->server_address, text));
          }
          if (SelectServer(context, 1) == 0) break;
          continue;
        }
        if (tls) {
          if (TlsConnect(context->tls, context->upstream_socket, context->server_name,
                         context->server_address) != kTlsOk) {
            LOG(1, "%s %s tls handshake failed %s\n", FormatIPv4(context->server_address, text),
                context->server_name ? context->server_name : "");
            CloseUpstream(context);
            SelectServer(context, 1);
            continue;
          }
          context->tls_established = 1;
          LogCertificateLines(context->tls);
        }
      }
      int n = tls ? SendOverTls(context, tls_buffer, tls_capacity) : SendPlain(context, path);
      if (n > 0) {
        sent_bytes = n;
        break;
      }
      SelectServer(context, 1);
    }
  }
  free(context->held);
  context->held = nullptr;
  context->held_length = 0;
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

int ForwardTcpRequest(RequestContext* context) { return SendHeld(context, Path::kTcpClient); }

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
      LOG(2, "%s tls read failed %x\n", status);
      free(storage);
      return 0;
    }
    length = total - 2;
  } else {
    storage = ReceiveReply(context->upstream_socket, &length);
    if (storage == nullptr) return 0;
    reply = storage;
  }
  uint16_t xid = length >= 2 ? Get16(reply + 2) : 0;
  LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIPv4(context->server_address, text),
      static_cast<int>(length + 2), xid);
  if (xid != context->upstream_xid || !SameQuestion(context, reply + 2, length)) {
    free(storage);
    return 0;
  }
  Put16(reply + 2, context->client_xid);
  ScanForwardedReply(reply + 2, static_cast<int>(length));
  uint8_t composed[2 + 65535];
  if (context->alias) {
    length = ComposeAliasReply(context, reply + 2, length, composed + 2, sizeof composed - 2);
    Put16(composed, static_cast<uint16_t>(length));
    reply = composed;
  }
  ssize_t sent = length == 0 ? -1 : send(context->client_socket, reply, length + 2, MSG_NOSIGNAL);
  free(storage);
  if (sent > 0) {
    LOG(2, "%s %s tcp reply forwarded len %u xid %u\n",
        FormatIPv4(context->client_address.sin_addr.s_addr, text), static_cast<unsigned>(sent),
        context->client_xid);
  } else {
    LOG(2, "%s %s tcp reply forwarding failed %d\n",
        FormatIPv4(context->client_address.sin_addr.s_addr, text), static_cast<int>(sent));
  }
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
  if (SendHeld(context, Path::kWorker, &tls_buffer, &tls_capacity) > 0) {
    uint8_t* storage = nullptr;
    uint8_t* reply = nullptr;
    size_t length = 0;
    if (tls_buffer != nullptr) {
      size_t total = 0;
      TlsStatus status = TlsReceiveMessage(context->tls, tls_buffer, tls_capacity, &reply, &total);
      if (status != kTlsOk) {
        LOG(2, "%s tls read failed %x\n", status);
        free(tls_buffer);
        CloseUpstream(context);
      } else {
        storage = tls_buffer;
        length = total - 2;
      }
    } else {
      storage = ReceiveReply(context->upstream_socket, &length);
      reply = storage;
      if (storage == nullptr) CloseUpstream(context);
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
        const uint8_t* answer = reply + 2;
        uint8_t composed[kMaxUdpReply];
        if (context->alias) {
          length = ComposeAliasReply(context, reply + 2, length, composed, sizeof composed);
          answer = composed;
        }
        ssize_t sent = length == 0 ? -1 : sendto(context->client_socket, answer, length, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&context->client_address),
                              sizeof context->client_address);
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
