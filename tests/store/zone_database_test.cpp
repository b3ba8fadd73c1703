/*
 * Exercises the zone store through its free functions: records are added to a live or a staging
 * list, looked up, moved, removed and swapped in, and the lists and header are then read back
 * directly. The fixture owns a guarded zone, keeps it locked for the length of a test and passes
 * it by reference to the code under test. Small helpers walk one chain at a time (list, owner,
 * wildcard, address) so that a test can compare the order in each chain with the order in the
 * list. Many tests first set a domain, because classification and zone lookup depend on it. Index
 * consistency is checked within the tests that change lists and again when a fixture test ends.
 */
#include "server/store/zone_database.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A text that fails to
// parse therefore marks the test as failed but still hands a value to the caller.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(ParseIPv4(text, &a), 1) << text;
  return a;
}

// Follows the next pointers rather than any index, so the result is the true list order. The
// pointers refer to records inside the nodes: they stay good while a node is unlinked and linked
// again, but not once it is removed or the list is freed. Tests that remove records copy handles
// first.
std::vector<const ZoneRecord*> Records(const ZoneDatabase& zone, ZoneList list) {
  std::vector<const ZoneRecord*> out;
  for (const ZoneNode* n = list == ZoneList::kLive ? zone.live : zone.staging; n; n = n->next)
    out.push_back(&n->record);
  return out;
}

std::string Owner(const ZoneRecord* r) { return RecordOwner(r); }
// Built from DataLength, not from a terminator, so a wrong stored length shows up as a wrong
// string.
std::string Text(const ZoneRecord* r) { return std::string(RecordData(r), r->DataLength); }

// The address fd00::1, the form in which the dump test expects to see it printed.
const uint8_t kV6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class ZoneDatabaseTest : public ::testing::Test {
 protected:
  // Declaration order matters here. The lock is taken from the guarded zone and the reference from
  // the lock, so they must be initialised in this order; destruction runs in reverse and gives up
  // the lock before the zone goes.
  GuardedZone guarded;
  // Held by the test's thread throughout; the lock is recursive, so the
  // code under test takes it again.
  LockedZone locked = guarded.Lock();
  ZoneDatabase& zone = *locked;

  // The configuration is shared by the whole process, so it is reset before each test.
  // DhcpDomainCname is switched on because a DHCP domain name is classified as 3 only with that
  // setting at 1.
  void SetUp() override {
    ResetConfiguration();
    EditConfig([&](ServerConfig& config) { config.settings.DhcpDomainCname = 1; });
    ClearZone(zone);
  }
  // The index checks must come before ClearZone, which would wipe the state they compare. They run
  // after every test on this fixture, so a test without checks of its own still fails if it leaves
  // an index out of step with its list.
  void TearDown() override {
    EXPECT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
    EXPECT_TRUE(ZoneIndexMatches(zone, ZoneList::kStaging));
    ClearZone(zone);
  }

  // The zeros leave serial, timers and TTL as they are. A failing ASSERT returns from this helper
  // only; the calling test goes on.
  void Domain(const char* domain) { ASSERT_EQ(SetZoneHeader(zone, domain, "ns1", "postmaster", 0, 0, 0, 0, 0), 1); }
};

TEST_F(ZoneDatabaseTest, OwnerIsStoredLowerCaseWithoutTrailingDot) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "Host.Local.", 0, Ip("192.168.0.5"), 0, nullptr, 0), 1);
  auto r = Records(zone, ZoneList::kLive);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Owner(r[0]), "host.local");
  EXPECT_EQ(r[0]->NameLength, 10);
  EXPECT_EQ(r[0]->DataLength, 0);
  EXPECT_EQ(r[0]->Value, Ip("192.168.0.5"));
  // 40 fixed bytes plus the 10 of "host.local"; an A record keeps its address in Value and adds no
  // data bytes.
  EXPECT_EQ(RecordBlockSize(r[0]), 50u);

  // All three spellings reduce to the stored "host.local", so each is a duplicate and must return
  // 0 without growing the list.
  for (const char* again : {"Host.Local.", "host.local", "HOST.LOCAL"}) {
    EXPECT_EQ(AddRecord(zone, kTypeA, again, 0, Ip("192.168.0.5"), 0, nullptr, 0), 0) << again;
  }
  EXPECT_EQ(Records(zone, ZoneList::kLive).size(), 1u);
}

TEST_F(ZoneDatabaseTest, RecordsKeepTheOrderAddedAndLookupsFindTheFirst) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeMX, "pc.home.lan", 0, 10, 0, "mail.home.lan", 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.home.lan", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);
  auto r = Records(zone, ZoneList::kLive);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]->Value, Ip("10.0.0.1"));
  EXPECT_EQ(r[1]->Type, kTypeMX);
  EXPECT_EQ(r[2]->Value, Ip("10.0.0.2"));

  // Comparing addresses proves that the lookup returns the very node in the list. ANY accepts
  // whichever type comes first, here the A record at r[0].
  EXPECT_EQ(&FindRecord(zone, ZoneList::kLive, "pc.home.lan", kTypeA)->record, r[0]);
  EXPECT_EQ(&FindRecord(zone, ZoneList::kLive, "pc.home.lan", kTypeMX)->record, r[1]);
  EXPECT_EQ(&FindRecord(zone, ZoneList::kLive, "pc.home.lan", kTypeANY)->record, r[0]);
  EXPECT_EQ(FindRecord(zone, ZoneList::kLive, "pc.home.lan", kTypeNS), nullptr);
  // "home.lan" is only the parent of an owner and has no records itself, so even ANY finds
  // nothing. The same name in the staging list is a separate matter and is empty too.
  EXPECT_EQ(FindRecord(zone, ZoneList::kLive, "home.lan", kTypeANY), nullptr);
  EXPECT_EQ(FindRecord(zone, ZoneList::kStaging, "pc.home.lan", kTypeANY), nullptr);

  EXPECT_EQ(&FindAddressRecord(zone, Ip("10.0.0.2"))->record, r[2]);
  EXPECT_EQ(FindAddressRecord(zone, Ip("10.0.0.3")), nullptr);
  // An MX record keeps its preference in Value, the field where an A record keeps its address. The
  // address lookup has to go by type as well as by value.
  EXPECT_EQ(FindAddressRecord(zone, 10), nullptr) << "the MX preference is no address";
}

