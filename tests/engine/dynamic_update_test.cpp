/*
 * Sends hand-built DNS UPDATE messages through ProcessRequest and checks the response code, the
 * live records, the zone file, the serial and the counters. A test fills an Update with Rr
 * entries, Build turns it into wire bytes, and the fixture's Run passes those to the server code
 * and returns the response code. Records and Order then read the zone back as text lines that can
 * be compared with expected ones. The fixture's zone, statistics and temporary directory last for
 * one test, so messages sent within a test build on each other's effects. SetUp has to fill the
 * zone before the first Run.
 */
#include "server/engine/dynamic_update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "server/engine/access_list.h"
#include "common/dns_message.h"
#include "server/engine/query_processor.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/store/zone_file.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a dotted name as uncompressed DNS labels: "home.lan" becomes 4 'home' 3 'lan' 0. An empty
// string gives just the closing zero byte, which is the root name. Labels must stay within 63
// bytes, because larger length bytes have another meaning on the wire.
void PutName(Bytes& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}
// Appends high byte first, the order DNS uses: 389 (0x0185) goes out as 0x01 0x85.
void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes NameRdata(const std::string& name) {
  Bytes b;
  PutName(b, name);
  return b;
}
// inet_pton already stores the address in network order, so the four bytes are copied as they lie
// in memory. The result is the same on little-endian and big-endian hosts.
Bytes ARdata(const char* address) {
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  const auto* p = reinterpret_cast<const uint8_t*>(&a);
  return Bytes(p, p + 4);
}
// Preference comes before the exchange name, which is written without compression, so the bytes
// don't depend on where the RDATA lands in the message.
Bytes MxRdata(uint16_t preference, const std::string& exchange) {
  Bytes b;
  Put16(b, preference);
  PutName(b, exchange);
  return b;
}
// The three numbers go out separately here, while the zone keeps priority and weight packed in one
// value.
Bytes SrvRdata(uint16_t priority, uint16_t weight, uint16_t port, const std::string& target) {
  Bytes b;
  Put16(b, priority);
  Put16(b, weight);
  Put16(b, port);
  PutName(b, target);
  return b;
}

// One resource record as it goes into a message. TTL and RDATA default to zero and empty, so
// {owner, type, class} alone gives the form used for deleting a set or for a prerequisite without
// a value.
struct Rr {
  std::string owner;
  uint16_t type;
  uint16_t klass;
  uint32_t ttl = 0;
  Bytes rdata = {};
};

// An update message before encoding. The defaults give a valid zone section for home.lan, so a
// test sets just the field it wants to break.
struct Update {
  std::string zone = "home.lan";
  uint16_t zone_type = kTypeSOA;
  uint16_t zone_class = kClassIN;
  int zocount = 1;
  std::vector<Rr> prerequisites, updates;
};

