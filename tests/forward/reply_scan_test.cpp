/*
 * Feeds hand-built DNS replies to ScanForwardedReply() and checks what it does to the bytes, to
 * the answer cache and to the negative cache. Reply() encodes the records, Scan() passes the
 * message with the fixture's stores and lets it be changed in place, and the result is read back
 * by parsing the message, walking the cache or looking up a name. TTLs are compared exactly, so
 * the fixture swaps the cache's global clock for a fixed one. A store is replaced wherever entries
 * of an earlier scan would blur the result.
 */
#include "server/forward/reply_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/cache_entry.h"
#include "common/dns_message.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

// A reply built record by record.
struct Rr {
  std::string owner;
  uint16_t type;
  uint32_t ttl;
  std::vector<uint8_t> rdata;
  // Comes last with the default IN, so that a record can leave it out; the tests set 3 for a
  // record of another class.
  uint16_t klass = 1;
};

void Put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

// Turns dotted text into length-prefixed labels without compression: "a.example.test" becomes 1 a
// 7 example 4 test 0, 16 bytes. An empty name skips the loop and leaves the single zero of the
// root. Label lengths are not checked, so they have to stay within 63.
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

std::vector<uint8_t> Mx(uint16_t preference, const std::string& exchange) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(preference >> 8), static_cast<uint8_t>(preference)};
  std::vector<uint8_t> n = Name(exchange);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