TEST_F(ZoneDatabaseTest, CnameOwnsItsNameAlone) {
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  // The rule works in both directions: a CNAME is refused where any record exists, and below, any
  // record is refused where a CNAME exists, a second CNAME with another target included.
  EXPECT_EQ(AddRecord(zone, kTypeCNAME, "pc.home.lan", 0, 0, 0, "other.home.lan", 0), 0);

  ASSERT_EQ(AddRecord(zone, kTypeCNAME, "www.home.lan", 0, 0, 0, "pc.home.lan", 0), 1);
  EXPECT_EQ(AddRecord(zone, kTypeA, "www.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 0);
  // Capitals and the trailing dot must be normalised before the conflict check, or this spelling
  // would slip in beside the CNAME.
  EXPECT_EQ(AddRecord(zone, kTypeMX, "WWW.home.lan.", 0, 10, 0, "pc.home.lan", 0), 0);
  EXPECT_EQ(AddRecord(zone, kTypeCNAME, "www.home.lan", 0, 0, 0, "elsewhere.home.lan", 0), 0);
  EXPECT_EQ(Records(zone, ZoneList::kLive).size(), 2u);
}

// The arguments of AddRecord that vary between cases. A data_length of 0 goes with text that ends
// in NUL, or with no data at all; raw AAAA bytes need their 16, since they may contain zeros.
struct Rec {
  uint32_t type;
  uint32_t value;
  uint16_t port;
  const char* data;
  int data_length;
};

// The default owner puts both records of a case on one name, which is what makes them candidates
// for a duplicate.
int Add(ZoneDatabase& zone, const Rec& r, const char* owner = "x.home.lan") {
  return AddRecord(zone, r.type, owner, 0, r.value, r.port, r.data, r.data_length);
}

TEST_F(ZoneDatabaseTest, DuplicateRulesPerType) {
  const char* v6 = reinterpret_cast<const char*>(kV6);
  uint8_t other6[16];
  memcpy(other6, kV6, 16);
  other6[15] = 2;
  // SRV keeps priority in the upper 16 bits of Value and weight in the lower: 1 << 16 | 5 is
  // 65541, and adding 1 gives weight 6 with the priority unchanged.
  const uint32_t prio1_weight5 = 1u << 16 | 5;
  // Each case adds first, then second, and added is the result of the second call. Text targets
  // compare without case and in full length, so "ns.home" differs from "ns.home.lan". For SRV the
  // priority, weight and target decide and the port does not. The MX and NS pair has equal Value
  // and data, so only the type tells them apart.
  struct {
    const char* what;
    Rec first, second;
    int added;
  } cases[] = {
      {"A same address", {kTypeA, 1, 0, nullptr, 0}, {kTypeA, 1, 0, nullptr, 0}, 0},
      {"NS same target, other case", {kTypeNS, 0, 0, "ns.home.lan", 0}, {kTypeNS, 0, 0, "NS.Home.lan", 0}, 0},
      {"NS other target", {kTypeNS, 0, 0, "ns.home.lan", 0}, {kTypeNS, 0, 0, "ns2.home.lan", 0}, 1},
      {"NS target that is a prefix", {kTypeNS, 0, 0, "ns.home.lan", 0}, {kTypeNS, 0, 0, "ns.home", 0}, 1},
      {"MX same preference and exchange", {kTypeMX, 10, 0, "mail.x", 0}, {kTypeMX, 10, 0, "MAIL.x", 0}, 0},
      {"MX other preference", {kTypeMX, 10, 0, "mail.x", 0}, {kTypeMX, 20, 0, "mail.x", 0}, 1},
      {"MX other exchange", {kTypeMX, 10, 0, "mail.x", 0}, {kTypeMX, 10, 0, "mail2.x", 0}, 1},
      {"AAAA same bytes", {kTypeAAAA, 0, 0, v6, 16}, {kTypeAAAA, 0, 0, v6, 16}, 0},
      {"AAAA one byte apart",
       {kTypeAAAA, 0, 0, v6, 16},
       {kTypeAAAA, 0, 0, reinterpret_cast<const char*>(other6), 16},
       1},
      {"SRV only the port differs",
       {kTypeSRV, prio1_weight5, 389, "dc.x", 0},
       {kTypeSRV, prio1_weight5, 636, "dc.x", 0},
       0},
      {"SRV other weight", {kTypeSRV, prio1_weight5, 389, "dc.x", 0}, {kTypeSRV, prio1_weight5 + 1, 389, "dc.x", 0}, 1},
      {"SRV other priority", {kTypeSRV, prio1_weight5, 389, "dc.x", 0}, {kTypeSRV, 2u << 16 | 5, 389, "dc.x", 0}, 1},
      {"SRV other target", {kTypeSRV, prio1_weight5, 389, "dc.x", 0}, {kTypeSRV, prio1_weight5, 389, "dc2.x", 0}, 1},
      {"A and AAAA share a name", {kTypeA, 1, 0, nullptr, 0}, {kTypeAAAA, 0, 0, v6, 16}, 1},
      {"MX and NS with one target", {kTypeMX, 0, 0, "h.x", 0}, {kTypeNS, 0, 0, "h.x", 0}, 1},
      {"other types are never duplicates", {99, 7, 0, nullptr, 0}, {99, 7, 0, nullptr, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearZone(zone);
    ASSERT_EQ(Add(zone, c.first), 1);
    EXPECT_EQ(Add(zone, c.second), c.added);
    // One record from the first add, plus one if the second was accepted: 1 + 0 or 1 + 1.
    EXPECT_EQ(Records(zone, ZoneList::kLive).size(), 1u + c.added);
    // The same record under a different owner goes in whatever the second add returned, so the
    // comparison is confined to one name.
    EXPECT_EQ(Add(zone, c.second, "y.home.lan"), 1) << "another owner never collides";
  }
}

TEST_F(ZoneDatabaseTest, DataIsStoredAsGiven) {
  // A name given as data is normalised like an owner: lower case, with the final dot dropped,
  // which leaves the 10 characters of "target.com".
  ASSERT_EQ(AddRecord(zone, kTypeCNAME, "alias", 0, 0, 0, "Target.COM.", 0), 1);
  // Bytes that look like capitals or NUL must survive in an address.
  const uint8_t raw[16] = {0x41, 0x5A, 0, 0x2E, 0, 0, 0, 0, 0, 0, 0, 0, 0x4D, 0, 0, 0x42};
  // The byte 0x2E is also the code of a dot. With type AAAA and length 16 the bytes must bypass
  // the name handling entirely.
  ASSERT_EQ(AddRecord(zone, kTypeAAAA, "v6", 0, 0, 0, reinterpret_cast<const char*>(raw), 16), 1);
  ASSERT_EQ(AddRecord(zone, kTypeSRV, "_sip._udp", 0, 3u << 16 | 4, 5060, "pbx", 0), 1);

  auto r = Records(zone, ZoneList::kLive);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(Text(r[0]), "target.com");
  EXPECT_EQ(r[0]->DataLength, 10);
  // A terminator follows the text although DataLength does not count it; the EXPECT_STREQ on the
  // SRV target below relies on that.
  EXPECT_EQ(RecordData(r[0])[10], '\0');
  // 40 fixed bytes, 5 for "alias" and 10 for "target.com", 55 in all.
  EXPECT_EQ(RecordBlockSize(r[0]), 40u + 5 + 10);

  EXPECT_EQ(r[1]->DataLength, 16);
  EXPECT_EQ(memcmp(RecordData(r[1]), raw, 16), 0);

  EXPECT_EQ(r[2]->Value, 3u << 16 | 4);
  EXPECT_EQ(r[2]->Port, 5060);
  EXPECT_STREQ(RecordData(r[2]), "pbx");
}

TEST_F(ZoneDatabaseTest, RefusesTextsThatCannotBeEncoded) {
  // The longest name has 3 × 63 + 61 = 250 letters and 3 dots, 253 characters. On the wire the
  // letters gain four length bytes and the closing root byte, which makes 255.
  const std::string l63(63, 'a'), l64(64, 'a');
  // 253 characters: 255 bytes on the wire, the most a name may take.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');
  // The extra letter makes the last label 62 long, still within the 63 allowed, so only the total
  // length can be the reason for refusal.
  const std::string too_long = longest + "a";
  // Owner and target are held to the same rules. One trailing dot is dropped, as other tests show,
  // but "target.lan.." still ends in an empty label after that and is refused; "." leaves nothing
  // at all.
  struct {
    std::string owner;
    std::string data;  // CNAME target
    int added;
  } cases[] = {
      {"ok.lan", "target.lan", 1},  {l63 + ".lan", "target.lan", 1}, {longest, "target.lan", 1},
      {"ok.lan", longest, 1},       {too_long, "target.lan", 0},     {std::string(300, 'a'), "target.lan", 0},
      {"", "target.lan", 0},        {".", "target.lan", 0},          {"a..lan", "target.lan", 0},
      {".a.lan", "target.lan", 0},  {l64 + ".lan", "target.lan", 0}, {"ok.lan", "", 0},
      {"ok.lan", "target..lan", 0}, {"ok.lan", ".target.lan", 0},    {"ok.lan", "target.lan..", 0},
      {"ok.lan", l64 + ".lan", 0},  {"ok.lan", too_long, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner.substr(0, 20) + " -> " + c.data.substr(0, 20));
    // Several cases share the owner "ok.lan". Without clearing, the CNAME of an earlier case would
    // refuse the later ones for the wrong reason.
    ClearZone(zone);
    EXPECT_EQ(AddRecord(zone, kTypeCNAME, c.owner.c_str(), 0, 0, 0, c.data.c_str(), 0), c.added);
    EXPECT_EQ(Records(zone, ZoneList::kLive).size(), static_cast<size_t>(c.added));
  }
}

TEST_F(ZoneDatabaseTest, ZeroTtlTakesTheHeaderTtl) {
  // The TTL is settled when the record is added. This one takes the 3600 of a cleared header and
  // keeps it after the header changes to 600 below.
  ASSERT_EQ(AddRecord(zone, kTypeA, "a", 0, 1, 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "b", 42, 1, 0, nullptr, 0), 1);
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "postmaster", 0, 0, 0, 0, 600), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "c", 0, 1, 0, nullptr, 0), 1);
  // Staged records take their default from the same header as live ones.
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "d", 0, 1, 0, nullptr, 0), 1);
  auto r = Records(zone, ZoneList::kLive);
  EXPECT_EQ(r[0]->TTL, 3600u);
  EXPECT_EQ(r[1]->TTL, 42u);
  EXPECT_EQ(r[2]->TTL, 600u);
  EXPECT_EQ(Records(zone, ZoneList::kStaging)[0]->TTL, 600u);
}

