/*
 * Runs the secondary's zone transfer against a scripted primary on loopback and checks what is
 * left in the zone, its header and the saved file. A test builds reply bytes with the wire
 * helpers, hands them to the fake primary as a function of the query id, points PrimaryPort at it
 * and starts the transfer, either in its own thread or in the background. Complete replies must
 * replace the domain's records; the broken ones must leave the zone as it was. The later tests
 * cover the retry and refresh schedule, then serial comparison and the reading of SOA replies,
 * which need neither zone nor socket. The zone, configuration, StopFlag and PrimaryPort are
 * global, so the fixture resets them around each test.
 */
#include "server/zone/zone_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "server/zone/server_start.h"
#include "server/store/zone_file.h"
#include "tests/support/test_support.h"
#include "tests/support/wire_bytes.h"

namespace {

using namespace wire_bytes;

// Class and raw data are free to set, so a test can send a record of a foreign class or with data
// too short for its type.
struct Rr {
  std::string owner;
  uint16_t type, klass;
  Bytes rdata;
};

Rr Soa(uint32_t serial) {
  return {"home.lan", kTypeSOA, 1,
          Name("ns.home.lan") + Name("admin.home.lan") + U32(serial) + U32(900) + U32(300) + U32(86400) + U32(600)};
}
Rr A(const std::string& owner, uint8_t last) { return {owner, kTypeA, 1, Bytes{10, 0, 0, static_cast<char>(last)}}; }

// A reply message; question only when asked for, as primaries differ there.
Bytes Message(uint16_t id, const std::vector<Rr>& records, bool question = true, uint16_t flags = 0x8400,
              const std::string& qname = "home.lan") {
  // The record count is the true number of records, also in messages that carry no question. The
  // default flags 0x8400 mean an authoritative reply without error.
  Bytes m = U16(id) + U16(flags) + U16(question ? 1 : 0) + U16(static_cast<uint16_t>(records.size())) + U16(0) + U16(0);
  if (question) m += Name(qname) + U16(kTypeAXFR) + U16(1);
  for (const Rr& r : records)
    m += Name(r.owner) + U16(r.type) + U16(r.klass) + U32(120) + U16(static_cast<uint16_t>(r.rdata.size())) + r.rdata;
  return m;
}
// DNS over TCP puts a 16-bit length before each message, so one message must stay below 65536
// bytes; larger zones are sent as several framed messages.
Bytes Framed(const Bytes& m) { return U16(static_cast<uint16_t>(m.size())) + m; }

// The primary played by the test: one connection, reads the query, sends
// what `reply` makes of its id, then closes (or holds the line open).
class FakePrimary {
 public:
  // The socket listens before the thread starts, so a secondary can connect at once and wait in
  // the queue. The thread keeps its own copy of `reply`, as the parameter is gone when the
  // constructor returns.
  FakePrimary(std::function<Bytes(uint16_t id)> reply, bool hold_open = false) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t length = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply, hold_open] {
      pollfd p = {listener_, POLLIN, 0};
      // Gives up after ten seconds without a connection, so the join in the destructor returns
      // even if no secondary ever calls.
      if (poll(&p, 1, 10000) != 1) return;
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t q[512];
      size_t got = 0;
      while (got < 2 || got < 2u + Get16(q)) {
        ssize_t n = recv(c, q + got, sizeof q - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // Stored before the answer goes out, so the query is in place by the time a transfer has
      // read its reply.
      query_.assign(reinterpret_cast<char*>(q), got);
      Bytes out = got >= 4 ? reply(Get16(q + 2)) : Bytes();
      // The secondary may hang up in the middle of a reply it refuses; without MSG_NOSIGNAL the
      // write would then raise SIGPIPE and end the test program.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      // Closing would show the secondary an end of stream. An open line gives it silence instead,
      // for up to ten seconds.
      if (hold_open) {
        pollfd w = {c, POLLIN, 0};
        poll(&w, 1, 10000);  // until the secondary hangs up
      }
      close(c);
    });
  }
  ~FakePrimary() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  const Bytes& query() const { return query_; }

