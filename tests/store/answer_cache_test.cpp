/*
 * Drives the answer cache through its public calls and reads the results back as a client would:
 * records are written into a real reply message and parsed by a separate DNS parser. The fixture
 * gives each test its own cache, configuration, temporary folder and settable clock, so expiry is
 * tested by moving the clock and not by waiting. Small helpers build records, run lookups and walk
 * all entries by handle, and the tests combine them to pin down refusal rules, lifetimes, order
 * within the hash buckets, stale answers, the dump file and use from several threads. The last
 * tests send whole queries through the request processor to see when the cache is consulted.
 * Settings and clock are global state, so they must be in place before the call that depends on
 * them.
 */
#include "server/store/answer_cache.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "common/dns_message.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/forward/reply_scan.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

using Lines = std::vector<std::string>;

// A fixed start makes expiry times exact: a record added now with a TTL of 300 expires at kStart +
// 300, and the dump tests can write that number into the expected text.
constexpr uint32_t kStart = 1'700'000'000;
// Atomic because the concurrency test advances it from its adding threads while other threads read
// it through the cache.
std::atomic<uint32_t> Clock{kStart};
time_t TestClock() { return Clock.load(); }

// ASSERT macros need a function returning void, so a bad literal is recorded as a failure here and
// the caller carries on with whatever value it gets.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1) << text;
  return a;
}

// The 16 raw bytes travel in a string whose length is given explicitly. An address may contain
// zero bytes, so the result must not be treated as a C string.
std::string V6(const char* text) {
  uint8_t b[16] = {};
  EXPECT_EQ(ParseIPv6(text, b), 1) << text;
  return std::string(reinterpret_cast<char*>(b), 16);
}

// The bucket of a name, computed here from the documented hash so that the
// walk order and the bucket-dependent cases do not trust the code under test.
int Bucket(const std::string& name) {
  // Multiplies by 33 and adds each byte sign-extended, wrapping at 32 bits; the low 8 bits select
  // one of 256 buckets. For "a" that is 5381 * 33 + 97 = 177670, which lands in bucket 6. Letters
  // are not folded to lower case here, so callers pass names already in lower case.
  uint32_t h = 5381;
  for (char c : name) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return static_cast<int>(h & 0xFF);
}

// A name of the form "<prefix><i>.example" that falls into the bucket.
std::string NameInBucket(int bucket, const std::string& prefix, int skip = 0) {
  // Tries numbers until the hash fits, about 256 attempts for each hit. Since && stops early, skip
  // counts down only on names in the wanted bucket: skip 0 returns the first match, skip 1 the
  // second, which gives distinct names sharing a bucket.
  for (int i = 0;; i++) {
    std::string name = prefix + std::to_string(i) + ".example";
    if (Bucket(name) == bucket && skip-- == 0) return name;
  }
}

// One record to add; the data is a target text, the AAAA text, or empty.
struct Rec {
  // The meaning of key depends on the type: the IPv4 address for A and PTR, the preference for MX,
  // and priority << 16 | weight for SRV, whose port goes into aux. A PTR record carries the host
  // as its name, not the reverse name.
  uint32_t type;
  std::string name;
  uint32_t key = 0;
  std::string data;
  uint16_t aux = 0;
};

// Returns the handle of the new entry, or 0 when the cache refused it. Address bytes are passed
// with their length of 16, a target as a C string with length 0. Empty data becomes a null
// pointer, so a test that needs an empty target has to call Add itself.
uint64_t AddTo(AnswerCache& cache, const Rec& r, uint32_t ttl = 300, int absolute = 0) {
  if (r.type == kTypeAAAA) {
    std::string bytes = V6(r.data.c_str());
    return cache.Add(absolute, r.type, r.name.c_str(), r.key, r.aux, bytes.data(), 16, ttl);
  }
  const char* data = r.data.empty() ? nullptr : r.data.c_str();
  return cache.Add(absolute, r.type, r.name.c_str(), r.key, r.aux, data, 0, ttl);
}

// For A and PTR the address is the key and there is no data, which is why two addresses of one
// name differ only in that number.
Rec A(const std::string& name, const char* address) { return {kTypeA, name, Ip(address), "", 0}; }
Rec Ptr(const std::string& host, const char* address) { return {kTypePTR, host, Ip(address), "", 0}; }
Rec Text(uint32_t type, const std::string& name, const std::string& target, uint32_t key = 0, uint16_t aux = 0) {
  return {type, name, key, target, aux};
}

// Holds what the lookup reported (count and chased) beside what it really wrote (used and lines),
// so the tests can compare the two.
struct Answer {
  int count = 0;
  uint32_t chased = 0;
  size_t used = 0;
  Lines lines;
};

// Runs one lookup behind a header and a question, as a reply carries it,
// and reads what it wrote with the independent parser.
template <typename Lookup>
Answer LookWith(uint16_t type, const std::string& name, size_t room, Lookup lookup) {
  // The buffer is an ordinary query with the response bit set, followed by exactly as much free
  // space as the test allows. An empty name cannot form a question, so "x" stands in the question
  // while the lookup still receives the empty name.
  std::vector<uint8_t> message = BuildQuery(name.empty() ? "x" : name, type);
  message[2] |= 0x80;
  size_t start = message.size();
  message.resize(start + room);
  uint8_t* pos = message.data() + start;
  uint8_t* end = message.data() + message.size();
  Answer a;
  lookup(name.c_str(), static_cast<int>(name.size()), &pos, end, &a);
  EXPECT_LE(pos, end);
  // The offset has to be taken before the message is cut to size below. On a lookup that wrote
  // nothing it is 0.
  a.used = static_cast<size_t>(pos - (message.data() + start));
  message.resize(start + a.used);
  // The header's answer count comes from what the lookup claimed. If it claims more records than
  // it wrote, the parser runs out of data and the check on reply.ok fails.
  Put16(message.data() + kOffsetAnCount, static_cast<uint16_t>(a.count + a.chased));
  ParsedReply reply = ParseReply(message.data(), message.size());
  EXPECT_TRUE(reply.ok) << "the independent parser refused the records: " << ldns_get_errorstr_by_id(reply.status);
  a.lines = reply.answer;
  return a;
}

// Selects the cache call for a query type. Only a CNAME lookup uses chase, the address type to
// fetch for the alias target; A and AAAA share one call that is told the type. The default room of
// 1024 bytes leaves space for the answers of most tests, and the limit tests pass their own.
Answer LookIn(AnswerCache& cache, uint16_t type, const std::string& name, uint16_t chase = 0, size_t room = 1024) {
  return LookWith(type, name, room, [&](const char* n, int length, uint8_t** pos, uint8_t* end, Answer* a) {
    switch (type) {
      case kTypeA:
      case kTypeAAAA:
        a->count = cache.LookupAddress(n, length, pos, end, type);
        break;
      case kTypeNS:
        a->count = cache.LookupNS(n, length, pos, end);
        break;
      case kTypeCNAME:
        a->count = cache.LookupCNAME(n, length, pos, end, chase, &a->chased);
        break;
      case kTypePTR:
        a->count = cache.LookupPTR(n, length, pos, end);
        break;
      case kTypeMX:
        a->count = cache.LookupMX(n, length, pos, end);
        break;
      case kTypeSRV:
        a->count = cache.LookupSRV(n, length, pos, end);
        break;
      default:
        ADD_FAILURE() << "no lookup for type " << type;
    }
  });
}

// LookupStale returns a single number, so an alias and the address found behind it are both in
// count and chased stays 0. The age limit is in seconds since expiry, and ttl is the value written
// into the records.
Answer LookStaleIn(AnswerCache& cache, uint16_t type, const std::string& name, uint32_t max_age, uint32_t ttl = 30) {
  return LookWith(type, name, 1024, [&](const char* n, int length, uint8_t** pos, uint8_t* end, Answer* a) {
    a->count = cache.LookupStale(n, length, type, pos, end, max_age, ttl);
  });
}

// Parsed lines have the form "owner ttl class type data", so the TTL is the second word.
uint32_t TtlOf(const std::string& line) {
  std::istringstream in(line);
  std::string owner;
  uint32_t ttl = 0;
  in >> owner >> ttl;
  return ttl;
}

// Three lists in step: index i is the same entry in each, in the order of the walk. Tests find an
// owner's position and then use its handle or raw copy.
struct Walked {
  std::vector<std::string> owners;
  std::vector<uint64_t> handles;
  std::vector<std::vector<uint8_t>> copies;
};

// The control socket's walk: cursor 0, then each copy's Next.
Walked WalkOf(AnswerCache& cache) {
  Walked w;
  uint64_t cursor = 0;
  do {
    uint8_t buffer[2048];
    // Each call copies one entry and names its successor, so no lock is held between two steps.
    // Size 0 at cursor 0 means an empty cache; later in the walk it would mean that Next named an
    // entry which does not exist.
    size_t size = cache.CopyEntry(cursor, buffer, sizeof buffer);
    if (size == 0) {
      EXPECT_EQ(cursor, 0u) << "a Next handle that names no entry";
      break;
    }
    CacheEntry e;
    // Copied out with memcpy because the buffer is plain bytes without the alignment of the
    // struct.
    memcpy(&e, buffer, sizeof e);
    // The owner name starts at byte 34, a zero byte follows it, and the data starts at 35 +
    // NameLength. An SRV entry with a name of 21 and a target of 15 characters is 40 + 21 + 15 =
    // 76 bytes long.
    EXPECT_EQ(size, 40u + e.NameLength + e.DataLength);
    w.owners.emplace_back(reinterpret_cast<char*>(buffer) + 34, e.NameLength);
    w.handles.push_back(e.Handle);
    w.copies.emplace_back(buffer, buffer + size);
    cursor = e.Next;
    // Ends the test run if Next handles ever form a circle, which would otherwise loop forever.
    if (w.handles.size() > 100000) break;
  } while (cursor != 0);
  return w;
}

