/*
 * Tests TSIG keys, signed requests and signed replies, mostly by playing both client and server. A
 * request is signed into a client session, checked into a server session, and the server session
 * then signs replies that the client session checks. The sessions carry the MAC from one message
 * to the next, so the order of calls matters and tests copy a session where they need an earlier
 * state again. One test puts ldns in the client's place to show that both sides are not merely
 * wrong in the same way.
 */
#include "common/tsig.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "tests/support/dns_wire.h"

namespace {

// Kept as base64 text because ldns is given the same string as ParseTsigKey.
constexpr const char* kSecret256 = "c2VsajP6LCFmyv08m7ddLHJzz6BwTIW5Xh==";
constexpr const char* kSecret512 = "c2VmnsB0GWXbjn71r8fhHZEqp6CrAATnYr2ep45zICGsUL9zMFomhdfybh==";

// Entry 0 uses SHA-256 and entry 1 SHA-512; tests rely on these positions.
TsigKeyTable Keys() {
  TsigKeyTable keys(2);
  EXPECT_TRUE(ParseTsigKey("xfr-key", std::string("hmac-sha256:") + kSecret256, &keys[0]));
  EXPECT_TRUE(ParseTsigKey("Big.Key.", std::string("HMAC-SHA512.:") + kSecret512, &keys[1]));
  return keys;
}

uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }

// Signs in place: the copy grows by kTsigMaxRecord to make room, then shrinks to the length the
// signer returns. A signer that returns 0 fails the test and leaves an empty message.
std::vector<uint8_t> Signed(const std::vector<uint8_t>& message, const TsigKey& key, uint64_t when,
                            TsigSession* session) {
  std::vector<uint8_t> m = message;
  m.resize(message.size() + kTsigMaxRecord);
  size_t n = TsigSignRequest(m.data(), message.size(), m.size(), key, when, session);
  EXPECT_NE(n, 0u);
  m.resize(n);
  return m;
}

// Gives 0xFFFF when the record is absent or malformed, so that a message that never reached the
// MAC check shows up as a mismatch with the code the test expects.
uint16_t Verify(const std::vector<uint8_t>& m, const TsigKeyTable& keys, uint64_t now, TsigSession* session) {
  TsigRecord record;
  if (FindTsig(m.data(), m.size(), &record) != TsigFind::kPresent) return 0xFFFF;
  return TsigVerifyRequest(m.data(), m.size(), record, keys, now, session);
}

TEST(TsigKeys, ParseTable) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    TsigAlgorithm algorithm;
  } cases[] = {
      {"xfr-key", "hmac-sha256:c2VjcmV0", true, TsigAlgorithm::kHmacSha256},
      {"K.Example.", "HMAC-SHA512.:c2VjcmV0", true, TsigAlgorithm::kHmacSha512},
      {"xfr-key", "hmac-md5:c2VjcmV0", false, TsigAlgorithm::kUnknown},
      {"xfr-key", "hmac-sha256:", false, TsigAlgorithm::kUnknown},
      {"xfr-key", "hmac-sha256:not*base64", false, TsigAlgorithm::kUnknown},
      {"xfr-key", "hmac-sha256:c2VjcmV", false, TsigAlgorithm::kUnknown},
      {"xfr-key", "c2VjcmV0", false, TsigAlgorithm::kUnknown},
      {"", "hmac-sha256:c2VjcmV0", false, TsigAlgorithm::kUnknown},
      {"a..b", "hmac-sha256:c2VjcmV0", false, TsigAlgorithm::kUnknown},
  };
  // A refused entry must also leave the algorithm at kUnknown. The text "c2VjcmV" is refused
  // because it is one character short of a whole base64 group of four.
  for (const Case& c : cases) {
    TsigKey key;
    EXPECT_EQ(ParseTsigKey(c.name, c.value, &key), c.ok) << c.name << "=" << c.value;
    EXPECT_EQ(key.algorithm, c.algorithm) << c.value;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.secret.data()), key.secret.size()), "secret");
    }
  }
  TsigKeyTable keys = Keys();
  // Lookup ignores letter case and a trailing dot, on the side of the stored name as well as the
  // one asked for.
  EXPECT_EQ(FindTsigKey(keys, "XFR-KEY."), &keys[0]);
  EXPECT_EQ(FindTsigKey(keys, "big.key"), &keys[1]);
  EXPECT_EQ(FindTsigKey(keys, "other"), nullptr);
}

