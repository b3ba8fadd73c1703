#include "server/engine/query_processor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "server/engine/access_list.h"
#include "common/dns_message.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

using Lines = std::vector<std::string>;

// A malformed address fails the test that uses it but still returns 0, so execution goes on.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1);
  return a;
}

// The result of one request. The sign of code tells the cases apart: above 0 is a reply of that
// length, 0 is no reply, and below 0 is a forward whose length is the negated value. bytes holds
// the raw reply; reply is filled only if Run was asked to parse it.
struct Outcome {
  int code = 0;
  std::vector<uint8_t> bytes;
  ParsedReply reply;
  bool big = false;
};

class QueryTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  ServerStatistics statistics{};
  GuardedZone guarded;
  // Held by the test's thread throughout; the lock is recursive, so the
  // code under test takes it again.
  LockedZone locked = guarded.Lock();
  ZoneDatabase& zone = *locked;
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  EngineState state{&guarded, &cache, &negative, &blocks, &statistics};
  RequestInfo info{IpFromIPv4(htonl(INADDR_LOOPBACK)), Transport::kUdp, {}};
  RequestOutcome last{};  // of the latest Run; its aliases are freed by the next
  uint8_t storage[2 + 1500];
  uint8_t* const reply = storage + 2;
  std::vector<uint8_t> request = std::vector<uint8_t>(65536);

  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    ClearZone(zone);
    ResetAccessList();
    EditConfig([&](ServerConfig& config) {
      config.settings.DhcpDomainCname = 1;
      config.settings.DnsCount = 1;
      config.settings.DnsAddr[0] = Ip("127.0.0.53");
    });
    ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
    AddText(kTypeNS, "home.lan", "ns1.home.lan");
    AddA("ns1.home.lan", "192.168.0.1");
    AddA("pc.home.lan", "192.168.0.5");
    AddA("mail.home.lan", "192.168.0.9");
    AddText(kTypeMX, "home.lan", "mail.home.lan", 10);
    AddText(kTypeMX, "home.lan", "pc.home.lan", 20);
    AddText(kTypeCNAME, "www.home.lan", "pc.home.lan");
    AddText(kTypeCNAME, "ext.home.lan", "example.com");
    ASSERT_EQ(AddRecord(zone, kTypeSRV, "_ldap._tcp.home.lan", 0, 0 << 16 | 5, 389, "pc.home.lan", 0), 1);
    uint8_t v6[16];
    ASSERT_EQ(ParseIPv6("2001:db8::1", v6), 1);
    ASSERT_EQ(AddRecord(zone, kTypeAAAA, "v6.home.lan", 0, 0, 0, reinterpret_cast<char*>(v6), 16), 1);
  }

  void TearDown() override {
    free(last.alias.data);
    ClearZone(zone);
  }

  void AddA(const char* owner, const char* address, uint32_t ttl = 0) {
    ASSERT_EQ(AddRecord(zone, kTypeA, owner, ttl, Ip(address), 0, nullptr, 0), 1) << owner;
  }
  void AddText(uint32_t type, const char* owner, const char* data, uint32_t value = 0) {
    ASSERT_EQ(AddRecord(zone, type, owner, 0, value, 0, data, 0), 1) << owner;
  }

  // parse: false for replies that echo a malformed request.
  Outcome Run(const std::vector<uint8_t>& message, bool tcp = false, bool parse = true) {
    std::copy(message.begin(), message.end(), request.begin());
    uint8_t* cell = reply - 2;
    info.transport = tcp ? Transport::kTcp : Transport::kUdp;
    info.rights = CheckRights(info.client);
    free(last.alias.data);
    RequestOutcome result = ProcessRequest(state, info, reply, tcp ? 1496 : 1500, tcp ? &cell : nullptr, request.data(),
                                           static_cast<int>(message.size()));
    last = result;
    // code: the reply length, 0 for none, minus the length of a forward.
    int code = result.action == RequestAction::kForward ? -result.length : result.length;
    EXPECT_EQ(result.action == RequestAction::kDrop, code == 0);
    Outcome out;
    out.code = code;
    out.big = cell != reply - 2;
    if (code > 0) {
      const uint8_t* base = out.big ? cell + 2 : reply;
      out.bytes.assign(base, base + code);
      if (!parse) return out;
      out.reply = ParseReply(base, static_cast<size_t>(code));
      EXPECT_TRUE(out.reply.ok) << "the independent parser refused the reply: "
                                << ldns_get_errorstr_by_id(out.reply.status);
    }
    if (out.big) free(cell);
    return out;
  }
};

TEST_F(QueryTest, HeaderChecks) {
  RequestSpec reply_spec;
  reply_spec.flags = 0x8100;  // QR
  reply_spec.questions.push_back({"pc.home.lan", kTypeA});
  EXPECT_EQ(Run(BuildRequest(reply_spec)).code, 0) << "a message with QR set gets no reply";

  RequestSpec with_answer;
  with_answer.questions.push_back({"pc.home.lan", kTypeA});
  with_answer.ancount = 1;
  std::vector<uint8_t> bad = BuildRequest(with_answer);
  Outcome out = Run(bad, false, false);
  ASSERT_EQ(out.code, static_cast<int>(bad.size()));
  EXPECT_EQ(out.bytes[2], 0x85) << "QR, AA and RD";
  EXPECT_EQ(out.bytes[3], kRcodeFormErr);
  EXPECT_TRUE(std::equal(bad.begin() + 4, bad.end(), out.bytes.begin() + 4)) << "request echoed";

  EXPECT_EQ(Run(std::vector<uint8_t>(11, 0)).code, 0) << "shorter than a header";

  RequestSpec status;
  status.flags = 2 << 11;
  status.questions.push_back({"home.lan", kTypeSOA});
  Outcome notimp = Run(BuildRequest(status));
  EXPECT_EQ(notimp.reply.rcode, kRcodeNotImp);
  EXPECT_TRUE(notimp.reply.aa);

  RequestSpec update;
  update.flags = 5 << 11;
  update.questions.push_back({"home.lan", kTypeSOA});
  EditConfig([&](ServerConfig& config) { config.settings.Primary = Ip("192.0.2.1"); });
  EXPECT_EQ(Run(BuildRequest(update)).reply.rcode, kRcodeNotImp) << "update on a secondary";
  EXPECT_EQ(statistics.Errors, 3u);
}

// A malformed request is normally echoed, but this one is larger than the 1500-byte reply buffer.
// The reply is cut down to the 12 header bytes with the question count cleared, so that it does
// not announce questions it lacks.
TEST_F(QueryTest, RequestLongerThanTheReplyBufferGetsAHeaderOnlyFormErr) {
  RequestSpec spec;
  for (int i = 0; i < 7; i++) spec.questions.push_back({std::string(250, 'a'), kTypeA});
  std::vector<uint8_t> big = BuildRequest(spec);
  ASSERT_GT(big.size(), 1500u);
  Outcome out = Run(big);
  ASSERT_EQ(out.code, 12);
  EXPECT_EQ(out.reply.rcode, kRcodeFormErr);
  EXPECT_EQ(out.reply.qdcount, 0);
  EXPECT_EQ(out.reply.id, 0x1234);
}