// Members are initialised in the order written, so dir has to come before dump and own before
// cache. Derived fixtures call this SetUp first, because it resets the configuration they then
// change.
class CacheTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dump = dir.File("cache.dmp");
  // The cache under test: a fresh one of the test's own.
  std::unique_ptr<AnswerCache> own = std::make_unique<AnswerCache>();
  // A borrowed pointer into own. Whoever replaces own has to set it again, as FreshCache does.
  AnswerCache* cache = own.get();

  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    EditConfig([&](ServerConfig& config) {
      // Limits high enough that tests which are not about them do not reach them. A ClientTTL of
      // -1 leaves the remaining lifetime uncapped, so the TTLs read back are exact.
      config.settings.CacheEntries = 2048;
      config.settings.CacheA = 32;
      config.settings.CacheAAAA = 32;
      config.settings.ClientTTL = -1;
    });
    Clock = kStart;
    CacheClock = TestClock;
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
  }
  void TearDown() override { ResetLogging(); }

  // An empty cache again, as after a restart.
  void FreshCache() {
    // Only the entries are new; configuration, clock and dump file stay as they are, which is what
    // a restart looks like to the cache. Handles and pointers taken from the old cache are no
    // longer valid.
    own = std::make_unique<AnswerCache>();
    cache = own.get();
  }

  uint64_t Add(const Rec& r, uint32_t ttl = 300, int absolute = 0) { return AddTo(*cache, r, ttl, absolute); }
  Answer Look(uint16_t type, const std::string& name, uint16_t chase = 0, size_t room = 1024) {
    return LookIn(*cache, type, name, chase, room);
  }
  Answer LookStale(uint16_t type, const std::string& name, uint32_t max_age, uint32_t ttl = 30) {
    return LookStaleIn(*cache, type, name, max_age, ttl);
  }
  Walked Walk() { return WalkOf(*cache); }

  // One of each cached type.
  void AddOneOfEach() {
    // Seven entries with a TTL of 300, and several tests count on both numbers. ASSERT leaves only
    // this helper when it fails, so the calling test goes on with an incomplete cache and the
    // failure already recorded.
    ASSERT_NE(Add(A("a.example.com", "192.0.2.1")), 0u);
    ASSERT_NE(Add({kTypeAAAA, "v6.example.com", 0, "2001:db8::1"}), 0u);
    ASSERT_NE(Add(Text(kTypeNS, "example.com", "ns1.example.com")), 0u);
    ASSERT_NE(Add(Text(kTypeCNAME, "www.example.com", "a.example.com")), 0u);
    ASSERT_NE(Add(Text(kTypeMX, "example.com", "mx.example.com", 10)), 0u);
    ASSERT_NE(Add(Text(kTypeSRV, "_sip._tcp.example.com", "sip.example.com", 1 << 16 | 2, 5060)), 0u);
    ASSERT_NE(Add(Ptr("host.example", "1.2.3.4")), 0u);
  }
};

TEST_F(CacheTest, EachTypeIsWrittenAndLogged) {
  AddOneOfEach();
  // Each case ties a record on the wire to its log line. The two differ in small ways: the log
  // omits the final dot of names, and for MX and SRV it also omits the class.
  struct Case {
    uint16_t type;
    const char* name;
    const char* record;
    const char* log;
  } cases[] = {
      {kTypeA, "a.example.com", "a.example.com. 300 IN A 192.0.2.1", " cache a.example.com 300 IN A 192.0.2.1\n"},
      {kTypeAAAA, "v6.example.com", "v6.example.com. 300 IN AAAA 2001:db8::1",
       " cache v6.example.com 300 IN AAAA 2001:db8::1\n"},
      {kTypeNS, "example.com", "example.com. 300 IN NS ns1.example.com.",
       " cache example.com 300 IN NS ns1.example.com\n"},
      {kTypeCNAME, "www.example.com", "www.example.com. 300 IN CNAME a.example.com.",
       " cache www.example.com 300 IN CNAME a.example.com\n"},
      {kTypeMX, "example.com", "example.com. 300 IN MX 10 mx.example.com.",
       " cache example.com 300 MX 10 mx.example.com\n"},
      {kTypeSRV, "_sip._tcp.example.com", "_sip._tcp.example.com. 300 IN SRV 1 2 5060 sip.example.com.",
       " cache _sip._tcp.example.com 300 SRV 1 2 5060 sip.example.com\n"},
      {kTypePTR, "4.3.2.1.in-addr.arpa", "4.3.2.1.in-addr.arpa. 300 IN PTR host.example.",
       " cache 4.3.2.1.in-addr.arpa 300 IN PTR host.example\n"},
  };
  LogMode.store(2);
  for (const Case& c : cases) {
    // Capturing starts before the log is opened, and the flush comes before the captured text is
    // fetched, so that the single line of this lookup is in it.
    testing::internal::CaptureStdout();
    OpenLog(dir.path().c_str());
    Answer a = Look(c.type, c.name);
    FlushLog();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.count, 1) << c.name;
    EXPECT_EQ(a.lines, Lines{c.record});
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // One answered record gives one line. A second line break would mean a duplicate message or
    // output left over from another case.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  // The other types of a name are not answered by a lookup of one type.
  EXPECT_EQ(Look(kTypeA, "www.example.com").count, 0);
  EXPECT_EQ(Look(kTypeAAAA, "a.example.com").count, 0);
  EXPECT_EQ(Look(kTypeNS, "a.example.com").count, 0);
}