// Every way a signed request is judged, for both algorithms.
TEST(TsigRequest, VerifyTable) {
  TsigKeyTable keys = Keys();
  std::vector<uint8_t> query = BuildQuery("home.lan", kTypeSOA, true);
  // One reading of the clock serves the whole test, so the checks at the edge of the time window
  // are exact to the second.
  uint64_t now = Now();
  for (const TsigKey& key : keys) {
    TsigSession client, server;
    std::vector<uint8_t> good = Signed(query, key, now, &client);
    EXPECT_EQ(Verify(good, keys, now, &server), kTsigOk) << key.name;
    EXPECT_EQ(server.key.name, key.name);
    EXPECT_EQ(server.mac_size, TsigMacSize(key.algorithm));
    // The last second of the window still counts; one second more is BADTIME further down.
    EXPECT_EQ(Verify(good, keys, now + kTsigFudge, &server), kTsigOk);

    std::vector<uint8_t> bad_mac = good;
    TsigRecord record;
    ASSERT_EQ(FindTsig(good.data(), good.size(), &record), TsigFind::kPresent);
    // After the MAC come the original ID, the error and the length of other data, two bytes each,
    // and a request has no other data. A 32-byte MAC therefore starts 38 bytes before the end, a
    // 64-byte one 70.
    size_t mac_at = good.size() - 6 - record.mac_size;
    bad_mac[mac_at] ^= 1;
    EXPECT_EQ(Verify(bad_mac, keys, now, &server), kTsigBadSig);

    std::vector<uint8_t> changed = good;
    // The first byte after the header is the length of the label "home", so this turns its "h"
    // into "H". The name stays equal by DNS rules, but the MAC covers the bytes as sent.
    changed[kDnsHeaderSize + 1] ^= 0x20;  // a letter of the question
    EXPECT_EQ(Verify(changed, keys, now, &server), kTsigBadSig);

    // Name and algorithm still match and only the secret differs, which has to read as a bad
    // signature and not as an unknown key.
    TsigKeyTable other = keys;
    other[0].secret[0] ^= 1;
    other[1].secret[0] ^= 1;
    EXPECT_EQ(Verify(good, other, now, &server), kTsigBadSig);

    EXPECT_EQ(Verify(good, {}, now, &server), kTsigBadKey);
    TsigKeyTable swapped = keys;
    // Both entries get the algorithm the request does not use, so the name is found but the pair
    // of name and algorithm is not.
    swapped[0].algorithm = swapped[1].algorithm =
        key.algorithm == TsigAlgorithm::kHmacSha256 ? TsigAlgorithm::kHmacSha512 : TsigAlgorithm::kHmacSha256;
    EXPECT_EQ(Verify(good, swapped, now, &server), kTsigBadKey);

    EXPECT_EQ(Verify(good, keys, now + kTsigFudge + 1, &server), kTsigBadTime);
    // The session remembers the error, which TsigSignReply later puts into the reply.
    EXPECT_EQ(server.error, kTsigBadTime);
    EXPECT_EQ(Verify(good, keys, now - kTsigFudge - 1, &server), kTsigBadTime);
  }
}

// A request whose MAC field says `size`, keeping the first bytes of a
// good MAC: the message cut and the record rebuilt.
std::vector<uint8_t> WithMacSize(const std::vector<uint8_t>& good, size_t size) {
  TsigRecord r;
  EXPECT_EQ(FindTsig(good.data(), good.size(), &r), TsigFind::kPresent);
  size_t mac_at = good.size() - 6 - r.mac_size;
  // Also leaves off the two-byte MAC size in front of the MAC, which is written anew. The size
  // asked for must not exceed that of the good MAC, or the copy below would run into the fields
  // behind it.
  std::vector<uint8_t> m(good.begin(), good.begin() + static_cast<long>(mac_at) - 2);
  AppendWire16(m, static_cast<uint16_t>(size));
  m.insert(m.end(), good.begin() + static_cast<long>(mac_at), good.begin() + static_cast<long>(mac_at + size));
  m.insert(m.end(), good.end() - 6, good.end());
  // The owner name takes two bytes more on the wire than as text, for the first length byte and
  // the root, and type, class and TTL take 8. For "xfr-key" the RDLENGTH is thus at 7 + 2 + 8 = 17
  // bytes into the record.
  size_t rdlength_at = r.start + strlen(r.key_name) + 2 + 8;
  // RDLENGTH must change along with the MAC, for 32 to 16 bytes by 16 less; otherwise the record
  // would be malformed and the MAC size never judged.
  Put16(m.data() + rdlength_at, static_cast<uint16_t>(Get16(m.data() + rdlength_at) - r.mac_size + size));
  return m;
}

