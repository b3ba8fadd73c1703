#include "server/forward/reply_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/cache_entry.h"
#include "server/forward/answer_cache.h"
#include "server/forward/name_blocking.h"
#include "server/service/configuration.h"
#include "server/service/logging.h"
#include "tests/engine/dns_wire.h"
#include "tests/test_support.h"

namespace {

// A reply built record by record.
struct Rr {
  std::string owner;
  uint16_t type;
  uint32_t ttl;
  std::vector<uint8_t> rdata;
  uint16_t klass = 1;
};

void Put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> Name(const std::string& name) {
  std::vector<uint8_t> m;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  return m;
}

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

std::vector<uint8_t> Reply(const std::string& question, uint16_t flags, const std::vector<Rr>& rrs) {
  std::vector<uint8_t> m = {0x12, 0x34};
  Put16(m, flags);
  Put16(m, 1);
  Put16(m, static_cast<uint16_t>(rrs.size()));
  Put16(m, 0);
  Put16(m, 0);
  std::vector<uint8_t> q = Name(question);
  m.insert(m.end(), q.begin(), q.end());
  Put16(m, 1);
  Put16(m, 1);
  for (const Rr& r : rrs) {
    std::vector<uint8_t> o = Name(r.owner);
    m.insert(m.end(), o.begin(), o.end());
    Put16(m, r.type);
    Put16(m, r.klass);
    Put16(m, static_cast<uint16_t>(r.ttl >> 16));
    Put16(m, static_cast<uint16_t>(r.ttl));
    Put16(m, static_cast<uint16_t>(r.rdata.size()));
    m.insert(m.end(), r.rdata.begin(), r.rdata.end());
  }
  return m;
}

time_t Now;
time_t TestClock() { return Now; }

// Every cache entry as "name TYPE ttl-left".
std::vector<std::string> CacheContents() {
  std::vector<std::string> out;
  uint64_t cursor = 0;
  for (int guard = 0; guard < 1000; guard++) {
    alignas(8) uint8_t buffer[600];
    size_t n = CopyCacheEntry(cursor, buffer, sizeof buffer);
    if (n == 0) break;
    const auto* e = reinterpret_cast<const CacheEntry*>(buffer);
    out.push_back(std::string(CacheEntryOwner(e)) + " " + std::to_string(e->Type) + " " +
                  std::to_string(static_cast<long>(e->Expiry) - static_cast<long>(Now)));
    cursor = e->Next;
    if (cursor == 0) break;
  }
  return out;
}

class ReplyScanTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    LoadSettings("Quorin");  // the defaults
    snprintf(Paths.Directory, sizeof Paths.Directory, "%s/", dir.path().c_str());
    ResetCache();
    ResetBlockLists();
    Now = 1800000000;
    CacheClock = TestClock;
  }
  void TearDown() override {
    ResetCache();
    ResetBlockLists();
  }
  void Block(const std::string& names) {
    WriteTextFile(dir.File("domains.blk"), names);
    LoadDomainList();
  }
  static ParsedReply Parse(const std::vector<uint8_t>& m) { return ParseReply(m.data(), m.size()); }
  static void Scan(std::vector<uint8_t>& m) { ScanForwardedReply(m.data(), static_cast<int>(m.size())); }
};

TEST_F(ReplyScanTest, RepliesWithFlagsOrErrorsAreRelayedUntouched) {
  for (uint16_t flags : {uint16_t{0x81A0} /* AD */, uint16_t{0x8183} /* NXDOMAIN */, uint16_t{0x0180} /* no QR */}) {
    std::vector<uint8_t> m = Reply("a.example.test", flags, {{"a.example.test", 1, 3600, V4(192, 0, 2, 1)}});
    std::vector<uint8_t> before = m;
    Block("a.example.test\n");
    Scan(m);
    EXPECT_EQ(m, before) << std::hex << flags;
    EXPECT_TRUE(CacheContents().empty());
  }
}