TEST_F(CacheTest, AddLogsAtLevelTwoWithUnreadableBytesReplaced) {
  LogMode.store(2);
  testing::internal::CaptureStdout();
  OpenLog(dir.path().c_str());
  // The line break inside the name would split the log entry in two. The expected text shows it
  // replaced by "?" and the letters in lower case, and the count below confirms that only the
  // final line break is left.
  ASSERT_NE(Add(A("Odd\nName.Example", "192.0.2.1"), 120), 0u);
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(" cache add odd?name.example 120 IN A\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Duplicates are recognised by owner and data, with capitals ignored. The type does not always
// separate them: an NS naming the same target as an MX is refused. CNAME is one-sided: a name that
// has one takes no further record, while a CNAME may join an existing A.
TEST_F(CacheTest, AddRules) {
  const Rec cname = Text(kTypeCNAME, "n.example", "t.example");
  struct Case {
    const char* what;
    std::vector<Rec> before;
    Rec candidate;
    bool accepted;
    // The limits count entries already held. With CacheA 3, the third address still goes in
    // because two are present, and the fourth finds three and is refused, as is an MX for the same
    // name.
    int cache_a = 32;
    int cache_aaaa = 32;
  } cases[] = {
      {"the same A address", {A("n.example", "192.0.2.1")}, A("n.example", "192.0.2.1"), false},
      {"another A address", {A("n.example", "192.0.2.1")}, A("n.example", "192.0.2.2"), true},
      {"the same A address written in capitals", {A("n.example", "192.0.2.1")}, A("N.Example", "192.0.2.1"), false},
      {"the same address for another name", {A("n.example", "192.0.2.1")}, A("m.example", "192.0.2.1"), true},
      {"an A beside a CNAME", {cname}, A("n.example", "192.0.2.1"), false},
      {"an NS beside a CNAME", {cname}, Text(kTypeNS, "n.example", "ns.example"), false},
      {"a second CNAME", {cname}, Text(kTypeCNAME, "n.example", "u.example"), false},
      {"a CNAME beside an A", {A("n.example", "192.0.2.1")}, cname, true},
      {"the same NS target",
       {Text(kTypeNS, "n.example", "ns.example")},
       Text(kTypeNS, "n.example", "NS.example"),
       false},
      {"another NS target",
       {Text(kTypeNS, "n.example", "ns.example")},
       Text(kTypeNS, "n.example", "ns2.example"),
       true},
      {"the same MX exchange at another preference",
       {Text(kTypeMX, "n.example", "mx.example", 10)},
       Text(kTypeMX, "n.example", "mx.example", 20),
       false},
      {"the same SRV target",
       {Text(kTypeSRV, "n.example", "s.example", 1, 80)},
       Text(kTypeSRV, "n.example", "s.example", 2, 81),
       false},
      {"an NS naming an MX's exchange",
       {Text(kTypeMX, "n.example", "x.example", 10)},
       Text(kTypeNS, "n.example", "x.example"),
       false},
      {"the same AAAA bytes",
       {{kTypeAAAA, "n.example", 0, "2001:db8::1"}},
       {kTypeAAAA, "n.example", 0, "2001:db8::1"},
       false},
      {"another AAAA", {{kTypeAAAA, "n.example", 0, "2001:db8::1"}}, {kTypeAAAA, "n.example", 0, "2001:db8::2"}, true},
      {"the same PTR address for the host", {Ptr("h.example", "192.0.2.1")}, Ptr("h.example", "192.0.2.1"), false},
      {"a PTR address for another host", {Ptr("h.example", "192.0.2.1")}, Ptr("g.example", "192.0.2.1"), true},
      {"a fourth A with CacheA 3",
       {A("n.example", "192.0.2.1"), A("n.example", "192.0.2.2"), A("n.example", "192.0.2.3")},
       A("n.example", "192.0.2.4"),
       false,
       3},
      {"any type once CacheA is reached",
       {A("n.example", "192.0.2.1"), A("n.example", "192.0.2.2"), A("n.example", "192.0.2.3")},
       Text(kTypeMX, "n.example", "mx.example", 10),
       false,
       3},
      {"a third A with CacheA 3",
       {A("n.example", "192.0.2.1"), A("n.example", "192.0.2.2")},
       A("n.example", "192.0.2.3"),
       true,
       3},
      {"a third AAAA with CacheAAAA 2",
       {{kTypeAAAA, "n.example", 0, "2001:db8::1"}, {kTypeAAAA, "n.example", 0, "2001:db8::2"}},
       {kTypeAAAA, "n.example", 0, "2001:db8::3"},
       false,
       32,
       2},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty cache, so an earlier record cannot cause the refusal being
    // tested.
    FreshCache();
    CacheClock = TestClock;
    EditConfig([&](ServerConfig& config) {
      config.settings.CacheA = c.cache_a;
      config.settings.CacheAAAA = c.cache_aaaa;
    });
    for (const Rec& r : c.before) ASSERT_NE(Add(r), 0u) << c.what;
    EXPECT_EQ(Add(c.candidate) != 0, c.accepted) << c.what;
    // The return value alone would not show a refused add that still changed something. The walk
    // proves that a refusal left the number of entries as it was and that an accepted record did
    // not displace one.
    EXPECT_EQ(Walk().owners.size(), c.before.size() + (c.accepted ? 1 : 0)) << c.what;
  }
}

TEST_F(CacheTest, ThirtyTwoAddressesCloseTheNameToEveryType) {
  // Fills the name up to the fixture's CacheA of 32. The name has no CNAME and no AAAA entry, so
  // the refusals below can only come from the number of A records.
  for (int i = 1; i <= 32; i++) {
    ASSERT_NE(Add(A("busy.example", ("10.0.0." + std::to_string(i)).c_str())), 0u) << i;
  }
  EXPECT_EQ(Add(A("busy.example", "10.0.0.33")), 0u);
  EXPECT_EQ(Add(Text(kTypeCNAME, "busy.example", "other.example")), 0u);
  EXPECT_EQ(Add({kTypeAAAA, "busy.example", 0, "2001:db8::1"}), 0u);
  // At most 16 of them go into one answer.
  EXPECT_EQ(Look(kTypeA, "busy.example").count, 16);
}

TEST_F(CacheTest, TtlRules) {
  struct Case {
    const char* what;
    // ServerTTL acts as a lower bound on how long the entry is kept, ClientTTL as an upper bound
    // on what is sent. A record of 10 seconds under ServerTTL 300 lives 300 seconds; one of 3600
    // under ClientTTL 60 is sent as 60 until less than that is left, so 3600 - 3580 gives 20.
    int32_t server_ttl;
    int32_t client_ttl;
    uint32_t ttl;
    uint32_t later;
    int found;
    uint32_t sent;
  } cases[] = {
      {"as received", 0, -1, 10, 0, 1, 10},
      {"ServerTTL keeps a short record", 300, -1, 10, 0, 1, 300},
      {"one second before the ServerTTL ends", 300, -1, 10, 299, 1, 1},
      {"gone when the ServerTTL ends", 300, -1, 10, 300, 0, 0},
      {"ClientTTL caps what clients see", 0, 60, 3600, 0, 1, 60},
      {"below the ClientTTL what is left", 0, 60, 3600, 3580, 1, 20},
      {"a huge ServerTTL does not wrap into the past", -1, 60, 10, 100000000, 1, 60},
  };
  for (const Case& c : cases) {
    FreshCache();
    CacheClock = TestClock;
    Clock = kStart;
    // The lifetime rules are set before the record is added, since ServerTTL decides the expiry
    // that the entry is stored with.
    EditConfig([&](ServerConfig& config) {
      config.settings.ServerTTL = c.server_ttl;
      config.settings.ClientTTL = c.client_ttl;
    });
    ASSERT_NE(Add(A("t.example", "192.0.2.1"), c.ttl), 0u) << c.what;
    // At 299 of 300 seconds one second is left and the record is still sent; at 300 it is gone.
    // The expiry second itself is therefore already outside the lifetime. The -1 case is the
    // largest unsigned TTL, whose sum with the clock would not fit in 32 bits.
    Clock = kStart + c.later;
    Answer a = Look(kTypeA, "t.example");
    ASSERT_EQ(a.count, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(TtlOf(a.lines[0]), c.sent) << c.what;
    }
  }
}

TEST_F(CacheTest, AKnownAddressDoesNotRenewItsExpiry) {
  ASSERT_NE(Add(A("r.example", "192.0.2.1"), 100), 0u);
  Clock = kStart + 50;
  // The repeat is refused as a duplicate, and its longer TTL of 1000 must not leak into the
  // existing entry. Otherwise a name asked for often would keep an outdated address indefinitely.
  EXPECT_EQ(Add(A("r.example", "192.0.2.1"), 1000), 0u);
  Clock = kStart + 100;
  EXPECT_EQ(Look(kTypeA, "r.example").count, 0) << "expired at the first expiry";
  EXPECT_NE(Add(A("r.example", "192.0.2.1"), 1000), 0u) << "an expired entry no longer refuses";
}

TEST_F(CacheTest, AnswersStartAtVaryingAddresses) {
  const char* addresses[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  for (const char* a : addresses) ASSERT_NE(Add(A("rr.example", a)), 0u);
  std::set<std::string> firsts;
  // Sixty rounds are enough for a varying start: if each of three addresses came first with equal
  // chance, missing one of them throughout would happen less than once in a billion runs. Every
  // round also checks that changing the start neither drops nor repeats an address.
  for (int i = 0; i < 60; i++) {
    Answer a = Look(kTypeA, "rr.example");
    ASSERT_EQ(a.count, 3);
    std::set<std::string> all(a.lines.begin(), a.lines.end());
    ASSERT_EQ(all.size(), 3u) << "every address once";
    firsts.insert(a.lines[0]);
  }
  EXPECT_EQ(firsts.size(), 3u) << "each address comes first now and then";
}

TEST_F(CacheTest, HitsMoveToTheFrontAndOutliveTheCut) {
  for (const char* t : {"n1.example", "n2.example", "n3.example"}) {
    ASSERT_NE(Add(Text(kTypeNS, "zone.example", t)), 0u);
  }
  // Keeps just the last word of each record, the target, so the comparison is about order alone.
  auto targets = [](const Answer& a) {
    Lines out;
    for (const std::string& l : a.lines) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  };
  // A new entry goes to the front, so the first answer is n3, n2, n1. Each of them moves to the
  // front as it is met, n1 last, and the bucket is then n1, n2, n3, the order the second lookup
  // sees. Lookups therefore change state, and these two lines cannot be swapped.
  EXPECT_EQ(targets(Look(kTypeNS, "zone.example")), (Lines{"n3.example.", "n2.example.", "n1.example."}))
      << "newest first";
  EXPECT_EQ(targets(Look(kTypeNS, "zone.example")), (Lines{"n1.example.", "n2.example.", "n3.example."}))
      << "each hit moved to the front";

  // Names of one bucket: the one just looked up is kept, the least used goes.
  FreshCache();
  CacheClock = TestClock;
  // With CacheEntries 2 an add first keeps two entries of the bucket and then puts the new one in
  // front, so a bucket holds up to three.
  EditConfig([&](ServerConfig& config) { config.settings.CacheEntries = 2; });
  const int bucket = Bucket("used.example");
  const std::string y1 = NameInBucket(bucket, "y", 0);
  const std::string y2 = NameInBucket(bucket, "y", 1);
  const std::string y3 = NameInBucket(bucket, "y", 2);
  for (const std::string& name : {std::string("used.example"), y1, y2}) {
    ASSERT_NE(Add(Text(kTypeNS, name, "ns.example")), 0u);
  }
  // Before this lookup the bucket is y2, y1, used.example, and the last one would be cut next. The
  // hit moves it to the front, so adding y3 cuts y1 instead and leaves y3, used.example, y2.
  ASSERT_EQ(Look(kTypeNS, "used.example").count, 1);
  ASSERT_NE(Add(Text(kTypeNS, y3, "ns.example")), 0u);
  Walked w = Walk();
  EXPECT_EQ(w.owners, (Lines{y3, "used.example", y2}));
}

TEST_F(CacheTest, TheCutCountsOnlyLiveEntries) {
  EditConfig([&](ServerConfig& config) { config.settings.CacheEntries = 2; });
  ASSERT_NE(Add(Text(kTypeNS, "c.example", "t1.example"), 1000), 0u);
  ASSERT_NE(Add(Text(kTypeNS, "c.example", "t2.example"), 10), 0u);
  ASSERT_NE(Add(Text(kTypeNS, "c.example", "t3.example"), 1000), 0u);
  // The bucket is t3, t2, t1 and t2 has expired. Counting only live entries, t3 and t1 fill the
  // two places, so t1 survives the next add. Had t2 counted, t1 would have been cut.
  Clock = kStart + 20;
  ASSERT_NE(Add(Text(kTypeNS, "c.example", "t4.example"), 1000), 0u);
  EXPECT_EQ(Look(kTypeNS, "c.example").count, 3) << "t2 expired and was not counted: t1 stays";
  // The lookup above left the bucket as t1, t3, t4. This add keeps the first two, cuts t4 and puts
  // t5 in front, which again makes three.
  ASSERT_NE(Add(Text(kTypeNS, "c.example", "t5.example"), 1000), 0u);
  EXPECT_EQ(Look(kTypeNS, "c.example").count, 3) << "two kept, the rest cut, then the new one";
}

// A copy of the record behind the first "CacheEntries" live entries of its
// bucket is cut before the add, so it refuses nothing.
TEST_F(CacheTest, ACopyBehindTheCutDoesNotRefuse) {
  // The bucket is first y, n.example. With one live entry kept, the old copy of n.example is cut
  // before duplicates are looked for, so the same record is accepted and goes in front of y.
  // Repeated at once, it meets its copy in the kept place and is refused.
  EditConfig([&](ServerConfig& config) { config.settings.CacheEntries = 1; });
  const std::string y = NameInBucket(Bucket("n.example"), "y");
  ASSERT_NE(Add(Text(kTypeNS, "n.example", "ns.example")), 0u);
  ASSERT_NE(Add(Text(kTypeNS, y, "ns.example")), 0u);
  EXPECT_NE(Add(Text(kTypeNS, "n.example", "ns.example")), 0u);
  EXPECT_EQ(Walk().owners, (Lines{"n.example", y}));
  EXPECT_EQ(Add(Text(kTypeNS, "n.example", "ns.example")), 0u) << "in front of the cut it refuses";
}

// The wall clock set back (by hand or NTP): entries added afterwards still
// expire at their own time.
TEST_F(CacheTest, EntriesAddedAfterTheClockWasSetBackStillExpire) {
  ASSERT_NE(Add(A("early.example", "192.0.2.1"), 100), 0u);
  Clock = kStart + 5000;
  // Lets the cache see a late time before the clock goes back. A cache that remembered the latest
  // time, or the next moment to look for expired entries, would then keep r.example beyond its 10
  // seconds.
  EXPECT_EQ(Look(kTypeA, "early.example").count, 0);
  Clock = kStart;
  ASSERT_NE(Add(A("r.example", "192.0.2.1"), 10), 0u);
  Clock = kStart + 10;
  EXPECT_EQ(Look(kTypeA, "r.example").count, 0);
  EXPECT_NE(Add(A("r.example", "192.0.2.1"), 10), 0u) << "the expired copy no longer refuses";
}

// Thousands of names: the name and address indexes grow past their first
// size, still find every entry, and keep each name's entries in order.
TEST_F(CacheTest, ManyNamesKeepTheirOrderAsTheIndexesGrow) {
  // Three records of one name go in first, so that every later growth of the index has to carry
  // them along in order.
  for (const char* t : {"n1.example", "n2.example", "n3.example"}) {
    ASSERT_NE(Add(Text(kTypeNS, "zone.example", t)), 0u);
  }
  // Over 256 buckets this is about 20 names each, far below the CacheEntries of 2048, so no entry
  // is lost to the cut and each one must still be found.
  constexpr int kNames = 5000;
  constexpr int kHosts = 3000;
  for (int i = 0; i < kNames; i++) {
    ASSERT_NE(Add(A("h" + std::to_string(i) + ".example", "192.0.2.1")), 0u) << i;
  }
  // Spreads the numbers over two octets with the last one between 1 and 250: 251 gives 10.0.1.2.
  // The function below must use the same split, so the reverse name for 251 is
  // 2.1.0.10.in-addr.arpa.
  auto address = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  auto reverse = [](int i) {
    return std::to_string(i % 250 + 1) + "." + std::to_string(i / 250) + ".0.10.in-addr.arpa";
  };
  for (int i = 0; i < kHosts; i++) {
    ASSERT_NE(Add(Ptr("p" + std::to_string(i) + ".example", address(i).c_str())), 0u) << i;
  }
  EXPECT_EQ(Walk().owners.size(), 3u + kNames + kHosts);
  for (int i = 0; i < kNames; i += 7) {
    EXPECT_EQ(Look(kTypeA, "h" + std::to_string(i) + ".example").count, 1) << i;
  }
  for (int i = 0; i < kHosts; i += 7) {
    EXPECT_EQ(Look(kTypePTR, reverse(i)).lines, Lines{reverse(i) + ". 300 IN PTR p" + std::to_string(i) + ".example."});
  }
  auto targets = [](const Answer& a) {
    Lines out;
    for (const std::string& l : a.lines) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  };
  // These are the first lookups of the name since it was added, so newest first must still hold;
  // the second call then sees the order reversed by the hits.
  EXPECT_EQ(targets(Look(kTypeNS, "zone.example")), (Lines{"n3.example.", "n2.example.", "n1.example."}));
  EXPECT_EQ(targets(Look(kTypeNS, "zone.example")), (Lines{"n1.example.", "n2.example.", "n3.example."}));
}

// Wildcard and exact owners in the bucket of the name asked answer in that
// bucket's order, each hit moving to the front; owners of other buckets
// follow.
TEST_F(CacheTest, MxAnswersFollowTheOrderOfTheirBuckets) {
  std::string asked;
  // The loop has no body: its condition assigns the next candidate and stops once that name shares
  // a bucket with its wildcard. The hash is fixed, so it finds the same name on each run.
  for (int i = 0; Bucket(asked = "m" + std::to_string(i) + ".x.example") != Bucket("*.x.example"); i++) {
  }
  // The expected order relies on the second wildcard being in another bucket, so that its record
  // comes after those of the shared one.
  ASSERT_NE(Bucket(asked), Bucket("*.example"));
  ASSERT_NE(Add(Text(kTypeMX, asked, "a.mx.example", 10)), 0u);
  ASSERT_NE(Add(Text(kTypeMX, "*.x.example", "w.mx.example", 20)), 0u);
  ASSERT_NE(Add(Text(kTypeMX, "*.example", "far.mx.example", 30)), 0u);
  ASSERT_NE(Add(Text(kTypeMX, asked, "b.mx.example", 40)), 0u);
  auto preferences = [](const Answer& a) {
    std::vector<int> out;
    for (const std::string& l : a.lines) out.push_back(std::stoi(l.substr(l.find(" MX ") + 4)));
    return out;
  };
  // The shared bucket holds 40, 20, 10, newest first, and 30 follows from the other one. The hits
  // reverse the shared bucket to 10, 20, 40, while a bucket with a single entry cannot change.
  EXPECT_EQ(preferences(Look(kTypeMX, asked)), (std::vector<int>{40, 20, 10, 30}));
  EXPECT_EQ(preferences(Look(kTypeMX, asked)), (std::vector<int>{10, 20, 40, 30}));
}

// Two hosts given for one address: the first a walk of the cache meets
// answers, and one that has expired hides nothing.
TEST_F(CacheTest, AnAddressOfTwoHostsAnswersWithTheFirstInTheWalk) {
  // PTR entries are filed under their host name, so its bucket fixes the place in the walk: 3
  // comes before 200, whichever entry was added first.
  const std::string early = NameInBucket(3, "host");
  const std::string late = NameInBucket(200, "host");
  const std::string front = NameInBucket(200, "host", 1);
  const char* reverse = "4.3.2.1.in-addr.arpa";
  auto host = [&] {
    Answer a = Look(kTypePTR, reverse);
    return a.lines.empty() ? std::string() : a.lines[0].substr(a.lines[0].rfind(' ') + 1);
  };
  ASSERT_NE(Add(Ptr(late, "1.2.3.4"), 300), 0u);
  ASSERT_NE(Add(Ptr(early, "1.2.3.4"), 100), 0u);
  EXPECT_EQ(host(), early + ".");
  ASSERT_NE(Add(Ptr(front, "1.2.3.4"), 300), 0u);
  // The host in bucket 3 expires at this second and must not hide the others. Of the two left in
  // bucket 200 the one added last stands in front and answers.
  Clock = kStart + 100;
  EXPECT_EQ(host(), front + ".") << "in front of its bucket";
}

TEST_F(CacheTest, RecordsAreWrittenOnlyWhenTheyEndBeforeTheLimit) {
  ASSERT_NE(Add(A("a.example.com", "192.0.2.1")), 0u);
  // The name takes 15 bytes on the wire (2 + 8 + 4 for the labels and one zero byte), then 10 for
  // type, class, TTL and length, then 4 for the address: 29 in all. A record ending exactly at the
  // limit is refused, so 30 bytes of room is the least that works.
  const size_t record = 15 + 10 + 4;
  for (size_t room : {record - 1, record, record + 1, record + 30}) {
    Answer a = Look(kTypeA, "a.example.com", 0, room);
    EXPECT_EQ(a.count, room > record ? 1 : 0) << room;
    EXPECT_EQ(a.used, room > record ? record : 0u) << room;
  }
  // A target that cannot be written as labels is left out.
  ASSERT_NE(Add(Text(kTypeNS, "a.example.com", "bad..target")), 0u);
  ASSERT_NE(Add(Text(kTypeNS, "a.example.com", std::string(64, 'x') + ".example")), 0u);
  ASSERT_NE(Add(Text(kTypeNS, "a.example.com", "good.example")), 0u);
  EXPECT_EQ(Look(kTypeNS, "a.example.com").lines, Lines{"a.example.com. 300 IN NS good.example."});
}

TEST_F(CacheTest, TheRootAsTargetIsOneZeroByte) {
  // Called directly because the Add helper turns empty data into a null pointer, and an empty
  // string is needed here.
  ASSERT_NE(cache->Add(0, kTypeMX, "nomail.example", 0, 0, "", 0, 300), 0u);
  Answer a = Look(kTypeMX, "nomail.example");
  EXPECT_EQ(a.lines, Lines{"nomail.example. 300 IN MX 0 ."});
}

TEST_F(CacheTest, CnameChasesTheCachedAddressesOfItsTarget) {
  AddOneOfEach();
  Answer a = Look(kTypeCNAME, "www.example.com", kTypeA);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.chased, 1u);
  EXPECT_EQ(a.lines, (Lines{"www.example.com. 300 IN CNAME a.example.com.", "a.example.com. 300 IN A 192.0.2.1"}));
  // The target has only an IPv4 address in the cache. The alias is still answered, just without a
  // second record, so count is 1 and chased 0.
  a = Look(kTypeCNAME, "www.example.com", kTypeAAAA);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.chased, 0u);
}

TEST_F(CacheTest, WildcardMxCoversLongerNames) {
  // The wildcard covers names at any depth below example.com but not example.com itself, nor
  // badexample.com, which merely ends in the same letters. An exact owner does not suppress it:
  // exact.example.com gets both records.
  ASSERT_NE(Add(Text(kTypeMX, "*.example.com", "mx.example.com", 10)), 0u);
  ASSERT_NE(Add(Text(kTypeMX, "exact.example.com", "mx2.example.com", 5)), 0u);
  struct Case {
    const char* name;
    Lines answer;
  } cases[] = {
      {"mail.example.com", {"mail.example.com. 300 IN MX 10 mx.example.com."}},
      {"a.b.example.com", {"a.b.example.com. 300 IN MX 10 mx.example.com."}},
      {"exact.example.com",
       {"exact.example.com. 300 IN MX 10 mx.example.com.", "exact.example.com. 300 IN MX 5 mx2.example.com."}},
      {"example.com", {}},
      {"badexample.com", {}},
  };
  for (const Case& c : cases) {
    Answer a = Look(kTypeMX, c.name);
    // Exact and wildcard owners are in different places of the cache, so order is not the subject
    // here. The sort goes by text, which puts preference 10 before 5.
    std::sort(a.lines.begin(), a.lines.end());
    EXPECT_EQ(a.lines, c.answer) << c.name;
  }
  // The wildcard is found in its own bucket, not by luck in the name's.
  EXPECT_NE(Bucket("*.example.com"), Bucket("mail.example.com"));
}

TEST_F(CacheTest, PtrLookupsByReverseName) {
  ASSERT_NE(Add(Ptr("host.example", "1.2.3.4"), 100), 0u);
  for (const char* name : {"in-addr.arpa", "4.3.2.in-addr.arpa", "0.0.0.0.in-addr.arpa", "4.3.2.1.in-addr.arpa.example",
                           "x.4.3.2.1.in-addr.arpa", "1.2.3.4.in-addr.arpa"}) {
    EXPECT_EQ(Look(kTypePTR, name).count, 0) << name;
  }
  EXPECT_EQ(Look(kTypePTR, "4.3.2.1.in-addr.arpa").count, 1);
  Clock = kStart + 100;
  EXPECT_EQ(Look(kTypePTR, "4.3.2.1.in-addr.arpa").count, 0) << "expired";
}

// An upstream's reply to "owner PTR" with one PTR record for host, its
// owner a pointer back to the question as replies usually write it.
std::vector<uint8_t> PtrReply(const std::string& owner, const std::string& host, uint32_t ttl) {
  std::vector<uint8_t> m = BuildQuery(owner, kTypePTR);
  // Marks the message as a response with recursion desired and available, and no error code.
  m[2] = 0x81;
  m[3] = 0x80;
  Put16(m.data() + kOffsetAnCount, 1);
  std::vector<uint8_t> rdata;
  // Encodes the host as length-prefixed labels ended by a zero byte: "host.example" becomes 4 host
  // 7 example 0, which is 14 bytes. When no further dot is found, the minimum with the size makes
  // the last label end with the string.
  for (size_t start = 0; start < host.size();) {
    size_t dot = std::min(host.find('.', start), host.size());
    rdata.push_back(static_cast<uint8_t>(dot - start));
    rdata.insert(rdata.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  rdata.push_back(0);
  // The owner is a compression pointer to offset 12, where the question's name begins right after
  // the header. The data length is written with its high byte 0, so the encoded host must stay
  // within 255 bytes.
  const uint8_t fixed[] = {0xC0,
                           0x0C,
                           0,
                           kTypePTR,
                           0,
                           1,
                           static_cast<uint8_t>(ttl >> 24),
                           static_cast<uint8_t>(ttl >> 16),
                           static_cast<uint8_t>(ttl >> 8),
                           static_cast<uint8_t>(ttl),
                           0,
                           static_cast<uint8_t>(rdata.size())};
  m.insert(m.end(), fixed, fixed + sizeof fixed);
  m.insert(m.end(), rdata.begin(), rdata.end());
  return m;
}

// "a.b.c.d.in-addr.arpa" for "d.c.b.a.in-addr.arpa".
std::string MirroredReverseName(const std::string& name) {
  std::vector<std::string> labels;
  // Cuts the fixed suffix by its length, so the argument has to end in ".in-addr.arpa"; a shorter
  // string would make the subtraction wrap.
  std::istringstream in(name.substr(0, name.size() - std::strlen(".in-addr.arpa")));
  for (std::string label; std::getline(in, label, '.');) labels.push_back(label);
  std::string out;
  for (auto l = labels.rbegin(); l != labels.rend(); ++l) out += *l + ".";
  return out + "in-addr.arpa";
}

// However a PTR entry comes in (a forwarded reply, a dump line as every
// version wrote it, an address key), it answers the reverse name it came
// with and no other, shows its address as key and is dumped under that name.
TEST_F(CacheTest, PtrAddAndLookupFormsAgree) {
  NegativeCache negative;
  BlockLists blocks;
  // The names below are indexed by these values, so both lists must keep the same order.
  enum Via { kReply, kReplyInCapitals, kDumpLine, kAddressKey };
  const char* const kViaName[] = {"a reply", "a reply in capitals", "a dump line", "an address key"};
  struct Case {
    const char* reverse;
    const char* address;
  } cases[] = {
      {"20.2.0.192.in-addr.arpa", "192.0.2.20"},
      {"8.7.6.5.in-addr.arpa", "5.6.7.8"},
      {"1.0.0.10.in-addr.arpa", "10.0.0.1"},
      {"254.1.168.192.in-addr.arpa", "192.168.1.254"},
  };
  const std::string host = "host.example";
  // All four ways give the same expiry: replies and direct adds carry a TTL of 300 at kStart,
  // while the dump line states the absolute time. The expected dump text can therefore be the same
  // for each.
  const std::string expiry = std::to_string(kStart + 300);
  // Without this setting neither LoadDump nor WriteDump does anything, and the dump cases would
  // have no entry to check.
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  for (Via via : {kReply, kReplyInCapitals, kDumpLine, kAddressKey}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.reverse) + " from " + kViaName[via];
      FreshCache();
      CacheClock = TestClock;
      switch (via) {
        case kReply:
        case kReplyInCapitals: {
          std::string owner = c.reverse;
          if (via == kReplyInCapitals) {
            // The detour through unsigned char is required by toupper, which is undefined for
            // negative values other than EOF.
            for (char& ch : owner) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          }
          std::vector<uint8_t> reply = PtrReply(owner, host, 300);
          // Takes the path a forwarded answer takes in the server, so the conversion from reverse
          // name to address key is tested where replies are read.
          ScanForwardedReply({*cache, negative, blocks}, reply.data(), static_cast<int>(reply.size()));
          break;
        }
        case kDumpLine:
          WriteTextFile(dump, std::string(c.reverse) + "\tPTR\t" + host + "\t" + expiry + "\n");
          ASSERT_EQ(cache->LoadDump(), 1) << what;
          break;
        case kAddressKey:
          ASSERT_NE(Add(Ptr(host, c.address)), 0u) << what;
          break;
      }
      Walked w = Walk();
      ASSERT_EQ(w.copies.size(), 1u) << what;
      CacheEntry e;
      memcpy(&e, w.copies[0].data(), sizeof e);
      // The key must equal the address in reading order, although the reverse name lists its
      // octets backwards. An entry stored mirrored by one path and looked up mirrored by another
      // would still answer, and only this check and the mirrored lookup would notice.
      EXPECT_EQ(e.Key, Ip(c.address)) << what;
      EXPECT_EQ(w.owners[0], host) << what;

      EXPECT_EQ(Look(kTypePTR, c.reverse).lines, Lines{std::string(c.reverse) + ". 300 IN PTR " + host + "."}) << what;
      EXPECT_EQ(Look(kTypePTR, MirroredReverseName(c.reverse)).count, 0) << what;
      ASSERT_EQ(cache->WriteDump(), 1);
      EXPECT_EQ(ReadTextFile(dump), std::string(c.reverse) + "\tPTR\t" + host + "\t" + expiry + "\n") << what;
    }
  }

  // Mirrored addresses side by side: each answers with its own host.
  FreshCache();
  CacheClock = TestClock;
  // The two reverse names are mirror images, and each host name contains the reverse name it
  // belongs to, so a mix-up is visible in the answer itself.
  for (const char* reverse : {"8.7.6.5.in-addr.arpa", "5.6.7.8.in-addr.arpa"}) {
    std::vector<uint8_t> reply = PtrReply(reverse, std::string("for-") + reverse, 300);
    ScanForwardedReply({*cache, negative, blocks}, reply.data(), static_cast<int>(reply.size()));
  }
  EXPECT_EQ(Look(kTypePTR, "8.7.6.5.in-addr.arpa").lines,
            Lines{"8.7.6.5.in-addr.arpa. 300 IN PTR for-8.7.6.5.in-addr.arpa."});
  EXPECT_EQ(Look(kTypePTR, "5.6.7.8.in-addr.arpa").lines,
            Lines{"5.6.7.8.in-addr.arpa. 300 IN PTR for-5.6.7.8.in-addr.arpa."});
}

// "… .ip6.arpa" for an IPv6 address, lowest nibble first.
std::string Ip6Reverse(const char* address) {
  std::string b = V6(address);
  const char* digits = "0123456789abcdef";
  std::string out;
  // Goes from the last byte to the first and writes the low half of each byte before the high
  // half. The result has 32 digits with their dots, 64 characters, before "ip6.arpa"; for an
  // address ending in ::5 it starts "5.0.0.".
  for (int i = 15; i >= 0; i--) {
    uint8_t byte = static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    out += std::string{digits[byte & 0x0F], '.', digits[byte >> 4], '.'};
  }
  return out + "ip6.arpa";
}

// An IPv6 address does not fit in the key, so the key is 0 and the address is passed as 16 bytes
// of data. That length is what tells such an entry from an IPv4 one.
uint64_t AddPtr6(AnswerCache& cache, const std::string& host, const char* address, uint32_t ttl = 300) {
  std::string bytes = V6(address);
  return cache.Add(0, kTypePTR, host.c_str(), 0, 0, bytes.data(), 16, ttl);
}

// An ip6.arpa PTR entry, however it comes in, is filed under its 16 bytes
// (key 0, the address as its data): it answers its own reverse name and no
// other, and the dump names it by that reverse name.
TEST_F(CacheTest, Ip6PtrAddAndLookupFormsAgree) {
  NegativeCache negative;
  BlockLists blocks;
  enum Via { kReply, kReplyInCapitals, kDumpLine, kAddress };
  const char* const kViaName[] = {"a reply", "a reply in capitals", "a dump line", "an address"};
  const char* const addresses[] = {"2001:db8::20", "fd00:53::1", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff",
                                   "::ffff:c000:214"};
  const std::string host = "host.example";
  const std::string expiry = std::to_string(kStart + 300);
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  for (Via via : {kReply, kReplyInCapitals, kDumpLine, kAddress}) {
    for (const char* address : addresses) {
      const std::string reverse = Ip6Reverse(address);
      const std::string what = std::string(address) + " from " + kViaName[via];
      FreshCache();
      CacheClock = TestClock;
      switch (via) {
        case kReply:
        case kReplyInCapitals: {
          std::string owner = reverse;
          if (via == kReplyInCapitals) {
            for (char& ch : owner) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          }
          std::vector<uint8_t> reply = PtrReply(owner, host, 300);
          ScanForwardedReply({*cache, negative, blocks}, reply.data(), static_cast<int>(reply.size()));
          break;
        }
        case kDumpLine:
          WriteTextFile(dump, reverse + "\tPTR\t" + host + "\t" + expiry + "\n");
          ASSERT_EQ(cache->LoadDump(), 1) << what;
          break;
        case kAddress:
          ASSERT_NE(AddPtr6(*cache, host, address), 0u) << what;
          break;
      }
      Walked w = Walk();
      ASSERT_EQ(w.copies.size(), 1u) << what;
      CacheEntry e;
      memcpy(&e, w.copies[0].data(), sizeof e);
      EXPECT_EQ(e.Type, kTypePTR) << what;
      EXPECT_EQ(e.Key, 0u) << what;
      ASSERT_EQ(e.DataLength, 16) << what;
      // The data begins one zero byte after the owner name, hence the + 1.
      EXPECT_EQ(std::string(
                    reinterpret_cast<const char*>(w.copies[0].data()) + kCacheEntryOwnerOffset + e.NameLength + 1, 16),
                V6(address))
          << what;
      EXPECT_EQ(w.owners[0], host) << what;

      EXPECT_EQ(Look(kTypePTR, reverse).lines, Lines{reverse + ". 300 IN PTR " + host + "."}) << what;
      std::string neighbour = reverse;
      // Changes just the last hex digit of the address, the first character of the reverse name. A
      // lookup that ignored part of the 16 bytes would wrongly find the entry.
      neighbour[0] = neighbour[0] == '0' ? '1' : '0';
      EXPECT_EQ(Look(kTypePTR, neighbour).count, 0) << what;
      EXPECT_EQ(Look(kTypePTR, "20.2.0.192.in-addr.arpa").count, 0) << what << ": not the IPv4 address it maps";
      ASSERT_EQ(cache->WriteDump(), 1);
      EXPECT_EQ(ReadTextFile(dump), reverse + "\tPTR\t" + host + "\t" + expiry + "\n") << what;
    }
  }
}

// IPv4 and IPv6 PTR entries side by side under one host, many of them so
// that the address index grows, and removals unfile them.
TEST_F(CacheTest, Ip6PtrEntriesShareTheAddressIndexWithIPv4Ones) {
  ASSERT_NE(Add(Ptr("both.example", "192.0.2.1")), 0u);
  ASSERT_NE(AddPtr6(*cache, "both.example", "2001:db8::1"), 0u);
  EXPECT_EQ(AddPtr6(*cache, "both.example", "2001:db8::1"), 0u) << "the same address for the host";
  ASSERT_NE(AddPtr6(*cache, "other.example", "2001:db8::1"), 0u) << "the same address for another host";
  EXPECT_EQ(Look(kTypePTR, "1.2.0.192.in-addr.arpa").lines, Lines{"1.2.0.192.in-addr.arpa. 300 IN PTR both.example."});
  EXPECT_EQ(Look(kTypePTR, Ip6Reverse("2001:db8::1")).count, 1);

  constexpr int kHosts = 3000;
  // Gives 1000 to 3999 for these hosts, four digits each, which IPv6 reads as hexadecimal. The
  // numbers differ as text and so the addresses differ too.
  auto address = [](int i) { return "2001:db8:1::" + std::to_string(i % 9000 + 1000); };
  for (int i = 0; i < kHosts; i++) {
    ASSERT_NE(AddPtr6(*cache, "p" + std::to_string(i) + ".example", address(i).c_str()), 0u) << i;
  }
  for (int i = 0; i < kHosts; i += 7) {
    std::string reverse = Ip6Reverse(address(i).c_str());
    EXPECT_EQ(Look(kTypePTR, reverse).lines, Lines{reverse + ". 300 IN PTR p" + std::to_string(i) + ".example."});
  }
  Walked w = Walk();
  for (size_t i = 0; i < w.owners.size(); i++) {
    // Keeps every bulk host except p0 and removes the rest: both entries of both.example, the one
    // of other.example and p0 itself. The lookups afterwards show that the removed addresses are
    // no longer found and that p7 still is.
    if (w.owners[i].rfind("p", 0) == 0 && w.owners[i] != "p0.example") continue;
    EXPECT_EQ(cache->Remove(w.handles[i]), 1) << w.owners[i];
  }
  EXPECT_EQ(Look(kTypePTR, Ip6Reverse(address(0).c_str())).count, 0) << "removed";
  EXPECT_EQ(Look(kTypePTR, Ip6Reverse("2001:db8::1")).count, 0) << "removed";
  EXPECT_EQ(Look(kTypePTR, "1.2.0.192.in-addr.arpa").count, 0) << "removed";
  std::string reverse = Ip6Reverse(address(7).c_str());
  EXPECT_EQ(Look(kTypePTR, reverse).lines, Lines{reverse + ". 300 IN PTR p7.example."});
  Clock = kStart + 300;
  EXPECT_EQ(Look(kTypePTR, reverse).count, 0) << "expired";
}

TEST_F(CacheTest, WalkVisitsEveryEntryOnceInBucketOrder) {
  EXPECT_EQ(Walk().owners.size(), 0u);
  uint8_t buffer[64];
  EXPECT_EQ(cache->CopyEntry(0, buffer, sizeof buffer), 0u) << "empty cache";

  AddOneOfEach();
  for (int i = 0; i < 60; i++) {
    ASSERT_NE(Add(A("h" + std::to_string(i) + ".example", "192.0.2.1")), 0u);
  }
  Walked w = Walk();
  // Seven entries from the helper and sixty here. Comparing the set of handles with the same
  // number shows that none was visited twice.
  ASSERT_EQ(w.owners.size(), 67u);
  EXPECT_EQ(std::set<uint64_t>(w.handles.begin(), w.handles.end()).size(), 67u) << "each once";
  for (size_t i = 1; i < w.owners.size(); i++) {
    // Buckets may only stay equal or rise from one entry to the next. The expected bucket comes
    // from this file's own hash, so a change of hash function in the cache fails here.
    EXPECT_LE(Bucket(w.owners[i - 1]), Bucket(w.owners[i])) << w.owners[i - 1] << " / " << w.owners[i];
  }

  // The SRV copy, field by field.
  size_t srv = std::find(w.owners.begin(), w.owners.end(), "_sip._tcp.example.com") - w.owners.begin();
  // When the name is missing, find returns the end and the index equals the size, so this stops
  // the test before it reads outside the list.
  ASSERT_LT(srv, w.owners.size());
  const std::vector<uint8_t>& c = w.copies[srv];
  CacheEntry e;
  memcpy(&e, c.data(), sizeof e);
  EXPECT_EQ(e.Expiry, kStart + 300);
  // Priority 1 in the upper 16 bits and weight 2 in the lower, in one number; the port is kept
  // apart in Aux.
  EXPECT_EQ(e.Key, 1u << 16 | 2);
  EXPECT_EQ(e.Reserved, 0);
  EXPECT_EQ(e.Aux, 5060);
  EXPECT_EQ(e.Type, kTypeSRV);
  EXPECT_EQ(e.NameLength, 21);
  EXPECT_EQ(e.DataLength, 15);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.data()) + 34, "_sip._tcp.example.com");
  // The name begins at 34 and has 21 characters, then comes its zero byte, so the target begins at
  // 56.
  EXPECT_STREQ(reinterpret_cast<const char*>(c.data()) + 35 + 21, "sip.example.com");

  size_t v6 = std::find(w.owners.begin(), w.owners.end(), "v6.example.com") - w.owners.begin();
  ASSERT_LT(v6, w.owners.size());
  EXPECT_EQ(w.copies[v6].size(), 40u + 14 + 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.copies[v6].data()) + 35 + 14, 16), V6("2001:db8::1"));

  // An entry needs 40 bytes in addition to its name and data, so a buffer of 40 can hold none that
  // has a name. The result is 0 and not a truncated copy.
  EXPECT_EQ(cache->CopyEntry(w.handles[3], buffer, 40), 0u) << "does not fit";
  EXPECT_EQ(cache->CopyEntry(0xDEADBEEF, buffer, sizeof buffer), 0u) << "no such handle";

  // Expired entries are still walked until something meets them.
  Clock = kStart + 1000;
  EXPECT_EQ(Walk().owners.size(), 67u);
}