TEST(TsigRequest, TruncatedMacsAreRefused) {
  TsigKeyTable keys = Keys();
  TsigSession client, server;
  std::vector<uint8_t> good = Signed(BuildQuery("home.lan", kTypeA), keys[0], Now(), &client);
  // Within what the RFC allows: BADTRUNC, since only whole MACs are taken.
  EXPECT_EQ(Verify(WithMacSize(good, 16), keys, Now(), &server), kTsigBadTrunc);
  // Below half the hash (or 10 bytes), or no MAC at all: FORMERR.
  EXPECT_EQ(Verify(WithMacSize(good, 15), keys, Now(), &server), kTsigFormErr);
  EXPECT_EQ(Verify(WithMacSize(good, 0), keys, Now(), &server), kTsigFormErr);
}

TEST(TsigRequest, RecordPlacementAndForm) {
  TsigKeyTable keys = Keys();
  TsigSession client;
  std::vector<uint8_t> query = BuildQuery("home.lan", kTypeA);
  std::vector<uint8_t> good = Signed(query, keys[0], Now(), &client);
  TsigRecord r;
  ASSERT_EQ(FindTsig(good.data(), good.size(), &r), TsigFind::kPresent);
  EXPECT_EQ(r.start, query.size());
  EXPECT_STREQ(r.key_name, "xfr-key");
  EXPECT_STREQ(r.algorithm_name, "hmac-sha256");
  EXPECT_EQ(FindTsig(query.data(), query.size(), &r), TsigFind::kAbsent);

  // From here the class is at +2 and the TTL at +4 to +7. A TSIG record must have class ANY and
  // TTL 0, and the next two copies break one of these each.
  size_t fixed = query.size() + strlen("xfr-key") + 2;  // type, class, TTL follow the owner
  std::vector<uint8_t> in_class = good;
  Put16(in_class.data() + fixed + 2, kClassIN);
  std::vector<uint8_t> with_ttl = good;
  with_ttl[fixed + 7] = 1;
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  // The TSIG in front of another additional record.
  std::vector<uint8_t> not_last = good;
  // The count is raised to match the A record for the root name appended below, so the order of
  // the records is the only thing wrong.
  Put16(not_last.data() + kOffsetArCount, 2);
  not_last.insert(not_last.end(), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10, 0, 0, 1});
  // In the answer section.
  std::vector<uint8_t> as_answer = good;
  // Only the counts change: the same bytes are now read as an answer.
  Put16(as_answer.data() + kOffsetAnCount, 1);
  Put16(as_answer.data() + kOffsetArCount, 0);
  for (const auto* m : {&in_class, &with_ttl, &trailing, &cut, &not_last, &as_answer}) {
    EXPECT_EQ(FindTsig(m->data(), m->size(), &r), TsigFind::kMalformed) << (m - &in_class);
  }
}

TEST(TsigReply, SignedReplyVerifiesAndTamperingFails) {
  TsigKeyTable keys = Keys();
  for (const TsigKey& key : keys) {
    TsigSession client, server;
    std::vector<uint8_t> request = Signed(BuildQuery("home.lan", kTypeSOA), key, Now(), &client);
    ASSERT_EQ(Verify(request, keys, Now(), &server), kTsigOk);
    std::vector<uint8_t> reply = BuildQuery("home.lan", kTypeSOA);
    // Sets the response and authoritative bits in the first flags byte.
    reply[2] |= 0x84;
    size_t length = reply.size();
    reply.resize(length + TsigRecordSize(key));
    size_t n = TsigSignReply(reply.data(), length, reply.size(), &server, Now());
    // TsigRecordSize leaves room for 6 bytes of other data, which a BADTIME reply carries and this
    // one does not.
    ASSERT_EQ(n + 6, reply.size()) << "TsigRecordSize bounds the record";
    // Taken before the check below, because a reply that verifies moves the session on to that
    // reply's MAC.
    TsigSession copy = client;
    EXPECT_EQ(TsigVerifyReply(reply.data(), n, &client, Now()), TsigReplyCheck::kSigned);
    std::vector<uint8_t> tampered = reply;
    // The second flags byte lies in the header, which the MAC covers too.
    tampered[3] ^= 1;
    EXPECT_EQ(TsigVerifyReply(tampered.data(), n, &copy, Now()), TsigReplyCheck::kFailed);
    TsigSession late = copy;
    EXPECT_EQ(TsigVerifyReply(reply.data(), n, &late, Now() + 1000), TsigReplyCheck::kFailed);
    // A first reply that is not signed at all.
    EXPECT_EQ(TsigVerifyReply(reply.data(), length, &copy, Now()), TsigReplyCheck::kFailed);
    // No room: nothing written.
    EXPECT_EQ(TsigSignReply(reply.data(), length, length + 10, &server, Now()), 0u);
  }
}

