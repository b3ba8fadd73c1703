// Choice of the external server, and forwarding over TCP (or TLS).
#pragma once
#include <cstdint>

#include "server/engine/request_context.h"

// Picks the current external server (the next one with advance), copies its
// address, ports and name into the context and returns the address (0:
// none configured).
uint32_t SelectServer(RequestContext* context, int advance);

// Forwards a TCP client's held request over the client's own upstream
// connection; returns the bytes handed on, 0 on failure.
int ForwardTcpRequest(RequestContext* context);
// Relays one reply from a TCP client's upstream connection to the client;
// <= 0 ends the client connection.
int RelayTcpReply(RequestContext* context);

// What the upstream worker keeps between queued requests.
struct WorkerState {
  int connection = -1;
  int32_t tls_established = 0;
  int32_t credentials_held = 0;
  TlsSession* tls = nullptr;
  uint32_t server_address = 0;
  uint16_t server_port = 0;
  uint16_t server_tls_port = 0;
  const char* server_name = nullptr;
};

// Forwards one queued UDP request over the worker's connection and sends
// the reply to the UDP client.
void ForwardUdpRequestOverTcp(RequestContext* context, WorkerState* state);
void CloseWorkerConnection(WorkerState* state);

// Seconds to wait for an upstream reply over TCP before giving up.
constexpr int kUpstreamReplySeconds = 10;

// For tests.
void ResetServerIndex();
