/*
 * Checks the way from form texts to control messages and back, for records and for zone headers.
 * CheckRecordFields and CheckDomainFields return a message for each refused field and fill their
 * output only when there is none. A record request then goes through BuildAddRequest into a
 * ControlMessage, while ReadRecordCopy and FieldsOfRecord lead from a stored record back to form
 * texts. The round trip test joins these and demands identical bytes at its end, so a change to
 * one layout or text form must be matched in the others.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/address.h"
#include "web/record_form.h"

namespace {

// Each message leaves a trailing space, which the expected texts must have too. The order of
// messages counts, and no messages give an empty text.
std::string Keys(const std::vector<FieldMessage>& messages) {
  std::string out;
  for (const FieldMessage& m : messages) out += m.field + ":" + m.key + " ";
  return out;
}

TEST(RecordForm, FieldChecks) {
  struct Case {
    RecordFields fields;
    const char* refused;  // "field:KEY " of every message, empty when taken
    const char* owner;
    const char* target;
  } cases[] = {
      {{"pc", "A", "192.168.1.20", "", "3600"}, "", "pc.home.lan", ""},
      {{"www.example.org.", "A", " 10.0.0.1 ", "", ""}, "", "www.example.org", ""},
      {{"", "A", "10.0.0.1", "", ""}, "name:BADNAME ", "", ""},
      {{"pc", "A", "0.0.0.0", "", ""}, "data:BADADDR ", "", ""},
      {{"pc", "A", "255.255.255.255", "", ""}, "data:BADADDR ", "", ""},
      {{"pc", "A", "10.0.0", "", ""}, "data:BADADDR ", "", ""},
      {{"pc", "A", "fd00::1", "", ""}, "data:BADADDR ", "", ""},
      {{"pc", "a", "10.0.0.1", "", ""}, "type:BADTYPE ", "", ""},
      {{"pc", "PTR", "10.0.0.1", "", ""}, "type:BADTYPE ", "", ""},
      {{"my pc", "A", "10.0.0.1", "", ""}, "name:BADNAME ", "", ""},
      {{"x..", "A", "10.0.0.1", "", ""}, "name:BADNAME ", "", ""},
      {{".", "A", "10.0.0.1", "", ""}, "name:BADNAME ", "", ""},
      {{std::string(64, 'a'), "A", "10.0.0.1", "", ""}, "name:BADNAME ", "", ""},
      {{"", "NS", "ns1", "", ""}, "", "home.lan", "ns1.home.lan"},
      {{"", "NS", "", "", ""}, "data:BADNAME ", "", ""},
      {{"", "CNAME", "pc", "", ""}, "name:BADNAME ", "", ""},
      {{"www", "CNAME", "pc.home.lan.", "", ""}, "", "www.home.lan", "pc.home.lan"},
      {{"", "MX", "10", "mail", ""}, "", "home.lan", "mail.home.lan"},
      {{"", "MX", "65536", "", ""}, "data:BADNUMBER more:BADNAME ", "", ""},
      {{"", "MX", "-1", "mail", ""}, "data:BADNUMBER ", "", ""},
      {{"pc", "AAAA", "fd00::20", "", ""}, "", "pc.home.lan", ""},
      {{"pc", "AAAA", "::ffff:10.0.0.1", "", ""}, "data:BADADDR6 ", "", ""},
      {{"pc", "AAAA", "10.0.0.1", "", ""}, "data:BADADDR6 ", "", ""},
      {{"_sip._tcp", "SRV", "1 2 5060", "sip", ""}, "", "_sip._tcp.home.lan", "sip.home.lan"},
      {{"_sip._tcp", "SRV", "1 2", "sip", ""}, "data:BADSRV ", "", ""},
      {{"_sip._tcp", "SRV", "1 2 3 4", "sip", ""}, "data:BADSRV ", "", ""},
      {{"_sip._tcp", "SRV", "1 2 65536", "sip", ""}, "data:BADSRV ", "", ""},
      {{"pc", "A", "10.0.0.1", "", "2147483648"}, "ttl:BADTTL ", "", ""},
      {{"pc", "A", "10.0.0.1", "", "1h"}, "ttl:BADTTL ", "", ""},
      // Every refused field is named at once.
      {{"a b", "A", "x", "", "-5"}, "name:BADNAME data:BADADDR ttl:BADTTL ", "", ""},
  };
  for (const Case& c : cases) {
    RecordRequest r;
    r.owner = "untouched";
    std::vector<FieldMessage> messages = CheckRecordFields(c.fields, "home.lan", &r);
    EXPECT_EQ(Keys(messages), c.refused) << c.fields.name << " " << c.fields.type << " " << c.fields.data;
    if (messages.empty()) {
      EXPECT_EQ(r.owner, c.owner) << c.fields.name;
      EXPECT_EQ(r.target, c.target) << c.fields.name;
    } else {
      EXPECT_EQ(r.owner, "untouched") << "a refused form fills nothing";
    }
  }
}

// "pc" is relative and there is no domain to complete it with, so the name is refused even though
// its text is well formed.
TEST(RecordForm, NoLocalDomain) {
  RecordRequest r;
  EXPECT_EQ(Keys(CheckRecordFields({"pc", "A", "10.0.0.1", "", ""}, "", &r)), "name:NODOMAIN ");
}

// A record read back from a walk copy must give the form texts that check
// into the same add request, or a modify would change what it did not touch.
TEST(RecordForm, WalkCopyRoundTrip) {
  // The three records cover different places for the data: SRV has a text target besides its
  // numbers, AAAA has 16 raw bytes, and A has its address in a single word.
  RecordRequest srv;
  ASSERT_TRUE(CheckRecordFields({"_sip._tcp", "SRV", "3 7 5060", "sip.example.org.", "600"}, "home.lan", &srv).empty());
  RecordRequest aaaa;
  ASSERT_TRUE(CheckRecordFields({"pc", "AAAA", "fd00::20", "", ""}, "home.lan", &aaaa).empty());
  RecordRequest a;
  ASSERT_TRUE(CheckRecordFields({"pc", "A", "192.168.1.10", "", "60"}, "home.lan", &a).empty());
  for (const RecordRequest* original : {&srv, &aaaa, &a}) {
    ControlMessage m{};
    const size_t length = BuildAddRequest(*original, &m);
    // The zone record the server would store from it, in the walk's layout.
    uint8_t copy[600] = {};
    // Payload starts with five 32-bit words: TTL, value, port, owner length and text length. The
    // owner follows at byte 20.
    const uint32_t* words = reinterpret_cast<const uint32_t*>(m.Payload);
    memcpy(copy + 16, &words[0], 4);  // TTL
    memcpy(copy + 20, &words[1], 4);  // value
    const uint16_t port = static_cast<uint16_t>(words[2]);
    memcpy(copy + 26, &port, 2);
    // Size carries the record type in an add request; for an A record it is 1.
    memcpy(copy + 28, &m.Size, 4);
    const std::string& data =
        original->type == 28 ? std::string(reinterpret_cast<const char*>(original->address6), 16) : original->target;
    // Both lengths leave out the NUL. The owner is stored with one, so the data starts at 35 plus
    // the owner length: "pc.home.lan" fills bytes 34 to 44, its NUL is at 45 and data would start
    // at 46.
    copy[32] = static_cast<uint8_t>(data.size());
    copy[33] = static_cast<uint8_t>(original->owner.size());
    memcpy(copy + 34, original->owner.c_str(), original->owner.size() + 1);
    memcpy(copy + 35 + original->owner.size(), data.data(), data.size());
    const size_t copy_length = 40 + original->owner.size() + data.size();
    // 8 bytes of Code and Size, 20 of words, then the owner; its NUL alone makes the length
    // greater.
    ASSERT_GT(length, 28u + original->owner.size());

    RecordRequest read;
    ASSERT_TRUE(ReadRecordCopy(copy, copy_length, &read)) << original->owner;
    EXPECT_TRUE(SameRecord(read, *original)) << original->owner;
    RecordRequest other = read;
    other.ttl++;
    EXPECT_FALSE(SameRecord(other, *original)) << original->owner;
    RecordFields fields = FieldsOfRecord(read);
    RecordRequest again;
    // Another domain: the texts are absolute, so they do not move.
    ASSERT_EQ(Keys(CheckRecordFields(fields, "other.lan", &again)), "") << fields.data;
    ControlMessage n{};
    ASSERT_EQ(BuildAddRequest(again, &n), length) << fields.data;
    // Both messages were zeroed first, so bytes that BuildAddRequest leaves alone cannot differ by
    // chance.
    EXPECT_EQ(memcmp(&m, &n, length), 0) << fields.name << " " << fields.data;

    // A copy cut short, or whose name runs past it, is no record.
    EXPECT_FALSE(ReadRecordCopy(copy, 39, &read));
    // The A copy is 40 + 11 + 0 = 51 bytes long, so an owner of 250 would end far behind it.
    copy[33] = 250;
    EXPECT_FALSE(ReadRecordCopy(copy, copy_length, &read));
  }
}

TEST(RecordForm, AddRequestLayout) {
  RecordRequest r;
  ASSERT_TRUE(CheckRecordFields({"pc", "A", "192.168.1.10", "", "60"}, "home.lan", &r).empty());
  ControlMessage m{};
  const size_t length = BuildAddRequest(r, &m);
  EXPECT_EQ(m.Code, uint32_t{kCmdAddRecord});
  EXPECT_EQ(m.Size, 1u);
  uint32_t words[5];
  memcpy(words, m.Payload, sizeof words);
  // The expected word comes from ParseIPv4, so the test demands the parser's byte order without
  // spelling it out.
  uint32_t address;
  ASSERT_TRUE(ParseIPv4("192.168.1.10", &address));
  EXPECT_EQ(words[0], 60u);
  EXPECT_EQ(words[1], address);
  EXPECT_EQ(words[3], 11u);  // name length
  EXPECT_EQ(words[4], 0u);   // text data
  EXPECT_STREQ(reinterpret_cast<const char*>(m.Payload + 20), "pc.home.lan");
  // An A record carries only the NUL of its empty text.
  EXPECT_EQ(length, 8u + 20 + 12 + 1);
}

TEST(DomainForm, FieldChecks) {
  const DomainFields good{"home.lan.", "ns.home.lan", "hostmaster@home.lan", "7", "10800", "3600", "604800", "86400"};
  struct Case {
    // A pointer to the member lets each row change one field of the good form, so a message can
    // only be due to that field. The serial may use all 32 bits, up to 4294967295, but 2147483648
    // is already too much for retry.
    std::string DomainFields::*field;
    const char* text;
    const char* refused;
  } cases[] = {
      {&DomainFields::domain, "", "domain:NODOMAIN "},
      {&DomainFields::domain, " . ", "domain:NODOMAIN "},
      {&DomainFields::domain, "home lan", "domain:BADNAME "},
      {&DomainFields::domain, "home..lan", "domain:BADNAME "},
      {&DomainFields::server, "", "server:BADNAME "},
      {&DomainFields::server, "ns..home", "server:BADNAME "},
      {&DomainFields::mail, "hostmaster.home.lan", "mail:NOMAIL "},
      {&DomainFields::mail, "@home.lan", "mail:NOMAIL "},
      {&DomainFields::mail, "hostmaster@", "mail:NOMAIL "},
      {&DomainFields::mail, "a@b@home.lan", "mail:NOMAIL "},
      {&DomainFields::mail, "host master@home.lan", "mail:NOMAIL "},
      {&DomainFields::serial, "4294967295", ""},
      {&DomainFields::serial, "4294967296", "serial:BADSERIAL "},
      {&DomainFields::serial, "", "serial:BADSERIAL "},
      {&DomainFields::refresh, "abc", "refresh:BADTTL "},
      {&DomainFields::retry, "2147483648", "retry:BADTTL "},
      {&DomainFields::expire, "-1", "expire:BADTTL "},
      {&DomainFields::ttl, "0", ""},
      {&DomainFields::ttl, "1.5", "ttl:BADTTL "},
  };
  for (const Case& c : cases) {
    DomainFields fields = good;
    fields.*c.field = c.text;
    ZoneHeader h;
    // Each byte is 0xAB, so an untouched Serial reads 0xABABABAB, and an early write of the parsed
    // 7 would show.
    memset(&h, 0xAB, sizeof h);
    EXPECT_EQ(Keys(CheckDomainFields(fields, &h)), c.refused) << c.text;
    if (*c.refused != '\0') {
      EXPECT_EQ(h.Serial, 0xABABABABu) << "a refused form fills nothing";
    }
  }
}

TEST(DomainForm, HeaderAsTheDialogSendsIt) {
  ZoneHeader h;
  ASSERT_TRUE(
      CheckDomainFields({" home.lan. ", "ns.home.lan.", "first.last@home.lan.", "7", "1", "2", "3", "4"}, &h).empty());
  EXPECT_STREQ(h.Domain, "home.lan");
  // Counted after the spaces and the final dot are gone, without the NUL.
  EXPECT_EQ(h.DomainLength, 8);
  EXPECT_STREQ(h.Server, "ns.home.lan");
  EXPECT_STREQ(h.Administrator, "first.last.home.lan");  // the zone form of the address
  // The form has no fields for these two, yet both must come out of the check as zero.
  EXPECT_EQ(h.RecordListHead, 0u);
  EXPECT_EQ(h.LoadedAt, 0u);
  EXPECT_EQ(h.Serial, 7u);
  EXPECT_EQ(h.Refresh, 1u);
  EXPECT_EQ(h.Retry, 2u);
  EXPECT_EQ(h.Expire, 3u);
  EXPECT_EQ(h.TTL, 4u);

  // The form shown for a header: the first dot of the zone form is the '@'.
  DomainFields shown = FieldsOfHeader(h);
  EXPECT_EQ(shown.mail, "first@last.home.lan");
  EXPECT_EQ(shown.domain, "home.lan");
  EXPECT_EQ(shown.serial, "7");
}

}  // namespace