 private:
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  Bytes query_;
};

// EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
// function that returns one.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1);
  return a;
}

// Turns the live list into one line of text per record, in list order, so a test can compare the
// whole zone at once. The lock is held for the whole walk.
std::vector<std::string> Listing() {
  std::vector<std::string> out;
  LockedZone zone = Zone.Lock();
  for (const ZoneNode* n = zone->live; n; n = n->next) {
    const ZoneRecord& r = n->record;
    std::string line = std::string(RecordOwner(&r)) + " " + TypeName(r.Type);
    char text[kIPv6TextSize];
    if (r.Type == kTypeA) line += std::string(" ") + FormatIPv4(r.Value, text);
    if (r.Type == kTypeAAAA)
      line += std::string(" ") + FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r)), text);
    // For SRV the Value holds two numbers, priority in the upper 16 bits and weight in the lower:
    // 1 and 2 print as 65538. For MX it is the preference.
    if (r.Type == kTypeMX || r.Type == kTypeSRV) line += " " + std::to_string(r.Value);
    if (r.Type == kTypeSRV) line += " " + std::to_string(r.Port);
    if (r.Type != kTypeA && r.Type != kTypeAAAA) line += " " + std::string(RecordData(&r), r.DataLength);
    out.push_back(line);
  }
  return out;
}

// The zone starts with serial 7, never refreshed, and three records: one inside home.lan and two
// that a transfer of home.lan must not touch.
class ZoneTransferTest : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    ResetConfiguration();
    ResetZoneDatabase();
    ResetLogging();
    StopFlag = 0;
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
    ASSERT_EQ(SetZoneHeader(*Zone.Lock(), "home.lan", "ns", "admin", 7, 900, 300, 86400, 600), 1);
    ASSERT_EQ(AddRecord(*Zone.Lock(), kTypeA, "old.home.lan", 60, Ip("10.9.9.9"), 0, nullptr, 0), 1);
    ASSERT_EQ(AddRecord(*Zone.Lock(), kTypeA, "pc.office.lan", 60, Ip("10.1.1.1"), 0, nullptr, 0), 1);
    // Ends in the letters of the domain but not at a label boundary, so a plain suffix comparison
    // would wrongly delete it with the domain.
    ASSERT_EQ(AddRecord(*Zone.Lock(), kTypeA, "xhome.lan", 60, Ip("10.1.1.2"), 0, nullptr, 0), 1);
    EditConfig([&](ServerConfig& config) { config.settings.Primary = Ip("127.0.0.1"); });
  }
  void TearDown() override {
    StopFlag = 0;
    PrimaryPort = 53;
    ResetZoneDatabase();
    ResetLogging();
  }

  // Runs the transfer to its end in the calling thread and returns the number of records taken, 0
  // on failure.
  uint32_t Transfer(const FakePrimary& primary) {
    PrimaryPort = primary.port();
    return ZoneTransferThread("home.lan");
  }
  const std::vector<std::string> kBefore = {"old.home.lan A 10.9.9.9", "pc.office.lan A 10.1.1.1",
                                            "xhome.lan A 10.1.1.2"};
};

