// The reply to a client whose question met a local alias to an outside
// name: its own header and question, the aliases, then the upstream's
// answer for the target.
#pragma once
#include <cstddef>
#include <cstdint>

// What is kept of the client's request while the target is asked: its
// header and question, then the aliases.
struct ForwardAlias {
  uint8_t* data;  // malloc'd, or nullptr: no alias met
  uint16_t length;
  uint16_t question_end;
  uint16_t answers;
  uint16_t limit;  // reply size the client takes
  int32_t edns;    // the client sent an OPT record
};

// Writes the reply into `out` (capacity bytes, at most the client's limit
// used) from the upstream reply for the target. Returns its length, or 0
// when the upstream reply is unreadable.
size_t ComposeAliasReply(const ForwardAlias& alias, const uint8_t* upstream, size_t length, uint8_t* out,
                         size_t capacity);

// What a client gets for the upstream's reply (after the scan): the reply
// made from its aliases into `composed` when its question met one, else the
// upstream's reply itself, cut to `limit`. *length becomes the length to
// send (0: nothing).
const uint8_t* ReplyForClient(const ForwardAlias& alias, uint8_t* upstream, size_t* length, uint8_t* composed,
                              size_t composed_size, size_t limit);
