// Requests from clients over UDP and TCP, and the table of UDP forwards
// waiting for their upstream reply.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "server/net/request_context.h"

// At most this many TCP client connections are served at once.
constexpr int kMaxTcpClients = 128;

// Datagrams read from a listening socket at once, and served in one pass of
// the main loop while they are answered locally.
constexpr int kUdpBatch = 32;
// Reads up to kUdpBatch datagrams of a listening socket with one call and
// serves them; local replies leave together. A forward ends the pass, and the
// datagrams after it are held for the next one. With datagrams held, serves
// those instead of reading.
void ServeUdpDatagrams(int listening_socket);
// Datagrams held from an earlier pass; the main loop then does not wait.
bool HeldUdpDatagrams();
void ServeHeldUdpDatagrams();
// Forgets held datagrams and unsent replies: their socket is being closed.
void DropHeldUdpDatagrams();
int QueueUdpRequest(int listening_socket);
int HandleUpstreamUdpReply();
// Accepts every connection waiting on the (non-blocking) listening socket;
// returns how many got a thread.
int AcceptTcpClient(int listening_socket);
void TcpClientThread(RequestContext* context);
int ReadTcpRequest(RequestContext* context);
// Frees the pending UDP forwards that had no reply in time.
void ExpirePendingForwards(uint32_t now);

// Seconds a TCP client may stay silent (30; tests shorten it).
extern int TcpIdleSeconds;

void FreeContext(RequestContext* context);
// Sends a reply to a UDP client from the context's listening socket, with
// the address its question was sent to as the source.
ssize_t SendToUdpClient(const RequestContext* context, const uint8_t* reply, size_t length);
// Reads exactly size bytes from a stream socket; false on close, error or
// the socket's receive time-out.
bool ReceiveAll(int socket, uint8_t* buffer, size_t size);
// The same, but false as well once the monotonic deadline (ms) has passed.
bool ReceiveAllBy(int socket, uint8_t* buffer, size_t size, uint64_t deadline);

// Seconds a TCP client's request may take to arrive whole, from its first
// byte on, so a client trickling bytes cannot hold a slot.
constexpr int kTcpRequestSeconds = 10;

// The worker that forwards queued UDP requests over one kept TCP (or TLS)
// connection, several at once, ending 2 seconds after the last request.
void UpstreamWorkerThread();
int QueuedRequestCount();
// Questions waiting for the worker at most; beyond, the oldest is answered
// SERVFAIL and dropped. A question waiting over 10 seconds gets the same.
constexpr int kMaxQueuedRequests = 256;
// A SERVFAIL to the UDP client of a queued request (header and question).
void AnswerServfail(const RequestContext* context);

// "ServeStale" (RFC 8767): a forwarded question whose client has had no
// answer this long after its arrival gets what the cache still holds for
// it, each record with kStaleTtl; so does one that every server asked
// answered SERVFAIL or REFUSED. It stays pending upstream all the same.
constexpr int kStaleAnswerMilliseconds = 1800;
constexpr uint32_t kStaleTtl = 30;
constexpr size_t kStaleReplySize = 8192;
// Starts the context's timer at `arrived` (monotonic ms) when "ServeStale"
// is on and its remembered request holds one question.
void ArmStaleAnswer(RequestContext* context, uint64_t arrived);
// The reply of stale cache records for the context's question, shaped for
// its client as a relayed reply is (see ReplyForClient): written into
// `built`, or composed into `composed` for a question forwarded for a local
// alias. nullptr when "ServeStale" is off or the cache holds nothing.
const uint8_t* StaleReplyForClient(const RequestContext* context, uint8_t* built, size_t built_size, uint8_t* composed,
                                   size_t composed_size, size_t limit, size_t* length);
// Sends them to the context's UDP client, once; false when there are none.
// Either way the timer is spent.
bool AnswerStale(RequestContext* context);
// For a queued request that is given up: stale records, else SERVFAIL.
void AnswerStaleOrServfail(RequestContext* context);
// Main loop: the pending UDP forwards whose time has come get their stale
// answer; and the milliseconds until the next one is due (-1: none).
void ServeStaleAnswers(uint64_t now);
int StaleWaitMilliseconds(uint64_t now);

// For tests and the orderly stop: frees every pending forward.
void ClearPendingForwards();
int PendingForwardCount();