TEST_F(QueryTest, MalformedQuestionsGetFormErrAndAreNeverForwarded) {
  auto header = [](uint16_t qdcount) {
    return std::vector<uint8_t>{0x12, 0x34, 0x01, 0x00, 0, static_cast<uint8_t>(qdcount), 0, 0, 0, 0, 0, 0};
  };
  auto with = [&](uint16_t qdcount, std::vector<uint8_t> tail) {
    std::vector<uint8_t> m = header(qdcount);
    for (uint8_t b : tail) m.push_back(b);  // insert() trips a false -Warray-bounds
    return m;
  };
  std::vector<uint8_t> long_name;  // five labels of 63: 321 bytes on the wire
  for (int i = 0; i < 5; i++) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
  } cases[] = {
      {"no question", header(0)},
      {"pointer to itself", with(1, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", with(1, {0xC0, 14, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1})},
      {"pointer into the header", with(1, {0xC0, 2, 0, 1, 0, 1})},
      {"name over 255 bytes", with(1, long_name)},
      {"reserved label type", with(1, {0x41, 'x', 0, 0, 1, 0, 1})},
      {"type and class missing", with(1, {3, 'c', 'o', 'm', 0, 0, 1})},
      {"label past the end", with(1, {9, 'c', 'o', 'm'})},
      {"second question missing", with(2, {3, 'c', 'o', 'm', 0, 0, 1, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t forwarded = statistics.Forwarded;
    Outcome out = Run(c.message, false, false);
    ASSERT_EQ(out.code, 12) << "the header alone";
    EXPECT_EQ(out.bytes[0], 0x12);
    EXPECT_EQ(out.bytes[2], 0x85);
    EXPECT_EQ(out.bytes[3] & 0x0F, kRcodeFormErr);
    EXPECT_EQ(out.bytes[5], 0) << "no question echoed";
    EXPECT_EQ(statistics.Forwarded, forwarded);
  }
  // A backward pointer in a later question is fine and still forwarded.
  Outcome ok = Run(with(2, {3, 'c', 'o', 'm', 0, 0, 1, 0, 1, 1, 'x', 0xC0, 12, 0, 1, 0, 1}));
  EXPECT_LT(ok.code, 0);
}

// The SOA as it appears in the authority section of a negative answer. Its TTL is 3600, the
// minimum field at the end of the record, while the same SOA given as an answer carries 36000.
constexpr const char* kNegativeSoa =
    "home.lan. 3600 IN SOA ns1.home.lan. hostmaster.ns1.home.lan. 7 36000 7200 72000 3600";

// Compares complete replies section by section. The main distinction is between a name that does
// not exist, with code 3, and a name that exists without the asked type, with code 0; both have an
// empty answer and the SOA in the authority section.
TEST_F(QueryTest, LocalAnswersAndNegativeAnswers) {
  // Makes sub.home.lan exist merely as a parent without records of its own, so it gets NODATA,
  // whereas its missing child b.sub.home.lan gets NXDOMAIN.
  AddA("a.sub.home.lan", "192.168.0.20");
  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    Lines answer, authority, additional;
  } cases[] = {
      {"pc.home.lan", kTypeA, 0, {"pc.home.lan. 3600 IN A 192.168.0.5"}, {}, {}},
      // The owner points at the question, spelled as the client spelled it.
      {"PC.Home.LAN", kTypeA, 0, {"PC.Home.LAN. 3600 IN A 192.168.0.5"}, {}, {}},
      {"v6.home.lan", kTypeAAAA, 0, {"v6.home.lan. 3600 IN AAAA 2001:db8::1"}, {}, {}},
      {"nohost.home.lan", kTypeA, 3, {}, {kNegativeSoa}, {}},
      {"nohost.home.lan", 16 /* TXT */, 3, {}, {kNegativeSoa}, {}},
      // Names that exist without the asked type: NODATA, never NXDOMAIN.
      {"pc.home.lan", kTypeMX, 0, {}, {kNegativeSoa}, {}},
      {"pc.home.lan", kTypeSOA, 0, {}, {kNegativeSoa}, {}},
      {"home.lan", kTypeAAAA, 0, {}, {kNegativeSoa}, {}},
      {"sub.home.lan", kTypeA, 0, {}, {kNegativeSoa}, {}},
      {"pc.home.lan", kTypeCNAME, 0, {}, {kNegativeSoa}, {}},
      {"b.sub.home.lan", kTypeA, 3, {}, {kNegativeSoa}, {}},
      {"home.lan",
       kTypeSOA,
       0,
       {"home.lan. 36000 IN SOA ns1.home.lan. hostmaster.ns1.home.lan. 7 36000 7200 72000 3600"},
       {},
       {"home.lan. 3600 IN NS ns1.home.lan.", "ns1.home.lan. 3600 IN A 192.168.0.1"}},
      {"home.lan",
       kTypeMX,
       0,
       {"home.lan. 3600 IN MX 10 mail.home.lan.", "home.lan. 3600 IN MX 20 pc.home.lan."},
       {},
       {"mail.home.lan. 3600 IN A 192.168.0.9", "pc.home.lan. 3600 IN A 192.168.0.5"}},
      {"_ldap._tcp.home.lan",
       kTypeSRV,
       0,
       {"_ldap._tcp.home.lan. 3600 IN SRV 0 5 389 pc.home.lan."},
       {},
       {"pc.home.lan. 3600 IN A 192.168.0.5"}},
      {"www.home.lan",
       kTypeA,
       0,
       {"www.home.lan. 3600 IN CNAME pc.home.lan.", "pc.home.lan. 3600 IN A 192.168.0.5"},
       {},
       {}},
      {"www.home.lan", kTypeCNAME, 0, {"www.home.lan. 3600 IN CNAME pc.home.lan."}, {}, {}},
      // An alias is followed for every type; its target's NODATA follows it.
      {"www.home.lan", kTypeMX, 0, {"www.home.lan. 3600 IN CNAME pc.home.lan."}, {kNegativeSoa}, {}},
      {"5.0.168.192.in-addr.arpa", kTypePTR, 0, {"5.0.168.192.in-addr.arpa. 3600 IN PTR pc.home.lan."}, {}, {}},
  };
  for (const Case& c : cases) {
    Outcome out = Run(BuildQuery(c.name, c.type));
    SCOPED_TRACE(c.name + " " + TypeName(c.type));
    ASSERT_GT(out.code, 0);
    EXPECT_EQ(out.reply.rcode, c.rcode);
    EXPECT_TRUE(out.reply.qr);
    // RA is set because an external server is configured; without one it is clear.
    EXPECT_TRUE(out.reply.ra);
    EXPECT_FALSE(out.reply.tc);
    EXPECT_EQ(out.reply.aa, c.type != kTypePTR) << "reverse names are not in the local domain";
    // The vectors are compared in order, so the order in which SetUp added the records matters.
    // The PTR row has no stored record behind it: the answer is derived from the A record of
    // pc.home.lan.
    EXPECT_EQ(out.reply.answer, c.answer);
    EXPECT_EQ(out.reply.authority, c.authority);
    EXPECT_EQ(out.reply.additional, c.additional);
  }
}

// A chain of local aliases is returned in full, in the order followed, and the response code and
// SOA describe its last name. A limit on the number of steps ends chains that lead back to
// themselves.
TEST_F(QueryTest, AliasChainsAreFollowedToTheirEnd) {
  AddText(kTypeCNAME, "wiki.home.lan", "www.home.lan");
  AddText(kTypeCNAME, "loop1.home.lan", "loop2.home.lan");
  // The two names point at each other, so the chain has no end of its own.
  AddText(kTypeCNAME, "loop2.home.lan", "loop1.home.lan");
  AddText(kTypeCNAME, "dangling.home.lan", "gone.home.lan");
  Outcome out = Run(BuildQuery("wiki.home.lan", kTypeA));
  EXPECT_EQ(out.reply.rcode, 0);
  EXPECT_EQ(out.reply.answer,
            (Lines{"wiki.home.lan. 3600 IN CNAME www.home.lan.", "www.home.lan. 3600 IN CNAME pc.home.lan.",
                   "pc.home.lan. 3600 IN A 192.168.0.5"}));
  out = Run(BuildQuery("wiki.home.lan", kTypeMX));
  // Two aliases lead to pc.home.lan, which has no MX record, so the SOA follows them.
  EXPECT_EQ(out.reply.answer.size(), 2u);
  EXPECT_EQ(out.reply.authority, Lines{kNegativeSoa});

  out = Run(BuildQuery("loop1.home.lan", kTypeA));
  ASSERT_GT(out.code, 0);
  EXPECT_EQ(out.reply.rcode, 0);
  // Each of the two records appears four times; the chain stops at the limit and is still answered
  // with code 0.
  EXPECT_EQ(out.reply.answer.size(), 8u) << "eight steps, then it stops";

  out = Run(BuildQuery("dangling.home.lan", kTypeA));
  EXPECT_EQ(out.reply.rcode, kRcodeNxDomain) << "the code speaks of the chain's last name";
  EXPECT_EQ(out.reply.answer, Lines{"dangling.home.lan. 3600 IN CNAME gone.home.lan."});
  EXPECT_EQ(out.reply.authority, Lines{kNegativeSoa});
}

TEST_F(QueryTest, NsQuestionsGetGlueOrTheSoa) {
  AddText(kTypeNS, "sub.home.lan", "ns2.home.lan");
  AddA("ns2.home.lan", "192.168.0.2");
  AddA("ns2.home.lan", "192.168.0.3");
  Outcome out = Run(BuildQuery("sub.home.lan", kTypeNS));
  EXPECT_EQ(out.reply.answer, Lines{"sub.home.lan. 3600 IN NS ns2.home.lan."});
  EXPECT_EQ(out.reply.additional,
            (Lines{"ns2.home.lan. 3600 IN A 192.168.0.2", "ns2.home.lan. 3600 IN A 192.168.0.3"}));

  ClearZone(zone);
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
  out = Run(BuildQuery("home.lan", kTypeNS));
  EXPECT_EQ(out.reply.rcode, 0);
  EXPECT_EQ(out.reply.answer,
            Lines{"home.lan. 36000 IN SOA ns1.home.lan. hostmaster.ns1.home.lan. 7 36000 7200 72000 3600"});
}

// A wildcard stands for names of one or more labels below the domain, and the answer carries the
// name asked for, not the asterisk. Of several wildcards of one type the last one added is used,
// and a real record for the name comes first.
TEST_F(QueryTest, WildcardsLastOneWinsAndExactRecordsHideThem) {
  AddA("*.home.lan", "10.0.0.1");
  AddA("*.home.lan", "10.0.0.2");
  AddA("x.home.lan", "10.0.0.3");
  EXPECT_EQ(Run(BuildQuery("y.home.lan", kTypeA)).reply.answer, Lines{"y.home.lan. 3600 IN A 10.0.0.2"});
  EXPECT_EQ(Run(BuildQuery("a.b.home.lan", kTypeA)).reply.answer, Lines{"a.b.home.lan. 3600 IN A 10.0.0.2"});
  EXPECT_EQ(Run(BuildQuery("x.home.lan", kTypeA)).reply.answer, Lines{"x.home.lan. 3600 IN A 10.0.0.3"});
  // Wildcards are chosen by type, so the two A wildcards above do not get in the way of this one.
  AddText(kTypeMX, "*.home.lan", "mail.home.lan", 5);
  EXPECT_EQ(Run(BuildQuery("y.home.lan", kTypeMX)).reply.answer, Lines{"y.home.lan. 3600 IN MX 5 mail.home.lan."});
}

// The name's own records and those of the wildcards covering it come in
// list order, each once; a name with records only below it exists.
TEST_F(QueryTest, OwnAndWildcardNsRecordsComeInListOrderAndEmptyNamesExist) {
  AddA("a.deep.home.lan", "10.0.0.1");
  Outcome empty = Run(BuildQuery("deep.home.lan", kTypeA));
  EXPECT_EQ(empty.reply.rcode, 0);
  EXPECT_EQ(empty.reply.answer, Lines{});
  EXPECT_EQ(Run(BuildQuery("eep.home.lan", kTypeA)).reply.rcode, 3);

  AddText(kTypeNS, "*.home.lan", "ns-a.home.lan");
  AddText(kTypeNS, "sub.home.lan", "ns-b.home.lan");
  AddText(kTypeNS, "*ub.home.lan", "ns-c.home.lan");  // a suffix, not a label, as stored
  AddText(kTypeNS, "sub.home.lan", "ns-d.home.lan");
  AddText(kTypeNS, "*.home.lan", "ns-e.home.lan");
  EXPECT_EQ(Run(BuildQuery("sub.home.lan", kTypeNS)).reply.answer,
            (Lines{"sub.home.lan. 3600 IN NS ns-a.home.lan.", "sub.home.lan. 3600 IN NS ns-b.home.lan.",
                   "sub.home.lan. 3600 IN NS ns-c.home.lan.", "sub.home.lan. 3600 IN NS ns-d.home.lan.",
                   "sub.home.lan. 3600 IN NS ns-e.home.lan."}));
  EXPECT_EQ(Run(BuildQuery("*.home.lan", kTypeNS)).reply.answer,
            (Lines{"*.home.lan. 3600 IN NS ns-a.home.lan.", "*.home.lan. 3600 IN NS ns-e.home.lan."}));
}

TEST_F(QueryTest, NamesOutsideTheDomainAreForwardedOrGetServfail) {
  for (uint16_t klass : {kClassIN, uint16_t{3}}) {
    RequestSpec spec;
    spec.questions.push_back({"example.com", kTypeA, klass});
    std::vector<uint8_t> query = BuildRequest(spec);
    EditConfig([&](ServerConfig& config) { config.settings.DnsCount = 1; });
    EXPECT_EQ(Run(query).code, -static_cast<int>(query.size())) << "class " << klass;
    EditConfig([&](ServerConfig& config) { config.settings.DnsCount = 0; });
    Outcome out = Run(query);
    EXPECT_EQ(out.reply.rcode, kRcodeServFail);
    EXPECT_FALSE(out.reply.aa);
    EXPECT_FALSE(out.reply.ra);
  }
  EXPECT_EQ(statistics.Forwarded, 2u);
  EXPECT_EQ(statistics.Queries, 2u) << "class CH questions are not counted";
  EXPECT_EQ(statistics.QueriesA, 2u);
  EXPECT_EQ(statistics.Answers, 0u);

  // A relayed reply may be as large as the client said it takes.
  EditConfig([&](ServerConfig& config) { config.settings.DnsCount = 1; });
  for (uint16_t advertised : {uint16_t{0}, uint16_t{400}, uint16_t{4096}}) {
    std::vector<uint8_t> query = BuildQuery("example.com", kTypeA, advertised != 0);
    if (advertised) Put16(query.data() + query.size() - 11 + 3, advertised);
    EXPECT_LT(Run(query).code, 0);
    EXPECT_EQ(last.udp_limit, advertised == 4096 ? 4096 : 512) << advertised;
  }

  // A reverse name without a matching A record goes to the cache, then out.
  std::vector<uint8_t> ptr = BuildQuery("0.168.192.in-addr.arpa", kTypePTR);
  EditConfig([&](ServerConfig& config) { config.settings.DnsCount = 1; });
  EXPECT_LT(Run(ptr).code, 0);
}

TEST_F(QueryTest, LocalCnameToAnOutsideNameIsForwardedAsAQuestionForTheTarget) {
  for (uint16_t type : {kTypeA, kTypeAAAA, kTypeMX}) {
    for (bool opt : {false, true}) {
      std::vector<uint8_t> query = BuildQuery("ext.home.lan", type, opt);
      Outcome out = Run(query);
      std::vector<uint8_t> expected = BuildQuery("example.com", type);
      ASSERT_EQ(out.code, -static_cast<int>(expected.size()));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request.begin()))
          << "one question for the target, of the asked type, and no OPT left behind";
      ASSERT_NE(last.alias.data, nullptr) << "the aliases wait for the upstream's answer";
      ParsedReply kept = ParseReply(last.alias.data, last.alias.length);
      EXPECT_EQ(kept.id, 0x1234);
      EXPECT_EQ(last.alias.answers, 1);
      EXPECT_EQ(last.alias.edns, opt ? 1 : 0);
      EXPECT_EQ(last.alias.limit, opt ? 1232 : 512);
    }
  }
  free(last.alias.data);
  last.alias.data = nullptr;
  // Without an external server the aliases are the answer.
  EditConfig([&](ServerConfig& config) { config.settings.DnsCount = 0; });
  Outcome out = Run(BuildQuery("ext.home.lan", kTypeA));
  EXPECT_EQ(out.reply.rcode, 0);
  EXPECT_EQ(out.reply.answer, Lines{"ext.home.lan. 3600 IN CNAME example.com."});
  EXPECT_EQ(last.alias.data, nullptr);
}

// "BlockBeforeForward" 1: a blocked outside name, asked for itself or
// reached through a local alias, gets the block answer here, with or without
// an external server; 0 forwards it as before. Other types still go out.
TEST_F(QueryTest, BlockBeforeForwardAnswersBlockedAddressQuestionsHere) {
  EditConfig([&](ServerConfig& config) {
    config.settings.Blocking = 1;
    config.block.TTL = 60;
    config.block.Address = Ip("127.0.0.1");
    ASSERT_EQ(ParseIPv6("::1", config.block.Address6), 1);
  });
  ASSERT_EQ(blocks.AddDomainEntry("example.com"), 1);
  struct Case {
    const char* name;
    uint16_t type;
    Lines answer;
  } cases[] = {
      {"example.com", kTypeA, {"example.com. 60 IN A 127.0.0.1"}},
      {"www.example.com", kTypeAAAA, {"www.example.com. 60 IN AAAA ::1"}},
      {"ext.home.lan", kTypeA, {"ext.home.lan. 3600 IN CNAME example.com.", "example.com. 60 IN A 127.0.0.1"}},
  };
  for (const Case& c : cases) {
    for (int servers : {1, 0}) {
      EditConfig([&](ServerConfig& config) {
        config.settings.DnsCount = servers;
        config.block.BeforeForward = 1;
      });
      Outcome out = Run(BuildQuery(c.name, c.type));
      ASSERT_GT(out.code, 0) << c.name << " with " << servers << " servers";
      EXPECT_EQ(out.reply.rcode, 0) << c.name;
      EXPECT_EQ(out.reply.answer, c.answer) << c.name;
      EXPECT_TRUE(out.reply.authority.empty()) << c.name;
      EXPECT_FALSE(out.reply.aa) << c.name << ": flagged as the relayed answer was";
      EXPECT_EQ(last.alias.data, nullptr) << c.name << ": nothing waits for an upstream";
    }
    EditConfig([&](ServerConfig& config) {
      config.settings.DnsCount = 1;
      config.block.BeforeForward = 0;
    });
    EXPECT_LT(Run(BuildQuery(c.name, c.type)).code, 0) << c.name << " is forwarded by default";
  }
  EditConfig([&](ServerConfig& config) { config.block.BeforeForward = 1; });
  EXPECT_LT(Run(BuildQuery("example.com", kTypeMX)).code, 0) << "only address questions are answered here";
  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 0; });
  EXPECT_LT(Run(BuildQuery("example.com", kTypeA)).code, 0) << "blocking off: forwarded";
  free(last.alias.data);
  last.alias.data = nullptr;
}

