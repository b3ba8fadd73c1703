// Choice of the external server, and forwarding over TCP (or TLS).
#pragma once
#include <cstdint>

#include "server/net/request_context.h"

// Picks the current external server (the next one with advance), copies its
// address (Config().upstream, IPv4 or IPv6), ports and name into the context;
// false when none is configured.
bool SelectServer(RequestContext* context, int advance);
// Copies the server of slot index (0..3) into the context without moving
// the current server, and marks it asked; false when the slot has no address.
bool UseServer(RequestContext* context, int index);
// "NextOnServfail": the first configured slot after the context's server
// not yet asked for its question, or -1.
int NextUnaskedServer(const RequestContext* context);

// Forwards a TCP client's held request over the client's own upstream
// connection; returns the bytes handed on, 0 on failure.
int ForwardTcpRequest(RequestContext* context);
// Relays one reply from a TCP client's upstream connection to the client;
// <= 0 ends the client connection.
int RelayTcpReply(RequestContext* context);
// "ServeStale": each forward of the TCP client whose stale time has come
// by `now` (monotonic ms) gets the cache's stale records, if any; false
// when a send to the client failed.
bool AnswerTcpStale(RequestContext* context, uint64_t now);
// Stale records for the question no server took (every connect or send
// failed); true when the client got them.
bool AnswerTcpClientStale(RequestContext* context);

// What the upstream worker keeps between queued requests: the kept
// connection and the questions sent over it that await their replies.
struct WorkerState {
  int connection = -1;
  int32_t tls_established = 0;
  int32_t tls_client_held = 0;
  TlsSession* tls = nullptr;
  IpAddress server_address{};  // all zero: no connection made yet
  uint16_t server_port = 0;
  uint16_t server_tls_port = 0;
  char server_name[256] = "";
  RequestContext* in_flight = nullptr;  // oldest first
  int in_flight_count = 0;
  uint64_t heard_at = 0;  // monotonic ms: the last reply, or the connect
};

// Questions one worker connection carries at once, sent without waiting for
// the replies before them.
constexpr int kWorkerInFlightMax = 64;

// Sends queued UDP requests (a list linked by next) over the worker's
// connection; each sent one joins the in-flight list, the others are freed.
// Questions cut off by a connection lost on the way go out once more.
void SendWorkerRequests(WorkerState* state, RequestContext* requests);
// Reads one reply from the worker's connection and relays it to its UDP
// client. Returns the answered context, which the caller frees, or nullptr;
// *more tells whether further input may be read at once.
RequestContext* ReceiveWorkerReply(WorkerState* state, bool* more);
// Drops in-flight questions past the 10-second rule, gives those whose
// time has come their stale answer ("ServeStale"), and moves on to the
// next server (or a new connection to the only one), re-sending what waits,
// when the connection has stayed silent for kStallSeconds while a question
// was waiting that long.
void WorkerTick(WorkerState* state);
constexpr int kStallSeconds = 3;
// Milliseconds until an in-flight question is due its stale answer (which
// WorkerTick gives), -1 for none.
int WorkerStaleWait(const WorkerState* state, uint64_t now);

// Forwards one UDP request over the worker's connection and waits for its
// reply, which goes to the UDP client. The context stays the caller's.
void ForwardUdpRequestOverTcp(RequestContext* context, WorkerState* state);
// Closes the connection and frees what is still in flight.
void CloseWorkerConnection(WorkerState* state);

// Seconds to wait for an upstream reply over TCP before giving up.
constexpr int kUpstreamReplySeconds = 10;

// For tests.
void ResetServerIndex();