// Of the 14 records sent, 8 count. Left out are the two SOAs, the class 3 record, the A record
// with 3 bytes of data, the type 16 record and the name outside the domain. None of these makes
// the transfer fail.
TEST_F(ZoneTransferTest, OneMessageReplacesTheDomainAndKeepsOutsideRecords) {
  Bytes aaaa(16, '\0');
  aaaa[0] = static_cast<char>(0xfd);
  aaaa[15] = 1;
  FakePrimary primary([&](uint16_t id) {
    return Framed(Message(id, {Soa(2024),
                               A("a.home.lan", 1),
                               {"ch.home.lan", kTypeA, 3, Bytes(4, 1)},
                               A("b.home.lan", 2),
                               {"short.home.lan", kTypeA, 1, Bytes(3, 1)},
                               {"home.lan", kTypeNS, 1, Name("ns.home.lan")},
                               {"www.home.lan", kTypeCNAME, 1, Name("a.home.lan")},
                               {"home.lan", kTypeMX, 1, U16(10) + Name("mail.home.lan")},
                               {"v6.home.lan", kTypeAAAA, 1, aaaa},
                               {"_s._tcp.home.lan", kTypeSRV, 1, U16(1) + U16(2) + U16(5060) + Name("a.home.lan")},
                               {"txt.home.lan", 16, 1, Bytes("\x02hi", 3)},
                               A("evil.office.lan", 66),
                               A("c.home.lan", 3),
                               Soa(2024)}));
  });
  EXPECT_EQ(Transfer(primary), 8u);

  // The transferred records come first in the order sent, followed by the two kept ones;
  // old.home.lan is gone because the primary did not send it.
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"a.home.lan A 10.0.0.1", "b.home.lan A 10.0.0.2", "home.lan NS ns.home.lan",
                                      "www.home.lan CNAME a.home.lan", "home.lan MX 10 mail.home.lan",
                                      "v6.home.lan AAAA fd00::1", "_s._tcp.home.lan SRV 65538 5060 a.home.lan",
                                      "c.home.lan A 10.0.0.3", "pc.office.lan A 10.1.1.1", "xhome.lan A 10.1.1.2"}));
  // The query: the next id of the counter, no flags, the domain's AXFR.
  const Bytes& q = primary.query();
  // Two length bytes, a 12-byte header, 10 bytes for the name home.lan, then type and class: 28 in
  // all.
  ASSERT_EQ(q.size(), 2u + 12 + 10 + 4);
  // Starts behind the length and the id, whose value is not checked: flags 0, one question, no
  // other records.
  EXPECT_EQ(q.substr(4, 10), U16(0) + U16(1) + U16(0) + U16(0) + U16(0));
  EXPECT_EQ(q.substr(14), Name("home.lan") + U16(252) + U16(1));

  {
    LockedZone zone = Zone.Lock();
    EXPECT_EQ(zone->header.Serial, 2025u);  // the primary's plus one, by the save
    EXPECT_EQ(zone->header.Refresh, 900u);
    // The zone was set up with "ns", so this name can only have come from the primary's SOA.
    EXPECT_STREQ(zone->header.Server, "ns.home.lan");
    EXPECT_NE(zone->header.RefreshedAt, 0u);
    // Equal times mark a success, after which Refresh sets the next attempt; a failed attempt
    // leaves RetryAt ahead of RefreshedAt.
    EXPECT_EQ(zone->header.RetryAt, zone->header.RefreshedAt);
  }
  std::string file = ReadTextFile(dir.File("name.db"));
  EXPECT_NE(file.find("2025"), std::string::npos) << file;
  // Names in the file are relative to the domain, so c.home.lan is written as plain c.
  EXPECT_NE(file.find("\nc\t120\tA\t10.0.0.3\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("old"), std::string::npos) << file;
}

TEST_F(ZoneTransferTest, EveryMessageUpToTheClosingSoaIsRead) {
  constexpr int kRecords = 3000;
  FakePrimary primary([&](uint16_t id) {
    std::vector<std::vector<Rr>> parts(3);
    parts[0].push_back(Soa(41));
    // i * 3 / 3000 puts records 0 to 999 in the first message, 1000 to 1999 in the second and the
    // rest in the third, so the opening and closing SOA are two messages apart.
    for (int i = 0; i < kRecords; i++)
      parts[i * 3 / kRecords].push_back(A("h" + std::to_string(i) + ".home.lan", static_cast<uint8_t>(i)));
    parts[2].push_back(Soa(41));
    // Later messages without the question; the first well over 32 KiB.
    return Framed(Message(id, parts[0])) + Framed(Message(id, parts[1], false)) + Framed(Message(id, parts[2], false));
  });
  EXPECT_EQ(Transfer(primary), static_cast<uint32_t>(kRecords));
  std::vector<std::string> list = Listing();
  // The two extra entries are the records outside the domain.
  ASSERT_EQ(list.size(), kRecords + 2u);
  EXPECT_EQ(list[0], "h0.home.lan A 10.0.0.0");
  // The last byte is the index modulo 256: 2999 - 11 * 256 = 183.
  EXPECT_EQ(list[kRecords - 1], "h2999.home.lan A 10.0.0.183");
  EXPECT_EQ(Zone.Lock()->header.Serial, 42u);
  EXPECT_NE(ReadTextFile(dir.File("name.db")).find("\nh2999\t"), std::string::npos);
}

// Each of these ends the transfer without touching the zone or the file.
TEST_F(ZoneTransferTest, AnythingShortOfTheClosingSoaChangesNothing) {
  // The replies differ from a good transfer in one respect each, so a case that gets through
  // points to the check that failed.
  struct Case {
    const char* what;
    std::function<Bytes(uint16_t)> reply;
    bool hold_open;
  };
  const std::vector<Case> cases = {
      {"first record not the SOA",
       [](uint16_t id) {
         // Two SOAs do follow, but a transfer has to open with one.
         return Framed(Message(id, {A("a.home.lan", 1), Soa(5), A("b.home.lan", 2), Soa(5)}));
       },
       false},
      {"cut before the closing SOA",
       [](uint16_t id) {
         return Framed(Message(id, {Soa(5), A("a.home.lan", 1)})) + Framed(Message(id, {A("b.home.lan", 2)}, false));
       },
       false},
      {"silence before the closing SOA",
       [](uint16_t id) {
         return Framed(Message(id, {Soa(5), A("a.home.lan", 1)}));
       },
       true},
      {"message cut inside",
       [](uint16_t id) {
         // The length prefix still announces the full message. The 40 bytes cover prefix, header
         // and question (28) and only the first 12 bytes of the opening SOA record.
         return Framed(Message(id, {Soa(5), A("a.home.lan", 1), Soa(5)})).substr(0, 40);
       },
       false},
      {"record running past its message",
       [](uint16_t id) {
         // Cut before framing, so prefix and message agree; it is the closing SOA's own data
         // length that reaches 3 bytes past the end.
         Bytes m = Message(id, {Soa(5), A("a.home.lan", 1), Soa(5)});
         return Framed(m.substr(0, m.size() - 3));
       },
       false},
      {"another id",
       [](uint16_t id) {
         return Framed(Message(static_cast<uint16_t>(id + 1), {Soa(5), A("a.home.lan", 1), Soa(5)}));
       },
       false},
      {"error code",
       [](uint16_t id) {
         // The low four bits hold the error code, here 5, refused. The SOAs are in order, so only
         // the code can end the transfer.
         return Framed(Message(id, {Soa(5), Soa(5)}, true, 0x8405));
       },
       false},
      {"not a reply",
       [](uint16_t id) {
         // The top bit, which marks a reply, is clear.
         return Framed(Message(id, {Soa(5), Soa(5)}, true, 0x0400));
       },
       false},
      {"another zone's question",
       [](uint16_t id) {
         return Framed(Message(id, {Soa(5), Soa(5)}, true, 0x8400, "other.lan"));
       },
       false},
      {"more than 16 MiB",
       [](uint16_t id) {
         // 260 messages of a little over 65000 bytes make about 16.9 million, just past 16 MiB
         // (16,777,216). Type 16 records are not kept, so the limit has to count what is received
         // rather than what is stored.
         Bytes big = Framed(Message(id, {{"t.home.lan", 16, 1, Bytes(65000, 'x')}}, false));
         Bytes out = Framed(Message(id, {Soa(5)}));
         for (int i = 0; i < 260; i++) out += big;
         return out + Framed(Message(id, {Soa(5)}, false));
       },
       false},
      {"an error in a later message",
       [](uint16_t id) {
         // The second message would complete the transfer but for its error code 2, so the flags
         // of every message matter, not just those of the first.
         return Framed(Message(id, {Soa(5), A("a.home.lan", 1)})) +
                Framed(Message(id, {A("b.home.lan", 2), Soa(5)}, false, 0x8402));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A primary serves a single connection, so each case gets its own; leaving the loop body joins
    // its thread.
    FakePrimary primary(c.reply, c.hold_open);
    EXPECT_EQ(Transfer(primary), 0u);
    EXPECT_EQ(Listing(), kBefore);
    EXPECT_EQ(Zone.Lock()->header.Serial, 7u);
    EXPECT_EQ(Zone.Lock()->header.RefreshedAt, 0u);
    // Records staged before the failure must be dropped: a staging list that is not empty makes a
    // later transfer give way, as the next test shows.
    EXPECT_EQ(Zone.Lock()->staging, nullptr);
    EXPECT_FALSE(FileExists(dir.File("name.db")));
  }
}

TEST_F(ZoneTransferTest, AZoneLoadFillingTheStagingListWins) {
  ASSERT_EQ(AddStagedRecord(*Zone.Lock(), kTypeA, "load.home.lan", 60, Ip("10.2.2.2"), 0, nullptr, 0), 1);
  // The reply itself is complete, so the occupied staging list is the only reason for the result
  // 0.
  FakePrimary primary([](uint16_t id) { return Framed(Message(id, {Soa(5), A("a.home.lan", 1), Soa(5)})); });
  EXPECT_EQ(Transfer(primary), 0u);
  EXPECT_EQ(Listing(), kBefore);
  ASSERT_NE(Zone.Lock()->staging, nullptr);  // the load's record is left to the load
  EXPECT_STREQ(RecordOwner(&Zone.Lock()->staging->record), "load.home.lan");
  EXPECT_EQ(Zone.Lock()->staging->next, nullptr);
}

TEST_F(ZoneTransferTest, StopEndsAWaitingTransferSoon) {
  FakePrimary primary([](uint16_t id) { return Framed(Message(id, {Soa(5), A("a.home.lan", 1)})); }, true);
  PrimaryPort = primary.port();
  ASSERT_TRUE(StartZoneTransfer(static_cast<uint64_t>(time(nullptr))));
  // Gives the transfer time to connect and read the unfinished reply, so that the stop meets it
  // while it waits for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  StopFlag = 1;
  EXPECT_TRUE(WaitForZoneTransfer(5000));
  // Well below the ten seconds for which the primary holds the line, so the end must come from
  // StopFlag and not from the connection closing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(Listing(), kBefore);
}

TEST_F(ZoneTransferTest, ScheduleFollowsRefreshAndRetry) {
  // No listener: every attempt fails at the connection.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listening: connections are refused, and keeping the socket open until the end
  // stops others from taking the port.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  PrimaryPort = ntohs(a.sin_port);

  const uint64_t now = 1'000'000;
  EXPECT_TRUE(ZoneTransferDue(now));  // never transferred
  ZoneTransferTick(static_cast<uint32_t>(now));
  ASSERT_TRUE(WaitForZoneTransfer(5000));
  // 300 is the retry interval from the zone header. The attempt is due only once that time has
  // passed, so not at now + 300 but at now + 301.
  EXPECT_EQ(Zone.Lock()->header.RetryAt, now + 300);
  EXPECT_EQ(Zone.Lock()->header.RefreshedAt, 0u);
  EXPECT_EQ(Listing(), kBefore);
  EXPECT_FALSE(ZoneTransferDue(now + 300));
  EXPECT_TRUE(ZoneTransferDue(now + 301));  // a failed attempt is retried

  Zone.Lock()->header.RefreshedAt = now;  // a completed transfer waits for Refresh
  Zone.Lock()->header.RetryAt = now;
  EXPECT_FALSE(ZoneTransferDue(now + 900));
  EXPECT_TRUE(ZoneTransferDue(now + 901));
  // The same moment was due a line earlier; without a primary address nothing is ever due.
  EditConfig([&](ServerConfig& config) { config.settings.Primary = 0; });
  EXPECT_FALSE(ZoneTransferDue(now + 901));
  EXPECT_FALSE(StartZoneTransferNow());  // nobody to ask
  close(s);
}

}  // namespace

namespace {

TEST(SerialCheck, SerialArithmetic) {
  // Newer means that candidate minus current, modulo 2^32, lies between 1 and 2^31 - 1. From
  // 0xFFFFFFFF to 0 the difference is 1, so 0 is newer; 0x7FFFFFFF is the largest step that still
  // counts.
  struct Case {
    uint32_t candidate, current;
    bool newer;
  } cases[] = {
      {2, 1, true},
      {1, 2, false},
      {5, 5, false},
      {0, 0xFFFFFFFFu, true},  // wraps around
      {0xFFFFFFFFu, 0, false},
      {0x7FFFFFFFu, 0, true},
      {0x80000000u, 0, false},  // 2^31 apart: undefined
      {2024120102u, 2024120101u, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SerialIsNewer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

// A reply to the SOA question: header, the question, one SOA whose names
// point back at the question's.
std::vector<uint8_t> SoaReply(uint16_t id, uint16_t flags, uint32_t serial, const char* qname = "\4home\3lan") {
  // The 12-byte header: id, flags, one question, one answer and two zero counts.
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            static_cast<uint8_t>(flags >> 8),
                            static_cast<uint8_t>(flags),
                            0,
                            1,
                            0,
                            1,
                            0,
                            0,
                            0,
                            0};
  // The loop stops at the string's terminating zero, so the zero byte that ends a DNS name is
  // added with the type and class that follow.
  for (const char* p = qname; *p; p++) m.push_back(static_cast<uint8_t>(*p));
  m.insert(m.end(), {0, 0, 6, 0, 1});
  // 0xC0 12 points to offset 12, the question's name right behind the header. The data length 24
  // is two such pointers of 2 bytes plus five 32-bit numbers, the serial being the first.
  m.insert(m.end(), {0xC0, 12, 0, 6, 0, 1, 0, 0, 1, 0, 0, 24, 0xC0, 12, 0xC0, 12});
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(serial >> shift));
  m.insert(m.end(), {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4});
  return m;
}

TEST(SerialCheck, ReadsTheSerialOfTheRightReplyOnly) {
  uint32_t serial = 0;
  bool truncated = false;
  std::vector<uint8_t> good = SoaReply(77, 0x8400, 2024120105u);
  ASSERT_TRUE(ReadSoaSerial(good.data(), good.size(), 77, "home.lan", &serial, &truncated));
  EXPECT_EQ(serial, 2024120105u);
  EXPECT_TRUE(ReadSoaSerial(good.data(), good.size(), 77, "HOME.lan", &serial, &truncated)) << "names without case";
  // 0x8403 carries error code 3 and 0xA400 opcode 4 in place of 0. The message cut by 10 bytes
  // still contains the whole serial, yet is refused because the record is incomplete.
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    uint16_t id;
    const char* domain;
  } refused[] = {
      {"another id", good, 78, "home.lan"},
      {"a question, not a reply", SoaReply(77, 0x0000, 1), 77, "home.lan"},
      {"NXDOMAIN", SoaReply(77, 0x8403, 1), 77, "home.lan"},
      {"another opcode", SoaReply(77, 0xA400, 1), 77, "home.lan"},
      {"another zone", SoaReply(77, 0x8400, 1, "\4work\3lan"), 77, "home.lan"},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 10), 77, "home.lan"},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), 77, "home.lan"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ReadSoaSerial(c.message.data(), c.message.size(), c.id, c.domain, &serial, &truncated)) << c.what;
    // A refused reply must not look truncated, as that would lead to a second question over TCP.
    EXPECT_FALSE(truncated) << c.what;
  }
  // 0x8600 is 0x8400 with the truncation bit 0x0200. The SOA in it is complete, but the bit alone
  // is enough to withhold the serial.
  std::vector<uint8_t> cut = SoaReply(77, 0x8600, 1);  // TC: asked again over TCP
  EXPECT_FALSE(ReadSoaSerial(cut.data(), cut.size(), 77, "home.lan", &serial, &truncated));
  EXPECT_TRUE(truncated);
}

}  // namespace