// Three fixed times, 100 and then 300 seconds apart, replace the real clock so that remaining TTLs
// are exact. An entry stored for 300 seconds at the first has 200 left at the second and is
// expired at the third.
time_t FixedClock() { return 1'000'000; }
time_t LaterClock() { return 1'000'100; }
time_t MuchLaterClock() { return 1'000'400; }

// Sets the caches' clock, and puts the real one back whatever the test did.
struct CacheFixture {
  CacheFixture() { CacheClock = FixedClock; }
  ~CacheFixture() {
    CacheClock = [] { return time(nullptr); };
  }
};

TEST_F(QueryTest, CacheAddressesAnswersOutsideAddressesWhileTheyLive) {
  CacheFixture fixed_clock;
  EditConfig([&](ServerConfig& config) {
    config.settings.ClientTTL = -1;
    config.settings.CacheEntries = 2048;
    config.settings.CacheA = 32;
    config.settings.CacheAAAA = 32;
  });
  ASSERT_NE(cache.Add(0, kTypeA, "www.example.org", Ip("192.0.2.7"), 0, nullptr, 0, 300), 0u);
  ASSERT_NE(cache.Add(0, kTypeCNAME, "alias.example.org", 0, 0, "www.example.org", 0, 600), 0u);
  ASSERT_NE(cache.Add(0, kTypeA, "blocked.example.org", Ip("192.0.2.66"), 0, nullptr, 0, 300), 0u);
  ASSERT_EQ(blocks.AddDomainEntry("blocked.example.org"), 1);
  EditConfig([&](ServerConfig& config) { config.settings.Blocking = 1; });

  EXPECT_LT(Run(BuildQuery("www.example.org", kTypeA)).code, 0) << "off by default: forwarded";
  EditConfig([&](ServerConfig& config) { config.forwarding.CacheAddresses = 1; });
  struct Case {
    const char* name;
    uint16_t type;
    CacheClockFunction clock;
    Lines answer;  // empty: forwarded
  } cases[] = {
      {"www.example.org", kTypeA, FixedClock, {"www.example.org. 300 IN A 192.0.2.7"}},
      {"www.example.org", kTypeA, LaterClock, {"www.example.org. 200 IN A 192.0.2.7"}},
      {"alias.example.org",
       kTypeA,
       LaterClock,
       {"alias.example.org. 500 IN CNAME www.example.org.", "www.example.org. 200 IN A 192.0.2.7"}},
      {"www.example.org", kTypeAAAA, FixedClock, {}},
      {"www.example.org", kTypeA, MuchLaterClock, {}},
      // Forwarded, so that the reply is rewritten on the way back.
      {"blocked.example.org", kTypeA, FixedClock, {}},
  };
  for (const Case& c : cases) {
    CacheClock = c.clock;
    Outcome out = Run(BuildQuery(c.name, c.type));
    if (c.answer.empty()) {
      EXPECT_LT(out.code, 0) << c.name;
      continue;
    }
    ASSERT_GT(out.code, 0) << c.name;
    EXPECT_EQ(out.reply.answer, c.answer) << c.name;
    EXPECT_EQ(out.reply.rcode, 0);
    EXPECT_FALSE(out.reply.aa) << c.name;
    EXPECT_TRUE(out.reply.ra) << c.name;
  }
  CacheClock = FixedClock;
  ASSERT_NE(cache.Add(0, kTypeA, "www.example.org", Ip("192.0.2.7"), 0, nullptr, 0, 300), 0u) << "freed once expired";
  EditConfig([&](ServerConfig& config) { config.settings.ClientTTL = 60; });
  EXPECT_EQ(Run(BuildQuery("www.example.org", kTypeA)).reply.answer, Lines{"www.example.org. 60 IN A 192.0.2.7"});
}

