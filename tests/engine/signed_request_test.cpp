// Signed requests through the engine: the verdicts as replies, the rights of
// keyed entries, and signed replies as a client reads them (one message,
// cut to TC over UDP, and a transfer of many messages).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "common/tsig.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/engine/access_list.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/store/zone_database.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }

// bytes is filled for the two reply actions alone and stays empty for a forward, so check the
// action before indexing it.
struct Result {
  RequestAction action = RequestAction::kDrop;
  std::vector<uint8_t> bytes;  // one message, or the framed stream
};

// Tests build a request with Signed() and hand it to Run(). Members are initialised in the order
// they stand: path needs dir, config needs path, and state takes the addresses of the stores above
// it.
class SignedRequestTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("quorin.conf");
  ScopedEnv config{"VELTRIN_CONFIG", path};
  ServerStatistics statistics{};
  GuardedZone guarded;
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  EngineState state{&guarded, &cache, &negative, &blocks, &statistics};
  TsigKeyTable keys = TsigKeyTable(1);

  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    ResetAccessList();
    // The client's copy of the key is parsed from the same text that [Keys] holds below, so both
    // ends share one secret.
    ASSERT_TRUE(ParseTsigKey("xfr-key", "hmac-sha256:c2VjcmV0LWZvci1lbmdpbmUtdGVzdHM=", &keys[0]));
    // Queries for all, transfers only with the key; an external server, so
    // that outside names would be forwarded.
    WriteTextFile(path,
                  "[Quorin]\nAccessControl=1\nDNS1=127.0.0.53\n[Access]\n0=Q,*\n1=Z,key=xfr-key\n[Keys]\n"
                  "xfr-key=hmac-sha256:c2VjcmV0LWZvci1lbmdpbmUtdGVzdHM=\n");
    LoadSettings("Quorin");
    LoadAccessList();
    ASSERT_EQ(ConfiguredKeys(Config()).size(), 1u);
    LockedZone zone = guarded.Lock();
    ClearZone(*zone);
    ASSERT_EQ(SetZoneHeader(*zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
    ASSERT_EQ(AddRecord(*zone, kTypeNS, "home.lan", 0, 0, 0, "ns1.home.lan", 0), 1);
    // With 28 addresses the answer takes 12 bytes of header, 19 of question and 28 * 16 of records
    // with compressed owners, 479 in all. The TSIG record for this key adds 80, which makes 559
    // and passes the limit of 512. Another count or a key name of another length can undo the
    // truncation test.
    for (uint32_t i = 0; i < 28; i++)
      ASSERT_EQ(AddRecord(*zone, kTypeA, "many.home.lan", 0, htonl(0x0A000001 + i), 0, nullptr, 0), 1);
  }
  void TearDown() override {
    ClearZone(*guarded.Lock());
    ResetAccessList();
  }
  void AddHosts(int count) {
    LockedZone zone = guarded.Lock();
    for (int i = 0; i < count; i++) {
      std::string name = "host" + std::to_string(i) + ".home.lan";
      ASSERT_EQ(AddRecord(*zone, kTypeA, name.c_str(), 0, htonl(0x0A100000 + static_cast<uint32_t>(i)), 0, nullptr, 0),
                1);
    }
  }
  std::vector<uint8_t> Signed(std::vector<uint8_t> m, uint64_t when, TsigSession* session,
                              const TsigKey* key = nullptr) {
    // Signing appends the record in place, so the buffer first grows by the most a TSIG can take
    // and is then cut to the length the signer returns. session keeps what TsigVerifyReply()
    // needs, as a reply's MAC also covers the request's MAC.
    size_t length = m.size();
    m.resize(length + kTsigMaxRecord);
    m.resize(TsigSignRequest(m.data(), length, m.size(), key ? *key : keys[0], when, session));
    return m;
  }
  Result Run(const std::vector<uint8_t>& message, bool tcp) {
    RequestInfo info{IpFromIPv4(htonl(INADDR_LOOPBACK)), tcp ? Transport::kTcp : Transport::kUdp, {}};
    info.rights = CheckRights(info.client);
    std::vector<uint8_t> request(message);
    request.resize(message.size() + 512);
    // Two bytes stay free in front of the reply for the length prefix of a TCP message. cell
    // starts at this stack buffer; over TCP the engine gets its address and may point it at a heap
    // block instead.
    uint8_t storage[2 + 1500];
    uint8_t* reply = storage + 2;
    uint8_t* cell = storage;
    RequestOutcome out = ProcessRequest(state, info, reply, tcp ? 1496 : 1500, tcp ? &cell : nullptr, request.data(),
                                        static_cast<int>(message.size()));
    free(out.alias.data);
    Result r;
    r.action = out.action;
    // A stream starts at the cell with its length prefixes kept, a single reply in a replaced cell
    // starts after the prefix, and otherwise the reply lies in storage.
    const uint8_t* base = out.action == RequestAction::kReplyMessages ? cell : cell != storage ? cell + 2 : reply;
    if (out.action == RequestAction::kReply || out.action == RequestAction::kReplyMessages) {
      r.bytes.assign(base, base + out.length);
    }
    // Only a replaced cell came from the heap; storage must not be freed. The bytes have been
    // copied out by now.
    if (cell != storage) free(cell);
    return r;
  }
};