// Encodes the header, one zone entry, then prerequisites and updates in that order. The zone entry
// is written once whatever zocount says, so a zocount of 0 or 2 makes the header disagree with the
// body. The two record counts do follow the vectors; tests that need a false count patch the
// finished bytes.
Bytes Build(const Update& u) {
  // The first two bytes are the message ID. In the third, the opcode sits in bits 3 to 6, so 5 <<
  // 3 gives 0x28.
  Bytes b = {0x4a, 0x21, 0x28, 0x00};  // opcode 5
  Put16(b, static_cast<uint16_t>(u.zocount));
  Put16(b, static_cast<uint16_t>(u.prerequisites.size()));
  Put16(b, static_cast<uint16_t>(u.updates.size()));
  Put16(b, 0);
  PutName(b, u.zone);
  Put16(b, u.zone_type);
  Put16(b, u.zone_class);
  for (const auto* section : {&u.prerequisites, &u.updates}) {
    for (const Rr& r : *section) {
      PutName(b, r.owner);
      Put16(b, r.type);
      Put16(b, r.klass);
      // The 32-bit TTL goes out as two 16-bit halves, high half first: 300 becomes 0x0000 0x012C.
      Put16(b, static_cast<uint16_t>(r.ttl >> 16));
      Put16(b, static_cast<uint16_t>(r.ttl));
      Put16(b, static_cast<uint16_t>(r.rdata.size()));
      b.insert(b.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  return b;
}

// Shortcut for a message with one update record and no prerequisites; tests append more records to
// the result.
Update UpdateOf(Rr r) {
  Update u;
  u.updates.push_back(std::move(r));
  return u;
}

// The order of the members matters, because each one is initialised from those above it: config
// takes its path from dir, locked comes from guarded, zone refers into locked, and state holds
// pointers to the rest. Destruction runs in reverse, so the lock is released before guarded goes
// away.
class UpdateTest : public ::testing::Test {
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
  uint8_t reply[1500];
  // Reused by each Run, which overwrites just the front. After a long message, old bytes remain
  // behind a shorter one, so a parser that read past the given length would meet stale data here.
  Bytes request = Bytes(65536);

  void SetUp() override {
    ResetLogging();
    ResetConfiguration();
    ClearZone(zone);
    ResetAccessList();
    // Points the server at the temporary directory, so that saves end up at the path ZoneFile()
    // returns.
    EditConfig([&](ServerConfig& config) {
      snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
    });
    ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 7, 0, 0, 0, 0), 1);
    Add(kTypeNS, "home.lan", 0, "ns1.home.lan");
    AddA("ns1.home.lan", "192.168.0.1");
    AddA("pc.home.lan", "192.168.0.5");
    AddA("pc.home.lan", "192.168.0.6");
    Add(kTypeMX, "pc.home.lan", 10, "mail.home.lan");
    Add(kTypeNS, "pc.home.lan", 0, "ns1.home.lan");
    Add(kTypeCNAME, "www.home.lan", 0, "pc.home.lan");
    // The value packs the SRV priority in the high 16 bits and the weight in the low 16: 1 << 16 |
    // 5 is priority 1, weight 5. The port travels in its own argument.
    ASSERT_EQ(AddRecord(zone, kTypeSRV, "_ldap._tcp.home.lan", 0, 1 << 16 | 5, 389, "pc.home.lan", 0), 1);
    uint8_t v6[16];
    ASSERT_EQ(ParseIPv6("2001:db8::1", v6), 1);
    // The address is binary and may hold zero bytes, so its length of 16 is passed explicitly; the
    // text targets above pass 0.
    ASSERT_EQ(AddRecord(zone, kTypeAAAA, "v6.home.lan", 0, 0, 0, reinterpret_cast<char*>(v6), 16), 1);
  }

  // Runs before the fixture's members are destroyed, so the zone is still locked while it is
  // emptied.
  void TearDown() override { ClearZone(zone); }

  // A failed ASSERT leaves just this helper, not the test that called it; the owner in the message
  // tells which call failed.
  void AddA(const char* owner, const char* address) {
    ASSERT_EQ(AddRecord(zone, kTypeA, owner, 0, Ip(address), 0, nullptr, 0), 1) << owner;
  }
  void Add(uint32_t type, const char* owner, uint32_t value, const char* data) {
    ASSERT_EQ(AddRecord(zone, type, owner, 0, value, 0, data, 0), 1) << owner;
  }
  // Uses EXPECT because ASSERT macros need a function returning void. Text that doesn't parse is
  // reported as a failure here.
  static uint32_t Ip(const char* text) {
    uint32_t a = 0;
    EXPECT_EQ(ParseIPv4(text, &a), 1);
    return a;
  }

  // Response code of the reply; checks the echo and the flags.
  int Run(const Bytes& message) {
    std::copy(message.begin(), message.end(), request.begin());
    IpAddress client = IpFromIPv4(htonl(INADDR_LOOPBACK));
    RequestInfo info{client, Transport::kUdp, CheckRights(client)};
    RequestOutcome outcome =
        ProcessRequest(state, info, reply, 1500, nullptr, request.data(), static_cast<int>(message.size()));
    EXPECT_EQ(outcome.action, RequestAction::kReply);
    EXPECT_EQ(outcome.length, static_cast<int>(message.size()));
    // Stops before the reply bytes are read when there is no reply of the expected length. The -1
    // can't equal a response code, since those are masked to 0 to 15.
    if (outcome.action != RequestAction::kReply || outcome.length != static_cast<int>(message.size())) return -1;
    EXPECT_EQ(reply[2], 0x80 | 0x28 | 0x04) << "QR, opcode 5 and AA";
    // From the counts onwards the reply must repeat the request byte for byte, errors included.
    // Bytes 2 and 3 are left out because they carry the flags and the response code.
    EXPECT_TRUE(std::equal(message.begin() + 4, message.end(), reply + 4));
    return reply[3] & 0x0F;
  }
  int Run(const Update& u) { return Run(Build(u)); }

  // The live records as "owner TYPE value port data" in list order.
  std::vector<std::string> Records(const char* owner) {
    std::vector<std::string> out;
    // Reading records also checks the index against the list, so a test that calls this after a
    // change covers both structures.
    EXPECT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
    for (ZoneNode* n = zone.live; n; n = n->next) {
      const ZoneRecord& r = n->record;
      // The comparison is case-sensitive, so callers pass the lower-case owner even when the
      // update spelled it differently.
      if (strcmp(RecordOwner(&r), owner) != 0) continue;
      std::string line = std::string(TypeName(r.Type)) + " " + std::to_string(r.TTL);
      if (r.Type == kTypeA) {
        char text[kIPv4TextSize];
        line += std::string(" ") + FormatIPv4(r.Value, text);
      } else if (r.Type != kTypeAAAA) {
        // The value is the MX preference, or the packed priority and weight for SRV, and the data
        // is not assumed to be terminated. Examples are "MX 3600 10 0 mail.home.lan" and, for
        // CNAME, "CNAME 120 0 0 ns1.home.lan".
        line += " " + std::to_string(r.Value) + " " + std::to_string(r.Port) + " " +
                std::string(RecordData(&r), r.DataLength);
      }
      out.push_back(line);
    }
    return out;
  }
  std::string ZoneFile() const { return dir.File("name.db"); }

  // "owner TYPE" of every live record in list order; fails when the wire
  // links (Next handles, the list head) disagree with the list.
  std::vector<std::string> Order() {
    std::vector<std::string> out;
    // A handle of 0 stands for no record: it is the expected head of an empty list and the
    // expected Next of the last node.
    EXPECT_EQ(zone.header.RecordListHead, zone.live ? zone.live->record.Handle : 0);
    EXPECT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
    for (ZoneNode* n = zone.live; n; n = n->next) {
      EXPECT_EQ(n->record.Next, n->next ? n->next->record.Handle : 0) << RecordOwner(&n->record);
      out.push_back(std::string(RecordOwner(&n->record)) + " " + TypeName(n->record.Type));
    }
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(UpdateTest, ZoneSection) {
  struct Case {
    const char* what;
    Update u;
    int rcode;
  } cases[] = {
      {"no zone",
       [] {
         Update u;
         u.zocount = 0;
         return u;
       }(),
       kRcodeFormErr},
      {"two zones",
       [] {
         Update u;
         u.zocount = 2;
         return u;
       }(),
       kRcodeFormErr},
      {"type A",
       [] {
         Update u;
         u.zone_type = kTypeA;
         return u;
       }(),
       kRcodeFormErr},
      {"class CH",
       [] {
         Update u;
         u.zone_class = 3;
         return u;
       }(),
       kRcodeFormErr},
      {"another zone",
       [] {
         Update u;
         u.zone = "example.com";
         return u;
       }(),
       kRcodeNotAuth},
      {"below the domain",
       [] {
         Update u;
         u.zone = "pc.home.lan";
         return u;
       }(),
       kRcodeNotAuth},
      {"other letter case",
       [] {
         Update u;
         u.zone = "Home.LAN";
         return u;
       }(),
       kRcodeNoError},
  };
  // One fixture serves all the cases, so the counters checked below are sums: six refused messages
  // and one accepted.
  for (const Case& c : cases) EXPECT_EQ(Run(c.u), c.rcode) << c.what;
  EXPECT_FALSE(FileExists(ZoneFile())) << "no update record: nothing written";
  EXPECT_EQ(statistics.Errors, 6u);
  EXPECT_EQ(statistics.Answers, 1u);

  Bytes header_only = Build(Update{});
  // Leaves the length byte 4 and the letters "ho", so the label runs past the end of the message.
  header_only.resize(kDnsHeaderSize + 3);  // zone name cut short
  EXPECT_EQ(Run(header_only), kRcodeFormErr);
}

TEST_F(UpdateTest, Prerequisites) {
  struct Case {
    const char* what;
    Rr pr;
    int rcode;
  } cases[] = {
      {"name in use", {"pc.home.lan", kTypeANY, kClassANY}, kRcodeNoError},
      {"name in use, unknown name", {"new.home.lan", kTypeANY, kClassANY}, kRcodeNxDomain},
      {"RRset exists", {"pc.home.lan", kTypeMX, kClassANY}, kRcodeNoError},
      {"RRset exists, none", {"www.home.lan", kTypeA, kClassANY}, kRcodeNxRrset},
      {"name not in use", {"new.home.lan", kTypeANY, kClassNONE}, kRcodeNoError},
      {"name not in use, existing", {"pc.home.lan", kTypeANY, kClassNONE}, kRcodeYxDomain},
      {"RRset absent", {"pc.home.lan", kTypeSRV, kClassNONE}, kRcodeNoError},
      {"RRset absent, present", {"pc.home.lan", kTypeA, kClassNONE}, kRcodeYxRrset},
      {"A by value", {"pc.home.lan", kTypeA, kClassIN, 0, ARdata("192.168.0.6")}, kRcodeNoError},
      {"A other value", {"pc.home.lan", kTypeA, kClassIN, 0, ARdata("192.168.0.7")}, kRcodeNxRrset},
      {"A short RDATA", {"pc.home.lan", kTypeA, kClassIN, 0, Bytes{192, 168}}, kRcodeNxRrset},
      {"MX by value", {"pc.home.lan", kTypeMX, kClassIN, 0, MxRdata(10, "MAIL.home.lan")}, kRcodeNoError},
      {"MX other preference", {"pc.home.lan", kTypeMX, kClassIN, 0, MxRdata(11, "mail.home.lan")}, kRcodeNxRrset},
      {"MX other exchange", {"pc.home.lan", kTypeMX, kClassIN, 0, MxRdata(10, "pc.home.lan")}, kRcodeNxRrset},
      {"NS by value", {"home.lan", kTypeNS, kClassIN, 0, NameRdata("ns1.home.lan")}, kRcodeNoError},
      {"CNAME by value", {"www.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("pc.home.lan")}, kRcodeNoError},
      {"CNAME other target", {"www.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("ns1.home.lan")}, kRcodeNxRrset},
      {"SRV by value",
       {"_ldap._tcp.home.lan", kTypeSRV, kClassIN, 0, SrvRdata(1, 5, 389, "pc.home.lan")},
       kRcodeNoError},
      {"SRV other port",
       {"_ldap._tcp.home.lan", kTypeSRV, kClassIN, 0, SrvRdata(1, 5, 636, "pc.home.lan")},
       kRcodeNxRrset},
      {"SRV other weight",
       {"_ldap._tcp.home.lan", kTypeSRV, kClassIN, 0, SrvRdata(1, 6, 389, "pc.home.lan")},
       kRcodeNxRrset},
      {"AAAA never matches", {"v6.home.lan", kTypeAAAA, kClassIN, 0, Bytes(16, 0)}, kRcodeNxRrset},
      {"TTL not 0", {"pc.home.lan", kTypeANY, kClassANY, 1}, kRcodeFormErr},
      {"ANY with RDATA", {"pc.home.lan", kTypeA, kClassANY, 0, ARdata("192.168.0.5")}, kRcodeFormErr},
      {"NONE with RDATA", {"new.home.lan", kTypeA, kClassNONE, 0, ARdata("192.168.0.5")}, kRcodeFormErr},
      {"class CH", {"pc.home.lan", kTypeA, 3}, kRcodeFormErr},
      {"outside the zone", {"pc.example.com", kTypeANY, kClassANY}, kRcodeNotZone},
  };
  // These messages carry no update records, so the zone stays as SetUp built it and no case can
  // influence the next.
  for (const Case& c : cases) {
    Update u;
    u.prerequisites.push_back(c.pr);
    EXPECT_EQ(Run(u), c.rcode) << c.what;
  }

  // Evaluated in order: the first failure answers, and nothing is applied.
  Update u = UpdateOf({"new.home.lan", kTypeA, kClassIN, 300, ARdata("10.0.0.1")});
  // The first prerequisite holds, the second fails because pc.home.lan has A records, and the
  // third would give NotZone. Getting YxRrset shows that checking stopped at the second.
  u.prerequisites = {
      {"pc.home.lan", kTypeANY, kClassANY}, {"pc.home.lan", kTypeA, kClassNONE}, {"zz.example.com", kTypeA, kClassANY}};
  EXPECT_EQ(Run(u), kRcodeYxRrset);
  EXPECT_TRUE(Records("new.home.lan").empty());
  EXPECT_FALSE(FileExists(ZoneFile()));
  EXPECT_EQ(statistics.Updates, 0u);
}

// The whole update section is checked before any of it is applied, so one bad record at the end
// keeps the good ones before it from taking effect.
TEST_F(UpdateTest, PrescanRefusesBeforeAnythingChanges) {
  struct Case {
    const char* what;
    Rr bad;
    int rcode;
  } cases[] = {
      {"add type ANY", {"x.home.lan", kTypeANY, kClassIN}, kRcodeFormErr},
      {"add AXFR", {"x.home.lan", kTypeAXFR, kClassIN}, kRcodeFormErr},
      {"add type 254", {"x.home.lan", 254, kClassIN}, kRcodeFormErr},
      {"delete set with TTL", {"pc.home.lan", kTypeA, kClassANY, 5}, kRcodeFormErr},
      {"delete set with RDATA", {"pc.home.lan", kTypeA, kClassANY, 0, ARdata("192.168.0.5")}, kRcodeFormErr},
      {"delete set type 253", {"pc.home.lan", 253, kClassANY}, kRcodeFormErr},
      {"delete one with TTL", {"pc.home.lan", kTypeA, kClassNONE, 5, ARdata("192.168.0.5")}, kRcodeFormErr},
      {"delete one type ANY", {"pc.home.lan", kTypeANY, kClassNONE}, kRcodeFormErr},
      {"class CH", {"pc.home.lan", kTypeA, 3, 0, ARdata("192.168.0.5")}, kRcodeFormErr},
      {"outside the zone", {"pc.example.com", kTypeA, kClassIN, 0, ARdata("10.0.0.1")}, kRcodeNotZone},
  };
  for (const Case& c : cases) {
    // The bad record comes last, behind a valid add and a valid delete. If records were applied
    // while being checked, new.home.lan would appear and pc.home.lan would lose records.
    Update u = UpdateOf({"new.home.lan", kTypeA, kClassIN, 0, ARdata("10.0.0.1")});
    u.updates.push_back({"pc.home.lan", kTypeANY, kClassANY});
    u.updates.push_back(c.bad);
    EXPECT_EQ(Run(u), c.rcode) << c.what;
  }
  EXPECT_TRUE(Records("new.home.lan").empty());
  EXPECT_EQ(Records("pc.home.lan").size(), 4u);
  EXPECT_FALSE(FileExists(ZoneFile()));
  EXPECT_EQ(statistics.Updates, 0u);

  // Delete-set of ANY type is allowed, as is a delete-one of an odd type.
  Update ok = UpdateOf({"pc.home.lan", kTypeANY, kClassANY});
  ok.updates.push_back({"v6.home.lan", kTypeAAAA, kClassNONE, 0, Bytes(16, 0)});
  EXPECT_EQ(Run(ok), kRcodeNoError);
}

TEST_F(UpdateTest, AddARecordWritesZoneFileAndCountsRepeats) {
  uint32_t serial = zone.header.Serial;
  Update u = UpdateOf({"pc7.home.lan", kTypeA, kClassIN, 300, ARdata("192.168.0.77")});
  EXPECT_EQ(Run(u), kRcodeNoError);
  EXPECT_EQ(Records("pc7.home.lan"), Lines{"A 300 192.168.0.77"});
  EXPECT_EQ(statistics.Updates, 1u);
  EXPECT_EQ(statistics.Answers, 1u);
  // The serial rises by one for the saved message. The starting value is read from the zone, so
  // the test doesn't depend on the number SetUp passes.
  EXPECT_EQ(zone.header.Serial, serial + 1);
  std::string file = ReadTextFile(ZoneFile());
  EXPECT_NE(file.find("pc7"), std::string::npos) << file;
  EXPECT_NE(file.find("192.168.0.77"), std::string::npos) << file;

  // Repeating the message changes no record, yet it is counted and saved again, so the serial
  // moves on to serial + 2.
  EXPECT_EQ(Run(u), kRcodeNoError);
  EXPECT_EQ(Records("pc7.home.lan"), Lines{"A 300 192.168.0.77"}) << "a duplicate adds nothing";
  EXPECT_EQ(statistics.Updates, 2u) << "but still counts";
  EXPECT_EQ(zone.header.Serial, serial + 2);

  // The zone file reloads into the same records.
  ClearZone(zone);
  // The header is set up afresh with a different number, so finding serial + 2 after the load
  // shows that the serial came from the file.
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "hostmaster", 1, 0, 0, 0, 0), 1);
  ASSERT_GT(LoadZoneFile(guarded, ZoneLoadMode::kStartup), 0u);
  EXPECT_EQ(zone.header.Serial, serial + 2);
  EXPECT_EQ(Records("pc7.home.lan"), Lines{"A 300 192.168.0.77"});
}

// A zone file that cannot be written is never answered as success; the
// change stays in memory and the next save that works writes it.
TEST_F(UpdateTest, FailedSaveAnswersServfail) {
  uint32_t serial = zone.header.Serial;
  EditConfig([&](ServerConfig& config) {
    // This subdirectory is never created, which makes opening the zone file for writing fail.
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/missing/", dir.path().c_str());
  });
  EXPECT_EQ(Run(UpdateOf({"pc7.home.lan", kTypeA, kClassIN, 300, ARdata("192.168.0.77")})), kRcodeServFail);
  EXPECT_EQ(zone.header.Serial, serial) << "no serial for a file not written";
  EXPECT_EQ(Records("pc7.home.lan"), Lines{"A 300 192.168.0.77"});

  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s/", dir.path().c_str());
  });
  // A different record is sent this time. Finding both addresses in the file shows that a save
  // writes the zone as it is in memory, including the change left over from the failed save.
  EXPECT_EQ(Run(UpdateOf({"pc8.home.lan", kTypeA, kClassIN, 300, ARdata("192.168.0.78")})), kRcodeNoError);
  std::string file = ReadTextFile(ZoneFile());
  EXPECT_NE(file.find("192.168.0.77"), std::string::npos) << file;
  EXPECT_NE(file.find("192.168.0.78"), std::string::npos) << file;
}

// Six adds in one message: three are stored and counted, three are passed over, and the answer is
// still NoError. Owners and targets come back in lower case, and a TTL of 0 is replaced by the
// zone's default.
TEST_F(UpdateTest, AddForms) {
  uint32_t default_ttl = zone.header.TTL;
  Update u = UpdateOf({"Mx.Home.Lan", kTypeMX, kClassIN, 600, MxRdata(5, "Mail.home.lan")});
  u.updates.push_back({"_sip._udp.home.lan", kTypeSRV, kClassIN, 0, SrvRdata(2, 3, 5060, "pc.home.lan")});
  u.updates.push_back({"alias.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("pc.home.lan")});
  u.updates.push_back({"v6new.home.lan", kTypeAAAA, kClassIN, 0, Bytes(16, 1)});  // ignored
  u.updates.push_back({"txt.home.lan", 16, kClassIN, 0, Bytes{1, 'x'}});          // ignored
  u.updates.push_back({"short.home.lan", kTypeA, kClassIN, 0, Bytes{10, 0}});     // too short: skipped
  EXPECT_EQ(Run(u), kRcodeNoError);
  EXPECT_EQ(Records("mx.home.lan"), Lines{"MX 600 5 0 mail.home.lan"});
  EXPECT_EQ(Records("_sip._udp.home.lan"),
            Lines{"SRV " + std::to_string(default_ttl) + " " + std::to_string(2 << 16 | 3) + " 5060 pc.home.lan"});
  EXPECT_EQ(Records("alias.home.lan"), Lines{"CNAME " + std::to_string(default_ttl) + " 0 0 pc.home.lan"});
  EXPECT_TRUE(Records("v6new.home.lan").empty());
  EXPECT_TRUE(Records("txt.home.lan").empty());
  EXPECT_TRUE(Records("short.home.lan").empty());
  EXPECT_EQ(statistics.Updates, 3u) << "AAAA and other types are not counted";
}

// A CNAME can't share its owner with an A record, whichever came first; the later one is dropped
// while the answer stays NoError. Of the three messages just the CNAME replacement counts as an
// update.
TEST_F(UpdateTest, CnameRules) {
  // A CNAME beside an A record is skipped silently.
  EXPECT_EQ(Run(UpdateOf({"pc.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("ns1.home.lan")})), kRcodeNoError);
  EXPECT_EQ(Records("pc.home.lan").size(), 4u);
  EXPECT_EQ(Records("pc.home.lan")[0], "A 3600 192.168.0.5");
  // An A record for a CNAME owner likewise.
  EXPECT_EQ(Run(UpdateOf({"www.home.lan", kTypeA, kClassIN, 0, ARdata("10.0.0.1")})), kRcodeNoError);
  // A CNAME replaces a CNAME.
  EXPECT_EQ(Run(UpdateOf({"www.home.lan", kTypeCNAME, kClassIN, 120, NameRdata("ns1.home.lan")})), kRcodeNoError);
  EXPECT_EQ(Records("www.home.lan"), Lines{"CNAME 120 0 0 ns1.home.lan"});
  EXPECT_EQ(statistics.Updates, 1u);
  EXPECT_NE(ReadTextFile(ZoneFile()).find("ns1.home.lan"), std::string::npos);
}

// Replacing a CNAME must not lose the old one when the new target turns out to be unusable, and a
// successful replacement must keep the record's place in the list. Middle, end and sole position
// are tried, since each involves different neighbouring links.
TEST_F(UpdateTest, CnameReplacementKeepsTheOldOneWhenTheNewIsRefused) {
  // Order() holds owner and type but neither TTL nor target, so it stays equal across a
  // replacement in place; Records() covers the changed values.
  const Lines order = Order();
  // Targets AddRecord refuses: the root, a label holding a dot (an empty
  // label in text), no RDATA at the end of the message.
  const Bytes refused[] = {NameRdata(""), Bytes{2, 'a', '.', 4, 'h', 'o', 'm', 'e', 3, 'l', 'a', 'n', 0}, Bytes{}};
  for (const Bytes& rdata : refused) {
    EXPECT_EQ(Run(UpdateOf({"www.home.lan", kTypeCNAME, kClassIN, 120, rdata})), kRcodeNoError);
    EXPECT_EQ(Records("www.home.lan"), Lines{"CNAME 3600 0 0 pc.home.lan"}) << rdata.size();
    EXPECT_EQ(Order(), order) << rdata.size();
  }
  // The file gives names inside the zone without the zone's suffix, so the untouched target
  // pc.home.lan appears as "pc".
  EXPECT_NE(ReadTextFile(ZoneFile()).find("\nwww\tCNAME\tpc\n"), std::string::npos) << ReadTextFile(ZoneFile());

  // The same target again stays, with the new TTL, in its place; so does a
  // new target.
  EXPECT_EQ(Run(UpdateOf({"www.home.lan", kTypeCNAME, kClassIN, 600, NameRdata("PC.home.lan")})), kRcodeNoError);
  EXPECT_EQ(Records("www.home.lan"), Lines{"CNAME 600 0 0 pc.home.lan"});
  EXPECT_EQ(Order(), order);
  EXPECT_EQ(Run(UpdateOf({"www.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("ns1.home.lan")})), kRcodeNoError);
  EXPECT_EQ(Records("www.home.lan"), Lines{"CNAME 3600 0 0 ns1.home.lan"});
  EXPECT_EQ(Order(), order);

  // A CNAME at the end of the list, then one alone in it.
  Add(kTypeCNAME, "last.home.lan", 0, "pc.home.lan");
  Lines longer = Order();
  EXPECT_EQ(Run(UpdateOf({"last.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("")})), kRcodeNoError);
  EXPECT_EQ(Run(UpdateOf({"last.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("ns1.home.lan")})), kRcodeNoError);
  EXPECT_EQ(Records("last.home.lan"), Lines{"CNAME 3600 0 0 ns1.home.lan"});
  EXPECT_EQ(Order(), longer);
  // Empties the live list but leaves the zone header, so only.home.lan still lies inside the zone
  // and becomes both head and tail of the list.
  ClearRecordList(zone, ZoneList::kLive);
  Add(kTypeCNAME, "only.home.lan", 0, "pc.home.lan");
  EXPECT_EQ(Run(UpdateOf({"only.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("")})), kRcodeNoError);
  EXPECT_EQ(Records("only.home.lan"), Lines{"CNAME 3600 0 0 pc.home.lan"});
  EXPECT_EQ(Run(UpdateOf({"only.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("ns1.home.lan")})), kRcodeNoError);
  EXPECT_EQ(Records("only.home.lan"), Lines{"CNAME 3600 0 0 ns1.home.lan"});
  EXPECT_EQ(Order(), Lines{"only.home.lan CNAME"});

  // A refused target for a name without a CNAME adds nothing.
  EXPECT_EQ(Run(UpdateOf({"new.home.lan", kTypeCNAME, kClassIN, 0, NameRdata("")})), kRcodeNoError);
  EXPECT_TRUE(Records("new.home.lan").empty());
}

// Updates counts update records that took effect, not the zone records they remove: deleting the A
// set of pc.home.lan removes two addresses and counts once. AddA writes to the zone directly and
// leaves the counter alone.
TEST_F(UpdateTest, DeleteForms) {
  // Class ANY, one type: the A records go, MX and NS stay.
  EXPECT_EQ(Run(UpdateOf({"pc.home.lan", kTypeA, kClassANY})), kRcodeNoError);
  EXPECT_EQ(Records("pc.home.lan"), (Lines{"MX 3600 10 0 mail.home.lan", "NS 3600 0 0 ns1.home.lan"}));
  EXPECT_EQ(statistics.Updates, 1u);

  // Class ANY, type ANY: everything but NS.
  AddA("pc.home.lan", "192.168.0.5");
  EXPECT_EQ(Run(UpdateOf({"pc.home.lan", kTypeANY, kClassANY})), kRcodeNoError);
  EXPECT_EQ(Records("pc.home.lan"), Lines{"NS 3600 0 0 ns1.home.lan"});

  // NS and SOA sets are never deleted.
  Update keep = UpdateOf({"pc.home.lan", kTypeNS, kClassANY});
  keep.updates.push_back({"home.lan", kTypeSOA, kClassANY});
  keep.updates.push_back({"home.lan", kTypeNS, kClassNONE, 0, NameRdata("ns1.home.lan")});
  EXPECT_EQ(Run(keep), kRcodeNoError);
  EXPECT_EQ(Records("pc.home.lan"), Lines{"NS 3600 0 0 ns1.home.lan"});
  EXPECT_EQ(Records("home.lan"), Lines{"NS 3600 0 0 ns1.home.lan"});
  // The three attempts on NS and SOA are answered with NoError but add nothing to the counter.
  EXPECT_EQ(statistics.Updates, 2u);

  // Class NONE: exactly the record with that value.
  AddA("pc7.home.lan", "192.168.0.77");
  AddA("pc7.home.lan", "192.168.0.78");
  Update one = UpdateOf({"pc7.home.lan", kTypeA, kClassNONE, 0, ARdata("192.168.0.77")});
  one.updates.push_back({"v6.home.lan", kTypeAAAA, kClassNONE, 0, Bytes(16, 0)});
  one.updates.push_back({"_ldap._tcp.home.lan", kTypeSRV, kClassNONE, 0, SrvRdata(1, 5, 389, "pc.home.lan")});
  one.updates.push_back({"www.home.lan", kTypeCNAME, kClassNONE, 0, NameRdata("other.home.lan")});
  EXPECT_EQ(Run(one), kRcodeNoError);
  EXPECT_EQ(Records("pc7.home.lan"), Lines{"A 3600 192.168.0.78"});
  EXPECT_EQ(Records("v6.home.lan").size(), 1u) << "AAAA never matches by value";
  EXPECT_TRUE(Records("_ldap._tcp.home.lan").empty());
  EXPECT_EQ(Records("www.home.lan").size(), 1u);
  // Two of the four deletes found their record, the A and the SRV, which takes the counter from 2
  // to 4. The AAAA delete and the CNAME delete with another target matched nothing.
  EXPECT_EQ(statistics.Updates, 4u);
  EXPECT_EQ(ReadTextFile(ZoneFile()).find("192.168.0.77"), std::string::npos);
}

// The prerequisite holds, so the message succeeds, but without update records there is no save and
// no new serial.
TEST_F(UpdateTest, NoUpdateRecordsWritesNothing) {
  Update u;
  u.prerequisites.push_back({"pc.home.lan", kTypeA, kClassIN, 0, ARdata("192.168.0.5")});
  uint32_t serial = zone.header.Serial;
  EXPECT_EQ(Run(u), kRcodeNoError);
  EXPECT_FALSE(FileExists(ZoneFile()));
  EXPECT_EQ(zone.header.Serial, serial);
}

TEST_F(UpdateTest, MalformedSections) {
  // The record ends in type (2 bytes), class (2), TTL (4), RDLENGTH (2) and a 4-byte address; the
  // offsets below count back from the end. Cutting 12 bytes leaves the record ending right after
  // its type, and cutting 1 leaves three of the four address bytes.
  Bytes good = Build(UpdateOf({"pc7.home.lan", kTypeA, kClassIN, 0, ARdata("192.168.0.77")}));
  // Cut inside the fixed fields, and inside the RDATA.
  for (size_t cut : {good.size() - 12, good.size() - 1}) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_EQ(Run(b), kRcodeFormErr) << cut;
  }
  // An RDLENGTH beyond the end.
  Bytes long_rdata = good;
  // The fifth byte from the end is the low byte of RDLENGTH. It changes from 4 to 64 while four
  // bytes follow.
  long_rdata[long_rdata.size() - 5] = 0x40;
  EXPECT_EQ(Run(long_rdata), kRcodeFormErr);
  // A prerequisite cut short.
  Update pr;
  pr.prerequisites.push_back({"pc.home.lan", kTypeA, kClassIN, 0, ARdata("192.168.0.5")});
  Bytes p = Build(pr);
  p.pop_back();
  EXPECT_EQ(Run(p), kRcodeFormErr);
  // A compression loop as owner: the name ends, the record is outside the zone.
  Bytes loop = Build(Update{});
  // An update message reuses the NSCOUNT field as its update count. The record is appended by hand
  // after Build, so the count has to be patched to match.
  loop[kOffsetNsCount + 1] = 1;
  size_t at = loop.size();
  loop.push_back(0xC0);
  // The pointer refers to its own position: 12 header bytes, 10 for the name home.lan and 4 for
  // type and class put it at 26, giving 0xC0 0x1A. One byte is enough for the offset as long as it
  // stays below 256.
  loop.push_back(static_cast<uint8_t>(at));
  // Type, class, the two halves of the TTL and an RDLENGTH of 4, so the owner is the one thing
  // wrong with the record.
  for (uint16_t v : {uint16_t{kTypeA}, kClassIN, uint16_t{0}, uint16_t{0}, uint16_t{4}}) Put16(loop, v);
  loop.insert(loop.end(), {10, 0, 0, 1});
  EXPECT_EQ(Run(loop), kRcodeNotZone);
  EXPECT_TRUE(Records("pc7.home.lan").empty());
  EXPECT_EQ(statistics.Updates, 0u);
  EXPECT_FALSE(FileExists(ZoneFile()));

  // Counts larger than the records present: reading stops at the end.
  Bytes more = good;
  // Claims three updates where one is present. Unlike a record cut in the middle, records that are
  // absent altogether are no error, and the one that is there gets applied.
  more[kOffsetNsCount + 1] = 3;
  EXPECT_EQ(Run(more), kRcodeNoError);
  EXPECT_EQ(Records("pc7.home.lan"), Lines{"A 3600 192.168.0.77"});
}

// With access control on, neither "Q" nor "Q Z" allows an update; "U" does. The two refused
// messages leave the counter alone, so it ends at 1.
TEST_F(UpdateTest, NeedsTheUpdateRight) {
  EditConfig([&](ServerConfig& config) { config.settings.AccessControl = 1; });
  struct Case {
    const char* rights;
    int rcode;
  } cases[] = {{"Q,*", kRcodeRefused}, {"Q Z,*", kRcodeRefused}, {"U,*", kRcodeNoError}};
  for (const Case& c : cases) {
    // Each pass overwrites the same entry and reloads the list, so the rights of the previous case
    // don't carry over.
    ASSERT_EQ(WriteSetting("Access", "0", c.rights), 1);
    LoadAccessList();
    EXPECT_EQ(Run(UpdateOf({"pc7.home.lan", kTypeA, kClassIN, 0, ARdata("192.168.0.77")})), c.rcode) << c.rights;
  }
  EXPECT_EQ(statistics.Updates, 1u);
}

TEST_F(UpdateTest, LogLines) {
  LogMode.store(2);
  testing::internal::CaptureStdout();
  // The log is opened after the capture has begun, and flushed before the captured text is
  // fetched; lines still buffered at that point would be absent from it.
  OpenLog(dir.path().c_str());
  Update u = UpdateOf({"pc7.home.lan", kTypeA, kClassIN, 300, ARdata("192.168.0.77")});
  u.prerequisites.push_back({"pc.home.lan", kTypeANY, kClassANY});
  Run(u);
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  // One message yields all these lines. Class ANY is printed by number, "Class 255", while type
  // ANY has a name. Each line is searched for by itself, so their order is not checked.
  for (const char* line : {" prequisite pc.home.lan 0 Class 255 ANY\n", " prequisites ok 1\n",
                           " prescan pc7.home.lan 300 IN A\n", " prescan ok\n", " update pc7.home.lan 300 IN A\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

}  // namespace