TEST_F(ZoneDatabaseTest, HandlesChainTheListAndAreNeverReused) {
  // Collects handles over both rounds, so those given out after the second ClearZone are compared
  // with those of the first. A handle kept from before a clear can thus never name a newer record.
  std::vector<uint64_t> seen;
  for (int round = 0; round < 2; round++) {
    ClearZone(zone);
    EXPECT_EQ(zone.header.RecordListHead, 0u);
    for (const char* owner : {"a", "b", "c"}) {
      ASSERT_EQ(AddRecord(zone, kTypeA, owner, 0, 1, 0, nullptr, 0), 1);
    }
    auto r = Records(zone, ZoneList::kLive);
    // Next holds the follower's handle rather than a pointer, and 0 ends the chain. That is why a
    // record must never have handle 0, and why the list head is 0 when the zone is empty.
    EXPECT_EQ(zone.header.RecordListHead, r[0]->Handle);
    EXPECT_EQ(r[0]->Next, r[1]->Handle);
    EXPECT_EQ(r[1]->Next, r[2]->Handle);
    EXPECT_EQ(r[2]->Next, 0u);
    for (auto* rec : r) {
      EXPECT_NE(rec->Handle, 0u);
      for (uint64_t h : seen) EXPECT_NE(rec->Handle, h);
      seen.push_back(rec->Handle);
    }
  }
  // The staging list chains the same way but leaves the live head alone.
  uint64_t head = zone.header.RecordListHead;
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "s1", 0, 1, 0, nullptr, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "s2", 0, 1, 0, nullptr, 0), 1);
  auto s = Records(zone, ZoneList::kStaging);
  EXPECT_EQ(s[0]->Next, s[1]->Handle);
  EXPECT_EQ(zone.header.RecordListHead, head);
}

