// Stale answers ("ServeStale") and SERVFAIL for forwarded questions whose
// external servers did not answer usefully, sent to their clients.
#pragma once
#include <cstddef>
#include <cstdint>

#include "server/net/request_context.h"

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
