/*
 * Keeps the forwarded questions of one TCP connection in a fixed table of slots, allocated at the
 * first RememberTcpForward and released by FreeTcpForwards. An upstream id of 0 marks a free slot,
 * and a reply finds its question by that id. The alias buffer has one owner at a time: it moves
 * into the slot when a question is remembered and back into the context when TakeTcpForward claims
 * it.
 */
#include "server/net/tcp_forwards.h"

#include <cstdlib>
#include <cstring>

bool TcpForwardIdInUse(const RequestContext* context, uint16_t upstream_xid) {
  // 0 marks free slots, so a search for it would match an empty one.
  if (context->tcp_forwards == nullptr || upstream_xid == 0) return false;
  for (const TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid == upstream_xid) return true;
  }
  return false;
}

bool RememberTcpForward(RequestContext* context) {
  if (context->tcp_forwards == nullptr) {
    // Zeroed memory makes each slot free with no alias to release.
    context->tcp_forwards = static_cast<TcpForwards*>(calloc(1, sizeof(TcpForwards)));
    if (context->tcp_forwards == nullptr) return false;
  }
  TcpForward* slot = nullptr;
  for (TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid == 0) {
      slot = &f;
      break;
    }
    // Reached only while the slots seen so far are busy; with forwarded_at 500, 300 and 400 the
    // one at 300 is replaced.
    if (slot == nullptr || f.forwarded_at < slot->forwarded_at) slot = &f;
  }
  // Releases the alias of a forward being given up; in a free slot the pointer is null and this
  // does nothing.
  free(slot->alias.data);
  TcpForward& f = *slot;
  f.upstream_xid = context->upstream_xid;
  f.client_xid = context->client_xid;
  f.question_count = context->question_count;
  f.question_length = context->question_length;
  memcpy(f.question, context->question, sizeof f.question);
  f.alias = context->alias;
  f.forwarded_at = context->forwarded_at;
  f.request_flags = context->request_flags;
  f.request_edns = context->request_edns;
  f.stale_at = context->stale_at;
  f.stale_answered = context->stale_answered;
  // The slot owns the buffer now; a pointer left here would have it freed twice.
  context->alias.data = nullptr;
  return true;
}

namespace {

// The slot's forward into the context; the alias pointer is shared.
void CopyForward(const TcpForward& f, RequestContext* context) {
  context->upstream_xid = f.upstream_xid;
  context->client_xid = f.client_xid;
  context->question_count = f.question_count;
  context->question_length = f.question_length;
  memcpy(context->question, f.question, sizeof f.question);
  context->alias = f.alias;
  context->forwarded_at = f.forwarded_at;
  context->request_flags = f.request_flags;
  context->request_edns = f.request_edns;
  context->stale_at = f.stale_at;
  context->stale_answered = f.stale_answered;
}

}  // namespace

bool TakeTcpForward(RequestContext* context, uint16_t upstream_xid) {
  if (context->tcp_forwards == nullptr || upstream_xid == 0) return false;
  for (TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid != upstream_xid) continue;
    free(context->alias.data);
    CopyForward(f, context);
    // Clears the slot without freeing its alias, which the context has just taken over.
    f = TcpForward{};
    return true;
  }
  return false;
}

bool TcpForwardsPending(const RequestContext* context) {
  if (context->tcp_forwards == nullptr) return false;
  for (const TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid != 0) return true;
  }
  return false;
}

uint64_t NextTcpStaleTime(const RequestContext* context) {
  uint64_t next = 0;
  if (context->tcp_forwards == nullptr) return 0;
  for (const TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid == 0 || f.stale_at == 0) continue;
    if (next == 0 || f.stale_at < next) next = f.stale_at;
  }
  return next;
}

bool DueTcpStaleForward(RequestContext* context, uint64_t now, RequestContext* view) {
  if (context->tcp_forwards == nullptr) return false;
  for (TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid == 0 || f.stale_at == 0 || f.stale_at > now) continue;
    // Disarmed before the copy, so the view has no timer either and a repeated call moves on to
    // the next due forward.
    f.stale_at = 0;
    *view = *context;
    CopyForward(f, view);
    return true;
  }
  return false;
}

// The view from DueTcpStaleForward is a copy, so a flag set there does not reach the slot; this
// sets it in the slot itself.
void MarkTcpStaleAnswered(RequestContext* context, uint16_t upstream_xid) {
  if (context->tcp_forwards == nullptr || upstream_xid == 0) return;
  for (TcpForward& f : context->tcp_forwards->slots) {
    if (f.upstream_xid == upstream_xid) f.stale_answered = 1;
  }
}

void FreeTcpForwards(RequestContext* context) {
  if (context->tcp_forwards == nullptr) return;
  for (TcpForward& f : context->tcp_forwards->slots) free(f.alias.data);
  free(context->tcp_forwards);
  context->tcp_forwards = nullptr;
}