TEST_F(ZoneDatabaseTest, ClassifyNameByDomainSuffix) {
  Domain("home.lan");
  // The comparison is on the plain ending of the name: "myhome.lan" gives 1 although no dot
  // precedes "home.lan". FindZone differs here and wants a whole label.
  struct {
    const char* name;
    int result;
  } cases[] = {
      {"pc.home.lan", 1}, {"home.lan", 1}, {"myhome.lan", 1}, {"pc.other", 0}, {"lan", 0}, {"home.lan.x", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyName(zone, c.name), c.result) << c.name;

  // With no domain set, a name without a dot gives 1 and a dotted name gives 0.
  ClearZone(zone);
  EXPECT_EQ(ClassifyName(zone, "printer"), 1);
  EXPECT_EQ(ClassifyName(zone, "printer.x"), 0);
}

TEST_F(ZoneDatabaseTest, ClassifyNameByDhcpDomain) {
  // The text and its length are separate fields and must be set together; "corp.example" has 12
  // characters.
  strcpy(zone.dhcp_domain, "corp.example");
  zone.dhcp_domain_length = 12;
  // A result of 3 needs the name to end in the DHCP domain, the setting at 1 and domain_was_empty
  // true. With the flag false the result drops to 1, and with the setting at 0 to 0. A name in the
  // zone's own domain gives 1 either way, and "printer" shows that the dotless rule still holds
  // while a DHCP domain is set.
  struct {
    const char* domain;  // empty: none set
    int cname_setting;
    bool domain_was_empty;
    const char* name;
    int result;
  } cases[] = {
      {"home.lan", 1, true, "pc.corp.example", 3},
      {"home.lan", 1, false, "pc.corp.example", 1},
      {"home.lan", 0, true, "pc.corp.example", 0},
      {"home.lan", 1, true, "corp.example", 3},
      {"home.lan", 1, true, "example", 0},
      {"home.lan", 1, true, "pc.home.lan", 1},
      {"", 1, true, "pc.corp.example", 3},
      {"", 0, true, "pc.corp.example", 0},
      {"", 1, true, "printer", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.name + " setting " + std::to_string(c.cname_setting) +
                 (c.domain_was_empty ? " was empty" : ""));
    // The domain is emptied by hand because SetZoneHeader refuses an empty domain and would leave
    // the previous case's domain in place.
    zone.header.Domain[0] = '\0';
    zone.header.DomainLength = 0;
    if (c.domain[0]) Domain(c.domain);
    EditConfig([&](ServerConfig& config) { config.settings.DhcpDomainCname = c.cname_setting; });
    zone.domain_was_empty = c.domain_was_empty;
    EXPECT_EQ(ClassifyName(zone, c.name), c.result);
  }
}

TEST_F(ZoneDatabaseTest, LocalFlagIsBitZeroOfTheClassification) {
  Domain("home.lan");
  strcpy(zone.dhcp_domain, "corp.example");
  zone.dhcp_domain_length = 12;
  zone.domain_was_empty = true;
  // The three owners classify as 1, 3 and 0, and 3 & 1 is 1, so the first two count as local. The
  // capitals in the first owner must not change that.
  ASSERT_EQ(AddRecord(zone, kTypeA, "PC.Home.Lan", 0, 1, 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.corp.example", 0, 1, 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "pc.other", 0, 1, 0, nullptr, 0), 1);
  auto r = Records(zone, ZoneList::kLive);
  EXPECT_EQ(r[0]->LocalFlag, 1);
  EXPECT_EQ(r[1]->LocalFlag, 1);
  EXPECT_EQ(r[2]->LocalFlag, 0);
}

TEST_F(ZoneDatabaseTest, FindZoneMatchesTheDomainOrBelow) {
  EXPECT_EQ(FindZone(zone, "home.lan"), nullptr) << "no domain set";
  EXPECT_EQ(FindZone(zone, "anything"), nullptr);
  Domain("home.lan");
  // A match must begin at a label: "pc.home.lan" is below the domain, while "xhome.lan" and
  // "a.xhome.lan" only end in the same letters. Case is ignored, and a hit returns the zone's own
  // header.
  struct {
    const char* name;
    bool found;
  } cases[] = {
      {"a.b.HOME.lan", true}, {"home.lan", true},    {"HOME.LAN", true}, {"pc.home.lan", true},  {"xhome.lan", false},
      {"lan", false},         {"home.lan.x", false}, {"", false},        {"a.xhome.lan", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindZone(zone, c.name), c.found ? &zone.header : nullptr) << c.name;
  }
}

TEST_F(ZoneDatabaseTest, SetZoneHeaderQualifiesServerAndAdministrator) {
  // Fills the numbers with distinct values so that the zeros of the next call can be seen to leave
  // each one alone.
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns0", "x", 5, 6, 7, 8, 9), 1);
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "Postmaster", 0, 0, 0, 0, 0), 1);
  const ZoneHeader& h = zone.header;
  EXPECT_STREQ(h.Domain, "home.lan");
  EXPECT_EQ(h.DomainLength, 8);
  // Names without a dot are completed in steps: "ns1" gets the domain, then "Postmaster" gets the
  // finished server name. The server therefore has to be settled before the administrator.
  EXPECT_STREQ(h.Server, "ns1.home.lan");
  EXPECT_STREQ(h.Administrator, "Postmaster.ns1.home.lan");
  EXPECT_EQ(h.Serial, 5u);
  EXPECT_EQ(h.Refresh, 6u);
  EXPECT_EQ(h.Retry, 7u);
  EXPECT_EQ(h.Expire, 8u);
  EXPECT_EQ(h.TTL, 9u);

  // Dotted names stay as they are; non-zero numbers replace.
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "dns.example.com", "hostmaster.example.com", 10, 0, 0, 0, 300), 1);
  EXPECT_STREQ(h.Server, "dns.example.com");
  EXPECT_STREQ(h.Administrator, "hostmaster.example.com");
  EXPECT_EQ(h.Serial, 10u);
  EXPECT_EQ(h.Refresh, 6u);
  EXPECT_EQ(h.TTL, 300u);

  // The header's own texts given back keep it as it is.
  ASSERT_EQ(SetZoneHeader(zone, h.Domain, h.Server, h.Administrator, 0, 0, 0, 0, 0), 1);
  EXPECT_STREQ(h.Domain, "home.lan");
  EXPECT_STREQ(h.Server, "dns.example.com");
  EXPECT_STREQ(h.Administrator, "hostmaster.example.com");

  // An empty domain changes nothing.
  ZoneHeader before = h;
  // All the other arguments are usable and the numbers non-zero, so anything written ahead of the
  // domain check would show in the comparison.
  EXPECT_EQ(SetZoneHeader(zone, "", "ns9", "admin", 1, 1, 1, 1, 1), 0);
  EXPECT_EQ(memcmp(&before, &h, sizeof before), 0);
}

TEST_F(ZoneDatabaseTest, ServerNamedLikeTheDomainBecomesThisHost) {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  std::string expected = host;
  // The host name is used as the system gives it when it contains a dot; a bare name such as "box"
  // becomes "box.home.lan".
  if (expected.find('.') == std::string::npos) expected += ".home.lan";

  // The server name differs from the domain in case only, so the comparison that triggers the
  // replacement must ignore case.
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "HOME.lan", "postmaster", 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(std::string(zone.header.Server), expected);
  EXPECT_EQ(std::string(zone.header.Administrator), "postmaster." + expected);
}

