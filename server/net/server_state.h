// The process's one instance of each store, and the engine's view of them,
// which every socket's requests are answered from.
#pragma once
#include "server/engine/engine_state.h"
#include "server/engine/metrics_counters.h"
#include "server/engine/statistics.h"
#include "server/forward/reply_scan.h"
#include "server/net/udp_loop.h"
#include "server/store/zone_database.h"

// The counters in shards, so that threads answering at once do not write
// the same cache lines: shard 0 counts what happens outside the UDP loops
// (TCP connections, the upstream worker, timers, the control socket), shard
// k + 1 what UDP loop k does. Readers add the shards up: SumStatistics for
// the record read over the control socket, SumMetrics for a scrape.
constexpr int kCounterShards = kMaxUdpLoops + 1;
// Two lines each: the CPU fetches lines in pairs.
struct alignas(128) CounterShard {
  ServerStatistics statistics{};
  MetricsCounters metrics;
};
extern CounterShard CounterShards[kCounterShards];

// Shard 0. The listening addresses are kept here alone.
extern ServerStatistics& Statistics;
extern MetricsCounters& Metrics;

// Every shard's counters added up, the listening addresses from shard 0.
ServerStatistics SumStatistics();
// Adds every shard's cells into out, a fresh record.
void SumMetrics(MetricsCounters& out);

// The engine's view for work outside the UDP loops (shard 0).
EngineState& ServerState();
// The same stores, counted into UDP loop k's shard.
EngineState LoopEngineState(int k);
// The stores a forwarded reply is scanned into, counting into metrics.
ReplyScanStores ServerReplyStores(MetricsCounters* metrics = &Metrics);
