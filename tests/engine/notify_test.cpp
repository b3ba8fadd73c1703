// NOTIFY as the engine answers it, and the messages of our own NOTIFY.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/config/zone_signals.h"
#include "server/engine/notify_message.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/store/zone_database.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1);
  return a;
}

// A NOTIFY as peers send it: opcode 4, AA, one question, the new SOA as
// the answer when asked for.
Bytes Notify(const std::string& name, uint16_t type = kTypeSOA, uint16_t klass = kClassIN, bool soa = true,
             uint16_t flags = 0x2400) {
  Bytes m;
  for (int v : {0xbeef, int{flags}, 1, soa ? 1 : 0, 0, 0}) AppendWire16(m, static_cast<uint16_t>(v));
  AppendWireName(m, name);
  AppendWire16(m, type);
  AppendWire16(m, klass);
  if (soa) {
    AppendWireName(m, name);
    for (int v : {int{kTypeSOA}, int{kClassIN}, 0, 3600}) AppendWire16(m, static_cast<uint16_t>(v));
    Bytes rdata;
    AppendWireName(rdata, "ns." + name);
    AppendWireName(rdata, "admin." + name);
    for (int i = 0; i < 10; i++) AppendWire16(rdata, static_cast<uint16_t>(i == 1 ? 42 : 0));
    AppendWire16(m, static_cast<uint16_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

// Name, type and class of the first question.
size_t QuestionLength(const Bytes& m) {
  size_t p = 12;
  while (m[p] != 0) p += m[p] + 1u;
  return p + 1 + 4 - 12;
}

class NotifyTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"VELTRIN_CONFIG", dir.File("quorin.conf")};
  ServerStatistics statistics{};
  GuardedZone guarded;
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  EngineState state{&guarded, &cache, &negative, &blocks, &statistics};
  uint8_t storage[2 + 1500];
  uint8_t* const reply = storage + 2;
  RequestOutcome last{};

  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    ClearZone(*guarded.Lock());
    ASSERT_EQ(SetZoneHeader(*guarded.Lock(), "home.lan", "ns1", "hostmaster", 7, 3600, 600, 86400, 300), 1);
    EditConfig([&](ServerConfig& c) { c.settings.Primary = Ip("192.0.2.1"); });
    TakeZoneSignals(0);
  }
  void TearDown() override { ClearZone(*guarded.Lock()); }

  Bytes Run(Bytes request, const char* client = "192.0.2.1", bool tcp = false) {
    RequestInfo info{IpFromIPv4(Ip(client)), tcp ? Transport::kTcp : Transport::kUdp, {}};
    uint8_t* cell = reply - 2;
    last = ProcessRequest(state, info, reply, tcp ? 1496 : 1500, tcp ? &cell : nullptr, request.data(),
                          static_cast<int>(request.size()));
    if (last.action != RequestAction::kReply) return {};
    return Bytes(reply, reply + last.length);
  }
};

TEST_F(NotifyTest, ThePrimarysNotifyIsAnsweredAndAsksForASerialCheck) {
  for (bool tcp : {false, true}) {
    Bytes request = Notify("Home.LAN");
    Bytes answer = Run(request, "192.0.2.1", tcp);
    // Header: the id, QR AA opcode 4, NOERROR, one question and nothing
    // else; the question exactly as sent, letter case and all.
    Bytes expected = {0xbe, 0xef, 0xa4, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), request.begin() + 12, request.begin() + 12 + 10 + 4);
    EXPECT_EQ(answer, expected) << (tcp ? "tcp" : "udp");
    EXPECT_TRUE(last.check_serial);
    EXPECT_EQ(TakeZoneSignals(0), static_cast<unsigned>(kSignalSerialCheck));
    ParsedReply parsed = ParseReply(answer.data(), answer.size());
    EXPECT_TRUE(parsed.ok);
  }
  // A NOTIFY with an OPT record gets one back.
  RequestSpec with_opt;
  with_opt.flags = 0x2400;
  with_opt.questions.push_back({"home.lan", kTypeSOA});
  with_opt.opt = true;
  Bytes answer = Run(BuildRequest(with_opt));
  ASSERT_GE(answer.size(), 12u + 10 + 4 + 11);
  EXPECT_EQ(Get16(answer.data() + kOffsetArCount), 1);
  EXPECT_EQ(Get16(answer.data() + 12 + 10 + 4 + 1), kTypeOPT);
  EXPECT_TRUE(last.check_serial);
}