TEST_F(ZoneDatabaseTest, ReplaceLiveListSwapsInTheStagedRecords) {
  Domain("home.lan");
  ASSERT_EQ(AddRecord(zone, kTypeA, "old.home.lan", 0, 1, 0, nullptr, 0), 1);
  // Staging has its own duplicate check: the live record may come again.
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "old.home.lan", 0, 1, 0, nullptr, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "pc.new.lan", 0, 2, 0, nullptr, 0), 1);
  EXPECT_EQ(AddStagedRecord(zone, kTypeA, "pc.new.lan", 0, 2, 0, nullptr, 0), 0);
  ASSERT_EQ(AddStagedRecord(zone, kTypeCNAME, "www.new.lan", 0, 0, 0, "pc.new.lan", 0), 1);
  auto live_before = Records(zone, ZoneList::kLive);
  ASSERT_EQ(live_before.size(), 1u);
  EXPECT_EQ(FindRecord(zone, ZoneList::kLive, "pc.new.lan", kTypeA), nullptr);
  ASSERT_NE(FindRecord(zone, ZoneList::kStaging, "pc.new.lan", kTypeA), nullptr);
  auto staged = Records(zone, ZoneList::kStaging);
  // Flags are worked out when a record is staged, against the domain of that moment: with
  // "home.lan" set, the first is local and the second is not.
  EXPECT_EQ(staged[0]->LocalFlag, 1);
  EXPECT_EQ(staged[1]->LocalFlag, 0);
  // Handles are copied as numbers, so that after the swap they can be compared without touching
  // the old record pointers.
  std::vector<uint64_t> staged_handles;
  for (auto* rec : staged) staged_handles.push_back(rec->Handle);

  // The load brought another domain with it.
  Domain("new.lan");
  time_t start = time(nullptr);
  // Takes the guarded zone, not the reference, and locks it itself.
  ReplaceLiveList(guarded, "loaded\n");

  auto live = Records(zone, ZoneList::kLive);
  ASSERT_EQ(live.size(), 3u);
  // The swap keeps each staged record's handle and position.
  for (size_t i = 0; i < live.size(); i++) EXPECT_EQ(live[i]->Handle, staged_handles[i]);
  EXPECT_EQ(zone.staging, nullptr);
  EXPECT_EQ(zone.header.RecordListHead, live[0]->Handle);
  // The flags are now the reverse of those at staging: the swap has to classify the records again,
  // since the domain became "new.lan" in between.
  EXPECT_EQ(live[0]->LocalFlag, 0);
  EXPECT_EQ(live[1]->LocalFlag, 1);
  EXPECT_EQ(live[2]->LocalFlag, 1);
  EXPECT_GE(zone.header.LoadedAt, static_cast<uint64_t>(start));
  EXPECT_LE(zone.header.LoadedAt, static_cast<uint64_t>(time(nullptr)));

  // An empty load empties the zone.
  ReplaceLiveList(guarded, nullptr);
  EXPECT_EQ(zone.live, nullptr);
  EXPECT_EQ(zone.header.RecordListHead, 0u);
}

// Adds a log in a temporary directory, a fixed clock and a fixed time zone, so that the dumped
// text can be compared character for character.
class ZoneDumpTest : public ZoneDatabaseTest {
 protected:
  TempDir dir;
  std::string log_dir = dir.path() + "/";
  ScopedEnv tz{"TZ", "UTC"};

  void SetUp() override {
    ZoneDatabaseTest::SetUp();
    // The C library takes up a changed TZ when tzset runs, so this has to follow the member that
    // sets the variable.
    tzset();
    ResetLogging();
    LogClock = [] { return static_cast<time_t>(1772927990); };  // 2026-03-07 23:59:50
    EditConfig([&](ServerConfig& config) { config.settings.CreateLog = 1; });
  }
  void TearDown() override {
    ResetLogging();
    ZoneDatabaseTest::TearDown();
  }

  // The log is closed before it is read. A file that was never created reads as empty text, so a
  // test expecting no output does not depend on whether the file exists.
  std::string LogText() {
    CloseLog();
    return FileExists(dir.File("dns260307.log")) ? ReadTextFile(dir.File("dns260307.log")) : "";
  }
};

