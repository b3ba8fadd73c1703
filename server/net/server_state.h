// The process's one instance of each store, and the engine's view of them,
// which every socket's requests are answered from.
#pragma once
#include "server/engine/engine_state.h"
#include "server/engine/statistics.h"
#include "server/forward/reply_scan.h"
#include "server/store/zone_database.h"

// Read whole over the control socket; the listeners fill in their addresses.
extern ServerStatistics Statistics;

EngineState& ServerState();
// The stores a forwarded reply is scanned into.
ReplyScanStores ServerReplyStores();