// The process's own stores hold an answer for each question below; an
// engine handed stores of its own must not see any of them.
TEST_F(QueryTest, AnswersOnlyFromTheStoresItIsHanded) {
  CacheFixture fixed_clock;
  EditConfig([&](ServerConfig& config) {
    config.settings.ClientTTL = -1;
    config.settings.CacheEntries = 64;
    config.settings.CacheA = 4;
    config.settings.Blocking = 1;
    config.forwarding.CacheAddresses = 1;
    config.block.BeforeForward = 1;
    config.block.Address = Ip("127.0.0.1");
  });
  ASSERT_NE(CacheAdd(0, kTypeA, "cached.example.org", Ip("192.0.2.7"), 0, nullptr, 0, 300), 0u);
  ASSERT_NE(CacheAdd(0, kTypeMX, "cached.example.org", 10, 0, "mx.example.org", 0, 300), 0u);
  ASSERT_NE(CacheAdd(0, kTypeCNAME, "alias.example.org", 0, 0, "cached.example.org", 0, 300), 0u);
  NegativeSoa soa{};
  strcpy(soa.owner, "example.org");
  const uint8_t rdata[] = {2, 'n', 's', 0, 1, 'h', 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 60};
  memcpy(soa.rdata, rdata, sizeof rdata);
  soa.rdlength = sizeof rdata;
  NegativeCacheAdd("gone.example.org", 16, kTypeA, true, soa, 300);
  ASSERT_EQ(AddDomainEntry("blocked.example.org"), 1);
  ResetZoneDatabase();
  ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
  ASSERT_EQ(AddRecord(*Zone.Lock(), kTypeA, "process-only.home.lan", 0, Ip("192.168.0.77"), 0, nullptr, 0), 1);

  struct Case {
    const char* name;
    uint16_t type;
  } forwarded[] = {
      {"cached.example.org", kTypeA}, {"cached.example.org", kTypeMX}, {"alias.example.org", kTypeA},
      {"gone.example.org", kTypeA},   {"blocked.example.org", kTypeA},
  };
  for (const Case& c : forwarded) EXPECT_LT(Run(BuildQuery(c.name, c.type)).code, 0) << c.name << " " << c.type;
  Outcome local = Run(BuildQuery("process-only.home.lan", kTypeA));
  EXPECT_EQ(local.reply.rcode, kRcodeNxDomain) << "the test's zone has no such name";

  ResetCache();
  ClearNegativeCache();
  ResetBlockLists();
  ResetZoneDatabase();
}

