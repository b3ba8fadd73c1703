#include "server/net/pending_forwards.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/engine/reply_writer.h"

uint32_t MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

uint64_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void RememberQuestion(RequestContext* context, const uint8_t* message, size_t length) {
  size_t question = QuestionSectionLength(message, length);
  if (question > sizeof context->question) question = sizeof context->question;
  context->question_length = static_cast<uint16_t>(question);
  context->question_count = length >= kDnsHeaderSize ? Get16(message + kOffsetQdCount) : 0;
  memcpy(context->question, message + kDnsHeaderSize, question);
  context->request_flags = length >= kDnsHeaderSize ? Get16(message + kOffsetFlags) : 0;
  if (Config().forwarding.ServeStale > 0) context->request_edns = FindEdns(message, length).present ? 1 : 0;
}

bool SameQuestion(const RequestContext* context, const uint8_t* reply, size_t length) {
  if (length < kDnsHeaderSize || Get16(reply + kOffsetQdCount) != context->question_count) return false;
  if (length < static_cast<size_t>(kDnsHeaderSize) + context->question_length) return false;
  for (size_t i = 0; i < context->question_length; i++) {
    uint8_t a = context->question[i], b = reply[kDnsHeaderSize + i];
    // Label lengths are at most 63, below 'A' (65), so folding whole bytes leaves them unchanged.
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

namespace {

// Ids from the kernel's random source, fetched in blocks: one system call
// per 128 forwards instead of one each.
uint16_t RandomNonZeroId() {
  thread_local uint16_t pool[128];
  thread_local size_t left = 0;
  for (;;) {
    if (left == 0) {
      if (getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) {
        // The draw gives 0 to 65534, so adding 1 keeps the id within 1 to 65535.
        return static_cast<uint16_t>(arc4random_uniform(65535) + 1);
      }
      left = sizeof pool / sizeof pool[0];
    }
    uint16_t id = pool[--left];
    pool[left] = 0;  // a used id does not stay in memory
    if (id != 0) return id;
  }
}

}  // namespace

void AssignUpstreamXid(RequestContext* context, uint8_t* id_field) {
  // Unpredictable, so an off-path sender cannot guess it.
  uint16_t id = RandomNonZeroId();
  context->upstream_xid = id;
  context->client_xid = Get16(id_field);
  Put16(id_field, id);
  // Each new id restarts the lifetime, so a request passed on to another server gets its full 10
  // seconds there.
  context->forwarded_at = MonotonicSeconds();
}

bool AssignPendingXid(const PendingForwards& pending, RequestContext* context, uint8_t* request) {
  for (int tries = 0;; tries++) {
    AssignUpstreamXid(context, request);
    if (!pending.ids_in_use.test(context->upstream_xid)) return true;
    // The next try reads the client's id from this field; without the restore it would save the
    // rejected id as the client's.
    Put16(request, context->client_xid);
    if (tries == 64) return false;
  }
}

void ReturnPendingForward(PendingForwards& pending, RequestContext* context) {
  // stale_due needs no update here, because taking a context out leaves it untouched.
  pending.ids_in_use.set(context->upstream_xid);
  context->next = pending.head;
  pending.head = context;
  pending.count++;
}

void AddPendingForward(PendingForwards& pending, RequestContext* context) {
  ReturnPendingForward(pending, context);
  if (context->stale_at != 0 && (pending.stale_due == 0 || context->stale_at < pending.stale_due)) {
    pending.stale_due = context->stale_at;
  }
}

RequestContext* TakePendingForward(PendingForwards& pending, const IpAddress& server_address, uint16_t server_port,
                                   uint16_t upstream_xid) {
  for (RequestContext** link = &pending.head; *link; link = &(*link)->next) {
    RequestContext* c = *link;
    if (SameIp(c->server_address, server_address) && c->server_port == server_port && c->upstream_xid == upstream_xid) {
      *link = c->next;
      c->next = nullptr;
      pending.ids_in_use.reset(c->upstream_xid);
      pending.count--;
      return c;
    }
  }
  return nullptr;
}

RequestContext* TakeExpiredForwards(PendingForwards& pending, uint32_t now, bool every_one) {
  RequestContext* expired = nullptr;
  for (RequestContext** link = &pending.head; *link;) {
    RequestContext* c = *link;
    // Strictly less: a forward sent at second 100 stays at 110 and goes at 111.
    if (every_one || c->forwarded_at + kForwardLifetimeSeconds < now) {
      *link = c->next;
      pending.ids_in_use.reset(c->upstream_xid);
      pending.count--;
      // next is reused for the expired list, so the table must be relinked past c first. link
      // stays put, as it already leads to the following entry.
      c->next = expired;
      expired = c;
    } else {
      link = &c->next;
    }
  }
  if (every_one) pending.stale_due = 0;
  return expired;
}