// A walk asks for the Next it was given; other walks in between, or that
// entry going away, must not change what a copy returns.
TEST_F(CacheTest, WalksInterleavedOrCutShort) {
  AddOneOfEach();
  for (int i = 0; i < 60; i++) {
    ASSERT_NE(Add(A("h" + std::to_string(i) + ".example", "192.0.2.1")), 0u);
  }
  const std::vector<uint64_t> order = Walk().handles;
  ASSERT_EQ(order.size(), 67u);

  // Takes one step of a walk and records the handle. The result tells whether there is more to
  // come; it is false both at the last entry and when the cursor names no entry.
  auto step = [this](uint64_t* cursor, std::vector<uint64_t>* seen) -> bool {
    uint8_t buffer[2048];
    if (cache->CopyEntry(*cursor, buffer, sizeof buffer) == 0) return false;
    CacheEntry e;
    memcpy(&e, buffer, sizeof e);
    seen->push_back(e.Handle);
    *cursor = e.Next;
    return *cursor != 0;
  };
  uint64_t a = 0, b = 0;
  std::vector<uint64_t> seen_a, seen_b;
  bool more_a = true, more_b = true;
  // Puts the first walk five entries ahead before the second starts, so the cache is asked for two
  // different positions in turn. If it kept one shared position, each walk would disturb the
  // other.
  for (int i = 0; i < 5; i++) more_a = step(&a, &seen_a);
  while (more_a || more_b) {
    if (more_b) more_b = step(&b, &seen_b);
    if (more_a) more_a = step(&a, &seen_a);
  }
  EXPECT_EQ(seen_a, order);
  EXPECT_EQ(seen_b, order);

  // The entry a walk is about to ask for goes: the walk ends there.
  uint64_t cursor = order[9];
  std::vector<uint64_t> seen;
  step(&cursor, &seen);
  ASSERT_EQ(cursor, order[10]);
  // The cursor already names this entry when it is removed. The next copy returns 0 and the walk
  // ends early; it must not continue with a different entry in its place.
  ASSERT_EQ(cache->Remove(order[10]), 1);
  uint8_t buffer[2048];
  EXPECT_EQ(cache->CopyEntry(cursor, buffer, sizeof buffer), 0u);
}

