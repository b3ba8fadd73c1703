// Any bytes a client may send, against a small loaded zone, over both
// transports (UDP buffer, and TCP with room for a big zone transfer).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/address.h"
#include "server/engine/metrics_counters.h"
#include "server/engine/access_list.h"
#include "common/dns_message.h"
#include "server/engine/reply_writer.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/config/configuration.h"

namespace {

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  (void)ParseIPv4(text, &a);
  return a;
}

void Configure() {
  // No question should write a file; if one does, it lands in a folder
  // that does not exist rather than in the working directory.
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "/nonexistent-veltrin-fuzz/");
  });
  EditConfig([&](ServerConfig& config) {
    config.settings.DhcpDomainCname = 1;
    config.settings.DnsCount = 1;
  });
  // Outside names answered from the cache, positive and negative.
  EditConfig([&](ServerConfig& config) {
    config.forwarding.CacheAddresses = 1;
    config.settings.CacheEntries = 64;
    config.settings.CacheA = 4;
    config.settings.CacheAAAA = 4;
    config.settings.ClientTTL = -1;
  });
}

void Fill(ZoneDatabase& zone, AnswerCache& cache, NegativeCache& negative) {
  ClearZone(zone);
  SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0);
  AddRecord(zone, 2, "home.lan", 0, 0, 0, "ns1.home.lan", 0);
  AddRecord(zone, 1, "ns1.home.lan", 0, Ip("192.168.0.1"), 0, nullptr, 0);
  AddRecord(zone, 1, "pc.home.lan", 0, Ip("192.168.0.5"), 0, nullptr, 0);
  AddRecord(zone, 1, "*.wild.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0);
  AddRecord(zone, 15, "home.lan", 0, 10, 0, "pc.home.lan", 0);
  AddRecord(zone, 5, "www.home.lan", 0, 0, 0, "pc.home.lan", 0);
  AddRecord(zone, 5, "ext.home.lan", 0, 0, 0, "example.com", 0);
  AddRecord(zone, 33, "_sip._udp.home.lan", 0, 1 << 16 | 2, 5060, "pc.home.lan", 0);
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  AddRecord(zone, 28, "v6.home.lan", 0, 0, 0, reinterpret_cast<char*>(v6), 16);
  strcpy(zone.dhcp_domain, "dhcp.corp");
  zone.dhcp_domain_length = 9;
  zone.domain_was_empty = true;
  cache.Add(0, 1, "example.com", Ip("192.0.2.1"), 0, nullptr, 0, 1u << 30);
  cache.Add(0, 5, "alias.example.org", 0, 0, "example.com", 0, 1u << 30);
  NegativeSoa soa{};
  strcpy(soa.owner, "example.net");
  const uint8_t rdata[] = {2, 'n', 's', 0, 1, 'h', 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 60};
  memcpy(soa.rdata, rdata, sizeof rdata);
  soa.rdlength = sizeof rdata;
  negative.Add("gone.example.net", 16, 1, true, soa, 3600);
  negative.Add("example.net", 11, 28, false, soa, 3600);
}

// An answer (not an echo of a malformed request) holds exactly the records
// it counts and nothing behind them.
void CheckWholeMessage(const uint8_t* m, size_t n) {
  if (n < kDnsHeaderSize || (m[2] & 0x78) != 0 || ((m[3] & 0x0F) != 0 && (m[3] & 0x0F) != 3)) return;
  size_t pos = kDnsHeaderSize;
  for (int i = Get16(m + kOffsetQdCount); i > 0; i--) {
    char name[kNameBufferSize];
    size_t next = DecodeName(m, n, pos, name, sizeof name);
    if (next + 4 > n) abort();
    pos = next + 4;
  }
  int records = Get16(m + kOffsetAnCount) + Get16(m + kOffsetNsCount) + Get16(m + kOffsetArCount);
  for (int i = 0; i < records; i++) {
    pos = SkipRecord(m, n, pos);
    if (pos == 0) abort();
  }
  if (pos != n) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool configured = (Configure(), true);
  (void)configured;
  if (size > 65535) return 0;
  // Updates are process_update's, which gives them a folder to save in.
  if (size > 2 && (data[2] >> 3 & 0xF) == 5) return 0;
  // A fresh zone and caches for every input: lookups reorder the cache.
  GuardedZone zone;
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  Fill(*zone.Lock(), cache, negative);
  ServerStatistics statistics{};
  MetricsCounters metrics;  // the counting reads the request and reply too
  EngineState state{&zone, &cache, &negative, &blocks, &statistics, &metrics};
  // Loopback holds every right.
  RequestInfo info{IpFromIPv4(htonl(INADDR_LOOPBACK)), Transport::kUdp, {true, true, true}};
  // Exact-size heap copies so any overread is caught; the request buffer
  // keeps the minimum room a rewrite may use.
  size_t room = size < kRequestBufferMinimum ? kRequestBufferMinimum : size;
  for (int tcp = 0; tcp < 2; tcp++) {
    auto* request = static_cast<uint8_t*>(malloc(room));
    memcpy(request, data, size);
    int capacity = tcp ? 1496 : 1500;
    auto* storage = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity) + 2));
    uint8_t* reply = storage + 2;
    uint8_t* cell = storage;
    info.transport = tcp ? Transport::kTcp : Transport::kUdp;
    RequestOutcome outcome =
        ProcessRequest(state, info, reply, capacity, tcp ? &cell : nullptr, request, static_cast<int>(size));
    free(outcome.alias.data);
    int n = outcome.length;
    if (outcome.action == RequestAction::kReply) {
      if (n <= 0 || (cell == storage && n > capacity)) abort();
      CheckWholeMessage(cell + 2, static_cast<size_t>(n));
    }
    if (outcome.action == RequestAction::kReplyMessages) {
      // Only over TCP, each message whole behind its length.
      if (!tcp || cell == storage || n <= 0) abort();
      size_t pos = 0;
      while (pos < static_cast<size_t>(n)) {
        if (pos + 2 > static_cast<size_t>(n)) abort();
        size_t length = static_cast<size_t>(cell[pos]) << 8 | cell[pos + 1];
        if (pos + 2 + length > static_cast<size_t>(n)) abort();
        CheckWholeMessage(cell + pos + 2, length);
        pos += 2 + length;
      }
    }
    if (outcome.action == RequestAction::kForward && (n <= 0 || n > static_cast<int>(room))) abort();
    if (outcome.action == RequestAction::kDrop && n != 0) abort();
    if (cell != storage) free(cell);
    free(storage);
    free(request);
  }
  ClearZone(*zone.Lock());
  return 0;
}
