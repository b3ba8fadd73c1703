// Requests from clients over UDP and TCP, and the table of UDP forwards
// waiting for their upstream reply.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "server/net/request_context.h"
#include "server/net/udp_loop.h"

// At most this many TCP client connections are served at once.
constexpr int kMaxTcpClients = 128;

// The UDP functions below work on the loop they are handed, from that
// loop's thread.
// Reads up to kUdpBatch datagrams of a listening socket with one call and
// serves them; local replies leave together. A forward ends the pass, and the
// datagrams after it are held for the next one. With datagrams held, serves
// those instead of reading.
void ServeUdpDatagrams(UdpLoop& loop, int listening_socket);
// Datagrams held from an earlier pass; the loop then does not wait.
bool HeldUdpDatagrams(const UdpLoop& loop);
void ServeHeldUdpDatagrams(UdpLoop& loop);
// Forgets held datagrams and unsent replies: their socket is being closed.
void DropHeldUdpDatagrams(UdpLoop& loop);
int QueueUdpRequest(UdpLoop& loop, int listening_socket);
// Reads one reply from one of the loop's upstream UDP sockets and relays it
// when it answers one of the loop's pending forwards.
int HandleUpstreamUdpReply(UdpLoop& loop, int upstream_socket);
// Accepts every connection waiting on the (non-blocking) listening socket;
// returns how many got a thread.
int AcceptTcpClient(int listening_socket);
// Serves one TCP client connection: each receive takes what the client has
// sent, and the local replies to the whole requests in it leave together.
void TcpClientThread(RequestContext* context);
// Frees the loop's pending UDP forwards that had no reply in time.
void ExpirePendingForwards(UdpLoop& loop, uint32_t now);

// Seconds a TCP client may stay silent (30; tests shorten it).
extern int TcpIdleSeconds;

// Seconds a TCP client's request may take to arrive whole, from its first
// byte on, so a client trickling bytes cannot hold a slot.
constexpr int kTcpRequestSeconds = 10;

// The worker that forwards queued UDP requests over one kept TCP (or TLS)
// connection, several at once, ending 2 seconds after the last request.
void UpstreamWorkerThread();
// TCP client connections open now.
int TcpClientCount();
int QueuedRequestCount();
// Questions waiting for the worker at most; beyond, the oldest is answered
// SERVFAIL and dropped. A question waiting over 10 seconds gets the same.
constexpr int kMaxQueuedRequests = 256;

// The loop's pending UDP forwards whose time has come get their stale
// answer; and the milliseconds until the next one is due (-1: none).
void ServeStaleAnswers(UdpLoop& loop, uint64_t now);
int StaleWaitMilliseconds(const UdpLoop& loop, uint64_t now);

// For the orderly stop and a loop not started again: frees every pending
// forward of the loop (its thread is not running).
void ClearPendingForwards(UdpLoop& loop);
