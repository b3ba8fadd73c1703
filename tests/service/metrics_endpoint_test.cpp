#include "server/service/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every cell set, so every family and label value is written out.
void FillAll(MetricsCounters& c) {
  auto* cells = reinterpret_cast<MetricCell*>(&c);
  for (size_t i = 0; i < sizeof c / sizeof(MetricCell); i++) cells[i].store(i + 1);
}

// The labels come from fixed sets: neither the settings' addresses and
// names nor anything a client sent can reach the endpoint, whatever the
// counters hold.
TEST(MetricsEndpointTest, TextHoldsNothingFromTheSettings) {
  static_assert(sizeof(MetricsCounters) % sizeof(MetricCell) == 0);
  MetricsCounters counters;
  FillAll(counters);
  MetricsCollectable collectable(
      counters, {[] { return size_t{3}; }, [] { return size_t{4}; }, [] { return size_t{5}; }, [] { return size_t{6}; },
                 [] { return size_t{7}; }});
  std::string text = MetricsText(collectable);
  for (const char* value : {"192.0.2.53", "2001:db8::53", "dns.example.net", "home.lan", "127.0.0.1", "::1"}) {
    EXPECT_EQ(text.find(value), std::string::npos) << value;
  }
  for (const char* sample :
       {"veltrin_queries_total{transport=\"tcp\",type=\"IXFR\"}", "veltrin_upstream_forwards_total{server=\"4\"}",
        "veltrin_answers_total{rcode=\"REFUSED\"}", "veltrin_upstream_dropped_replies_total{reason=\"question\"}",
        "veltrin_zone_transfers_in_total{result=\"unchanged\"}", "veltrin_block_list_entries{list=\"hosts\"} 6",
        "veltrin_zone_records 7", "veltrin_upstream_reply_seconds_bucket{server=\"1\",le=\"+Inf\"}"}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  }
}

// Bucket bounds are inclusive; the buckets come out cumulative, the sum in
// seconds.
TEST(MetricsEndpointTest, ReplyTimesFallIntoTheirBuckets) {
  MetricsCounters counters;
  struct Case {
    uint64_t microseconds;
    size_t bucket;
  } cases[] = {{0, 0}, {1000, 0}, {1001, 1}, {5000000, kReplyTimeBuckets - 2}, {5000001, kReplyTimeBuckets - 1}};
  for (const Case& c : cases) {
    MetricsCounters one;
    uint64_t now = MetricsClock();
    // A send in the past by the case's time (the clock has moved on by a
    // little since, so only the lower edge is exact).
    CountUpstreamReply(one, 2, now - c.microseconds);
    size_t found = 0;
    while (found < kReplyTimeBuckets && Read(one.reply_times[2].buckets[found]) == 0) found++;
    EXPECT_TRUE(found == c.bucket || (found == c.bucket + 1 && c.microseconds % 1000 == 0)) << c.microseconds;
    EXPECT_EQ(Read(one.replies[2]), 1u);
  }
  CountUpstreamReply(counters, 0, 0);  // send time unknown: counted, not timed
  CountUpstreamReply(counters, 7, 1);  // no such slot
  EXPECT_EQ(Read(counters.replies[0]), 1u);
  uint64_t timed = 0;
  for (const MetricCell& b : counters.reply_times[0].buckets) timed += Read(b);
  EXPECT_EQ(timed, 0u);

  CountUpstreamReply(counters, 1, MetricsClock() - 2000);
  CountUpstreamReply(counters, 1, MetricsClock() - 3000000);
  MetricsCollectable collectable(counters, {});
  std::string text = MetricsText(collectable);
  EXPECT_NE(text.find("veltrin_upstream_reply_seconds_bucket{server=\"2\",le=\"0.001\"} 0"), std::string::npos) << text;
  EXPECT_NE(text.find("veltrin_upstream_reply_seconds_bucket{server=\"2\",le=\"0.005\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("veltrin_upstream_reply_seconds_bucket{server=\"2\",le=\"5\"} 2"), std::string::npos) << text;
  EXPECT_NE(text.find("veltrin_upstream_reply_seconds_count{server=\"2\"} 2"), std::string::npos) << text;
}

}  // namespace