TEST(TsigReply, ErrorRecords) {
  TsigKeyTable keys = Keys();
  TsigSession client, server;
  // Signed 1000 seconds in the past: the MAC is right and only the time is not.
  std::vector<uint8_t> request = Signed(BuildQuery("home.lan", kTypeSOA), keys[0], Now() - 1000, &client);
  TsigRecord r;
  ASSERT_EQ(FindTsig(request.data(), request.size(), &r), TsigFind::kPresent);
  ASSERT_EQ(TsigVerifyRequest(request.data(), request.size(), r, keys, Now(), &server), kTsigBadTime);

  // BADTIME: signed, the request's time, ours in other data.
  std::vector<uint8_t> reply(request.begin(), request.begin() + static_cast<long>(r.start));
  // The cut took the record away but not its count, and the signer counts the record it adds.
  Put16(reply.data() + kOffsetArCount, 0);
  size_t length = reply.size();
  reply.resize(length + kTsigMaxRecord);
  size_t n = TsigSignReply(reply.data(), length, reply.size(), &server, Now());
  TsigRecord out;
  ASSERT_EQ(FindTsig(reply.data(), n, &out), TsigFind::kPresent);
  EXPECT_EQ(out.error, kTsigBadTime);
  // The request's own time is sent back, so a client whose clock is off can still check the MAC.
  EXPECT_EQ(out.time_signed, r.time_signed);
  EXPECT_EQ(out.other_size, 6);
  EXPECT_EQ(out.mac_size, 32);
  // Even on a clock that agrees with the signed time, a reply that carries an error is not
  // accepted.
  EXPECT_EQ(TsigVerifyReply(reply.data(), n, &client, Now() - 1000), TsigReplyCheck::kFailed);

  // BADKEY / BADSIG: no MAC.
  Put16(reply.data() + kOffsetArCount, 0);
  // Writes over the previous record, starting again at length. It works from the request's record
  // and not from a session, as no key was agreed on.
  n = TsigAppendError(reply.data(), length, reply.size(), r, kTsigBadKey, Now());
  ASSERT_EQ(FindTsig(reply.data(), n, &out), TsigFind::kPresent);
  EXPECT_EQ(out.error, kTsigBadKey);
  EXPECT_EQ(out.mac_size, 0);
  EXPECT_STREQ(out.key_name, "xfr-key");
  EXPECT_EQ(TsigVerifyReply(reply.data(), n, &client, Now()), TsigReplyCheck::kFailed);
}

// A stream: every message signed by us, each covering the one before; and
// one whose middle message comes unsigned, as RFC 8945 5.3.1 allows a peer.
TEST(TsigReply, MultiMessageStream) {
  TsigKeyTable keys = Keys();
  for (const TsigKey& key : keys) {
    TsigSession client, server;
    std::vector<uint8_t> request = Signed(BuildQuery("home.lan", kTypeAXFR), key, Now(), &client);
    ASSERT_EQ(Verify(request, keys, Now(), &server), kTsigOk);
    std::vector<std::vector<uint8_t>> stream;
    for (int i = 0; i < 3; i++) {
      // The names a, b and c make the three messages differ.
      std::vector<uint8_t> m = BuildQuery(std::string(1, static_cast<char>('a' + i)) + ".home.lan", kTypeAXFR);
      m[2] |= 0x84;
      size_t length = m.size();
      m.resize(length + kTsigMaxRecord);
      // One server session signs all three in turn, which chains each MAC to the one before.
      m.resize(TsigSignReply(m.data(), length, m.size(), &server, Now()));
      stream.push_back(m);
    }
    // A copy, so that client stays at the state right after the request for the check below.
    TsigSession reader = client;
    for (auto& m : stream) EXPECT_EQ(TsigVerifyReply(m.data(), m.size(), &reader, Now()), TsigReplyCheck::kSigned);
    // Out of order: the second message cannot stand first.
    TsigSession skipped = client;
    EXPECT_EQ(TsigVerifyReply(stream[0].data(), stream[0].size(), &skipped, Now()), TsigReplyCheck::kSigned);
    // The third message's MAC builds on that of the second, which this session has not seen.
    EXPECT_EQ(TsigVerifyReply(stream[2].data(), stream[2].size(), &skipped, Now()), TsigReplyCheck::kFailed);
  }

  // Message 2 unsigned, message 3 signed over both.
  TsigSession client, server;
  std::vector<uint8_t> request = Signed(BuildQuery("home.lan", kTypeAXFR), keys[0], Now(), &client);
  ASSERT_EQ(Verify(request, keys, Now(), &server), kTsigOk);
  std::vector<uint8_t> first = BuildQuery("home.lan", kTypeAXFR);
  size_t length = first.size();
  first.resize(length + kTsigMaxRecord);
  first.resize(TsigSignReply(first.data(), length, first.size(), &server, Now()));
  std::vector<uint8_t> second = BuildQuery("a.home.lan", kTypeAXFR);
  std::vector<uint8_t> third = BuildQuery("b.home.lan", kTypeAXFR);
  // Signing the two messages as one run of bytes after the first reply gives the MAC a peer would
  // compute for an unsigned message followed by a signed one.
  std::vector<uint8_t> both = second;
  both.insert(both.end(), third.begin(), third.end());
  size_t both_length = both.size();
  both.resize(both_length + kTsigMaxRecord);
  size_t n = TsigSignReply(both.data(), both_length, both.size(), &server, Now());
  std::vector<uint8_t> signed_third(both.begin() + static_cast<long>(second.size()),
                                    both.begin() + static_cast<long>(n));
  // The signer raised the count in the header at the front of the buffer, which is that of the
  // second message, so the third needs its own set by hand.
  Put16(signed_third.data() + kOffsetArCount, 1);
  EXPECT_EQ(TsigVerifyReply(first.data(), first.size(), &client, Now()), TsigReplyCheck::kSigned);
  // Accepted as unsigned only because a signed reply came first; an unsigned first reply fails, as
  // shown above.
  EXPECT_EQ(TsigVerifyReply(second.data(), second.size(), &client, Now()), TsigReplyCheck::kUnsigned);
  EXPECT_EQ(TsigVerifyReply(signed_third.data(), signed_third.size(), &client, Now()), TsigReplyCheck::kSigned);
}