TEST_F(NotifyTest, OnlyThePrimarysNotifyForTheDomainIsTaken) {
  struct Case {
    const char* what;
    Bytes request;
    const char* client;
    uint32_t primary;
    int rcode;  // -1: no answer
    bool question_echoed;
  };
  Bytes no_question = {0xbe, 0xef, 0x24, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes cut = Notify("home.lan", kTypeSOA, kClassIN, false);
  cut.resize(cut.size() - 3);
  Bytes two = Notify("home.lan", kTypeSOA, kClassIN, false);
  two[5] = 2;
  const Case cases[] = {
      {"another address", Notify("home.lan"), "192.0.2.99", Ip("192.0.2.1"), kRcodeRefused, true},
      {"not a secondary", Notify("home.lan"), "192.0.2.1", 0, kRcodeRefused, true},
      {"another name", Notify("office.lan"), "192.0.2.1", Ip("192.0.2.1"), kRcodeNotAuth, true},
      {"a name below", Notify("pc.home.lan"), "192.0.2.1", Ip("192.0.2.1"), kRcodeNotAuth, true},
      {"type A", Notify("home.lan", kTypeA), "192.0.2.1", Ip("192.0.2.1"), kRcodeFormErr, true},
      {"class CH", Notify("home.lan", kTypeSOA, 3), "192.0.2.1", Ip("192.0.2.1"), kRcodeFormErr, true},
      {"no question", no_question, "192.0.2.1", Ip("192.0.2.1"), kRcodeFormErr, false},
      {"two questions", two, "192.0.2.1", Ip("192.0.2.1"), kRcodeFormErr, false},
      {"question cut short", cut, "192.0.2.1", Ip("192.0.2.1"), kRcodeFormErr, false},
      {"QR set", Notify("home.lan", kTypeSOA, kClassIN, true, 0xa400), "192.0.2.1", Ip("192.0.2.1"), -1, false},
  };
  for (const Case& c : cases) {
    EditConfig([&](ServerConfig& config) { config.settings.Primary = c.primary; });
    Bytes answer = Run(c.request, c.client);
    EXPECT_FALSE(last.check_serial) << c.what;
    EXPECT_EQ(TakeZoneSignals(0), 0u) << c.what;
    if (c.rcode < 0) {
      EXPECT_TRUE(answer.empty()) << c.what;
      continue;
    }
    ASSERT_GE(answer.size(), 12u) << c.what;
    EXPECT_EQ(answer[2], 0xa4) << c.what << ": QR, AA, opcode 4";
    EXPECT_EQ(answer[3] & 0x0f, c.rcode) << c.what;
    EXPECT_EQ(Get16(answer.data() + kOffsetQdCount), c.question_echoed ? 1 : 0) << c.what;
    EXPECT_EQ(Get16(answer.data() + kOffsetAnCount), 0) << c.what;
    // The question as sent (name, type, class), nothing of the answer.
    size_t question = c.question_echoed ? QuestionLength(c.request) : 0u;
    EXPECT_EQ(answer.size(), 12u + question) << c.what;
    EXPECT_TRUE(std::equal(answer.begin() + 12, answer.end(), c.request.begin() + 12)) << c.what;
  }
}

TEST_F(NotifyTest, ARefusedNotifyIsLoggedWithTheClientAndTheName) {
  LogMode.store(2);
  testing::internal::CaptureStdout();
  OpenLog(dir.path().c_str());
  Run(Notify("home.lan"), "192.0.2.99");
  Run(Notify("home.lan"), "192.0.2.1");
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(" 192.0.2.99 notify for home.lan refused: not the primary\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 192.0.2.1 notify for home.lan: serial check\n"), std::string::npos) << log;
}

TEST(NotifyMessage, OurNotifyReadsAsOneAndItsReplyIsRecognised) {
  uint8_t soa[64];
  uint8_t* p = EncodeName(soa, "home.lan", 8);
  size_t soa_length = static_cast<size_t>(p - soa);  // a stand-in: only copied
  uint8_t m[512];
  size_t n = BuildNotify(m, sizeof m, 0x4242, "home.lan", soa, soa_length);
  ASSERT_EQ(n, 12u + 10 + 4 + soa_length);
  Bytes expected = {0x42, 0x42, 0x24, 0x00, 0, 1,   0,   1,   0, 0, 0, 0, 4,
                    'h',  'o',  'm',  'e',  3, 'l', 'a', 'n', 0, 0, 6, 0, 1};
  EXPECT_EQ(Bytes(m, m + 26), expected);
  EXPECT_EQ(BuildNotify(m, 20, 1, "home.lan", nullptr, 0), 0u) << "no room";
  EXPECT_EQ(BuildNotify(m, sizeof m, 1, "a..b", nullptr, 0), 0u) << "not a name";

  // What the engine answers to it is what the sender takes as the reply.
  n = BuildNotify(m, sizeof m, 0x4242, "home.lan", nullptr, 0);
  Bytes reply(m, m + n);
  reply[2] |= 0x80;
  struct Case {
    const char* what;
    Bytes message;
    uint16_t id;
    int result;
  };
  Bytes refused = reply;
  refused[3] = kRcodeRefused;
  Bytes header_only(reply.begin(), reply.begin() + 12);
  header_only[5] = 0;
  header_only[3] = kRcodeFormErr;
  Bytes query = reply;
  query[2] &= 0x7f;
  Bytes opcode0 = reply;
  opcode0[2] = 0x84;
  Bytes other_name = reply;
  other_name[13] = 'x';
  Bytes other_type = reply;
  other_type[23] = kTypeA;
  Bytes cut(reply.begin(), reply.end() - 2);
  const Case cases[] = {
      {"the reply", reply, 0x4242, 0},
      {"REFUSED", refused, 0x4242, kRcodeRefused},
      {"FORMERR without question", header_only, 0x4242, kRcodeFormErr},
      {"another id", reply, 0x4243, -1},
      {"QR clear", query, 0x4242, -1},
      {"opcode QUERY", opcode0, 0x4242, -1},
      {"another name", other_name, 0x4242, -1},
      {"another type", other_type, 0x4242, -1},
      {"cut short", cut, 0x4242, -1},
      {"shorter than a header", Bytes(reply.begin(), reply.begin() + 11), 0x4242, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadNotifyReply(c.message.data(), c.message.size(), c.id, "home.lan"), c.result) << c.what;
  }
}

}  // namespace