TEST_F(SignedRequestTest, VerdictsAreNotauthWithTheTsigError) {
  std::vector<uint8_t> query = BuildQuery("home.lan", kTypeSOA);
  TsigSession session;
  // stranger keeps the right secret under an unknown name, and forged keeps the known name with
  // one bit of the secret flipped, so each request fails a different check.
  TsigKey stranger = keys[0];
  stranger.name = "stranger";
  TsigKey forged = keys[0];
  forged.secret[0] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    uint16_t error;
    // BADKEY and BADSIG replies carry an empty MAC, as there is no agreed key to sign with. A late
    // request did prove the key, so its reply is signed, with the 32 bytes of HMAC-SHA256.
    uint16_t mac_size;
  } cases[] = {
      {"unknown key", Signed(query, Now(), &session, &stranger), kTsigBadKey, 0},
      {"bad MAC", Signed(query, Now(), &session, &forged), kTsigBadSig, 0},
      {"late", Signed(query, Now() - 1000, &session), kTsigBadTime, 32},
  };
  for (const Case& c : cases) {
    Result r = Run(c.request, false);
    ASSERT_EQ(r.action, RequestAction::kReply) << c.what;
    EXPECT_EQ(r.bytes[3] & 0x0F, kRcodeNotAuth) << c.what;
    EXPECT_EQ(Get16(r.bytes.data() + kOffsetAnCount), 0) << c.what;
    TsigRecord record;
    ASSERT_EQ(FindTsig(r.bytes.data(), r.bytes.size(), &record), TsigFind::kPresent) << c.what;
    EXPECT_EQ(record.error, c.error) << c.what;
    EXPECT_EQ(record.mac_size, c.mac_size) << c.what;
  }
  // A TSIG in front of another record: FORMERR, a bare header.
  std::vector<uint8_t> misplaced = Signed(query, Now(), &session);
  // The signed query has one additional record, its TSIG. The 11 bytes appended next are an empty
  // OPT record, and the count has to rise to 2 for it to be read as a record behind the TSIG.
  Put16(misplaced.data() + kOffsetArCount, 2);
  misplaced.insert(misplaced.end(), {0, 0, 41, 4, 0xD0, 0, 0, 0, 0, 0, 0});
  Result r = Run(misplaced, false);
  ASSERT_EQ(r.bytes.size(), static_cast<size_t>(kDnsHeaderSize));
  EXPECT_EQ(r.bytes[3] & 0x0F, kRcodeFormErr);
}

