// Calls per second of the query path: an A question answered from a
// 50-record local zone, and an MX question for an outside name answered
// from the answer cache.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "server/engine/metrics_counters.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

std::vector<uint8_t> Query(const std::string& name, uint16_t type) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.insert(m.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return m;
}

void LoadZone(ZoneDatabase& zone) {
  ClearZone(zone);
  SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 1, 0, 0, 0, 0);
  AddRecord(zone, 2, "home.lan", 0, 0, 0, "ns1.home.lan", 0);
  for (int i = 0; i < 49; i++) {
    std::string owner = "host" + std::to_string(i) + ".home.lan";
    std::string text = "192.168.1." + std::to_string(i + 1);
    uint32_t address;
    (void)ParseIPv4(text.c_str(), &address);
    AddRecord(zone, 1, owner.c_str(), 0, address, 0, nullptr, 0);
  }
  EditConfig([&](ServerConfig& config) { config.settings.DnsCount = 1; });
}

// Arg 1: the metrics counters on, as with "MetricsPort" set.
void BM_LocalAQuestion(benchmark::State& state) {
  GuardedZone zone;
  LoadZone(*zone.Lock());
  // The last host: the lookup walks the whole list.
  std::vector<uint8_t> query = Query("host48.home.lan", 1);
  uint8_t request[512];
  uint8_t storage[2 + 1500];
  ServerStatistics statistics{};
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  MetricsCounters metrics;
  EngineState engine{&zone, &cache, &negative, &blocks, &statistics, state.range(0) ? &metrics : nullptr};
  IpAddress client = IpFromIPv4(htonl(INADDR_LOOPBACK));
  for (auto _ : state) {
    memcpy(request, query.data(), query.size());
    // The rights as the network layer finds them for every request.
    RequestInfo info{client, Transport::kUdp, CheckRights(client)};
    RequestOutcome outcome =
        ProcessRequest(engine, info, storage + 2, 1500, nullptr, request, static_cast<int>(query.size()));
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.range(0) && Read(metrics.local_answers) != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("local answers not counted");
  }
  ClearZone(*zone.Lock());
}
BENCHMARK(BM_LocalAQuestion)->ArgName("metrics")->Arg(0)->Arg(1);

// Outside names get A and AAAA answers only by forwarding; MX is answered
// from the cache. Arg: other entries in the cache (A records of other
// names), as a busy network leaves it.
void BM_CachedMXQuestion(benchmark::State& state) {
  LogMode.store(0);
  GuardedZone zone;
  LoadZone(*zone.Lock());
  EditConfig([&](ServerConfig& config) {
    config.settings.CacheEntries = 2048;
    config.settings.CacheA = 32;
    config.settings.ClientTTL = -1;
  });
  // Filled once per size: the framework calls this more than once.
  static std::unique_ptr<AnswerCache> cache;
  static long filled = -1;
  const long others = state.range(0);
  if (filled != others) {
    cache = std::make_unique<AnswerCache>();
    char name[64];
    for (long i = 0; i < others; i++) {
      snprintf(name, sizeof name, "h%ld.filler.example.net", i);
      cache->Add(0, 1, name, static_cast<uint32_t>(i + 1), 0, nullptr, 0, 3600);
    }
    filled = others;
  }
  // Refused as duplicates after the first call.
  cache->Add(0, 15, "example.com", 10, 0, "mail1.example.com", 0, 3600);
  cache->Add(0, 15, "example.com", 20, 0, "mail2.example.com", 0, 3600);
  NegativeCache negative;
  BlockLists blocks;
  std::vector<uint8_t> query = Query("example.com", 15);
  uint8_t request[512];
  uint8_t storage[2 + 1500];
  ServerStatistics statistics{};
  EngineState engine{&zone, cache.get(), &negative, &blocks, &statistics};
  IpAddress client = IpFromIPv4(htonl(INADDR_LOOPBACK));
  RequestOutcome outcome{};
  for (auto _ : state) {
    memcpy(request, query.data(), query.size());
    RequestInfo info{client, Transport::kUdp, CheckRights(client)};
    outcome = ProcessRequest(engine, info, storage + 2, 1500, nullptr, request, static_cast<int>(query.size()));
    benchmark::DoNotOptimize(outcome);
  }
  // Two MX records must come back, not a hand-over to forwarding.
  if (outcome.action != RequestAction::kReply || (storage[2 + 6] << 8 | storage[2 + 7]) != 2)
    state.SkipWithError("no cached answer");
  state.SetItemsProcessed(state.iterations());
  ClearZone(*zone.Lock());
}
BENCHMARK(BM_CachedMXQuestion)->Arg(0)->Arg(16384)->Arg(262144);

// A forwarded answer for a name never seen: its A record is added and the
// name is looked up, in a cache of 200,000 other entries. "CacheEntries" is
// 4096, so no bucket is cut; a fixed count of calls keeps the cache near
// its size (20,000 more names).
void BM_CacheAddNewName(benchmark::State& state) {
  LogMode.store(0);
  EditConfig([&](ServerConfig& config) {
    config.settings.CacheEntries = 4096;
    config.settings.CacheA = 32;
    config.settings.ClientTTL = -1;
  });
  AnswerCache cache;
  char name[64];
  for (long i = 0; i < 200000; i++) {
    snprintf(name, sizeof name, "h%ld.filler.example.net", i);
    cache.Add(0, 1, name, static_cast<uint32_t>(i + 1), 0, nullptr, 0, 3600);
  }
  std::vector<std::string> names;
  for (long i = 0; i < static_cast<long>(state.max_iterations); i++) {
    snprintf(name, sizeof name, "n%ld.example.org", i);
    names.emplace_back(name);
  }
  size_t next = 0;
  uint8_t out[512];
  for (auto _ : state) {
    const std::string& fresh = names[next];
    cache.Add(0, 1, fresh.c_str(), static_cast<uint32_t>(next + 1), 0, nullptr, 0, 3600);
    uint8_t* pos = out;
    int found = cache.LookupAddress(fresh.c_str(), static_cast<int>(fresh.size()), &pos, out + sizeof out, 1);
    if (found != 1) {
      state.SkipWithError("the new name was not found");
      break;
    }
    next++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAddNewName)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
