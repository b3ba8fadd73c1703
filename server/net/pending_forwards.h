// The UDP forwards awaiting an external server's reply: what each asked (so a
// reply for another question is not relayed), its upstream id (unique among
// them, so a reply names one), and its expiry. Used by one thread.
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "server/net/request_context.h"

// A forward with no reply after this many seconds is given up.
constexpr uint32_t kForwardLifetimeSeconds = 10;

struct PendingForwards {
  RequestContext* head = nullptr;
  int count = 0;
  std::bitset<65536> ids_in_use;
  // The earliest stale time of the forwards, 0 for none. It may lie before
  // the real one (its forward was answered meanwhile): the pass at it finds
  // the next.
  uint64_t stale_due = 0;
};

// Monotonic clocks: seconds for forwarded-at times, milliseconds for stale
// timers.
uint32_t MonotonicSeconds();
uint64_t MonotonicMilliseconds();

// Keeps the message's question section (and flags, and whether it carried
// an OPT record) in the context.
void RememberQuestion(RequestContext* context, const uint8_t* message, size_t length);
// The reply's question section is the one remembered (case aside).
bool SameQuestion(const RequestContext* context, const uint8_t* reply, size_t length);

// Gives the context a fresh upstream id (random, never 0) and writes it into
// the message's id field, keeping the client's id.
void AssignUpstreamXid(RequestContext* context, uint8_t* id_field);
// As AssignUpstreamXid, with an id no pending forward has; false (the
// client's id back in place) when 64 tries found none.
bool AssignPendingXid(const PendingForwards& pending, RequestContext* context, uint8_t* request);

// Adds a forwarded context, whose stale time (if any) is then due too.
void AddPendingForward(PendingForwards& pending, RequestContext* context);
// Puts back a context taken for a reply that was not its answer.
void ReturnPendingForward(PendingForwards& pending, RequestContext* context);
// The forward a reply from this server and port with this id answers, taken
// out of the table; nullptr for none.
RequestContext* TakePendingForward(PendingForwards& pending, const IpAddress& server_address, uint16_t server_port,
                                   uint16_t upstream_xid);
// Takes out the forwards older than kForwardLifetimeSeconds (all of them
// with every_one), linked through next, for the caller to free.
RequestContext* TakeExpiredForwards(PendingForwards& pending, uint32_t now, bool every_one = false);