TEST_F(ZoneDumpTest, VerboseLogListsTheNewZone) {
  EditConfig([&](ServerConfig& config) { config.settings.Log = 2; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  // Only the serial is given, so the timers and TTL in the expected SOA line, 36000 7200 72000
  // 3600, are those of a cleared header.
  ASSERT_EQ(SetZoneHeader(zone, "home.lan", "ns1", "postmaster", 7, 0, 0, 0, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "pc.home.lan", 0, Ip("192.168.1.10"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeNS, "home.lan", 0, 0, 0, "ns1.home.lan", 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeCNAME, "www.home.lan", 0, 0, 0, "pc.home.lan", 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeMX, "home.lan", 120, 10, 0, "mail.home.lan", 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeAAAA, "pc.home.lan", 0, 0, 0, reinterpret_cast<const char*>(kV6), 16), 1);
  // Type 99 is stored like the others but has no line in the expected dump: seven records give six
  // record lines, after the message and the SOA line.
  ASSERT_EQ(AddStagedRecord(zone, 99, "odd.home.lan", 0, 0, 0, nullptr, 0), 1);
  // Value 10 << 16 | 20 is 655380 and must come out again as the separate columns 10 and 20.
  ASSERT_EQ(AddStagedRecord(zone, kTypeSRV, "_ldap._tcp.home.lan", 0, 10u << 16 | 20, 389, "pc.home.lan", 0), 1);
  ReplaceLiveList(guarded, "Zone file loaded\n");

  EXPECT_EQ(LogText(),
            "Zone file loaded\n"
            "home.lan.\tSOA\tns1.home.lan.\tpostmaster.ns1.home.lan. 7 36000 7200 72000 3600\n"
            "2026-03-07 23:59:50 pc.home.lan 3600 A\t192.168.1.10\n"
            "2026-03-07 23:59:50 home.lan 3600 NS\tns1.home.lan\n"
            "2026-03-07 23:59:50 www.home.lan 3600 CNAME\tpc.home.lan\n"
            "2026-03-07 23:59:50 home.lan 120 MX\t10\tmail.home.lan\n"
            "2026-03-07 23:59:50 pc.home.lan 3600 AAAA\tfd00::1\n"
            "2026-03-07 23:59:50 _ldap._tcp.home.lan 3600 SRV\t10\t20\t389\tpc.home.lan\n");
}

TEST_F(ZoneDumpTest, OrdinaryLogLeavesTheZoneOut) {
  EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
  ASSERT_NE(OpenLog(log_dir.c_str()), nullptr);
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "pc", 0, 1, 0, nullptr, 0), 1);
  // At level 1 the message passed in is left out of the log as well, not just the records.
  ReplaceLiveList(guarded, "Zone file loaded\n");
  EXPECT_EQ(LogText(), "");
}

TEST_F(ZoneDatabaseTest, ConcurrentAddsKeepOneListAndOneOfEachDuplicate) {
  constexpr int kThreads = 4, kEach = 100;
  // The lock is recursive only for the thread that holds it. Workers using the fixture's zone
  // would wait for this thread while it waits in join.
  GuardedZone shared_zone;  // the fixture's zone is locked by this thread
  std::vector<std::thread> threads;
  std::vector<int> shared_added(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop goes on changing it. Each thread
    // adds to its own element of shared_added, so the counters need no lock.
    threads.emplace_back([&shared_zone, t, &shared_added] {
      for (int i = 0; i < kEach; i++) {
        std::string owner = "h" + std::to_string(t) + "-" + std::to_string(i);
        // The temporary lock lives to the end of the statement: it covers the whole AddRecord call
        // and is released before the next one, which lets the threads interleave between adds.
        AddRecord(*shared_zone.Lock(), kTypeA, owner.c_str(), 0, 1, 0, nullptr, 0);
        shared_added[t] += AddRecord(*shared_zone.Lock(), kTypeA, "shared", 0, static_cast<uint32_t>(i), 0, nullptr, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  int shared = 0;
  for (int n : shared_added) shared += n;
  // Four threads offer each of the 100 shared addresses, 400 attempts in all, and one attempt per
  // address may succeed.
  EXPECT_EQ(shared, kEach) << "each shared address exactly once";
  LockedZone after = shared_zone.Lock();
  auto r = Records(*after, ZoneList::kLive);
  // 4 × 100 owners of their own plus the 100 shared records, 500 in all.
  EXPECT_EQ(r.size(), static_cast<size_t>(kThreads * kEach + kEach));
  for (size_t i = 0; i + 1 < r.size(); i++) ASSERT_EQ(r[i]->Next, r[i + 1]->Handle);
  ClearZone(*after);
}

// The owners of the live records in list order, and those found through
// the index for one name.
std::vector<std::string> Owners(const ZoneDatabase& zone) {
  std::vector<std::string> out;
  for (const ZoneNode* n = zone.live; n; n = n->next) out.push_back(RecordOwner(&n->record));
  return out;
}
// Returns handles rather than nodes, so that an expected list built earlier can still be compared
// after records are removed.
std::vector<uint64_t> OwnedBy(ZoneDatabase& zone, const char* name) {
  std::vector<uint64_t> out;
  for (ZoneNode* n = FirstOfOwner(zone, name, strlen(name)); n; n = n->owner_next) out.push_back(n->record.Handle);
  return out;
}
std::vector<uint64_t> Wildcards(ZoneDatabase& zone) {
  std::vector<uint64_t> out;
  for (ZoneNode* n = FirstWildcard(zone); n; n = n->wild_next) out.push_back(n->record.Handle);
  return out;
}

TEST_F(ZoneDatabaseTest, IndexFollowsAddsRefusalsAndRemovals) {
  Domain("home.lan");
  struct Step {
    uint32_t type;
    const char* owner;
    const char* address_or_target;
    int added;
  };
  const std::vector<Step> steps = {
      {kTypeA, "pc.home.lan", "192.168.0.1", 1},
      {kTypeA, "PC.home.lan.", "192.168.0.1", 0},  // duplicate, other spelling
      {kTypeA, "pc.home.lan", "192.168.0.2", 1},
      {kTypeCNAME, "pc.home.lan", "other.home.lan", 0},  // the name has records
      {kTypeCNAME, "www.home.lan", "pc.home.lan", 1},
      {kTypeA, "www.home.lan", "192.168.0.3", 0},  // the name has a CNAME
      {kTypeMX, "*.home.lan", "pc.home.lan", 1},
      {kTypeA, "a.b.home.lan", "192.168.0.4", 1},
      {kTypeA, "*", "192.168.0.5", 1},
      {kTypeA, "pc.home.lan", "192.168.0.6", 1},
  };
  for (const Step& s : steps) {
    // The value 10 is the MX preference; the CNAME steps receive it as well, where the target is
    // what matters.
    int added = s.type == kTypeA ? AddRecord(zone, s.type, s.owner, 0, Ip(s.address_or_target), 0, nullptr, 0)
                                 : AddRecord(zone, s.type, s.owner, 0, 10, 0, s.address_or_target, 0);
    EXPECT_EQ(added, s.added) << s.owner;
    // Checked after refused steps too: a refusal must leave no trace in the index.
    ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive)) << s.owner;
  }
  // Seven of the ten steps are accepted: r[0], r[1] and r[6] belong to "pc.home.lan", r[2] is the
  // CNAME, r[3] and r[5] are the wildcards and r[4] is "a.b.home.lan".
  auto r = Records(zone, ZoneList::kLive);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(OwnedBy(zone, "pc.home.lan"), (std::vector<uint64_t>{r[0]->Handle, r[1]->Handle, r[6]->Handle}));
  EXPECT_EQ(Wildcards(zone), (std::vector<uint64_t>{r[3]->Handle, r[5]->Handle}));
  EXPECT_EQ(FindRecord(zone, ZoneList::kLive, "pc.home.lan", kTypeA)->record.Handle, r[0]->Handle);
  EXPECT_EQ(FindRecord(zone, ZoneList::kLive, "pc.home", kTypeA), nullptr);
  EXPECT_EQ(FindHandle(zone, r[4]->Handle)->record.Handle, r[4]->Handle);
  EXPECT_EQ(FindHandle(zone, 999999), nullptr);
  // Names with records below them: "b.home.lan" empty, "home.lan", "lan".
  EXPECT_TRUE(HasRecordsBelow(zone, "b.home.lan", 10, 1));
  EXPECT_FALSE(HasRecordsBelow(zone, "b.home.lan", 10, 0));
  EXPECT_TRUE(HasRecordsBelow(zone, "lan", 3, 1));
  EXPECT_FALSE(HasRecordsBelow(zone, "a.b.home.lan", 12, 1));
  // "ome.lan" is the ending of several owners but not a parent of any, so the answer must go by
  // whole labels.
  EXPECT_FALSE(HasRecordsBelow(zone, "ome.lan", 7, 1));

  // The first of an owner goes, then one in the middle of the list, then
  // the last: the owner's chain, the handles and the tail follow.
  uint64_t second = r[1]->Handle, last = r[6]->Handle, below = r[4]->Handle;
  RemoveRecord(zone, FindHandle(zone, r[0]->Handle));
  EXPECT_EQ(OwnedBy(zone, "pc.home.lan"), (std::vector<uint64_t>{second, last}));
  RemoveRecord(zone, FindHandle(zone, below));
  EXPECT_FALSE(HasRecordsBelow(zone, "b.home.lan", 10, 1));
  EXPECT_TRUE(HasRecordsBelow(zone, "home.lan", 8, 1));  // "*.home.lan", "pc.home.lan", ...
  RemoveRecord(zone, FindHandle(zone, last));
  // The removed record was the tail, so the tail must step back to the "*" record in front of it.
  EXPECT_EQ(ListTail(zone, ZoneList::kLive)->record.Handle, Records(zone, ZoneList::kLive).back()->Handle);
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  // A name that was refused before is free once its records are gone.
  RemoveRecord(zone, FindHandle(zone, second));
  EXPECT_EQ(AddRecord(zone, kTypeCNAME, "pc.home.lan", 0, 0, 0, "www.home.lan", 0), 1);
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  ClearRecordList(zone, ZoneList::kLive);
  EXPECT_EQ(zone.live, nullptr);
  EXPECT_EQ(zone.header.RecordListHead, 0u);
  EXPECT_EQ(FirstWildcard(zone), nullptr);
  EXPECT_EQ(AddRecord(zone, kTypeA, "www.home.lan", 0, Ip("192.168.0.3"), 0, nullptr, 0), 1);
}

TEST_F(ZoneDatabaseTest, RelinkedRecordsTakeTheirPlaceInEveryChain) {
  Domain("home.lan");
  const char* const records[][2] = {{"a.home.lan", "ns1.home.lan"},
                                    {"*.home.lan", "ns1.home.lan"},
                                    {"b.home.lan", "ns1.home.lan"},
                                    {"a.home.lan", "ns2.home.lan"},
                                    {"*.home.lan", "ns2.home.lan"}};
  for (const auto& [owner, target] : records) ASSERT_EQ(AddRecord(zone, kTypeNS, owner, 0, 0, 0, target, 0), 1);
  auto r = Records(zone, ZoneList::kLive);
  // Out and back in at the head, in the middle and at the tail.
  for (size_t i : {0u, 2u, 4u, 3u}) {
    ZoneNode* node = FindHandle(zone, r[i]->Handle);
    // Read before unlinking, while the node still has its neighbours. It is null for the head, and
    // LinkRecordAfter takes null to mean the front of the list.
    ZoneNode* previous = node->prev;
    UnlinkRecord(zone, node);
    ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive)) << i;
    LinkRecordAfter(zone, previous, node);
    ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive)) << i;
    EXPECT_EQ(Records(zone, ZoneList::kLive), r) << i;
  }
  EXPECT_EQ(OwnedBy(zone, "a.home.lan"), (std::vector<uint64_t>{r[0]->Handle, r[3]->Handle}));
  EXPECT_EQ(Wildcards(zone), (std::vector<uint64_t>{r[1]->Handle, r[4]->Handle}));

  // The last record moved to the front, again and again: the ranks run out
  // between the head and its follower and the list is numbered anew.
  for (int i = 0; i < 60; i++) {
    ZoneNode* tail = ListTail(zone, ZoneList::kLive);
    UnlinkRecord(zone, tail);
    // Even rounds move the tail to the front, odd rounds put it behind the head. From 0 1 2 3 4
    // the order becomes 4 0 1 2 3, then 4 3 0 1 2, then 2 4 3 0 1. Records 0 and 3 share an owner
    // and have changed places by the second round, so the owner chain must be reordered too.
    LinkRecordAfter(zone, i % 2 ? zone.live : nullptr, tail);
    ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive)) << i;
  }
  EXPECT_EQ(Records(zone, ZoneList::kLive).size(), 5u);
  // The expected chain is read from the list itself, which spares working out the order after 60
  // moves.
  std::vector<uint64_t> a_in_order;
  for (const ZoneRecord* rec : Records(zone, ZoneList::kLive)) {
    if (Owner(rec) == "a.home.lan") a_in_order.push_back(rec->Handle);
  }
  EXPECT_EQ(OwnedBy(zone, "a.home.lan"), a_in_order);
}