TEST_F(SignedRequestTest, RepliesAreSignedAndForwardsRefused) {
  TsigSession session;
  Result soa = Run(Signed(BuildQuery("home.lan", kTypeSOA), Now(), &session), false);
  EXPECT_EQ(soa.bytes[3] & 0x0F, kRcodeNoError);
  EXPECT_EQ(Get16(soa.bytes.data() + kOffsetAnCount), 1);
  EXPECT_EQ(TsigVerifyReply(soa.bytes.data(), soa.bytes.size(), &session, Now()), TsigReplyCheck::kSigned);

  // Fits 512 bytes alone, not with its TSIG: header and question with TC.
  Result plain = Run(BuildQuery("many.home.lan", kTypeA), false);
  EXPECT_EQ(Get16(plain.bytes.data() + kOffsetAnCount), 28);
  EXPECT_EQ(plain.bytes[2] & 0x02, 0);
  Result cut = Run(Signed(BuildQuery("many.home.lan", kTypeA), Now(), &session), false);
  EXPECT_LE(cut.bytes.size(), 512u);
  EXPECT_EQ(cut.bytes[2] & 0x02, 0x02) << "TC";
  EXPECT_EQ(Get16(cut.bytes.data() + kOffsetAnCount), 0);
  EXPECT_EQ(TsigVerifyReply(cut.bytes.data(), cut.bytes.size(), &session, Now()), TsigReplyCheck::kSigned);
  // Over TCP the whole answer, signed.
  Result whole = Run(Signed(BuildQuery("many.home.lan", kTypeA), Now(), &session), true);
  EXPECT_EQ(Get16(whole.bytes.data() + kOffsetAnCount), 28);
  EXPECT_EQ(TsigVerifyReply(whole.bytes.data(), whole.bytes.size(), &session, Now()), TsigReplyCheck::kSigned);

  // The unsigned question is the control: it shows that the name would be forwarded, so the
  // REFUSED below comes from the signature alone.
  EXPECT_EQ(Run(BuildQuery("example.com", kTypeA), false).action, RequestAction::kForward);
  Result outside = Run(Signed(BuildQuery("example.com", kTypeA), Now(), &session), false);
  ASSERT_EQ(outside.action, RequestAction::kReply) << "never forwarded";
  EXPECT_EQ(outside.bytes[3] & 0x0F, kRcodeRefused);
  EXPECT_EQ(TsigVerifyReply(outside.bytes.data(), outside.bytes.size(), &session, Now()), TsigReplyCheck::kSigned);
}

// The transfer right comes with the key alone; each message of a large
// transfer is signed over the one before and stays within 65535 bytes.
TEST_F(SignedRequestTest, TransfersNeedTheKeyAndEveryMessageIsSigned) {
  // Even at 16 bytes a record, 5000 hosts take 80000 bytes, more than one message can hold, so the
  // stream must have at least two.
  AddHosts(5000);
  Result refused = Run(BuildQuery("home.lan", kTypeAXFR), true);
  EXPECT_EQ(refused.bytes[3] & 0x0F, kRcodeRefused);

  TsigSession session;
  Result stream = Run(Signed(BuildQuery("home.lan", kTypeAXFR), Now(), &session), true);
  ASSERT_EQ(stream.action, RequestAction::kReplyMessages);
  size_t messages = 0, records = 0;
  // p stands on a length prefix and moves past it and its message. The condition covers the two
  // prefix bytes, and the assertion below covers the body before it is read.
  for (size_t p = 0; p + 2 <= stream.bytes.size(); p += 2 + Get16(stream.bytes.data() + p)) {
    const uint8_t* m = stream.bytes.data() + p + 2;
    size_t n = Get16(stream.bytes.data() + p);
    ASSERT_LE(p + 2 + n, stream.bytes.size());
    EXPECT_EQ(TsigVerifyReply(m, n, &session, Now()), TsigReplyCheck::kSigned) << "message " << messages;
    records += Get16(m + kOffsetAnCount);
    messages++;
  }
  EXPECT_GE(messages, 2u);
  EXPECT_EQ(records, 5000u + 28 + 1 + 2);  // hosts, many, NS, the two SOAs
}

}  // namespace
