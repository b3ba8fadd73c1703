/*
 * Defines the counter shards and builds the views through which requests reach the shared stores.
 * Writers count into one shard through the pointers in their EngineState, and the two Sum
 * functions add the shards up when read. Cells are read one by one with relaxed order while
 * threads may still count, so a total is not a snapshot of one instant.
 */
#include "server/net/server_state.h"

#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"

CounterShard CounterShards[kCounterShards];
ServerStatistics& Statistics = CounterShards[0].statistics;
MetricsCounters& Metrics = CounterShards[0].metrics;

namespace {

void AddCells(MetricCell* to, const MetricCell* from, size_t count) {
  for (size_t i = 0; i < count; i++) to[i].fetch_add(Read(from[i]), std::memory_order_relaxed);
}
// N is deduced from both arrays, so two of different length do not compile.
template <size_t N>
void AddCells(MetricCell (&to)[N], const MetricCell (&from)[N]) {
  AddCells(to, from, N);
}

}  // namespace

ServerStatistics SumStatistics() {
  ServerStatistics sum = CopyStatistics(CounterShards[0].statistics);
  for (int k = 1; k < kCounterShards; k++) {
    ServerStatistics shard = CopyStatistics(CounterShards[k].statistics);
    // Only the listed counters are added; every other field keeps shard 0's value from the copy
    // above.
    for (uint32_t ServerStatistics::*counter : kStatisticsCounters) {
      sum.*counter += shard.*counter;
    }
  }
  return sum;
}

// Every cell of the record is summed below; a cell added there is added here.
static_assert(sizeof(MetricsCounters) == (kQueryKinds * 2 + 16 + 8 + 16 + 16 + kTransferInResults + 3 * kServerSlots +
                                          kDropReasons + kServerSlots * (kReplyTimeBuckets + 1)) *
                                             sizeof(MetricCell));

// Adds to what out already holds, so passing the same record twice would count everything double.
void SumMetrics(MetricsCounters& out) {
  for (const CounterShard& shard : CounterShards) {
    const MetricsCounters& c = shard.metrics;
    for (size_t kind = 0; kind < kQueryKinds; kind++) AddCells(out.queries[kind], c.queries[kind]);
    AddCells(out.answers, c.answers);
    for (auto cell : {&MetricsCounters::local_answers, &MetricsCounters::cache_hits, &MetricsCounters::cache_misses,
                      &MetricsCounters::blocked, &MetricsCounters::refused_clients, &MetricsCounters::tcp_refused,
                      &MetricsCounters::failovers, &MetricsCounters::tls_failures}) {
      (out.*cell).fetch_add(Read(c.*cell), std::memory_order_relaxed);
    }
    AddCells(out.updates, c.updates);
    AddCells(out.transfers_out, c.transfers_out);
    AddCells(out.transfers_in, c.transfers_in);
    AddCells(out.forwards, c.forwards);
    AddCells(out.replies, c.replies);
    AddCells(out.timeouts, c.timeouts);
    AddCells(out.dropped, c.dropped);
    for (size_t slot = 0; slot < kServerSlots; slot++) {
      AddCells(out.reply_times[slot].buckets, c.reply_times[slot].buckets);
      out.reply_times[slot].sum_microseconds.fetch_add(Read(c.reply_times[slot].sum_microseconds),
                                                       std::memory_order_relaxed);
    }
  }
}

EngineState& ServerState() {
  static EngineState state{&Zone,   &ProcessAnswerCache(), &ProcessNegativeCache(), &ProcessBlockLists(), &Statistics,
                           &Metrics};
  return state;
}

// Works on a copy, so the shared state keeps pointing at shard 0. k runs from 0 to kMaxUdpLoops -
// 1: loop 0 counts into shard 1.
EngineState LoopEngineState(int k) {
  EngineState state = ServerState();
  state.statistics = &CounterShards[k + 1].statistics;
  state.metrics = &CounterShards[k + 1].metrics;
  return state;
}

ReplyScanStores ServerReplyStores(MetricsCounters* metrics) {
  return {ProcessAnswerCache(), ProcessNegativeCache(), ProcessBlockLists(), metrics};
}
