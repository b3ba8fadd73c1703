// Calls per second of the query path for an A question answered from a
// 50-record local zone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "server/engine/query_processor.h"
#include "server/engine/zone_database.h"
#include "server/service/configuration.h"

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

void LoadZone() {
  ResetZoneDatabase();
  SetZoneHeader("home.lan", "ns1", "hostmaster", 1, 0, 0, 0, 0);
  AddRecord(2, "home.lan", 0, 0, 0, "ns1.home.lan", 0);
  for (int i = 0; i < 49; i++) {
    std::string owner = "host" + std::to_string(i) + ".home.lan";
    std::string text = "192.168.1." + std::to_string(i + 1);
    uint32_t address;
    (void)ParseIPv4(text.c_str(), &address);
    AddRecord(1, owner.c_str(), 0, address, 0, nullptr, 0);
  }
  Settings.DnsCount = 1;
}

void BM_LocalAQuestion(benchmark::State& state) {
  LoadZone();
  // The last host: the lookup walks the whole list.
  std::vector<uint8_t> query = Query("host48.home.lan", 1);
  uint8_t request[512];
  uint8_t storage[2 + 1500];
  RequestContext context{};
  context.client_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    memcpy(request, query.data(), query.size());
    int n = ProcessRequest(&context, storage + 2, 1500, nullptr, request, static_cast<int>(query.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalAQuestion);

}  // namespace

BENCHMARK_MAIN();
