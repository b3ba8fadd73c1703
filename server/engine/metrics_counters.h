// Counters for the metrics endpoint. Beside ServerStatistics rather than in
// it: that record is a wire layout. Every cell is a relaxed atomic bumped
// where the event happens and read only when the endpoint is scraped, so
// the query path pays one uncontended add per event and takes no lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct RequestInfo;
struct RequestOutcome;

using MetricCell = std::atomic<uint64_t>;

inline void Bump(MetricCell& cell) { cell.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t Read(const MetricCell& cell) { return cell.load(std::memory_order_relaxed); }

// Monotonic microseconds, for the upstream reply time.
uint64_t MetricsClock();

// Query types with a label of their own; the rest count as "other".
enum class QueryKind : uint8_t { kA, kAAAA, kNS, kCNAME, kSOA, kPTR, kMX, kTXT, kSRV, kANY, kAXFR, kIXFR, kOther };
constexpr size_t kQueryKinds = 13;
QueryKind QueryKindOf(uint16_t type);
const char* QueryKindName(QueryKind kind);

constexpr size_t kServerSlots = 4;

// Why an upstream reply was thrown away.
enum class DropReason : uint8_t {
  kMalformed,  // shorter than a header
  kUnmatched,  // no question awaits a reply from this address, port and id
  kQuestion,   // the question is not the one asked
};
constexpr size_t kDropReasons = 3;
const char* DropReasonName(DropReason reason);

enum class TransferInResult : uint8_t { kLoaded, kUnchanged, kFailed };
constexpr size_t kTransferInResults = 3;
const char* TransferInResultName(TransferInResult result);

// Upper bounds (seconds) of the upstream reply time buckets; a last one
// holds everything beyond.
constexpr double kReplyTimeBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
constexpr size_t kReplyTimeBuckets = sizeof kReplyTimeBounds / sizeof kReplyTimeBounds[0] + 1;

struct ReplyTimes {
  MetricCell buckets[kReplyTimeBuckets] = {};  // each on its own, not cumulative
  MetricCell sum_microseconds{0};
};

struct MetricsCounters {
  MetricCell queries[kQueryKinds][2] = {};  // [kind][0 udp, 1 tcp]
  MetricCell answers[16] = {};              // by rcode, of every reply a client got
  MetricCell local_answers{0};
  MetricCell cache_hits{0};
  MetricCell cache_misses{0};
  MetricCell blocked{0};
  MetricCell refused_clients{0};
  MetricCell tcp_refused{0};
  MetricCell updates[16] = {};
  MetricCell transfers_out[16] = {};
  MetricCell transfers_in[kTransferInResults] = {};
  MetricCell forwards[kServerSlots] = {};
  MetricCell replies[kServerSlots] = {};
  MetricCell timeouts[kServerSlots] = {};
  MetricCell failovers{0};
  MetricCell tls_failures{0};
  MetricCell dropped[kDropReasons] = {};
  ReplyTimes reply_times[kServerSlots];
};

// One request the engine is done with: its type and transport, and what
// became of it (answered here, from the cache, blocked, refused, forwarded;
// an update's or an outgoing transfer's result). metrics may be null.
void CountRequest(MetricsCounters* metrics, const RequestInfo& info, const uint8_t* request, int request_length,
                  const RequestOutcome& outcome, const uint8_t* reply);

// A reply relayed or made for a client outside the engine (an upstream's
// answer, stale records, SERVFAIL when no server answers).
void CountRelayedAnswer(MetricsCounters& metrics, const uint8_t* reply, size_t length);

// Notes a blocked answer written into the reply; returns written.
int MarkBlocked(RequestOutcome* outcome, int written);

// A reply from the server in slot, to a question sent at sent_at
// (MetricsClock; 0: not known, only counted).
void CountUpstreamReply(MetricsCounters& metrics, unsigned slot, uint64_t sent_at);

inline void CountSlot(MetricCell (&cells)[kServerSlots], unsigned slot) {
  if (slot < kServerSlots) Bump(cells[slot]);
}
inline void CountDropped(MetricsCounters& metrics, DropReason reason) {
  Bump(metrics.dropped[static_cast<size_t>(reason)]);
}