TEST_F(CacheTest, RemoveByHandle) {
  AddOneOfEach();
  Walked before = Walk();
  // A handle from the middle of the walk, so the neighbours have to be linked to each other again
  // for the later count to be right.
  uint64_t gone = before.handles[2];
  EXPECT_EQ(cache->Remove(gone), 1);
  EXPECT_EQ(cache->Remove(gone), 0) << "already removed";
  EXPECT_EQ(cache->Remove(0), 0);
  EXPECT_EQ(cache->Remove(0xFFFFFFFFFFFFFFFFull), 0);
  Walked after = Walk();
  EXPECT_EQ(after.owners.size(), before.owners.size() - 1);
  EXPECT_EQ(std::count(after.handles.begin(), after.handles.end(), gone), 0);
  uint8_t buffer[600];
  EXPECT_EQ(cache->CopyEntry(gone, buffer, sizeof buffer), 0u);
  // The new entry may well reuse the freed memory. A handle derived from that would match an old
  // one, and a client holding the old handle would then remove the wrong entry.
  uint64_t fresh = Add(A("new.example", "192.0.2.9"));
  EXPECT_NE(fresh, 0u);
  EXPECT_EQ(std::count(before.handles.begin(), before.handles.end(), fresh), 0) << "handles are never reused";
}

