// The HTTP endpoint "/metrics" in the Prometheus text format ("MetricsPort",
// "MetricsAddress"). The families are built from the counters only when a
// scrape asks, so serving costs the query path nothing.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

#include "server/engine/metrics_counters.h"

// The gauges, each read under its own lock at scrape time.
struct MetricsGauges {
  std::function<size_t()> tcp_clients;
  std::function<size_t()> cache_entries;
  std::function<size_t()> blocked_domains;
  std::function<size_t()> blocked_hosts;
  std::function<size_t()> zone_records;
};

class MetricsCollectable final : public prometheus::Collectable {
 public:
  MetricsCollectable(const MetricsCounters& counters, MetricsGauges gauges)
      : counters_(&counters), gauges_(std::move(gauges)) {}
  // Counters kept in shards: sum fills a fresh record at every scrape.
  MetricsCollectable(void (*sum)(MetricsCounters&), MetricsGauges gauges) : sum_(sum), gauges_(std::move(gauges)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const MetricsCounters* counters_ = nullptr;
  void (*sum_)(MetricsCounters&) = nullptr;
  MetricsGauges gauges_;
};

// What a scrape returns, as text.
std::string MetricsText(const MetricsCollectable& collectable);

class MetricsEndpoint;
struct MetricsEndpointStop {
  void operator()(MetricsEndpoint* endpoint) const;
};
using MetricsEndpointHandle = std::unique_ptr<MetricsEndpoint, MetricsEndpointStop>;

// Serves the process's counters and stores when "MetricsPort" is set (read
// once, at start). A port that cannot be bound is logged and nullptr
// returned: DNS goes on without metrics.
// Releasing the handle stops serving (after a scrape under way).
MetricsEndpointHandle StartMetricsEndpoint();