// "… .ip6.arpa" for an IPv6 address, lowest nibble first.
std::string Ip6Reverse(const char* address) {
  uint8_t b[16];
  EXPECT_EQ(ParseIPv6(address, b), 1) << address;
  const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 15; i >= 0; i--) out += std::string{digits[b[i] & 0x0F], '.', digits[b[i] >> 4], '.'};
  return out + "ip6.arpa";
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ip6.arpa names are answered as in-addr.arpa ones: the zone's first record
// of the address (AAAA here), then the cache, then the external server;
// names that do not spell an address go the way of an unmatched one.
TEST_F(QueryTest, Ip6ArpaReverseNamesAnswerFromTheZonesAAAARecords) {
  CacheFixture fixed_clock;
  EditConfig([&](ServerConfig& config) { config.settings.ClientTTL = -1; });
  auto add6 = [&](const char* owner, const char* address, uint32_t ttl) {
    uint8_t v6[16];
    ASSERT_EQ(ParseIPv6(address, v6), 1);
    ASSERT_EQ(AddRecord(zone, kTypeAAAA, owner, ttl, 0, 0, reinterpret_cast<char*>(v6), 16), 1) << owner;
  };
  add6("later.home.lan", "2001:db8::1", 0);  // v6.home.lan has it first
  add6("printer.home.lan", "fd00::7", 120);
  uint8_t cached[16];
  ASSERT_EQ(ParseIPv6("2001:db8::c", cached), 1);
  ASSERT_NE(cache.Add(0, kTypePTR, "cached.example", 0, 0, reinterpret_cast<char*>(cached), 16, 300), 0u);

  const std::string v6 = Ip6Reverse("2001:db8::1");
  struct Case {
    const char* title;
    std::string name;
    Lines answer;  // empty: forwarded
  } cases[] = {
      {"the first AAAA record of the address, with its TTL", v6, {v6 + ". 3600 IN PTR v6.home.lan."}},
      {"a ULA address and a TTL of its own",
       Ip6Reverse("fd00::7"),
       {Ip6Reverse("fd00::7") + ". 120 IN PTR printer.home.lan."}},
      {"any case, the owner spelled as the client spelled it", Upper(v6), {Upper(v6) + ". 3600 IN PTR v6.home.lan."}},
      {"from the cache when the zone has none",
       Ip6Reverse("2001:db8::c"),
       {Ip6Reverse("2001:db8::c") + ". 300 IN PTR cached.example."}},
      {"an address the zone and the cache do not hold", Ip6Reverse("2001:db8::2"), {}},
      {"31 nibbles", v6.substr(2), {}},
      {"33 nibbles", "0." + v6, {}},
      {"a label that is no hex digit", "g" + v6.substr(1), {}},
      {"a two-character label", "10" + v6.substr(3), {}},
      {"the unspecified address", Ip6Reverse("::"), {}},
      {"an in-addr.arpa name without its A record, for comparison", "9.9.168.192.in-addr.arpa", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + ": " + c.name);
    for (int servers : {1, 0}) {
      EditConfig([&](ServerConfig& config) { config.settings.DnsCount = servers; });
      Outcome out = Run(BuildQuery(c.name, kTypePTR));
      if (!c.answer.empty()) {
        ASSERT_GT(out.code, 0);
        EXPECT_EQ(out.reply.rcode, 0);
        EXPECT_FALSE(out.reply.aa) << "reverse names are not in the local domain";
        EXPECT_TRUE(out.reply.ra);
        EXPECT_EQ(out.reply.answer, c.answer);
      } else if (servers) {
        EXPECT_LT(out.code, 0) << "forwarded";
      } else {
        ASSERT_GT(out.code, 0);
        EXPECT_EQ(out.reply.rcode, kRcodeServFail) << "no server to ask";
        EXPECT_TRUE(out.reply.answer.empty());
      }
    }
  }
}

// The negative answer's SOA comes from the header while another thread
// changes it: serial and minimum, written together under the lock, must
// arrive together (the thread sanitizer also sees any read outside it).
TEST_F(QueryTest, NegativeAnswerSoaIsOneVersionOfAChangingHeader) {
  GuardedZone shared;  // the fixture's zone is locked by this thread
  ClearZone(*shared.Lock());
  ASSERT_EQ(SetZoneHeader(*shared.Lock(), "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 7), 1);
  EngineState shared_state{&shared, &cache, &negative, &blocks, &statistics};
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (uint32_t n = 0; !stop.load(); n++) {
      LockedZone zone = shared.Lock();
      zone->header.Serial = 8 + n % 20000;
      zone->header.TTL = 8 + n % 20000;  // below Refresh: also the record's TTL
    }
  });
  const std::vector<uint8_t> query = BuildQuery("nohost.home.lan", kTypeA);
  info.rights = CheckRights(info.client);
  std::string torn;  // the first SOA whose numbers disagree
  for (int i = 0; i < 2000 && torn.empty(); i++) {
    std::copy(query.begin(), query.end(), request.begin());
    RequestOutcome out =
        ProcessRequest(shared_state, info, reply, 1500, nullptr, request.data(), static_cast<int>(query.size()));
    ParsedReply parsed;
    if (out.action == RequestAction::kReply) parsed = ParseReply(reply, static_cast<size_t>(out.length));
    std::string soa = parsed.authority.size() == 1 ? parsed.authority[0] : "no SOA";
    // "home.lan. TTL IN SOA server mailbox SERIAL refresh retry expire MINIMUM"
    std::istringstream fields(soa);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() != 11 || f[1] != f[6] || f[6] != f[10]) torn = soa;
  }
  stop.store(true);
  editor.join();
  EXPECT_EQ(torn, "");
  ClearZone(*shared.Lock());
}