// --- Stale answers ----------------------------------------------------------

// Entries expired 50 seconds ago, kept 100 seconds past expiry.
class StaleTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // Set after the base SetUp, which resets the configuration. The entries expire at kStart + 300
    // and are kept until kStart + 400, so the clock below is in the middle of the stale period.
    EditConfig([&](ServerConfig& config) { config.forwarding.ServeStale = 100; });
    AddOneOfEach();
    ASSERT_NE(Add(Text(kTypeMX, "*.wild.example", "mx.wild.example", 5)), 0u);
    Clock = kStart + 350;
  }
};

TEST_F(StaleTest, ExpiredEntriesAnswerOnlyStaleLookupsWithTheGivenTtl) {
  struct Case {
    uint16_t type;
    const char* name;
    Lines answer;
  } cases[] = {
      {kTypeA, "a.example.com", {"a.example.com. 30 IN A 192.0.2.1"}},
      {kTypeAAAA, "v6.example.com", {"v6.example.com. 30 IN AAAA 2001:db8::1"}},
      {kTypeNS, "example.com", {"example.com. 30 IN NS ns1.example.com."}},
      {kTypeCNAME, "www.example.com", {"www.example.com. 30 IN CNAME a.example.com."}},
      {kTypeMX, "example.com", {"example.com. 30 IN MX 10 mx.example.com."}},
      {kTypeMX, "mail.wild.example", {"mail.wild.example. 30 IN MX 5 mx.wild.example."}},
      {kTypeSRV, "_sip._tcp.example.com", {"_sip._tcp.example.com. 30 IN SRV 1 2 5060 sip.example.com."}},
      // No address at the name: its alias, then the target's address.
      {kTypeA, "www.example.com", {"www.example.com. 30 IN CNAME a.example.com.", "a.example.com. 30 IN A 192.0.2.1"}},
      {kTypeAAAA, "www.example.com", {"www.example.com. 30 IN CNAME a.example.com."}},
      {kTypePTR, "4.3.2.1.in-addr.arpa", {}},
      {kTypeA, "v6.example.com", {}},
      {kTypeA, "never.example.com", {}},
  };
  LogMode.store(2);
  for (const Case& c : cases) {
    // The normal lookup runs first on purpose: it must find nothing and must also leave the
    // expired entry in place for the stale lookup that follows.
    EXPECT_EQ(Look(c.type, c.name).count, 0) << c.name << ": a normal lookup never sees it";
    testing::internal::CaptureStdout();
    OpenLog(dir.path().c_str());
    Answer a = LookStale(c.type, c.name, 100);
    FlushLog();
    std::string log = testing::internal::GetCapturedStdout();
    // A stale alias and its target's address are two records, so the sum has to match the number
    // of expected lines. PTR entries get no stale answer, and neither does a name that only has an
    // address of the other family.
    EXPECT_EQ(a.count + static_cast<int>(a.chased), static_cast<int>(c.answer.size())) << c.name;
    EXPECT_EQ(a.lines, c.answer) << c.name;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.answer.size())) << log;
    if (!c.answer.empty()) {
      EXPECT_NE(log.find(" cache stale " + std::string(c.name) + " 30 "), std::string::npos) << log;
    }
  }
  EXPECT_EQ(LookStale(kTypeA, "a.example.com", 100, 7).lines, Lines{"a.example.com. 7 IN A 192.0.2.1"});
  // The entry has been expired for 50 seconds. A limit of 49 excludes it although the cache still
  // holds it, so the caller's limit applies separately from ServeStale.
  EXPECT_EQ(LookStale(kTypeA, "a.example.com", 49).count, 0) << "expired 50 seconds ago";
  // A live entry is written with the given TTL too.
  ASSERT_NE(Add(A("live.example.com", "192.0.2.2")), 0u);
  // Even an age limit of 0 admits an entry that has not expired. It has 300 seconds left and is
  // still sent with 30.
  EXPECT_EQ(LookStale(kTypeA, "live.example.com", 0).lines, Lines{"live.example.com. 30 IN A 192.0.2.2"});
}

TEST_F(StaleTest, KeptForServeStaleSecondsNeverDumped) {
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  ASSERT_EQ(cache->WriteDump(), 1);
  EXPECT_EQ(ReadTextFile(dump), "");
  EXPECT_EQ(Walk().owners.size(), 8u) << "the walk shows them, as every expired entry";
  Clock = kStart + 400;  // expired 100 seconds ago: the last second kept
  EXPECT_EQ(LookStale(kTypeA, "a.example.com", 100).count, 1);
  EXPECT_EQ(Look(kTypeMX, "example.com").count, 0);
  EXPECT_EQ(Walk().owners.size(), 8u) << "kept through lookups";
  // One second past the 100 that ServeStale allows. The larger limit in the lookup cannot bring
  // the entry back, and this one lookup for a single name is enough to free all eight expired
  // entries.
  Clock = kStart + 401;
  EXPECT_EQ(LookStale(kTypeA, "a.example.com", 1000).count, 0) << "gone";
  EXPECT_EQ(Walk().owners.size(), 0u);
}

