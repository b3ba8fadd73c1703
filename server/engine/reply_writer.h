// Writes the final form of a reply: header and question copied, records
// re-encoded with name compression, cut to the size the client can take.
// Builders write records plainly into a large work area; this is the one
// place that knows the client's limit.
#pragma once
#include <cstddef>
#include <cstdint>

// What the request said about itself in an OPT record.
struct EdnsRequest {
  bool present = false;
  uint16_t udp_size = 0;  // advertised, as sent
  uint8_t version = 0;
};

// The largest UDP reply sent to a client that advertises more: the size
// that avoids fragmentation on common paths.
constexpr size_t kMaxUdpReply = 1232;
constexpr size_t kPlainUdpReply = 512;
constexpr size_t kOptRecordSize = 11;
constexpr uint16_t kRcodeBadVers = 16;

// Looks for an OPT record among the records of a query. Malformed records
// end the search.
EdnsRequest FindEdns(const uint8_t* request, size_t length);

// The reply size a UDP client accepts.
size_t UdpReplyLimit(const EdnsRequest& edns);

// Label offsets already written, so later names can point at them, each
// with the wire length of the name from that label on: only a suffix of the
// same length can be the same name.
struct NameTable {
  static constexpr int kCapacity = 1024;
  uint16_t offsets[kCapacity];
  uint16_t lengths[kCapacity];
  int count = 0;
};

struct ReplyWriter {
  uint8_t* base;  // message start
  size_t pos;     // next byte
  size_t limit;   // the message may not pass this
  NameTable names;
};

// Starts a message: copies the header and question section of `source`
// (question_end bytes) and learns the question names for compression.
// False when even that does not fit.
bool BeginReply(ReplyWriter& w, uint8_t* out, size_t limit, const uint8_t* source, size_t question_end,
                uint16_t question_count);

// Copies the record at *position of `message` (names may be compressed
// there), compressing owner and the names inside well-known RDATA, and moves
// *position behind the source record. kNoRoom: it does not fit within
// `reserve` bytes of the limit; kMalformed: it cannot be written as it
// stands (nothing written either way, *position unchanged).
enum class CopyResult { kCopied, kNoRoom, kMalformed };
CopyResult CopyRecord(ReplyWriter& w, const uint8_t* message, size_t length, size_t* position, size_t reserve = 0);

// Appends an OPT record advertising kMaxUdpReply with the given upper
// eight bits of the extended rcode.
void AppendOpt(ReplyWriter& w, uint8_t extended_rcode);

// Position behind the question section when every question is well formed
// (labels of at most 63 bytes, names of at most 255, compression pointers
// only backwards and never into the header, type and class present); 0
// otherwise, and for a message without questions.
size_t WellFormedQuestionsEnd(const uint8_t* message, size_t length);

// Position behind one record of `message`, or 0 when it runs off the end.
size_t SkipRecord(const uint8_t* message, size_t length, size_t position);

// Cuts a reply longer than `limit` at the last record boundary within it,
// with TC set and section counts of what is kept (compression pointers
// point backwards, so the kept part stays whole). Returns the new length.
size_t CutReply(uint8_t* message, size_t length, size_t limit);
