// Choice of the external server, and the TCP forwarding paths.
#pragma once
#include <cstdint>

#include "server/engine/request_context.h"

// Picks the current external server (the next one with advance), copies its
// ports and name into the context and returns its address (0: none).
uint32_t SelectServer(RequestContext* context, int advance);

// Forwards a TCP client's held request; > 0 bytes handed on, else failure.
int ForwardTcpRequest(RequestContext* context);
// Relays the upstream's reply to the TCP client; <= 0 ends the connection.
int RelayTcpReply(RequestContext* context);
// Starts the worker that forwards queued UDP requests over TCP; false when
// it could not be started.
bool StartUpstreamWorker();

// For tests.
void ResetServerIndex();
