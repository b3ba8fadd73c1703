// What the forwarding paths count for the metrics endpoint.
#pragma once
#include "server/engine/metrics_counters.h"
#include "server/net/request_context.h"
#include "server/net/server_state.h"

// A question that went to the context's server, timed from now.
inline void CountForward(RequestContext* context, MetricsCounters& metrics = Metrics) {
  context->sent_at = MetricsClock();
  CountSlot(metrics.forwards, context->server_index);
}