// Two threads answer from the zone at once, each counting into its own
// statistics, while a third adds and removes a name: the fixed names always
// answer whole, the changing one either whole or not at all, and each
// thread's counters hold exactly its own questions.
TEST_F(QueryTest, ReadersAnswerSideBySideWhileAWriterChangesTheZone) {
  GuardedZone shared;  // the fixture's zone is locked by this thread
  {
    LockedZone z = shared.Lock();
    ClearZone(*z);
    ASSERT_EQ(SetZoneHeader(*z, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
    ASSERT_EQ(AddRecord(*z, kTypeA, "pc.home.lan", 0, Ip("192.168.0.5"), 0, nullptr, 0), 1);
    ASSERT_EQ(AddRecord(*z, kTypePTR, "5.0.168.192.in-addr.arpa", 0, 0, 0, "pc.home.lan", 0), 1);
  }
  info.rights = CheckRights(info.client);
  constexpr int kReaders = 2, kRounds = 1500;
  std::atomic<int> readers_done{0};
  std::thread writer([&] {
    for (uint32_t n = 0; readers_done.load() < kReaders && n < 1000000; n++) {
      LockedZone z = shared.Lock();
      if (ZoneNode* node = FindRecord(*z, ZoneList::kLive, "moving.home.lan", kTypeA)) {
        RemoveRecord(*z, node);
      } else {
        AddRecord(*z, kTypeA, "moving.home.lan", 0, htonl(0x0a000000 | (n & 0xffff)), 0, nullptr, 0);
      }
    }
  });
  struct Reader {
    ServerStatistics statistics{};
    std::string fault;
  };
  Reader readers[kReaders];
  std::vector<std::thread> threads;
  for (Reader& r : readers) {
    threads.emplace_back([&, &r = r] {
      EngineState own{&shared, &cache, &negative, &blocks, &r.statistics};
      const std::vector<uint8_t> questions[] = {BuildQuery("pc.home.lan", kTypeA),
                                                BuildQuery("5.0.168.192.in-addr.arpa", kTypePTR),
                                                BuildQuery("moving.home.lan", kTypeA)};
      std::vector<uint8_t> in(512);
      uint8_t out[1500];
      for (int i = 0; i < kRounds && r.fault.empty(); i++) {
        const std::vector<uint8_t>& q = questions[i % 3];
        std::copy(q.begin(), q.end(), in.begin());
        RequestOutcome o = ProcessRequest(own, info, out, sizeof out, nullptr, in.data(), static_cast<int>(q.size()));
        ParsedReply p =
            o.action == RequestAction::kReply ? ParseReply(out, static_cast<size_t>(o.length)) : ParsedReply{};
        bool whole = p.ok && p.answer.size() == 1;
        bool fine = i % 3 == 0 ? whole && p.answer[0].find("pc.home.lan. ") == 0 &&
                                     p.answer[0].find(" IN A 192.168.0.5") != std::string::npos
                    : i % 3 == 1 ? whole && p.answer[0].find("pc.home.lan.") != std::string::npos
                                 : p.ok && (p.rcode == 3 ? p.answer.empty() : whole);
        if (!fine) r.fault = std::to_string(i) + ": " + (p.answer.empty() ? "no answer" : p.answer[0]);
      }
      readers_done++;
    });
  }
  for (auto& t : threads) t.join();
  writer.join();
  for (const Reader& r : readers) {
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.statistics.Queries, static_cast<uint32_t>(kRounds));
    EXPECT_EQ(r.statistics.QueriesA + r.statistics.QueriesPTR, static_cast<uint32_t>(kRounds));
  }
  ClearZone(*shared.Lock());
}

TEST_F(QueryTest, CachedNegativeAnswersCarryTheirSoaUntilTheyExpire) {
  CacheFixture fixed_clock;
  EditConfig([&](ServerConfig& config) { config.settings.ClientTTL = -1; });
  NegativeSoa soa{};
  strcpy(soa.owner, "example.org");
  std::vector<uint8_t> rdata = {2, 'n', 's', 0, 4, 'r', 'o', 'o', 't', 0};
  for (uint32_t v : {7u, 3600u, 600u, 86400u, 120u}) {
    for (int shift : {24, 16, 8, 0}) rdata.push_back(static_cast<uint8_t>(v >> shift));
  }
  memcpy(soa.rdata, rdata.data(), rdata.size());
  soa.rdlength = static_cast<uint16_t>(rdata.size());
  negative.Add("gone.example.org", 16, kTypeA, true, soa, 120);
  negative.Add("v4only.example.org", 18, kTypeAAAA, false, soa, 300);
  const std::string soa_line = "example.org. %u IN SOA ns. root. 7 3600 600 86400 120";
  auto soa_at = [&](unsigned ttl) {
    char text[128];
    snprintf(text, sizeof text, soa_line.c_str(), ttl);
    return Lines{text};
  };

  EXPECT_LT(Run(BuildQuery("gone.example.org", kTypeA)).code, 0) << "off: forwarded";
  EditConfig([&](ServerConfig& config) { config.forwarding.CacheAddresses = 1; });
  struct Case {
    const char* name;
    uint16_t type;
    int rcode;  // -1: forwarded
    Lines answer;
    unsigned soa_ttl;
  } cases[] = {
      {"gone.example.org", kTypeA, kRcodeNxDomain, {}, 120},
      {"gone.example.org", kTypeMX, kRcodeNxDomain, {}, 120},  // the name is gone for every type
      {"v4only.example.org", kTypeAAAA, 0, {}, 300},
      {"v4only.example.org", kTypeA, -1, {}, 0},  // NODATA speaks for its type only
      {"ext.home.lan", kTypeA, -1, {}, 0},
  };
  for (const Case& c : cases) {
    Outcome out = Run(BuildQuery(c.name, c.type));
    if (c.rcode < 0) {
      EXPECT_LT(out.code, 0) << c.name;
      free(last.alias.data);
      last.alias.data = nullptr;
      continue;
    }
    ASSERT_GT(out.code, 0) << c.name;
    EXPECT_EQ(out.reply.rcode, c.rcode) << c.name;
    EXPECT_EQ(out.reply.answer, c.answer) << c.name;
    EXPECT_EQ(out.reply.authority, soa_at(c.soa_ttl)) << c.name;
    EXPECT_FALSE(out.reply.aa) << c.name;
  }
  // A local alias to an outside name the cache knows is gone: the alias,
  // the SOA, and the code of the last name.
  negative.Add("example.com", 11, kTypeA, true, soa, 120);
  Outcome alias = Run(BuildQuery("ext.home.lan", kTypeA));
  ASSERT_GT(alias.code, 0);
  EXPECT_EQ(alias.reply.rcode, kRcodeNxDomain);
  EXPECT_EQ(alias.reply.answer, Lines{"ext.home.lan. 3600 IN CNAME example.com."});
  EXPECT_EQ(alias.reply.authority, soa_at(120));

  CacheClock = LaterClock;
  EXPECT_EQ(Run(BuildQuery("gone.example.org", kTypeA)).reply.authority, soa_at(20)) << "the TTL counts down";
  CacheClock = MuchLaterClock;
  EXPECT_LT(Run(BuildQuery("gone.example.org", kTypeA)).code, 0) << "expired: forwarded again";
}

TEST_F(QueryTest, DhcpDomainNamesAreAnsweredThroughAnAlias) {
  strcpy(zone.dhcp_domain, "dhcp.corp");
  zone.dhcp_domain_length = 9;
  zone.domain_was_empty = true;
  Outcome out = Run(BuildQuery("pc.dhcp.corp", kTypeA));
  EXPECT_TRUE(out.reply.aa);
  EXPECT_EQ(out.reply.answer,
            (Lines{"pc.dhcp.corp. 3600 IN CNAME pc.home.lan.", "pc.home.lan. 3600 IN A 192.168.0.5"}));
}

TEST_F(QueryTest, OnlyTheFirstThreeQuestionsAreAnswered) {
  RequestSpec spec;
  for (const char* name : {"pc.home.lan", "mail.home.lan", "ns1.home.lan", "www.home.lan", "v6.home.lan"})
    spec.questions.push_back({name, kTypeA});
  std::vector<uint8_t> query = BuildRequest(spec);
  Outcome out = Run(query);
  ASSERT_GT(out.code, 0);
  EXPECT_EQ(out.reply.qdcount, 3) << "the questions answered, no more";
  EXPECT_EQ(out.reply.answer, (Lines{"pc.home.lan. 3600 IN A 192.168.0.5", "mail.home.lan. 3600 IN A 192.168.0.9",
                                     "ns1.home.lan. 3600 IN A 192.168.0.1"}));
  EXPECT_EQ(statistics.QueriesA, 3u);

  spec.opt = true;  // the OPT goes, and the unread questions with it
  out = Run(BuildRequest(spec));
  EXPECT_EQ(out.reply.qdcount, 3);
  EXPECT_EQ(out.reply.answer.size(), 3u);
}

// Checks the exact size of a reply, which shows both that names are compressed and that nothing is
// left over at the end. An OPT record is sent only to a client that sent one.
TEST_F(QueryTest, RepliesAreTheirOwnLengthCompressedAndCarryOptWhenAsked) {
  AddText(kTypeMX, "odd.home.lan", "mx.home.lan", 1);
  for (bool opt : {false, true}) {
    Outcome out = Run(BuildQuery("odd.home.lan", kTypeMX, opt));
    ASSERT_GT(out.code, 0);
    // Header, question, the answer with its owner a pointer to the question
    // and the exchange's last label a pointer too, and the OPT when asked.
    size_t expected = 12 + (14 + 4) + (2 + 10 + 2 + 3 + 2) + (opt ? 11 : 0);
    // Header 12, question 18 and answer 19 add up to 49 bytes, or 60 with the OPT record. Written
    // out in full, the owner and the exchange would take more.
    EXPECT_EQ(out.code, static_cast<int>(expected)) << "opt " << opt;
    EXPECT_EQ(Get16(out.bytes.data() + 10), opt ? 1 : 0) << "ARCOUNT: our OPT only";
    EXPECT_TRUE(out.reply.additional.empty());
    EXPECT_EQ(out.reply.answer, Lines{"odd.home.lan. 3600 IN MX 1 mx.home.lan."});
    if (opt) {
      const uint8_t* o = out.bytes.data() + out.bytes.size() - 11;
      EXPECT_EQ(Get16(o + 1), kTypeOPT);
      EXPECT_EQ(Get16(o + 3), 1232) << "the size we take";
    }
  }
  Outcome out = Run(BuildQuery("home.lan", kTypeMX, true));
  EXPECT_EQ(out.reply.additional.size(), 2u) << "glue stays";

  RequestSpec v1;
  v1.questions.push_back({"pc.home.lan", kTypeA});
  v1.opt = true;
  std::vector<uint8_t> query = BuildRequest(v1);
  // Counted from the start of the OPT record: a root name of 1 byte, type 2, size 2 and extended
  // response code 1 put the version at offset 6.
  query[query.size() - 11 + 6] = 1;  // EDNS version 1
  out = Run(query);
  ASSERT_GT(out.code, 0);
  EXPECT_TRUE(out.reply.answer.empty());
  const uint8_t* o = out.bytes.data() + out.bytes.size() - 11;
  // The code 16 does not fit in the header's four bits. Its upper part, 1, goes into the OPT
  // record and the lower part, 0, stays in the header, as the next check confirms.
  EXPECT_EQ(o[5], 1) << "extended rcode 16: BADVERS";
  EXPECT_EQ(out.bytes[3] & 0x0F, 0);
}

// Over UDP a reply may be as large as the client advertised, but at least 512 and at most 1232
// bytes. If it does not fit, the answers are left out and TC is set, so that the client repeats
// the question over TCP.
TEST_F(QueryTest, LargeAnswersHonourTheClientsSize) {
  // Each address takes 16 bytes with a compressed owner. Forty of them with header and question
  // make 672 bytes, too many for 512; sixty make 991, which still fits in 1232.
  for (int i = 0; i < 60; i++) {
    AddA("many.home.lan", ("10.9.0." + std::to_string(i + 1)).c_str());
    if (i < 40) AddA("forty.home.lan", ("10.8.0." + std::to_string(i + 1)).c_str());
  }
  struct Case {
    const char* name;
    bool tcp;
    int edns;  // advertised size, 0 for none
    bool tc;
    size_t answers;
  } cases[] = {
      {"forty.home.lan", false, 0, true, 0},      {"forty.home.lan", false, 512, true, 0},
      {"forty.home.lan", false, 1232, false, 40}, {"forty.home.lan", false, 4096, false, 40},
      {"many.home.lan", false, 1232, false, 60},  {"many.home.lan", true, 0, false, 60},
      {"forty.home.lan", true, 0, false, 40},
  };
  // Three long questions are more than 512 bytes themselves: the header
  // alone comes back, truncated, so the client asks over TCP.
  RequestSpec three;
  for (char c : {'a', 'b', 'c'})
    three.questions.push_back({std::string(60, c) + "." + std::string(60, c) + "." + std::string(60, c) + "." +
                                   std::string(60, c) + ".home.lan",
                               kTypeA});
  Outcome header = Run(BuildRequest(three));
  // Each name is 254 bytes on the wire and each question 258, so the three together with the
  // header need 786 bytes.
  ASSERT_EQ(header.code, 12);
  EXPECT_TRUE(header.reply.tc);
  EXPECT_EQ(header.reply.qdcount, 0);
  EXPECT_EQ(Run(BuildRequest(three), true).reply.qdcount, 3) << "over TCP they fit";

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.tcp ? " tcp" : " udp") + " edns " + std::to_string(c.edns));
    std::vector<uint8_t> query = BuildQuery(c.name, kTypeA, c.edns != 0);
    if (c.edns) Put16(query.data() + query.size() - 11 + 3, static_cast<uint16_t>(c.edns));
    Outcome out = Run(query, c.tcp);
    ASSERT_GT(out.code, 0);
    EXPECT_EQ(out.reply.tc, c.tc);
    EXPECT_EQ(out.reply.answer.size(), c.answers);
    EXPECT_EQ(out.reply.rcode, 0);
    // An advertised 4096 is lowered to 1232, and a client without an OPT record gets 512.
    size_t limit = c.tcp ? 65535 : c.edns == 0 ? 512 : std::min(std::max(c.edns, 512), 1232);
    EXPECT_LE(static_cast<size_t>(out.code), limit);
  }
}