std::vector<uint8_t> Srv(uint16_t port, const std::string& target) {
  std::vector<uint8_t> d = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  std::vector<uint8_t> n = Name(target);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

// A reply to "question qtype IN" with the records in its three sections.
std::vector<uint8_t> Reply(const std::string& question, uint16_t flags, const std::vector<Rr>& answer,
                           const std::vector<Rr>& authority = {}, const std::vector<Rr>& additional = {},
                           uint16_t qtype = 1) {
  std::vector<uint8_t> m = {0x12, 0x34};
  Put16(m, flags);
  Put16(m, 1);
  // The counts are taken from the vectors, so a reply with false counts has to be patched after it
  // is built.
  Put16(m, static_cast<uint16_t>(answer.size()));
  Put16(m, static_cast<uint16_t>(authority.size()));
  Put16(m, static_cast<uint16_t>(additional.size()));
  std::vector<uint8_t> q = Name(question);
  m.insert(m.end(), q.begin(), q.end());
  Put16(m, qtype);
  Put16(m, 1);
  for (const std::vector<Rr>* section : {&answer, &authority, &additional}) {
    for (const Rr& r : *section) {
      std::vector<uint8_t> o = Name(r.owner);
      m.insert(m.end(), o.begin(), o.end());
      Put16(m, r.type);
      Put16(m, r.klass);
      // The TTL goes out as two halves, high one first: 86400 is 0x00015180 and gives 0x0001 and
      // 0x5180.
      Put16(m, static_cast<uint16_t>(r.ttl >> 16));
      Put16(m, static_cast<uint16_t>(r.ttl));
      Put16(m, static_cast<uint16_t>(r.rdata.size()));
      m.insert(m.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  return m;
}

// Global, so that TestClock(), a plain function, can read the time the fixture sets. It stands
// still during a test, so the TTL left is the TTL that was stored.
time_t Now;
time_t TestClock() { return Now; }

// Every cache entry as "name TYPE ttl-left".
std::vector<std::string> CacheContents(AnswerCache& cache) {
  std::vector<std::string> out;
  uint64_t cursor = 0;
  // Cursor 0 starts the walk, and a Next of 0 ends it. The bound of 1000 rounds keeps a damaged
  // chain from hanging the test.
  for (int guard = 0; guard < 1000; guard++) {
    alignas(8) uint8_t buffer[600];
    size_t n = cache.CopyEntry(cursor, buffer, sizeof buffer);
    if (n == 0) break;
    const auto* e = reinterpret_cast<const CacheEntry*>(buffer);
    // Both times are made signed first, so an expired entry shows as a negative number instead of
    // a huge one.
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
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
    Now = 1800000000;
    // CacheClock outlives the fixture, so the real one is saved before it is replaced, and
    // TearDown() restores it for the tests that follow.
    real_clock = CacheClock;
    CacheClock = TestClock;
  }
  void TearDown() override { CacheClock = real_clock; }
  // The stores the scan is handed; a test may start on a fresh one midway.
  std::unique_ptr<AnswerCache> cache = std::make_unique<AnswerCache>();
  std::unique_ptr<NegativeCache> negative = std::make_unique<NegativeCache>();
  BlockLists blocks;
  CacheClockFunction real_clock = nullptr;
  void FreshCache() { cache = std::make_unique<AnswerCache>(); }
  void FreshNegativeCache() { negative = std::make_unique<NegativeCache>(); }
  void Block(const std::string& names) {
    WriteTextFile(dir.File("domains.blk"), names);
    blocks.LoadDomainList();
  }
  static ParsedReply Parse(const std::vector<uint8_t>& m) { return ParseReply(m.data(), m.size()); }
  void Scan(std::vector<uint8_t>& m) {
    // The scan gets a pointer and a size, so it can overwrite bytes but not lengthen the message:
    // an address is replaced by one of the same width.
    ScanForwardedReply({*cache, *negative, blocks}, m.data(), static_cast<int>(m.size()));
  }
};

TEST_F(ReplyScanTest, RepliesWithFlagsOrErrorsAreRelayedUntouched) {
  for (uint16_t flags : {uint16_t{0x81A0} /* AD */, uint16_t{0x8183} /* NXDOMAIN */, uint16_t{0x0180} /* no QR */}) {
    std::vector<uint8_t> m = Reply("a.example.test", flags, {{"a.example.test", 1, 3600, V4(192, 0, 2, 1)}});
    std::vector<uint8_t> before = m;
    // The name is blocked and its address could be cached, so a scan that went on in spite of the
    // flags would show in the bytes or in the cache.
    Block("a.example.test\n");
    Scan(m);
    EXPECT_EQ(m, before) << std::hex << flags;
    EXPECT_TRUE(CacheContents(*cache).empty());
  }
}

TEST_F(ReplyScanTest, BlockedAddressesAreRewrittenAndNotCached) {
  // alias.example.test itself is not listed, only its target. So the CNAME passes and is cached,
  // while the two address records, owned by the blocked name, are replaced and kept out of the
  // cache.
  Block("blocked.example.test\ntarget.example.test\n");
  std::vector<uint8_t> m = Reply("alias.example.test", 0x8180,
                                 {{"alias.example.test", 5, 300, Name("target.example.test")},
                                  {"target.example.test", 1, 300, V4(192, 0, 2, 9)},
                                  {"target.example.test", 28, 300, std::vector<uint8_t>(16, 0x20)}});
  Scan(m);
  EXPECT_EQ(Parse(m).answer, (std::vector<std::string>{"alias.example.test. 300 IN CNAME target.example.test.",
                                                       "target.example.test. 60 IN A 127.0.0.1",
                                                       "target.example.test. 60 IN AAAA ::1"}));
  // The cached 300 comes from the received TTLs; the 60 of the rewritten records does not shorten
  // it.
  EXPECT_EQ(CacheContents(*cache), std::vector<std::string>{"alias.example.test 5 300"});

  // The cache is kept from the scan above, so with the blocked address now let in there are two
  // entries: the CNAME and this one.
  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 0; });
  std::vector<uint8_t> off =
      Reply("blocked.example.test", 0x8180, {{"blocked.example.test", 1, 300, V4(192, 0, 2, 9)}});
  Scan(off);
  EXPECT_EQ(Parse(off).answer, std::vector<std::string>{"blocked.example.test. 300 IN A 192.0.2.9"});
  EXPECT_EQ(CacheContents(*cache).size(), 2u) << "cached when blocking is off";
}

TEST_F(ReplyScanTest, TtlClampAndTheShortestTtlInTheCache) {
  EditConfig([&](ServerConfig& config) { config.settings.ClientTTL = 60; });
  std::vector<uint8_t> m = Reply("a.example.test", 0x8180, {{"a.example.test", 1, 3600, V4(192, 0, 2, 1)}});
  Scan(m);
  EXPECT_EQ(Parse(m).answer, std::vector<std::string>{"a.example.test. 60 IN A 192.0.2.1"});
  EXPECT_EQ(CacheContents(*cache), std::vector<std::string>{"a.example.test 1 3600"}) << "the cache keeps the real TTL";

  FreshCache();
  // -1 switches the clamp off, so 86400 reaches the client as sent, while the cache takes the
  // smaller of 86400 and the NS record's 30.
  EditConfig([&](ServerConfig& config) { config.settings.ClientTTL = -1; });
  // The shortest TTL of the whole reply, also of a record not cached.
  std::vector<uint8_t> two = Reply("b.example.test", 0x8180, {{"b.example.test", 1, 86400, V4(192, 0, 2, 2)}},
                                   {{"example.test", 2, 30, Name("ns.example.test")}});
  Scan(two);
  EXPECT_EQ(CacheContents(*cache), std::vector<std::string>{"b.example.test 1 30"});
  EXPECT_EQ(Parse(two).answer, std::vector<std::string>{"b.example.test. 86400 IN A 192.0.2.2"})
      << "relayed as received";
}

TEST_F(ReplyScanTest, OtherClassesAndUncachedPtrsAreSteppedOver) {
  // Two records to be skipped stand before the good one, so the scan has to step over each by its
  // length to reach it. The last record has the same name and type as the cached one and is kept
  // out by its class.
  std::vector<uint8_t> m = Reply("c.example.test", 0x8180,
                                 {{"c.example.test", 16, 100, {3, 'a', 'b', 'c'}, 3},
                                  {"1.0.0.0.ip6.arpa", 12, 100, Name("host.example.test")},
                                  {"c.example.test", 1, 100, V4(192, 0, 2, 3)},
                                  {"c.example.test", 1, 100, V4(192, 0, 2, 4), 3}});
  Scan(m);
  EXPECT_EQ(CacheContents(*cache), std::vector<std::string>{"c.example.test 1 100"});

  FreshCache();
  std::vector<uint8_t> ptr = Reply("5.2.0.192.in-addr.arpa", 0x8180,
                                   {{"5.2.0.192.in-addr.arpa", 12, 100, Name("host.example.test")}}, {}, {}, 12);
  Scan(ptr);
  EXPECT_EQ(CacheContents(*cache), std::vector<std::string>{"host.example.test 12 100"});
}

// Every cache entry as "name TYPE", sorted; a PTR entry under its host.
std::vector<std::string> CachedRecords(AnswerCache& cache) {
  std::vector<std::string> out;
  uint64_t cursor = 0;
  for (int guard = 0; guard < 1000; guard++) {
    alignas(8) uint8_t buffer[600];
    if (cache.CopyEntry(cursor, buffer, sizeof buffer) == 0) break;
    const auto* e = reinterpret_cast<const CacheEntry*>(buffer);
    const char* type = e->Type == 1    ? "A"
                       : e->Type == 2  ? "NS"
                       : e->Type == 5  ? "CNAME"
                       : e->Type == 12 ? "PTR"
                       : e->Type == 15 ? "MX"
                       : e->Type == 28 ? "AAAA"
                       : e->Type == 33 ? "SRV"
                                       : "?";
    out.push_back(std::string(CacheEntryOwner(e)) + " " + type);
    cursor = e->Next;
    if (cursor == 0) break;
  }
  // Sorted, so a test doesn't depend on the cache's own order. Duplicates stay: two MX records of
  // one name give the same line twice.
  std::sort(out.begin(), out.end());
  return out;
}

// A reply caches what it may say: the answer records of the question's name
// and its aliases, and addresses (from any section) of the MX, NS and SRV
// targets of those records within the question's domain. The rest passes
// to the client as it came.
TEST_F(ReplyScanTest, OnlyTheQuestionsChainAndItsGlueAreCached) {
  using Rrs = std::vector<Rr>;
  const std::vector<uint8_t> v6(16, 0x20);
  // What a hostile server adds to any reply.
  const Rrs hostile = {{"bank.test", 2, 3600, Name("ns.evil.test")},
                       {"bank.test", 1, 3600, V4(6, 6, 6, 6)},
                       {"bank.test", 15, 3600, Mx(10, "mx.evil.test")},
                       {"www.bank.test", 5, 3600, Name("evil.test")},
                       {"mail.bank.test", 1, 3600, V4(6, 6, 6, 6)},
                       {"_ldap._tcp.corp.test", 33, 3600, Srv(389, "dc.evil.test")},
                       {"4.3.2.1.in-addr.arpa", 12, 3600, Name("evil.test")}};
  Rrs www_and_hostile = {{"www.example.test", 1, 3600, V4(192, 0, 2, 1)}};
  www_and_hostile.insert(www_and_hostile.end(), hostile.begin(), hostile.end());
  // In the chain case alias leads to one and one to two, but the address of two stands first, so a
  // single pass from top to bottom would miss it. other.cdn.test is on no link and is left out. In
  // the loop case the two CNAMEs point at each other; both are cached, and the scan still has to
  // end.
  struct Case {
    const char* what;
    const char* question;
    // 255 asks for any type, so NS, SRV and A answers all count. With 1, an MX or AAAA record is
    // not kept even under the right name, nor is the address of the MX target.
    uint16_t qtype;
    // An NS record in the authority section opens no glue: ns.example.test is never cached here,
    // while ns1.example.test is, because its NS record stands in the answer.
    Rrs answer, authority, additional;
    // Has to be in the order CachedRecords() sorts to, so "dc.example.test AAAA" comes before
    // "example.test A".
    std::vector<std::string> cached;
  } cases[] = {
      {"hostile records in authority and additional",
       "www.example.test",
       1,
       {{"www.example.test", 1, 3600, V4(192, 0, 2, 1)}},
       hostile,
       hostile,
       {"www.example.test A"}},
      {"hostile records in the answer", "www.example.test", 1, www_and_hostile, {}, {}, {"www.example.test A"}},
      {"the same in capitals",
       "WWW.Example.TEST",
       1,
       {{"www.EXAMPLE.test", 1, 3600, V4(192, 0, 2, 1)}, {"BANK.test", 1, 3600, V4(6, 6, 6, 6)}},
       {},
       {},
       {"www.example.test A"}},
      {"MX glue inside the domain, not outside or unasked",
       "example.test",
       15,
       {{"example.test", 15, 3600, Mx(10, "mail.example.test")}, {"example.test", 15, 3600, Mx(20, "mx.bank.net")}},
       {{"example.test", 2, 3600, Name("ns.example.test")}},
       {{"mail.example.test", 1, 3600, V4(192, 0, 2, 25)},
        {"mail.example.test", 28, 3600, v6},
        {"mx.bank.net", 1, 3600, V4(6, 6, 6, 6)},
        {"ns.example.test", 1, 3600, V4(192, 0, 2, 53)},
        {"other.example.test", 1, 3600, V4(192, 0, 2, 26)}},
       {"example.test MX", "example.test MX", "mail.example.test A", "mail.example.test AAAA"}},
      {"glue in the parent's sibling domain",
       "www.example.test",
       15,
       {{"www.example.test", 15, 3600, Mx(10, "mx.bank.test")},
        {"www.example.test", 15, 3600, Mx(20, "mx.badexample.test")}},
       {},
       {{"mx.bank.test", 1, 3600, V4(6, 6, 6, 6)}, {"mx.badexample.test", 1, 3600, V4(6, 6, 6, 6)}},
       {"www.example.test MX", "www.example.test MX"}},
      {"NS and SRV targets",
       "example.test",
       255,
       {{"example.test", 2, 3600, Name("ns1.example.test")},
        {"example.test", 33, 3600, Srv(389, "dc.example.test")},
        {"example.test", 1, 3600, V4(192, 0, 2, 7)}},
       {},
       {{"ns1.example.test", 1, 3600, V4(192, 0, 2, 53)}, {"dc.example.test", 28, 3600, v6}},
       {"dc.example.test AAAA", "example.test A", "example.test NS", "example.test SRV", "ns1.example.test A"}},
      {"an authority NS and its glue",
       "www.example.test",
       1,
       {{"www.example.test", 1, 3600, V4(192, 0, 2, 1)}},
       {{"example.test", 2, 3600, Name("ns.example.test")}},
       {{"ns.example.test", 1, 3600, V4(192, 0, 2, 53)}},
       {"www.example.test A"}},
      {"an alias chain out of order",
       "alias.example.test",
       1,
       {{"two.cdn.test", 1, 3600, V4(192, 0, 2, 2)},
        {"one.cdn.test", 5, 3600, Name("two.cdn.test")},
        {"other.cdn.test", 1, 3600, V4(6, 6, 6, 6)},
        {"alias.example.test", 5, 3600, Name("one.cdn.test")}},
       {},
       {{"two.cdn.test", 1, 3600, V4(6, 6, 6, 6)}},
       {"alias.example.test CNAME", "one.cdn.test CNAME", "two.cdn.test A"}},
      {"an alias loop",
       "a.example.test",
       1,
       {{"a.example.test", 5, 3600, Name("b.example.test")}, {"b.example.test", 5, 3600, Name("a.example.test")}},
       {},
       {},
       {"a.example.test CNAME", "b.example.test CNAME"}},
      {"types not asked",
       "www.example.test",
       1,
       {{"www.example.test", 15, 3600, Mx(10, "mail.example.test")}, {"www.example.test", 28, 3600, v6}},
       {},
       {{"mail.example.test", 1, 3600, V4(192, 0, 2, 25)}},
       {}},
      {"a PTR for the address asked only",
       "8.7.6.5.in-addr.arpa",
       12,
       {{"8.7.6.5.in-addr.arpa", 12, 3600, Name("host.example.test")},
        {"5.6.7.8.in-addr.arpa", 12, 3600, Name("evil.test")}},
       {},
       hostile,
       {"host.example.test PTR"}},
  };
  // No clamp: every byte relayed as it came.
  EditConfig([](ServerConfig& config) { config.settings.ClientTTL = -1; });
  for (const Case& c : cases) {
    FreshCache();
    std::vector<uint8_t> m = Reply(c.question, 0x8180, c.answer, c.authority, c.additional, c.qtype);
    const std::vector<uint8_t> before = m;
    Scan(m);
    EXPECT_EQ(m, before) << c.what;
    EXPECT_EQ(CachedRecords(*cache), c.cached) << c.what;
  }

  // Two questions: no single chain to follow, nothing cached.
  FreshCache();
  std::vector<uint8_t> two = Reply("www.example.test", 0x8180, {{"www.example.test", 1, 3600, V4(192, 0, 2, 1)}});
  // Byte 5 is the low half of QDCOUNT. The second question has the size of the first, 18 bytes of
  // name and 4 of type and class, so it goes in at 12 + 22 = 34, right behind the first and before
  // the answer.
  two[5] = 2;
  std::vector<uint8_t> second = Name("www.example.test");
  second.insert(second.end(), {0, 1, 0, 1});
  two.insert(two.begin() + static_cast<long>(12 + second.size()), second.begin(), second.end());
  Scan(two);
  EXPECT_EQ(CachedRecords(*cache), std::vector<std::string>{});
}

TEST_F(ReplyScanTest, CountsBeyondTheMessageEndStopAtTheEnd) {
  std::vector<uint8_t> m = Reply("e.example.test", 0x8180, {{"e.example.test", 1, 100, V4(192, 0, 2, 5)}});
  // Byte 7 is the low half of ANCOUNT. After the cut RDLENGTH still says 4, but 2 bytes of address
  // are left, so even the first record can't be used.
  m[7] = 200;              // ANCOUNT far beyond what is there
  m.resize(m.size() - 2);  // and the last record cut short
  std::vector<uint8_t> before = m;
  Scan(m);
  EXPECT_EQ(m, before);
  EXPECT_TRUE(CacheContents(*cache).empty());
}

std::vector<uint8_t> Soa(const std::string& mname, uint32_t minimum) {
  std::vector<uint8_t> d = Name(mname);
  std::vector<uint8_t> r = Name("hostmaster." + mname);
  d.insert(d.end(), r.begin(), r.end());
  // Serial, refresh, retry and expire are fixed. The minimum has to be last, where the format puts
  // it, and the cut-short case relies on that.
  for (uint32_t v : {1u, 3600u, 600u, 86400u, minimum}) {
    for (int shift : {24, 16, 8, 0}) d.push_back(static_cast<uint8_t>(v >> shift));
  }
  return d;
}

TEST_F(ReplyScanTest, NegativeAnswersAreKeptForTheSmallerOfSoaTtlAndMinimum) {
  // Negative answers are kept only with this setting on; the end of the test switches it off.
  EditConfig([&](ServerConfig& config) { config.forwarding.CacheAddresses = 1; });
  const Rr zone_soa = {"example.org", kTypeSOA, 600, Soa("ns.example.org", 60)};
  // The TTL kept is the smallest of the SOA's TTL, its MINIMUM and 10800: 600 and 60 give 60, 30
  // and 60 give 30, and 86400 twice gives 10800. The SOA's owner also has to cover the question:
  // example.org covers gone.example.org, but sub.example.org doesn't cover example.org.
  struct Case {
    const char* what;
    const char* question;
    uint16_t qtype;
    // 0x8180 is a reply without error, 0x8183 carries RCODE 3 for NXDOMAIN, 0x8383 has TC (0x0200)
    // on top, and 0x8182 carries RCODE 2.
    uint16_t flags;
    std::vector<Rr> authority;
    int kept_ttl;  // -1: nothing kept
    bool nxdomain;
  } cases[] = {
      {"NXDOMAIN: the MINIMUM is smaller", "gone.example.org", kTypeA, 0x8183, {zone_soa}, 60, true},
      {"NODATA: the SOA's TTL is smaller",
       "www.example.org",
       kTypeAAAA,
       0x8180,
       {{"example.org", kTypeSOA, 30, Soa("ns.example.org", 60)}},
       30,
       false},
      {"a day is cut to three hours",
       "gone.example.org",
       kTypeMX,
       0x8183,
       {{"example.org", kTypeSOA, 86400, Soa("ns.example.org", 86400)}},
       10800,
       true},
      {"the root's SOA speaks for every name",
       "nosuchtld",
       kTypeA,
       0x8183,
       {{"", kTypeSOA, 900, Soa("a.root-servers.test", 86400)}},
       900,
       true},
      {"a referral is no answer",
       "www.example.org",
       kTypeA,
       0x8180,
       {{"example.org", kTypeNS, 600, Name("ns.example.org")}},
       -1,
       false},
      {"another zone's SOA proves nothing",
       "gone.example.org",
       kTypeA,
       0x8183,
       {{"example.net", kTypeSOA, 600, Soa("ns.example.net", 60)}},
       -1,
       true},
      {"a child zone's SOA proves nothing",
       "example.org",
       kTypeA,
       0x8183,
       {{"sub.example.org", kTypeSOA, 600, Soa("ns.example.org", 60)}},
       -1,
       true},
      {"truncated", "gone.example.org", kTypeA, 0x8383, {zone_soa}, -1, true},
      {"SERVFAIL", "gone.example.org", kTypeA, 0x8182, {zone_soa}, -1, true},
      {"a SOA whose numbers are cut short",
       "gone.example.org",
       kTypeA,
       0x8183,
       {{"example.org", kTypeSOA, 600,
         [] {
           std::vector<uint8_t> d = Soa("ns.example.org", 60);
           // Drops one byte of MINIMUM. Reply() takes RDLENGTH from the vector, so the record
           // still fits the message and only its content is short.
           d.pop_back();
           return d;
         }()}},
       -1,
       true},
  };
  for (const Case& c : cases) {
    FreshNegativeCache();
    std::vector<uint8_t> m = Reply(c.question, c.flags, {}, c.authority, {}, c.qtype);
    const std::vector<uint8_t> before = m;
    Scan(m);
    EXPECT_EQ(m, before) << c.what << ": relayed unchanged";
    NegativeHit hit{};
    bool kept = negative->LookupNegative(c.question, strlen(c.question), c.qtype, &hit);
    ASSERT_EQ(kept, c.kept_ttl >= 0) << c.what;
    if (!kept) continue;
    EXPECT_EQ(hit.ttl, static_cast<uint32_t>(c.kept_ttl)) << c.what;
    EXPECT_EQ(hit.nxdomain, c.nxdomain) << c.what;
  }

  FreshNegativeCache();
  // The SOA is there as well, but the answer section isn't empty. This reply and the next share
  // one name, and only the type keeps the lookups apart: A finds nothing and AAAA finds the NODATA
  // entry.
  std::vector<uint8_t> answered =
      Reply("www.example.org", 0x8180, {{"www.example.org", kTypeA, 60, V4(192, 0, 2, 1)}}, {zone_soa});
  Scan(answered);
  std::vector<uint8_t> nodata = Reply("www.example.org", 0x8180, {}, {zone_soa}, {}, kTypeAAAA);
  Scan(nodata);
  NegativeHit hit{};
  EXPECT_FALSE(negative->LookupNegative("www.example.org", 15, kTypeA, &hit)) << "an answer is not negative";
  EXPECT_TRUE(negative->LookupNegative("www.example.org", 15, kTypeAAAA, &hit));

  // The reply below is the one from the first case of the table, which was kept, so only the
  // setting makes the difference.
  EditConfig([&](ServerConfig& config) { config.forwarding.CacheAddresses = 0; });
  FreshNegativeCache();
  std::vector<uint8_t> off = Reply("gone.example.org", 0x8183, {}, {zone_soa});
  Scan(off);
  EXPECT_EQ(negative->Size(), 0u) << "nothing is kept with the setting off";
}

}  // namespace