TEST_F(ReplyScanTest, BlockedAddressesAreRewrittenAndNotCached) {
  Block("blocked.example.test\ntarget.example.test\n");
  std::vector<uint8_t> m = Reply("alias.example.test", 0x8180,
                                 {{"alias.example.test", 5, 300, Name("target.example.test")},
                                  {"target.example.test", 1, 300, V4(192, 0, 2, 9)},
                                  {"target.example.test", 28, 300, std::vector<uint8_t>(16, 0x20)}});
  Scan(m);
  EXPECT_EQ(Parse(m).answer, (std::vector<std::string>{"alias.example.test. 300 IN CNAME target.example.test.",
                                                       "target.example.test. 60 IN A 127.0.0.1",
                                                       "target.example.test. 60 IN AAAA ::1"}));
  EXPECT_EQ(CacheContents(), std::vector<std::string>{"alias.example.test 5 300"});

  Settings.Blocking = 0;
  std::vector<uint8_t> off = Reply("blocked.example.test", 0x8180, {{"blocked.example.test", 1, 300, V4(192, 0, 2, 9)}});
  Scan(off);
  EXPECT_EQ(Parse(off).answer, std::vector<std::string>{"blocked.example.test. 300 IN A 192.0.2.9"});
  EXPECT_EQ(CacheContents().size(), 2u) << "cached when blocking is off";
}

TEST_F(ReplyScanTest, TtlClampAndTheShortestTtlInTheCache) {
  Settings.ClientTTL = 60;
  std::vector<uint8_t> m = Reply("a.example.test", 0x8180, {{"a.example.test", 1, 3600, V4(192, 0, 2, 1)}});
  Scan(m);
  EXPECT_EQ(Parse(m).answer, std::vector<std::string>{"a.example.test. 60 IN A 192.0.2.1"});
  EXPECT_EQ(CacheContents(), std::vector<std::string>{"a.example.test 1 3600"}) << "the cache keeps the real TTL";

  ResetCache();
  CacheClock = TestClock;
  Settings.ClientTTL = -1;
  std::vector<uint8_t> two = Reply("b.example.test", 0x8180,
                                   {{"b.example.test", 1, 30, V4(192, 0, 2, 2)},
                                    {"example.test", 2, 86400, Name("ns.example.test")}});
  Scan(two);
  std::vector<std::string> cached = CacheContents();
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached, (std::vector<std::string>{"b.example.test 1 30", "example.test 2 30"}));
  EXPECT_EQ(Parse(two).answer[1], "example.test. 86400 IN NS ns.example.test.") << "relayed as received";
}

TEST_F(ReplyScanTest, OtherClassesAndUncachedPtrsAreSteppedOver) {
  std::vector<uint8_t> m = Reply("c.example.test", 0x8180,
                                 {{"c.example.test", 1, 100, V4(192, 0, 2, 3)},
                                  {"c.example.test", 16, 100, {3, 'a', 'b', 'c'}, 3},
                                  {"1.0.0.0.ip6.arpa", 12, 100, Name("host.example.test")},
                                  {"d.example.test", 1, 100, V4(192, 0, 2, 4)}});
  Scan(m);
  std::vector<std::string> cached = CacheContents();
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached, (std::vector<std::string>{"c.example.test 1 100", "d.example.test 1 100"}));

  ResetCache();
  CacheClock = TestClock;
  std::vector<uint8_t> ptr = Reply("5.2.0.192.in-addr.arpa", 0x8180,
                                   {{"5.2.0.192.in-addr.arpa", 12, 100, Name("host.example.test")}});
  Scan(ptr);
  EXPECT_EQ(CacheContents(), std::vector<std::string>{"host.example.test 12 100"});
}

TEST_F(ReplyScanTest, CountsBeyondTheMessageEndStopAtTheEnd) {
  std::vector<uint8_t> m = Reply("e.example.test", 0x8180, {{"e.example.test", 1, 100, V4(192, 0, 2, 5)}});
  m[7] = 200;  // ANCOUNT far beyond what is there
  m.resize(m.size() - 2);  // and the last record cut short
  std::vector<uint8_t> before = m;
  Scan(m);
  EXPECT_EQ(m, before);
  EXPECT_TRUE(CacheContents().empty());
}

}  // namespace