// Adds a way to enlarge the zone beyond one buffer to the query fixture; the zone from SetUp is
// still there, with ten records besides the SOA.
class ZoneTransferTest : public QueryTest {
 protected:
  // Enough records that the transfer passes one UDP message.
  void Grow(int hosts) {
    for (int i = 0; i < hosts; i++) {
      std::string owner = "host" + std::to_string(i) + ".home.lan";
      std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      AddA(owner.c_str(), address.c_str());
    }
  }
};

// A transfer lists the zone in the order the records were added, with the same SOA first and last
// as the marks by which the client knows it is complete. No glue is added, because the addresses
// are in the list already.
TEST_F(ZoneTransferTest, OverTcpEveryRecordOnceBetweenTwoSoas) {
  for (bool opt : {false, true}) {
    Outcome out = Run(BuildQuery("home.lan", kTypeAXFR, opt), true);
    ASSERT_GT(out.code, 0);
    const Lines& a = out.reply.answer;
    ASSERT_GE(a.size(), 2u);
    std::string soa = "home.lan. 36000 IN SOA ns1.home.lan. hostmaster.ns1.home.lan. 7 36000 7200 72000 3600";
    EXPECT_EQ(a.front(), soa);
    EXPECT_EQ(a.back(), soa);
    EXPECT_EQ(a, (Lines{soa, "home.lan. 3600 IN NS ns1.home.lan.", "ns1.home.lan. 3600 IN A 192.168.0.1",
                        "pc.home.lan. 3600 IN A 192.168.0.5", "mail.home.lan. 3600 IN A 192.168.0.9",
                        "home.lan. 3600 IN MX 10 mail.home.lan.", "home.lan. 3600 IN MX 20 pc.home.lan.",
                        "www.home.lan. 3600 IN CNAME pc.home.lan.", "ext.home.lan. 3600 IN CNAME example.com.",
                        "_ldap._tcp.home.lan. 3600 IN SRV 0 5 389 pc.home.lan.",
                        "v6.home.lan. 3600 IN AAAA 2001:db8::1", soa}))
        << "opt " << opt;
    EXPECT_TRUE(out.reply.additional.empty());
  }
}