TEST_F(CacheTest, WithoutServeStaleExpiredEntriesGoAsBefore) {
  ASSERT_NE(Add(A("a.example.com", "192.0.2.1"), 100), 0u);
  Clock = kStart + 100;
  // With no stale period the lookup that meets the expired entry frees it, so the stale lookup
  // after it has nothing left to find, whatever its limit.
  EXPECT_EQ(Look(kTypeA, "a.example.com").count, 0);
  EXPECT_EQ(LookStale(kTypeA, "a.example.com", 1000).count, 0) << "freed by the lookup";
  EXPECT_EQ(Walk().owners.size(), 0u);
}

// Stale entries count for nothing: not for the cut, not for the per-name
// limits, and a fresh copy replaces its stale one.
TEST_F(CacheTest, StaleEntriesNeitherCountNorRefuse) {
  EditConfig([&](ServerConfig& config) {
    config.forwarding.ServeStale = 1000;
    // Both limits are as low as 2, so a single stale entry counted by mistake would cause a
    // refusal or a cut.
    config.settings.CacheA = 2;
    config.settings.CacheEntries = 2;
  });
  const int bucket = Bucket("r.example");
  const std::string x0 = NameInBucket(bucket, "x", 0);
  const std::string x1 = NameInBucket(bucket, "x", 1);
  const std::string x2 = NameInBucket(bucket, "x", 2);
  ASSERT_NE(Add(A("r.example", "192.0.2.1"), 10), 0u);
  ASSERT_NE(Add(A("r.example", "192.0.2.2"), 10), 0u);
  ASSERT_NE(Add(Text(kTypeCNAME, "c.example", "old.example"), 10), 0u);
  Clock = kStart + 10;
  EXPECT_NE(Add(A("r.example", "192.0.2.1"), 100), 0u) << "the stale copy does not refuse";
  EXPECT_EQ(LookStale(kTypeA, "r.example", 1000).count, 2) << "replaced, not doubled";
  EXPECT_NE(Add(A("r.example", "192.0.2.3"), 100), 0u) << "the stale address does not count for CacheA";
  EXPECT_EQ(Add(A("r.example", "192.0.2.4"), 100), 0u) << "two live addresses do";
  EXPECT_EQ(LookStale(kTypeA, "r.example", 1000).count, 3);
  EXPECT_NE(Add(Text(kTypeCNAME, "c.example", "new.example"), 100), 0u);
  EXPECT_EQ(LookStale(kTypeCNAME, "c.example", 1000).lines, Lines{"c.example. 30 IN CNAME new.example."});

  // x0 goes stale between two live names: the next add keeps all three.
  FreshCache();
  CacheClock = TestClock;
  Clock = kStart;
  // The bucket becomes x2, x0, x1 with x0 expiring first. At the add of r.example the two live
  // names fill both places, so x1 at the end is kept only if the stale x0 between them is passed
  // over.
  ASSERT_NE(Add(Text(kTypeNS, x1, "ns.example"), 1000), 0u);
  ASSERT_NE(Add(Text(kTypeNS, x0, "ns.example"), 10), 0u);
  ASSERT_NE(Add(Text(kTypeNS, x2, "ns.example"), 1000), 0u);
  Clock = kStart + 20;
  ASSERT_NE(Add(Text(kTypeNS, "r.example", "ns.example"), 1000), 0u);
  EXPECT_EQ(Look(kTypeNS, x1).count, 1) << "the stale entry took no live entry's room";
  EXPECT_EQ(LookStale(kTypeNS, x0, 1000).count, 1);
  // The normal lookup moved x1 to the front, while the stale lookup left x0 where it was, at the
  // end.
  EXPECT_EQ(Walk().owners, (Lines{x1, "r.example", x2, x0})) << "x1 moved to the front by its lookup";
}

// --- The dump file ----------------------------------------------------------

Lines SortedLines(const std::string& text) {
  // The dump is written in bucket order, which is of no interest when only its content is
  // compared. Sorting both sides lets the expected lines be listed by type.
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CacheTest, DumpRoundTrip) {
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  AddOneOfEach();
  // Expires exactly when the dump is written, so it must not appear in the file.
  ASSERT_NE(Add(A("old.example", "192.0.2.7"), 10), 0u);
  Clock = kStart + 10;  // old.example has expired
  ASSERT_EQ(cache->WriteDump(), 1);
  std::string text = ReadTextFile(dump);
  const std::string e = std::to_string(kStart + 300);
  EXPECT_EQ(SortedLines(text),
            SortedLines("a.example.com\tA\t192.0.2.1\t" + e + "\nv6.example.com\tAAAA\t2001:db8::1\t" + e +
                        "\nexample.com\tNS\tns1.example.com\t" + e + "\nwww.example.com\tCNAME\ta.example.com\t" + e +
                        "\nexample.com\tMX\t10\tmx.example.com\t" + e +
                        "\n_sip._tcp.example.com\tSRV\t1\t2\t5060\tsip.example.com\t" + e +
                        "\n4.3.2.1.in-addr.arpa\tPTR\thost.example\t" + e + "\n"));
  EXPECT_EQ(text.back(), '\n');

  FreshCache();
  CacheClock = TestClock;
  EXPECT_EQ(cache->LoadDump(), 7);
  // The file stores absolute expiry times, so the 10 seconds that passed before the restart still
  // count: 300 - 10 = 290.
  EXPECT_EQ(Look(kTypePTR, "4.3.2.1.in-addr.arpa").lines, Lines{"4.3.2.1.in-addr.arpa. 290 IN PTR host.example."});
  ASSERT_EQ(cache->WriteDump(), 1);
  // Loading appends to the end of each bucket instead of the front. Otherwise each restart would
  // reverse the order within the buckets.
  EXPECT_EQ(ReadTextFile(dump), text) << "the same lines in the same order";
  // The dump must be the only thing in the folder after two writes, hidden files included.
  EXPECT_EQ(RunCommand("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1"), 0) << "no temporary file left";
}

TEST_F(CacheTest, DumpOnlyWhenCacheDumpIsOn) {
  AddOneOfEach();
  EXPECT_EQ(cache->WriteDump(), 0);
  EXPECT_FALSE(FileExists(dump));
  // A valid line that would load if the setting were on, so the 0 below comes from the setting and
  // not from the content.
  WriteTextFile(dump, "x.example\tA\t192.0.2.1\t" + std::to_string(kStart + 100) + "\n");
  FreshCache();
  EXPECT_EQ(cache->LoadDump(), 0);
  EXPECT_EQ(Walk().owners.size(), 0u);
}

TEST_F(CacheTest, MalformedDumpLinesAreSkipped) {
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  const std::string e = std::to_string(kStart + 100);
  const std::string long_name(256, 'n');
  std::string text;
  // Pairs a line of the file with the owner it must load. For PTR lines that is the host name,
  // since such entries are filed under it. Several refused lines are an accepted one with a single
  // fault, such as one hex digit too few, one too many, or two digits in one label.
  struct Line {
    std::string text;
    const char* loaded;  // owner of the entry it adds, or nullptr
  } lines[] = {
      {"# a comment", nullptr},
      {"", nullptr},
      {" \t lead.example\tA\t192.0.2.1\t" + e, "lead.example"},
      {"spaces.example A 192.0.2.1 " + e + " trailing words", "spaces.example"},
      {"x.example TXT hello " + e, nullptr},
      {"few.example A", nullptr},
      {"few.example", nullptr},
      {"zero.example A 0.0.0.0 " + e, nullptr},
      {"bad.example A 300.1.1.1 " + e, nullptr},
      {"mx.example mx 10 mx1.example " + e, "mx.example"},
      {"mx2.example MX 70000 mx2.example " + e, nullptr},
      {"mx3.example MX ten mx3.example " + e, nullptr},
      {"num.example NS ns.example 12abc", nullptr},
      {"neg.example NS ns.example -1", nullptr},
      {"old.example A 192.0.2.9 " + std::to_string(kStart - 1), nullptr},
      {"5.2.0.192.in-addr.arpa PTR ptr-host.example " + e, "ptr-host.example"},
      {"in-addr.arpa PTR short.example " + e, nullptr},
      {"5.2.0.192.in-addr.arpa.x PTR tail.example " + e, nullptr},
      {"0.0.0.0.in-addr.arpa PTR zero-ptr.example " + e, nullptr},
      {"5.2.0.192.IN-ADDR.ARPA PTR caps.example " + e, nullptr},
      {Ip6Reverse("2001:db8::5") + " PTR ptr6-host.example " + e, "ptr6-host.example"},
      {Ip6Reverse("2001:db8::5").substr(2) + " PTR short6.example " + e, nullptr},
      {"0." + Ip6Reverse("2001:db8::5") + " PTR long6.example " + e, nullptr},
      {"g" + Ip6Reverse("2001:db8::5").substr(1) + " PTR hex6.example " + e, nullptr},
      {"50" + Ip6Reverse("2001:db8::5").substr(3) + " PTR pair6.example " + e, nullptr},
      {Ip6Reverse("::") + " PTR zero6.example " + e, nullptr},
      {Ip6Reverse("2001:db8::5").substr(0, 64) + "IP6.ARPA PTR caps6.example " + e, nullptr},
      {Ip6Reverse("2001:db8::5") + " PTR " + e, nullptr},
      {long_name + " A 192.0.2.1 " + e, nullptr},
      {"t.example " + std::string(32, 'A') + " 192.0.2.1 " + e, nullptr},
      {"v6.example AAAA 2001:db8::zz " + e, nullptr},
      {"v6.example AAAA 2001:db8::1 " + e, "v6.example"},
      {"srv.example SRV 1 2 80 s.example " + e, "srv.example"},
      {"srv2.example SRV 1 2 s.example " + e, nullptr},
      {"srv3.example SRV 1 2 70000 s.example " + e, nullptr},
      // Over 1023 characters: its tail must not become a line of its own.
      {std::string(1023, '#') + "tail.example\tA\t192.0.2.7\t" + e, nullptr},
      {"nul.example A 192.0.2.1 " + e + std::string(1, '\0'), nullptr},
      {"root.example NS . " + e, "root.example"},
      {"last.example A 192.0.2.8 " + e, "last.example"},
  };
  std::set<std::string> expected;
  for (const Line& l : lines) {
    text += l.text + "\n";
    // The owners of accepted lines are all different, so the size of this set is also the number
    // of entries that LoadDump must report.
    if (l.loaded) expected.insert(l.loaded);
  }
  // Without the final line break the last line still has to load; a reader that waits for the line
  // break would lose it.
  text.pop_back();  // the last line ends without a line break
  WriteTextFile(dump, text);
  EXPECT_EQ(cache->LoadDump(), static_cast<int>(expected.size()));
  Walked w = Walk();
  EXPECT_EQ(std::set<std::string>(w.owners.begin(), w.owners.end()), expected);
  EXPECT_EQ(Look(kTypePTR, "5.2.0.192.in-addr.arpa").lines,
            Lines{"5.2.0.192.in-addr.arpa. 100 IN PTR ptr-host.example."});
  EXPECT_EQ(Look(kTypeNS, "root.example").lines, Lines{"root.example. 100 IN NS ."});
  EXPECT_EQ(Look(kTypePTR, Ip6Reverse("2001:db8::5")).lines,
            Lines{Ip6Reverse("2001:db8::5") + ". 100 IN PTR ptr6-host.example."});
}