// Against an independent implementation: ldns signs a request we verify,
// and verifies the reply we sign.
TEST(TsigReply, AgreesWithLdns) {
  TsigKeyTable keys = Keys();
  ldns_pkt* query = nullptr;
  ASSERT_EQ(ldns_pkt_query_new_frm_str(&query, "home.lan", LDNS_RR_TYPE_SOA, LDNS_RR_CLASS_IN, LDNS_RD),
            LDNS_STATUS_OK);
  ldns_pkt_set_id(query, 0x4321);
  ASSERT_EQ(ldns_pkt_tsig_sign(query, "xfr-key.", kSecret256, kTsigFudge, "hmac-sha256.", nullptr), LDNS_STATUS_OK);
  uint8_t* wire = nullptr;
  size_t wire_size = 0;
  ASSERT_EQ(ldns_pkt2wire(&wire, query, &wire_size), LDNS_STATUS_OK);
  std::vector<uint8_t> request(wire, wire + wire_size);
  // ldns allocates the wire buffer with malloc and leaves it to the caller.
  free(wire);
  TsigSession server;
  ASSERT_EQ(Verify(request, keys, Now(), &server), kTsigOk);

  std::vector<uint8_t> reply(request.begin(), request.end());
  TsigRecord r;
  ASSERT_EQ(FindTsig(request.data(), request.size(), &r), TsigFind::kPresent);
  // Keeps the header and question of the request as the reply and drops the TSIG record.
  reply.resize(r.start);
  Put16(reply.data() + kOffsetArCount, 0);
  reply[2] |= 0x84;
  size_t length = reply.size();
  reply.resize(length + kTsigMaxRecord);
  size_t n = TsigSignReply(reply.data(), length, reply.size(), &server, Now());
  ASSERT_NE(n, 0u);
  ldns_pkt* parsed = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&parsed, reply.data(), n), LDNS_STATUS_OK);
  // Field 3 of the TSIG data, after algorithm, time and fudge, is the MAC, which the reply's MAC
  // covers. It still belongs to query, so query must outlive both checks.
  ldns_rdf* query_mac = ldns_rr_rdf(ldns_pkt_tsig(query), 3);
  EXPECT_TRUE(ldns_pkt_tsig_verify(parsed, reply.data(), n, "xfr-key.", kSecret256, query_mac));
  // Turns the "o" of "home" into "n", so the message still parses and only the MAC can tell.
  reply[kDnsHeaderSize + 2] ^= 1;
  ldns_pkt* tampered = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&tampered, reply.data(), n), LDNS_STATUS_OK);
  EXPECT_FALSE(ldns_pkt_tsig_verify(tampered, reply.data(), n, "xfr-key.", kSecret256, query_mac));
  ldns_pkt_free(tampered);
  ldns_pkt_free(parsed);
  ldns_pkt_free(query);
}

}  // namespace