TEST_F(ZoneTransferTest, LargeZoneUsesABigBufferOverTcpAndOnlyTheSoaOverUdp) {
  Grow(200);
  Outcome udp = Run(BuildQuery("home.lan", kTypeAXFR));
  ASSERT_GT(udp.code, 0);
  EXPECT_EQ(udp.reply.answer.size(), 1u) << "the opening SOA only";
  EXPECT_FALSE(udp.big);

  Outcome tcp = Run(BuildQuery("home.lan", kTypeAXFR, true), true);
  ASSERT_GT(tcp.code, 1496);
  EXPECT_TRUE(tcp.big);
  EXPECT_EQ(tcp.reply.answer.size(), 2u + 11u + 200u - 1u);  // SOA, NS, the records, SOA
  EXPECT_EQ(tcp.reply.answer.front(), tcp.reply.answer.back());
  EXPECT_EQ(statistics.QueriesAXFR, 2u);
}

TEST_F(ZoneTransferTest, IxfrGetsTheWholeZoneInTheAxfrForm) {
  // An IXFR carries the client's SOA in the authority section.
  RequestSpec spec;
  spec.questions.push_back({"home.lan", kTypeIXFR});
  spec.nscount = 1;
  std::vector<uint8_t> query = BuildRequest(spec);
  const uint8_t soa[] = {0xC0, 12, 0, 6, 0, 1, 0, 0, 0, 0, 0, 22, 0, 0,  // owner, type, class, TTL, RDLENGTH
                         0,    0,  0, 5, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0};  // . . serial 5 ...
  query.insert(query.end(), soa, soa + sizeof soa);
  Outcome out = Run(query, true);
  ASSERT_GT(out.code, 0);
  EXPECT_EQ(out.reply.rcode, kRcodeNoError);
  ASSERT_EQ(out.reply.answer.size(), 12u) << "SOA, NS, the ten records, SOA";
  EXPECT_EQ(out.reply.answer.front(), out.reply.answer.back());
  EXPECT_NE(out.reply.answer.front().find(" IN SOA "), std::string::npos);
  EXPECT_TRUE(out.reply.authority.empty()) << "the client's SOA is not echoed";
  EXPECT_EQ(statistics.QueriesAXFR, 1u);

  // Anything else with records in the authority section is still refused.
  spec.questions[0].type = kTypeSOA;
  std::vector<uint8_t> soa_query = BuildRequest(spec);
  soa_query.insert(soa_query.end(), soa, soa + sizeof soa);
  EXPECT_EQ(Run(soa_query, true, false).bytes[3] & 0x0F, kRcodeFormErr);
}

// Beyond one message: as many as it takes over TCP, each whole on its own,
// together every record once between the two SOAs in list order.
TEST_F(ZoneTransferTest, ZoneBeyondOneMessageGoesOutInManyOverTcp) {
  Grow(5000);  // about 160 KB
  for (bool opt : {false, true}) {
    std::vector<uint8_t> query = BuildQuery("home.lan", kTypeAXFR, opt);
    std::copy(query.begin(), query.end(), request.begin());
    uint8_t* cell = reply - 2;
    info.transport = Transport::kTcp;
    info.rights = CheckRights(info.client);
    RequestOutcome result =
        ProcessRequest(state, info, reply, 1496, &cell, request.data(), static_cast<int>(query.size()));
    ASSERT_EQ(result.action, RequestAction::kReplyMessages);
    ASSERT_NE(cell, reply - 2);
    Lines all;
    size_t pos = 0, messages = 0;
    while (pos + 2 <= static_cast<size_t>(result.length)) {
      size_t length = Get16(cell + pos);
      ASSERT_LE(pos + 2 + length, static_cast<size_t>(result.length));
      ParsedReply part = ParseReply(cell + pos + 2, length);
      ASSERT_TRUE(part.ok) << "message " << messages;
      EXPECT_EQ(part.rcode, kRcodeNoError);
      EXPECT_EQ(Get16(cell + pos + 2), Get16(query.data())) << "the id of the question";
      EXPECT_NE(cell[pos + 2 + 2] & 0x04, 0) << "authoritative";
      all.insert(all.end(), part.answer.begin(), part.answer.end());
      pos += 2 + length;
      messages++;
    }
    free(cell);
    EXPECT_EQ(pos, static_cast<size_t>(result.length));
    EXPECT_GE(messages, 3u) << "opt " << opt;
    ASSERT_EQ(all.size(), 2u + 11u + 5000u - 1u);
    EXPECT_EQ(all.front(), all.back());
    EXPECT_NE(all.front().find(" IN SOA "), std::string::npos);
    EXPECT_EQ(all[1], "home.lan. 3600 IN NS ns1.home.lan.");
    int next = 0;
    for (const std::string& line : all) {
      if (line.rfind("host", 0) != 0) continue;
      EXPECT_EQ(line.substr(0, line.find('.')), "host" + std::to_string(next)) << "list order";
      next++;
    }
    EXPECT_EQ(next, 5000);
  }
  // Over UDP the opening SOA alone, as for any transfer beyond the datagram.
  Outcome udp = Run(BuildQuery("home.lan", kTypeAXFR));
  EXPECT_EQ(udp.reply.answer.size(), 1u);
}

// A transfer has to be the last question, and the name asked for needs an NS record. If either is
// missing, no records are returned.
TEST_F(ZoneTransferTest, NotLastQuestionOrNoNsEndsTheQuestions) {
  RequestSpec spec;
  spec.questions.push_back({"home.lan", kTypeAXFR});
  spec.questions.push_back({"pc.home.lan", kTypeA});
  Outcome out = Run(BuildRequest(spec), true);
  ASSERT_GT(out.code, 0);
  EXPECT_TRUE(out.reply.answer.empty()) << "processing stopped at the transfer";
  EXPECT_EQ(out.reply.rcode, kRcodeNoError) << "nothing was looked up, so nothing is denied";

  out = Run(BuildQuery("pc.home.lan", kTypeAXFR), true);
  EXPECT_TRUE(out.reply.answer.empty()) << "no NS record for that name";
}

TEST_F(ZoneTransferTest, NeedsBothQueryAndTransferRights) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  struct Case {
    const char* rights;
    int rcode;
  } cases[] = {{"Q Z U,*", kRcodeNoError}, {"Q,*", kRcodeRefused}, {"Z,*", kRcodeRefused}};
  for (const Case& c : cases) {
    ASSERT_EQ(WriteSetting("Access", "0", c.rights), 1);
    LoadAccessList();
    Outcome out = Run(BuildQuery("home.lan", kTypeAXFR), true);
    EXPECT_EQ(out.reply.rcode, c.rcode) << c.rights;
  }
}

// The log shows the question with the client's address and transport, then a line for each record
// found, the alias as well as the address behind it.
TEST_F(QueryTest, LogLinesOfAQuery) {
  LogMode.store(2);
  testing::internal::CaptureStdout();
  OpenLog(dir.path().c_str());
  Run(BuildQuery("www.home.lan", kTypeA));
  // Flushed before the capture is read, or the last lines might still be waiting in the log.
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(" query (127.0.0.1 udp) www.home.lan IN A\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" local query 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" local www.home.lan 3600 IN CNAME pc.home.lan\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" local pc.home.lan 3600 IN A 192.168.0.5\n"), std::string::npos) << log;
}

}  // namespace
