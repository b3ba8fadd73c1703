// Questions of one TCP client connection that went upstream and await their
// replies. Clients pipeline (glibc sends A and AAAA back to back), and the
// upstream may answer in any order: each reply finds its question by id.
#pragma once
#include <cstdint>

#include "server/net/request_context.h"

constexpr int kTcpForwardsMax = 16;

struct TcpForward {
  uint16_t upstream_xid;  // 0: a free slot
  uint16_t client_xid;
  uint16_t question_count;
  uint16_t question_length;
  uint8_t question[272];
  ForwardAlias alias;  // alias.data owned: see RequestContext
  uint32_t forwarded_at;
  uint16_t request_flags;
  int32_t request_edns;
  uint64_t stale_at;
  int32_t stale_answered;
};

struct TcpForwards {
  TcpForward slots[kTcpForwardsMax];
};

// True when the id is one of the connection's unanswered forwards.
bool TcpForwardIdInUse(const RequestContext* context, uint16_t upstream_xid);
// Keeps the question just sent (the context's upstream id, client id,
// question and alias, which moves into the slot). When every slot is busy
// the oldest forward is given up. False when no slot could be had.
bool RememberTcpForward(RequestContext* context);
// Puts the forward with this upstream id back into the context, for its
// reply; false when there is none.
bool TakeTcpForward(RequestContext* context, uint16_t upstream_xid);
bool TcpForwardsPending(const RequestContext* context);
// "ServeStale": the earliest stale-answer time (monotonic ms) among the
// forwards whose client has no answer yet, 0 for none.
uint64_t NextTcpStaleTime(const RequestContext* context);
// Lends the forward whose stale time has come by `now` to *view (a copy
// of the context that must not be freed: the slot keeps its alias), and
// disarms its timer; false when there is none.
bool DueTcpStaleForward(RequestContext* context, uint64_t now, RequestContext* view);
// The forward with this upstream id got stale records.
void MarkTcpStaleAnswered(RequestContext* context, uint16_t upstream_xid);
void FreeTcpForwards(RequestContext* context);
