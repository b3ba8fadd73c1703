// The process's one instance of each store, and the engine's view of them,
// which every socket's requests are answered from.
#pragma once
#include "server/engine/engine_state.h"
#include "server/engine/metrics_counters.h"
#include "server/engine/statistics.h"
#include "server/forward/reply_scan.h"
#include "server/store/zone_database.h"

// Read whole over the control socket; the listeners fill in their addresses.
extern ServerStatistics Statistics;
// Read by the metrics endpoint when it is scraped.
extern MetricsCounters Metrics;

EngineState& ServerState();
// The stores a forwarded reply is scanned into.
ReplyScanStores ServerReplyStores();