TEST_F(CacheTest, ARefusedDumpLineEndsTheLoad) {
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  const std::string e = std::to_string(kStart + 100);
  // The second line has an unknown type and is merely skipped, since b.example after it loads. The
  // fourth repeats the first, the cache refuses it, and loading stops there: two entries, and
  // c.example is not read.
  WriteTextFile(dump, "a.example A 192.0.2.1 " + e + "\nu.example HINFO x " + e + "\nb.example A 192.0.2.2 " + e +
                          "\na.example A 192.0.2.1 " + e + "\nc.example A 192.0.2.3 " + e + "\n");
  EXPECT_EQ(cache->LoadDump(), 2);
  Walked w = Walk();
  EXPECT_EQ(std::set<std::string>(w.owners.begin(), w.owners.end()), (std::set<std::string>{"a.example", "b.example"}));
  // Loaded entries join the end of their bucket, in file order.
  FreshCache();
  CacheClock = TestClock;
  const int bucket = Bucket("first.example");
  const std::string second = NameInBucket(bucket, "second");
  WriteTextFile(dump, "first.example NS n.example " + e + "\n" + second + " NS n.example " + e + "\n");
  EXPECT_EQ(cache->LoadDump(), 2);
  // A normal add would put the second name in front. The file order is kept because loaded entries
  // go to the end.
  EXPECT_EQ(Walk().owners, (Lines{"first.example", second}));
}

TEST_F(CacheTest, EntriesThatCannotBeWrittenAsALineStayOutOfTheDump) {
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  // Written out as it stands, this target would end its own line and add a complete false record
  // for another name. A blank would likewise shift the fields, and a leading # would turn the line
  // into a comment. All four adds succeed; the entries are held back only when the dump is
  // written.
  ASSERT_NE(Add(Text(kTypeNS, "evil.example", "x\nvictim.example\tA\t192.0.2.66\t4000000000")), 0u);
  ASSERT_NE(Add(A("sp ace.example", "192.0.2.1")), 0u);
  ASSERT_NE(Add(A("#hash.example", "192.0.2.1")), 0u);
  ASSERT_NE(Add(A("fine.example", "192.0.2.1")), 0u);
  ASSERT_EQ(cache->WriteDump(), 1);
  EXPECT_EQ(ReadTextFile(dump), "fine.example\tA\t192.0.2.1\t" + std::to_string(kStart + 300) + "\n");
}

TEST_F(CacheTest, ClearEmptiesTheCacheAndTheDump) {
  // Any text will do, since the first Clear must leave the file exactly as it is.
  WriteTextFile(dump, "kept\n");
  AddOneOfEach();
  cache->Clear();
  EXPECT_EQ(Walk().owners.size(), 0u);
  EXPECT_EQ(ReadTextFile(dump), "kept\n") << "CacheDump off: the file is not touched";
  EditConfig([&](ServerConfig& config) { config.settings.CacheDump = 1; });
  AddOneOfEach();
  cache->Clear();
  EXPECT_EQ(Walk().owners.size(), 0u);
  EXPECT_TRUE(FileExists(dump));
  // With dumping on, the file remains but is empty, so a restart cannot bring back what was
  // cleared.
  EXPECT_EQ(ReadTextFile(dump), "");
}

TEST_F(CacheTest, AFailedWriteKeepsTheOldDump) {
  EditConfig([&](ServerConfig& config) {
    config.settings.CacheDump = 1;
    // Points to a folder that does not exist, the simplest way to make the write fail without
    // special rights.
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/missing/", dir.path().c_str());
  });
  AddOneOfEach();
  EXPECT_EQ(cache->WriteDump(), 0) << "no folder";

  if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a private tmpfs";
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
  });
  // The mount is made in a child process, so the namespace and the full file system vanish with it
  // and the parent's view of the folder does not change. The child reports only through its exit
  // code: 3 for the setup, 4 for the first dump, 1 for a broken expectation.
  pid_t child = fork();
  if (child == 0) {
    // A tiny tmpfs in a mount namespace of this process alone.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      // _exit leaves without running destructors or exit handlers, so the child does not clean up
      // objects and output that belong to the parent.
      _exit(3);
    }
    if (cache->WriteDump() != 1) _exit(4);
    const std::string old_text = ReadTextFile(dump);
    WriteTextFile(dir.File("filler"), std::string(64 * 1024, 'x'));  // fills the rest
    // At about 40 bytes a line, 500 more records need roughly 20,000 bytes, more than the whole 16
    // KiB file system, so the second dump cannot be completed.
    for (int i = 0; i < 500; i++) Add(A("filler" + std::to_string(i) + ".example", "192.0.2.1"));
    int rc = cache->WriteDump();
    bool intact = ReadTextFile(dump) == old_text && !old_text.empty();
    // Exactly two files may remain, the dump and the filler. A third would be a partly written
    // temporary file left behind by the failed write.
    bool tidy = RunCommand("test $(ls -A '" + dir.path() + "' | wc -l) -eq 2") == 0;
    _exit(rc == 0 && intact && tidy ? 0 : 1);
  }
  int status;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit code, so that is ruled out before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not set up the tmpfs";
}

TEST_F(CacheTest, ConcurrentUseKeepsTheCacheSound) {
  // A low limit makes nearly every add cut something, so entries are freed constantly while other
  // threads look at them.
  EditConfig([&](ServerConfig& config) { config.settings.CacheEntries = 4; });
  std::atomic<bool> stop{false};
  auto adder = [&](int seed) {
    for (int i = 0; !stop && i < 3000; i++) {
      std::string name = "c" + std::to_string((i * 7 + seed) % 40) + ".example";
      // The TTLs are 0, 1 and 2 seconds and the clock moves on every 500 rounds, so entries also
      // expire during the run. Both threads add to the same 40 names but with different addresses.
      Add(A(name, ("10.0." + std::to_string(seed) + "." + std::to_string(i % 250 + 1)).c_str()), i % 3);
      Add(Text(kTypeCNAME, "alias" + std::to_string(i % 40) + ".example", name), 5);
      if (i % 500 == 0) Clock++;
    }
  };
  auto reader = [&] {
    while (!stop) {
      // Chasing an alias into the addresses of its target visits two places of the cache in one
      // call while the adders change both.
      for (int i = 0; i < 40; i++) Look(kTypeCNAME, "alias" + std::to_string(i) + ".example", kTypeA);
      uint8_t buffer[600];
      if (cache->CopyEntry(0, buffer, sizeof buffer)) {
        CacheEntry e;
        memcpy(&e, buffer, sizeof e);
        // The entry may already be gone when Remove is called, because copying and removing are
        // two separate steps. The result is not checked for that reason.
        cache->Remove(e.Handle);
      }
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread a1(adder, 1), a2(adder, 2);
  a1.join();
  a2.join();
  // Both adders have finished, so no entry can arrive after this point and the final count must be
  // 0. The readers are still running, which puts Clear itself under contention as well.
  cache->Clear();
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(Walk().owners.size(), 0u);
}

// --- Through the query processor --------------------------------------------

class CachedQueryTest : public CacheTest {
 protected:
  // Points the configuration path into the temporary folder, so the test does not depend on a
  // settings file of the machine it runs on.
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  ServerStatistics statistics{};
  GuardedZone guarded;
  // Held by the test's thread throughout; the lock is recursive, so the
  // code under test takes it again.
  LockedZone locked = guarded.Lock();
  ZoneDatabase& zone = *locked;
  NegativeCache negative;
  BlockLists blocks;
  // Copies the cache pointer when the fixture is constructed. FreshCache would leave this copy
  // pointing at the destroyed cache, so a test of this class that calls it has to set the state's
  // pointer again.
  EngineState state{&guarded, cache, &negative, &blocks, &statistics};
  uint8_t reply[1500];

  void SetUp() override {
    CacheTest::SetUp();
    ClearZone(zone);
    ResetAccessList();
    // The base SetUp has reset the configuration, so the forwarder is set after it. With a server
    // configured, a question for an outside name can be forwarded.
    EditConfig([&](ServerConfig& config) {
      config.settings.DnsCount = 1;
      config.settings.DnsAddr[0] = Ip("127.0.0.53");
    });
    ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
    // A local alias whose target is outside the zone. The helper below puts that target's address
    // in the cache, so an answer needs both stores.
    ASSERT_EQ(AddRecord(zone, kTypeCNAME, "ext.home.lan", 0, 0, 0, "a.example.com", 0), 1);
    AddOneOfEach();
  }
  void TearDown() override {
    ClearZone(zone);
    CacheTest::TearDown();
  }

  // The result is positive for a reply, negative for a forward and 0 for neither, so one number
  // shows which way the request went. The parsed reply is filled only in the first case; after a
  // forward it still holds what it held before. The request is taken by value because it is
  // enlarged and may be changed.
  int Run(std::vector<uint8_t> request, ParsedReply* parsed) {
    // The true length has to be taken before the buffer grows to 1500 bytes.
    int length = static_cast<int>(request.size());
    request.resize(1500);  // a question may be rewritten in place
    IpAddress client = IpFromIPv4(htonl(INADDR_LOOPBACK));
    RequestInfo info{client, Transport::kUdp, CheckRights(client)};
    RequestOutcome outcome = ProcessRequest(state, info, reply, sizeof reply, nullptr, request.data(), length);
    // The outcome hands over ownership of this buffer, so the caller frees it whatever the action
    // was; free accepts a null pointer.
    free(outcome.alias.data);
    if (outcome.action == RequestAction::kReply) *parsed = ParseReply(reply, static_cast<size_t>(outcome.length));
    // The reply length, 0 for none, minus the length of a forward.
    return outcome.action == RequestAction::kForward ? -outcome.length : outcome.length;
  }
};

TEST_F(CachedQueryTest, MxForAnOutsideNameIsAnsweredFromTheCache) {
  ParsedReply r;
  ASSERT_GT(Run(BuildQuery("example.com", kTypeMX), &r), 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.rcode, kRcodeNoError);
  // The record comes from the cache and not from the local zone, so the reply must not claim
  // authority.
  EXPECT_FALSE(r.aa);
  EXPECT_EQ(r.answer, Lines{"example.com. 300 IN MX 10 mx.example.com."});
}

TEST_F(CachedQueryTest, AForAnOutsideNameIsForwardedButALocalCnameChasesIntoTheCache) {
  std::vector<uint8_t> query = BuildQuery("a.example.com", kTypeA);
  ParsedReply r;
  // Minus the full length of the query: it is forwarded at its original size, even though the
  // cache holds an address for exactly this name.
  EXPECT_EQ(Run(query, &r), -static_cast<int>(query.size())) << "the cached address is not used";
  EXPECT_EQ(statistics.Forwarded, 1u);

  // Here the local alias gives the answer and the processor follows it into the cache. The two
  // TTLs show the sources: 3600 for the zone record, which was added with a TTL of 0, and 300 for
  // the cached address.
  ASSERT_GT(Run(BuildQuery("ext.home.lan", kTypeA), &r), 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.answer, (Lines{"ext.home.lan. 3600 IN CNAME a.example.com.", "a.example.com. 300 IN A 192.0.2.1"}));
}

}  // namespace
