// The forwarding hot paths: the pass over every relayed reply, the
// block-list lookup against a 1,000,000-name hosts list, and adding to the
// answer cache.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/random_hosts.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/forward/reply_scan.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

constexpr uint16_t kA = 1, kNS = 2, kMX = 15;

void Settle() {
  LogMode.store(0);
  EditConfig([&](ServerConfig& config) {
    config.settings.Log = 0;
    config.settings.CacheEntries = 2048;
    config.settings.CacheA = 32;
    config.settings.CacheAAAA = 32;
    config.settings.ServerTTL = 0;
    config.settings.ClientTTL = -1;
  });
}

// The 1,000,000-name hosts list, loaded once per process into lists of the
// benchmarks' own.
BlockLists LargeLists;
std::string HostsProbe;
const std::string& LoadLargeHostsList() {
  if (!HostsProbe.empty()) return HostsProbe;
  std::string folder = "/tmp/forward-bench/";
  mkdir(folder.c_str(), 0755);
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", folder.c_str());
  });
  unlink((folder + "hosts-s.blk").c_str());
  unlink((folder + "domains.blk").c_str());
  if (!WriteRandomHostsFile(folder + "hosts.blk", 1000000, &HostsProbe)) return HostsProbe;
  LargeLists.LoadDomainList();
  LargeLists.LoadHostsList();
  return HostsProbe;
}

// ---- replies as an external server sends them ----

struct Wire {
  std::vector<uint8_t> m;
  void U16(uint16_t v) { m.insert(m.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Name(const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
  }
  void Header(uint16_t an, uint16_t ns) {
    m = {0x12, 0x34, 0x81, 0x80, 0, 1};
    U16(an);
    U16(ns);
    U16(0);
  }
  // Owner given as a compression pointer, RDATA length patched in later.
  size_t Record(uint16_t owner_pointer, uint16_t type, uint32_t ttl) {
    U16(owner_pointer);
    U16(type);
    U16(1);
    U32(ttl);
    U16(0);
    return m.size();
  }
  void EndRecord(size_t rdata) {
    size_t n = m.size() - rdata;
    m[rdata - 2] = static_cast<uint8_t>(n >> 8);
    m[rdata - 1] = static_cast<uint8_t>(n);
  }
};

// "name" A: two addresses, then two NS records for its parent in the
// authority section. name is "label.parent".
std::vector<uint8_t> AReply(const std::string& name) {
  Wire w;
  w.Header(2, 2);
  w.Name(name);
  w.U16(kA);
  w.U16(1);
  const uint16_t owner = 0xC00C;
  const uint16_t parent = static_cast<uint16_t>(0xC00C + 1 + name.find('.'));
  for (uint8_t last : {34, 35}) {
    size_t r = w.Record(owner, kA, 300);
    w.m.insert(w.m.end(), {93, 184, 216, last});
    w.EndRecord(r);
  }
  for (const char* ns : {"ns1.example.net", "ns2.example.net"}) {
    size_t r = w.Record(parent, kNS, 86400);
    w.Name(ns);
    w.EndRecord(r);
  }
  return w.m;
}

// "example.com" MX: two exchangers below the name.
std::vector<uint8_t> MXReply() {
  Wire w;
  w.Header(2, 0);
  w.Name("example.com");
  w.U16(kMX);
  w.U16(1);
  for (int i = 1; i <= 2; i++) {
    size_t r = w.Record(0xC00C, kMX, 3600);
    w.U16(static_cast<uint16_t>(10 * i));
    std::string label = "mail" + std::to_string(i);
    w.m.push_back(static_cast<uint8_t>(label.size()));
    w.m.insert(w.m.end(), label.begin(), label.end());
    w.U16(0xC00C);
    w.EndRecord(r);
  }
  return w.m;
}

// The same reply scanned over and over: after the first pass the cache
// refuses its records as duplicates, as it does for a name asked again.
void ScanLoop(benchmark::State& state, const ReplyScanStores& stores, const std::vector<uint8_t>& reply) {
  uint8_t m[1500];
  for (auto _ : state) {
    memcpy(m, reply.data(), reply.size());
    ScanForwardedReply(stores, m, static_cast<int>(reply.size()));
    benchmark::DoNotOptimize(m);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

enum Blocking { kOff, kOnNotListed, kOnListed };

void BM_ScanAReply(benchmark::State& state, Blocking blocking) {
  Settle();
  AnswerCache cache;
  NegativeCache negative;
  BlockLists unlisted;
  std::string name = "www.example.com";
  if (blocking != kOff) {
    const std::string& probe = LoadLargeHostsList();
    if (probe.empty()) return state.SkipWithError("no hosts list");
    if (blocking == kOnListed) name = probe;
  }
  EditConfig([&](ServerConfig& config) {
    config.settings.Blocking = blocking != kOff;
    config.block.Address = 0;
    config.block.TTL = 60;
  });
  std::vector<uint8_t> reply = AReply(name);
  ScanLoop(state, {cache, negative, blocking == kOff ? unlisted : LargeLists}, reply);
  // Listed names are rewritten, not cached; the others are cached.
  uint8_t* pos = nullptr;
  uint8_t out[512];
  pos = out;
  int cached = cache.LookupAddress(name.c_str(), static_cast<int>(name.size()), &pos, out + sizeof out, kA);
  if (cached != (blocking == kOnListed ? 0 : 2)) state.SkipWithError("unexpected cache contents");
  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 0; });
}
BENCHMARK_CAPTURE(BM_ScanAReply, blocking_off, kOff);
BENCHMARK_CAPTURE(BM_ScanAReply, blocking_on_not_listed, kOnNotListed);
BENCHMARK_CAPTURE(BM_ScanAReply, blocking_on_listed, kOnListed);

// The block lists are looked at for A and AAAA records only.
void BM_ScanMXReply(benchmark::State& state) {
  Settle();
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 0; });
  ScanLoop(state, {cache, negative, blocks}, MXReply());
  uint8_t out[512];
  uint8_t* pos = out;
  if (cache.LookupMX("example.com", 11, &pos, out + sizeof out) != 2) {
    state.SkipWithError("MX records not cached");
  }
}
BENCHMARK(BM_ScanMXReply);

