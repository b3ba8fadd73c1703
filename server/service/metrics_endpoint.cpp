/*
 * Turns the server's counters and live store sizes into Prometheus metric families and serves them
 * over HTTP. StartMetricsEndpoint checks the port and address settings and builds a
 * MetricsEndpoint, whose exposer calls Collect on its own threads when a scrape arrives. Collect
 * works on one counter record, summed afresh or referenced, and the small helpers turn its cells
 * into labelled samples. Gauges are read through callbacks into the TCP, cache, block list and
 * zone code. An unusable setting or a failed bind gives a null handle; otherwise serving lasts as
 * long as the handle.
 */
#include "server/service/metrics_endpoint.h"

#include <cmath>
#include <exception>
#include <limits>

#include <civetweb.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

#include "common/address.h"
#include "common/settings.h"
#include "server/config/logging.h"
#include "server/net/request_io.h"
#include "server/net/server_state.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/zone_database.h"

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

const char* const kTransports[2] = {"udp", "tcp"};
// Labels count from 1, so index 0 is shown as "1". Extend this list together with kServerSlots: a
// larger count would still compile but leave null pointers at the end, and no label string can be
// built from those.
const char* const kSlots[kServerSlots] = {"1", "2", "3", "4"};

// Response codes by their mnemonic (RFC 6895); the rest by number.
std::string RcodeName(size_t rcode) {
  static const char* const kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  // The index is the code itself: 3 gives "NXDOMAIN", while 11 lies past the table and becomes the
  // text "11".
  return rcode < sizeof kNames / sizeof kNames[0] ? kNames[rcode] : std::to_string(rcode);
}

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

void AddCounter(MetricFamily& family, std::vector<ClientMetric::Label> labels, uint64_t value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  // Samples are doubles, so a count is exact up to 2^53 and rounded beyond that.
  metric.counter.value = static_cast<double>(value);
  family.metric.push_back(std::move(metric));
}

MetricFamily Counter(const char* name, const char* help, uint64_t value) {
  MetricFamily family = Family(name, help, MetricType::Counter);
  AddCounter(family, {}, value);
  return family;
}

// One sample per code seen; a code never seen has none, as Prometheus
// expects of label values that come and go.
MetricFamily ByRcode(const char* name, const char* help, const char* label, const MetricCell (&cells)[16]) {
  MetricFamily family = Family(name, help, MetricType::Counter);
  for (size_t rcode = 0; rcode < 16; rcode++) {
    // Read once into a local, so the zero test and the exported sample agree even if the cell
    // moves in between.
    uint64_t value = Read(cells[rcode]);
    if (value != 0) AddCounter(family, {{label, RcodeName(rcode)}}, value);
  }
  return family;
}

MetricFamily BySlot(const char* name, const char* help, const MetricCell (&cells)[kServerSlots]) {
  MetricFamily family = Family(name, help, MetricType::Counter);
  // Slots still at zero are exported too, unlike the codes in ByRcode, so the set of series stays
  // the same from one scrape to the next.
  for (size_t slot = 0; slot < kServerSlots; slot++) AddCounter(family, {{"server", kSlots[slot]}}, Read(cells[slot]));
  return family;
}

