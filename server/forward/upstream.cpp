#include "server/forward/upstream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/address.h"
#include "server/engine/dns_message.h"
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

int Connect(const RequestContext* context) {
  uint16_t port = Settings.UseTLS ? context->server_tls_port : context->server_port;
  int s = OpenTcpConnection(context->server_address, port);
  if (s >= 0) {
    timeval timeout = {kUpstreamReplySeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  return s;
}

// The shared fail-over loop: sends the context's held request to the
// current server, moving on to the next one after each failure, once per
// configured server. Returns the bytes sent (0: not sent). The held
// request is released either way.
int SendHeld(RequestContext* context, Path path) {
  char text[kIPv4TextSize];
  int sent_bytes = 0;
  if (context->held_length >= 4) {
    RememberQuestion(context, context->held + 2, context->held_length - 2);
    AssignUpstreamXid(context, context->held + 2);
    SelectServer(context, 0);
    bool ready = true;
    if (Settings.UseTLS && !context->credentials_held) {
      if (AcquireCredentials(context)) {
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
      if (context->upstream_socket < 0) {
        context->upstream_socket = Connect(context);
        if (context->upstream_socket < 0) {
          if (path == Path::kTcpClient) {
            LOG(1, "%s %s tcp connect failed\n", FormatIPv4(context->server_address, text));
          } else {
            LOG(2, "%s %s tcp connect failed\n", FormatIPv4(context->server_address, text));
          }
          if (SelectServer(context, 1) == 0) break;
          continue;
        }
      }
      ssize_t n = send(context->upstream_socket, context->held, context->held_length, MSG_NOSIGNAL);
      if (n > 0) {
        sent_bytes = static_cast<int>(n);
        break;
      }
      int error = errno;
      context->upstream_socket = CloseSocket(context->upstream_socket);
      LOG(2, "%s %s tcp request forwarding failed %d %u\n", FormatIPv4(context->server_address, text),
          path == Path::kTcpClient ? static_cast<int>(n) : static_cast<int>(context->held_length),
          static_cast<unsigned>(error));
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
  size_t length = 0;
  uint8_t* reply = ReceiveReply(context->upstream_socket, &length);
  if (reply == nullptr) return 0;
  char text[kIPv4TextSize];
  uint16_t xid = length >= 2 ? Get16(reply + 2) : 0;
  LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIPv4(context->server_address, text),
      static_cast<int>(length + 2), xid);
  if (xid != context->upstream_xid || !SameQuestion(context, reply + 2, length)) {
    free(reply);
    return 0;
  }
  Put16(reply + 2, context->client_xid);
  ScanForwardedReply(reply + 2, static_cast<int>(length));
  ssize_t sent = send(context->client_socket, reply, length + 2, MSG_NOSIGNAL);
  free(reply);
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
  if (state->server_address) {
    context->server_address = state->server_address;
    context->server_port = state->server_port;
    context->server_tls_port = state->server_tls_port;
    context->server_name = state->server_name;
  }
  char text[kIPv4TextSize];
  if (SendHeld(context, Path::kWorker) > 0) {
    size_t length = 0;
    uint8_t* reply = ReceiveReply(context->upstream_socket, &length);
    if (reply == nullptr) {
      context->upstream_socket = CloseSocket(context->upstream_socket);
    } else {
      uint16_t xid = length >= 2 ? Get16(reply + 2) : 0;
      LOG(2, "%s %s tcp reply received len %d xid %u\n", FormatIPv4(context->server_address, text),
          static_cast<int>(length + 2), xid);
      if (xid != context->upstream_xid || !SameQuestion(context, reply + 2, length)) {
        context->tls_established = 0;
        context->credentials_held = 0;
        context->upstream_socket = CloseSocket(context->upstream_socket);
      } else {
        Put16(reply + 2, context->client_xid);
        ScanForwardedReply(reply + 2, static_cast<int>(length));
        ssize_t sent = sendto(context->client_socket, reply + 2, length, MSG_DONTWAIT,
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
      free(reply);
    }
  }
  state->connection = context->upstream_socket;
  state->tls_established = context->tls_established;
  state->credentials_held = context->credentials_held;
  state->server_address = context->server_address;
  state->server_port = context->server_port;
  state->server_tls_port = context->server_tls_port;
  state->server_name = context->server_name;
  context->upstream_socket = -1;  // the worker keeps it
}

void CloseWorkerConnection(WorkerState* state) {
  state->tls_established = 0;
  state->credentials_held = 0;
  state->connection = CloseSocket(state->connection);
}

void ResetServerIndex() { CurrentServer.store(0); }