// What the relay path asks for each A or AAAA record when blocking is on:
// the hosts list, then the (empty) domain list.
void BM_IsBlockedName(benchmark::State& state, bool listed) {
  Settle();
  const std::string& probe = LoadLargeHostsList();
  if (probe.empty()) return state.SkipWithError("no hosts list");
  // Four labels, none of its tails listed: every tail is searched.
  const std::string name = listed ? probe : "cdn.not-listed.example.com";
  bool blocked = false;
  for (auto _ : state) {
    blocked = LargeLists.IsBlocked(name.data(), static_cast<int>(name.size()));
    benchmark::DoNotOptimize(blocked);
  }
  if (blocked != listed) state.SkipWithError("wrong lookup result");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_IsBlockedName, hit, true);
BENCHMARK_CAPTURE(BM_IsBlockedName, miss, false);

// ---- adding to the cache ----

// Names "n" + 8 hex digits + ".example.org", never repeated in a run.
struct NameCounter {
  uint32_t next = 0;
  char text[32] = "n00000000.example.org";
  const char* Next() {
    static const char kHex[] = "0123456789abcdef";
    uint32_t v = next++;
    for (int i = 8; i >= 1; i--, v >>= 4) text[i] = kHex[v & 15];
    return text;
  }
};
NameCounter Names;
// Kept filled across the framework's calls, for the limit it was filled to.
std::unique_ptr<AnswerCache> Filled;
int32_t FilledLimit = 0;

// Arg: the "CacheEntries" limit per bucket. Every bucket is filled to it
// first (twice the cache's size in adds), so each add in the loop drops the
// least used entry of its bucket: the cache keeps its size.
void BM_CacheAddNew(benchmark::State& state) {
  Settle();
  const int32_t limit = static_cast<int32_t>(state.range(0));
  EditConfig([&](ServerConfig& config) { config.settings.CacheEntries = limit; });
  if (FilledLimit != limit) {
    Filled = std::make_unique<AnswerCache>();
    for (long i = 0; i < 2L * 256 * limit; i++) Filled->Add(0, kA, Names.Next(), 0x01020304, 0, nullptr, 0, 3600);
    FilledLimit = limit;
  }
  uint64_t handle = 0;
  for (auto _ : state) {
    handle = Filled->Add(0, kA, Names.Next(), 0x01020304, 0, nullptr, 0, 3600);
    benchmark::DoNotOptimize(handle);
  }
  if (handle == 0) state.SkipWithError("new entry refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAddNew)->Arg(64)->Arg(2048);

// An A record cached before, in a cache of 16,384 other entries (about 64
// a bucket): refused as a duplicate. Arg 0: the entry is the first of its
// bucket (just added); 1: the last (each other add of its bucket went in
// front of it), so the whole bucket is walked.
void BM_CacheAddExisting(benchmark::State& state) {
  Settle();
  AnswerCache cache;
  for (long i = 0; i < 256 * 64; i++) cache.Add(0, kA, Names.Next(), 0x01020304, 0, nullptr, 0, 3600);
  const char* name = "www.example.com";
  const uint32_t address = 0x22D8B85D;
  bool last = state.range(0) == 1;
  uint32_t expiry = static_cast<uint32_t>(CacheClock()) + 3600;
  if (!cache.Add(last ? 1 : 0, kA, name, address, 0, nullptr, 0, last ? expiry : 3600)) {
    return state.SkipWithError("first add refused");
  }
  uint64_t handle = 1;
  for (auto _ : state) {
    handle = cache.Add(0, kA, name, address, 0, nullptr, 0, 3600);
    benchmark::DoNotOptimize(handle);
  }
  if (handle != 0) state.SkipWithError("duplicate added");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAddExisting)->ArgName("last")->Arg(0)->Arg(1);

// The control socket's walk over a cache of Arg entries: one copy per
// entry, each asking for the Next handle the one before gave.
void BM_CacheWalk(benchmark::State& state) {
  Settle();
  AnswerCache cache;
  EditConfig([&](ServerConfig& config) { config.settings.CacheEntries = 2048; });
  for (long i = 0; i < state.range(0); i++) cache.Add(0, kA, Names.Next(), 0x01020304, 0, nullptr, 0, 3600);
  uint8_t buffer[600];
  long copied = 0;
  for (auto _ : state) {
    uint64_t cursor = 0;
    do {
      if (cache.CopyEntry(cursor, buffer, sizeof buffer) == 0) break;
      CacheEntry e;
      memcpy(&e, buffer, sizeof e);
      cursor = e.Next;
      copied++;
    } while (cursor != 0);
  }
  if (copied != state.range(0) * static_cast<long>(state.iterations())) state.SkipWithError("walk cut short");
  state.SetItemsProcessed(copied);
}
BENCHMARK(BM_CacheWalk)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