MetricFamily Gauge(const char* name, const char* help, const std::function<size_t()>& read) {
  MetricFamily family = Family(name, help, MetricType::Gauge);
  ClientMetric metric;
  // Calling an empty std::function throws, so a gauge without a reader is exported as 0.
  metric.gauge.value = read ? static_cast<double>(read()) : 0;
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

std::vector<MetricFamily> MetricsCollectable::Collect() const {
  MetricsCounters sum;
  if (sum_) sum_(sum);
  // Each constructor sets just one of sum_ and counters_, so counters_ is null whenever sum_ is
  // used and must not be followed then. The summed record is local to this call: concurrent
  // scrapes do not share it, and c must not outlive the function.
  const MetricsCounters& c = sum_ ? sum : *counters_;
  std::vector<MetricFamily> out;

  MetricFamily queries =
      Family("veltrin_queries_total", "Queries received, by first question type and transport.", MetricType::Counter);
  for (size_t kind = 0; kind < kQueryKinds; kind++) {
    for (size_t transport = 0; transport < 2; transport++) {
      uint64_t value = Read(c.queries[kind][transport]);
      if (value == 0) continue;
      AddCounter(queries,
                 {{"transport", kTransports[transport]}, {"type", QueryKindName(static_cast<QueryKind>(kind))}}, value);
    }
  }
  out.push_back(std::move(queries));
  out.push_back(ByRcode("veltrin_answers_total", "Replies sent to clients, by response code.", "rcode", c.answers));
  out.push_back(Counter("veltrin_local_answers_total", "Queries answered from the local zone.", Read(c.local_answers)));
  out.push_back(Counter("veltrin_cache_hits_total", "Outside names answered from the cache.", Read(c.cache_hits)));
  out.push_back(
      Counter("veltrin_cache_misses_total", "Outside names forwarded to an external server.", Read(c.cache_misses)));
  out.push_back(Counter("veltrin_blocked_answers_total", "Answers given the block address.", Read(c.blocked)));
  out.push_back(
      Counter("veltrin_refused_clients_total", "Requests refused by the access list.", Read(c.refused_clients)));
  out.push_back(Counter("veltrin_tcp_refused_total", "TCP connections closed at once beyond the client limit.",
                        Read(c.tcp_refused)));
  out.push_back(ByRcode("veltrin_updates_total", "Dynamic updates, by result.", "result", c.updates));
  out.push_back(ByRcode("veltrin_zone_transfers_out_total", "Zone transfers asked of this server, by result.", "result",
                        c.transfers_out));
  MetricFamily in =
      Family("veltrin_zone_transfers_in_total", "Zone transfers from the primary, by result.", MetricType::Counter);
  // No zero is skipped here, in contrast to the query loop above, so a result that has not
  // happened yet still shows as 0.
  for (size_t result = 0; result < kTransferInResults; result++) {
    AddCounter(in, {{"result", TransferInResultName(static_cast<TransferInResult>(result))}},
               Read(c.transfers_in[result]));
  }
  out.push_back(std::move(in));
  out.push_back(BySlot("veltrin_upstream_forwards_total", "Questions sent to each external server slot.", c.forwards));
  out.push_back(BySlot("veltrin_upstream_replies_total", "Replies taken from each external server slot.", c.replies));
  out.push_back(
      BySlot("veltrin_upstream_timeouts_total", "Questions given up on without a reply, by server slot.", c.timeouts));
  out.push_back(Counter("veltrin_upstream_failovers_total", "Moves to another external server.", Read(c.failovers)));
  out.push_back(Counter("veltrin_tls_handshake_failures_total", "TLS handshakes with external servers that failed.",
                        Read(c.tls_failures)));
  MetricFamily dropped =
      Family("veltrin_upstream_dropped_replies_total", "Upstream replies thrown away, by reason.", MetricType::Counter);
  for (size_t reason = 0; reason < kDropReasons; reason++) {
    AddCounter(dropped, {{"reason", DropReasonName(static_cast<DropReason>(reason))}}, Read(c.dropped[reason]));
  }
  out.push_back(std::move(dropped));

  MetricFamily times =
      Family("veltrin_upstream_reply_seconds", "Time from question to reply, by server slot.", MetricType::Histogram);
  for (size_t slot = 0; slot < kServerSlots; slot++) {
    const ReplyTimes& t = c.reply_times[slot];
    ClientMetric metric;
    metric.label = {{"server", kSlots[slot]}};
    uint64_t running = 0;
    for (size_t b = 0; b < kReplyTimeBuckets; b++) {
      // Cells count their own interval only, but Prometheus buckets are cumulative: cells holding
      // 3, 2 and 1 are exported as 3, 5 and 6.
      running += Read(t.buckets[b]);
      ClientMetric::Bucket bucket;
      bucket.cumulative_count = running;
      // The last bucket has no finite bound and takes infinity, as the format requires;
      // kReplyTimeBounds is not indexed for it.
      bucket.upper_bound = b + 1 < kReplyTimeBuckets ? kReplyTimeBounds[b] : std::numeric_limits<double>::infinity();
      metric.histogram.bucket.push_back(bucket);
    }
    // Taken from the running total rather than a second pass over the cells, so the count equals
    // the infinite bucket even while replies are being recorded.
    metric.histogram.sample_count = running;
    // The sum is kept in whole microseconds and exported in seconds: 2500000 becomes 2.5.
    metric.histogram.sample_sum = static_cast<double>(Read(t.sum_microseconds)) / 1e6;
    times.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(times));

  out.push_back(Gauge("veltrin_tcp_clients", "TCP client connections open.", gauges_.tcp_clients));
  out.push_back(Gauge("veltrin_cache_entries", "Live entries in the answer cache.", gauges_.cache_entries));
  MetricFamily lists = Family("veltrin_block_list_entries", "Entries in each block list.", MetricType::Gauge);
  // The pairs hold pointers to the callbacks, so the std::function objects are not copied; hence
  // the double dereference below.
  for (auto [list, read] :
       {std::pair{"domains", &gauges_.blocked_domains}, std::pair{"hosts", &gauges_.blocked_hosts}}) {
    ClientMetric metric;
    metric.label = {{"list", list}};
    metric.gauge.value = *read ? static_cast<double>((*read)()) : 0;
    lists.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(lists));
  out.push_back(Gauge("veltrin_zone_records", "Records in the local zone.", gauges_.zone_records));
  return out;
}

std::string MetricsText(const MetricsCollectable& collectable) {
  return prometheus::TextSerializer().Serialize(collectable.Collect());
}

class MetricsEndpoint {
 public:
  // The 2 is the number of HTTP worker threads. The exposer listens as soon as it is constructed
  // and throws when it cannot bind, which StartMetricsEndpoint catches.
  MetricsEndpoint(const std::string& bind, MetricsGauges gauges)
      : exposer_(bind, 2), collectable_(std::make_shared<MetricsCollectable>(SumMetrics, std::move(gauges))) {
    exposer_.RegisterCollectable(collectable_);
  }

 private:
  prometheus::Exposer exposer_;
  // The exposer keeps only a weak pointer to what is registered, so this member is what keeps the
  // collectable alive between scrapes.
  std::shared_ptr<MetricsCollectable> collectable_;
};

namespace {

size_t ZoneRecordCount() {
  // The read handle stays in scope for the whole walk, since the nodes are reached through it. The
  // walk visits each live node, so its cost grows with the zone at every scrape.
  ReadZone zone = Zone.Read();
  size_t count = 0;
  for (const ZoneNode* node = zone->live; node; node = node->next) count++;
  return count;
}

MetricsGauges ProcessGauges() {
  // The order must follow the fields of MetricsGauges. They all have the same type, so two swapped
  // entries would compile and export wrong numbers.
  return {[] { return static_cast<size_t>(TcpClientCount()); }, [] { return ProcessAnswerCache().Size(); },
          [] { return ProcessBlockLists().DomainCount(); }, [] { return ProcessBlockLists().HostCount(); },
          ZoneRecordCount};
}

}  // namespace

// Defined here because MetricsEndpoint is complete only in this file; the header can then hand out
// a unique_ptr to a type it merely declares.
void MetricsEndpointStop::operator()(MetricsEndpoint* endpoint) const { delete endpoint; }

MetricsEndpointHandle StartMetricsEndpoint() {
  int port = ReadSettingInt("Quorin", "MetricsPort", 0);
  // Zero, also the default, means metrics are switched off, so nothing is logged; a port out of
  // range is reported below.
  if (port == 0) return nullptr;
  char text[kIpTextSize];
  ReadSetting("Quorin", "MetricsAddress", "127.0.0.1", text, sizeof text);
  IpAddress address;
  if (port < 1 || port > 65535 || !ParseIpAddress(text, &address)) {
    LOG(1, "%s metrics not served: \"MetricsPort\" %d or \"MetricsAddress\" %s not usable\n", port, text);
    return nullptr;
  }
  // mg_check_feature 8: the HTTP library was built with IPv6 (Debian 12's
  // is not); without it an IPv6 address would only fail to bind.
  if (!IsIPv4(address) && mg_check_feature(8) == 0) {
    LOG(1, "%s metrics not served: \"MetricsAddress\" %s is IPv6, which the HTTP library here does not serve\n", text);
    return nullptr;
  }
  char formatted[kIpTextSize];
  FormatIpAddress(address, formatted);
  // An IPv6 address contains colons itself and needs brackets to keep the port apart: "::1" with
  // port 9100 gives "[::1]:9100".
  std::string bind = IsIPv4(address) ? std::string(formatted) : "[" + std::string(formatted) + "]";
  bind += ":" + std::to_string(port);
  try {
    MetricsEndpointHandle endpoint(new MetricsEndpoint(bind, ProcessGauges()));
    LOG(1, "%s metrics served on %s\n", bind.c_str());
    return endpoint;
  } catch (const std::exception& e) {
    LOG(1, "%s metrics not served: %s cannot be bound (%s)\n", bind.c_str(), e.what());
    return nullptr;
  }
}