TEST_F(ZoneDatabaseTest, PromotedStagingKeepsTheChosenOldRecordsBehindIt) {
  Domain("home.lan");
  ASSERT_EQ(AddRecord(zone, kTypeA, "old.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "outside.lan", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "new.home.lan", 0, Ip("10.0.0.3"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "outside.lan", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kStaging));
  // The staged duplicate of a kept record is the list's business, not the
  // index's: both stay, in order.
  ZoneNode* dropped =
      PromoteStaging(zone, [](const ZoneRecord& rec) { return strcmp(RecordOwner(&rec), "outside.lan") == 0; });
  ASSERT_NE(dropped, nullptr);
  EXPECT_STREQ(RecordOwner(&dropped->record), "old.home.lan");
  EXPECT_EQ(dropped->next, nullptr);
  FreeRecordList(dropped);
  // The staged records come first, then the kept one, which gives "outside.lan" twice.
  EXPECT_EQ(Owners(zone), (std::vector<std::string>{"new.home.lan", "outside.lan", "outside.lan"}));
  EXPECT_EQ(OwnedBy(zone, "outside.lan").size(), 2u);
  EXPECT_EQ(FindRecord(zone, ZoneList::kLive, "old.home.lan", kTypeANY), nullptr);
  EXPECT_EQ(zone.staging, nullptr);
  // The staging index starts afresh after promotion, so the name can be staged again.
  EXPECT_EQ(AddStagedRecord(zone, kTypeA, "old.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
}

// The lookup gives the first record with the address and address_next leads to the others, so the
// result shows the chain's order as well as its members.
std::vector<uint64_t> WithAddress(ZoneDatabase& zone, const char* address) {
  std::vector<uint64_t> out;
  for (const ZoneNode* n = FindAddressRecord(zone, Ip(address)); n; n = n->address_next)
    out.push_back(n->record.Handle);
  return out;
}
std::vector<uint64_t> WithAddress6(ZoneDatabase& zone, const uint8_t address[16]) {
  std::vector<uint64_t> out;
  for (const ZoneNode* n = FindAddress6Record(zone, address); n; n = n->address_next) out.push_back(n->record.Handle);
  return out;
}

TEST_F(ZoneDatabaseTest, AddressChainsFollowTheListThroughEveryChange) {
  Domain("home.lan");
  const char* v6 = reinterpret_cast<const char*>(kV6);
  ASSERT_EQ(AddRecord(zone, kTypeA, "a.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeAAAA, "d.home.lan", 0, 0, 0, v6, 16), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "b.home.lan", 0, Ip("10.0.0.2"), 0, nullptr, 0), 1);
  // A preference that reads as the address: no address record.
  ASSERT_EQ(AddRecord(zone, kTypeMX, "b.home.lan", 0, Ip("10.0.0.1"), 0, "a.home.lan", 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "b.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeAAAA, "e.home.lan", 0, 0, 0, v6, 16), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "*.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddRecord(zone, kTypeA, "c.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  std::vector<uint64_t> h;
  for (const ZoneRecord* rec : Records(zone, ZoneList::kLive)) h.push_back(rec->Handle);
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(WithAddress(zone, "10.0.0.1"), (std::vector<uint64_t>{h[0], h[4], h[6], h[7]}));
  EXPECT_EQ(WithAddress(zone, "10.0.0.2"), (std::vector<uint64_t>{h[2]}));
  EXPECT_EQ(WithAddress6(zone, kV6), (std::vector<uint64_t>{h[1], h[5]}));
  uint8_t other6[16];
  memcpy(other6, kV6, 16);
  other6[15] = 2;
  EXPECT_EQ(FindAddress6Record(zone, other6), nullptr);

  // The first goes: the next in list order answers.
  RemoveRecord(zone, FindHandle(zone, h[0]));
  RemoveRecord(zone, FindHandle(zone, h[1]));
  EXPECT_EQ(FindAddressRecord(zone, Ip("10.0.0.1"))->record.Handle, h[4]);
  EXPECT_EQ(WithAddress6(zone, kV6), (std::vector<uint64_t>{h[5]}));
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));

  // Moved to the head, behind its follower, out and back: the chain takes
  // the list's order each time.
  const struct {
    uint64_t moved;
    int after;  // index into h, -1: the head
    std::vector<uint64_t> chain;
  } moves[] = {
      {h[7], -1, {h[7], h[4], h[6]}},
      {h[4], 6, {h[7], h[6], h[4]}},
      {h[7], 4, {h[6], h[4], h[7]}},
      {h[6], 3, {h[6], h[4], h[7]}},  // earlier, still the first
  };
  // After the two removals the list is 2 3 4 5 6 7. The moves turn it into 7 2 3 4 5 6, then 7 2 3
  // 5 6 4, then 2 3 5 6 4 7, then 2 3 6 5 4 7. Leaving out 2, 3 and 5 gives the expected chains;
  // the last move changes the list but not the chain.
  for (const auto& m : moves) {
    ZoneNode* node = FindHandle(zone, m.moved);
    UnlinkRecord(zone, node);
    ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive)) << m.moved;
    LinkRecordAfter(zone, m.after < 0 ? nullptr : FindHandle(zone, h[static_cast<size_t>(m.after)]), node);
    ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive)) << m.moved;
    EXPECT_EQ(WithAddress(zone, "10.0.0.1"), m.chain) << m.moved;
  }

  // Staged records are not answered until promoted; then they come first
  // and the kept old records follow.
  ASSERT_EQ(AddStagedRecord(zone, kTypeA, "new.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  ASSERT_EQ(AddStagedRecord(zone, kTypeAAAA, "new.home.lan", 0, 0, 0, v6, 16), 1);
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kStaging));
  EXPECT_EQ(FindAddressRecord(zone, Ip("10.0.0.1"))->record.Handle, h[6]);
  ZoneNode* dropped =
      PromoteStaging(zone, [](const ZoneRecord& rec) { return strcmp(RecordOwner(&rec), "b.home.lan") == 0; });
  FreeRecordList(dropped);
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  EXPECT_STREQ(RecordOwner(&FindAddressRecord(zone, Ip("10.0.0.1"))->record), "new.home.lan");
  EXPECT_EQ(WithAddress(zone, "10.0.0.1").size(), 2u);
  EXPECT_EQ(FindAddressRecord(zone, Ip("10.0.0.1"))->address_next->record.Handle, h[4]);
  EXPECT_EQ(WithAddress(zone, "10.0.0.2"), (std::vector<uint64_t>{h[2]}));
  EXPECT_EQ(WithAddress6(zone, kV6).size(), 1u) << "e.home.lan was not kept";

  ClearRecordList(zone, ZoneList::kLive);
  EXPECT_EQ(FindAddressRecord(zone, Ip("10.0.0.1")), nullptr);
  EXPECT_EQ(FindAddress6Record(zone, kV6), nullptr);
  // A first add after the clear must start new chains and not join on to nodes that were freed.
  ASSERT_EQ(AddRecord(zone, kTypeA, "a.home.lan", 0, Ip("10.0.0.1"), 0, nullptr, 0), 1);
  EXPECT_STREQ(RecordOwner(&FindAddressRecord(zone, Ip("10.0.0.1"))->record), "a.home.lan");
}

TEST_F(ZoneDatabaseTest, HundredThousandRecordsAddAndLookUp) {
  Domain("home.lan");
  constexpr int kCount = 100000;
  char name[64];
  for (int i = 0; i < kCount; i++) {
    snprintf(name, sizeof name, "h%d.home.lan", i / 2);
    ASSERT_EQ(AddRecord(zone, kTypeA, name, 0, htonl(0x0A000000u + static_cast<uint32_t>(i)), 0, nullptr, 0), 1) << i;
  }
  // Every second one again: refused as duplicates.
  for (int i = 0; i < kCount; i += 2) {
    snprintf(name, sizeof name, "h%d.home.lan", i / 2);
    ASSERT_EQ(AddRecord(zone, kTypeA, name, 0, htonl(0x0A000000u + static_cast<uint32_t>(i)), 0, nullptr, 0), 0) << i;
  }
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  EXPECT_EQ(zone.live_index.count, static_cast<size_t>(kCount));
  ZoneNode* found = FindRecord(zone, ZoneList::kLive, "h31337.home.lan", kTypeA);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->record.Value, htonl(0x0A000000u + 62674u));
  ASSERT_NE(found->owner_next, nullptr);
  EXPECT_EQ(found->owner_next->record.Value, htonl(0x0A000000u + 62675u));
  EXPECT_EQ(FindAddressRecord(zone, htonl(0x0A000000u + 62674u)), found);
  for (ZoneNode* n = zone.live; n;) {
    // The node two places on is fetched before the removal, because n cannot be read afterwards.
    // The node between stays in the list, so positions 0, 2, 4 and so on go, and each owner keeps
    // its second record.
    ZoneNode* next = n->next ? n->next->next : nullptr;
    RemoveRecord(zone, n);
    n = next;
  }
  ASSERT_TRUE(ZoneIndexMatches(zone, ZoneList::kLive));
  EXPECT_EQ(OwnedBy(zone, "h31337.home.lan").size(), 1u);
}

}  // namespace
