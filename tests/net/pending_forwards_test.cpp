#include "server/net/pending_forwards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "tests/support/dns_wire.h"

namespace {

RequestContext Forward(uint32_t server, uint16_t port, uint16_t xid, uint32_t at = 100) {
  RequestContext c{};
  c.server_address = IpFromIPv4(server);
  c.server_port = port;
  c.upstream_xid = xid;
  c.forwarded_at = at;
  return c;
}

IpAddress V4(uint32_t server) { return IpFromIPv4(server); }

// A reply names its forward by server, port and id together; a reply that
// was not the answer goes back and is found again.
TEST(PendingForwardsTest, RepliesTakeOnlyTheForwardTheyName) {
  PendingForwards pending;
  RequestContext a = Forward(1, 53, 7), b = Forward(2, 53, 8);
  AddPendingForward(pending, &a);
  AddPendingForward(pending, &b);
  EXPECT_EQ(pending.count, 2);
  EXPECT_TRUE(pending.ids_in_use.test(7) && pending.ids_in_use.test(8));
  EXPECT_EQ(TakePendingForward(pending, V4(2), 53, 7), nullptr) << "another server's id";
  EXPECT_EQ(TakePendingForward(pending, V4(1), 54, 7), nullptr) << "another port";
  EXPECT_EQ(TakePendingForward(pending, V4(1), 53, 7), &a);
  EXPECT_FALSE(pending.ids_in_use.test(7));
  EXPECT_EQ(TakePendingForward(pending, V4(1), 53, 7), nullptr) << "taken once";
  ReturnPendingForward(pending, &a);
  EXPECT_EQ(TakePendingForward(pending, V4(1), 53, 7), &a);
  EXPECT_EQ(pending.count, 1);
}

// An IPv6 server's reply must come from its own address, port and, for a
// link-local one, interface; an IPv4 source never matches an IPv6 forward.
TEST(PendingForwardsTest, IPv6RepliesMatchAddressPortAndScope) {
  IpAddress global{}, link{}, other_link{}, v4{};
  ASSERT_TRUE(ParseIpAddress("2001:db8::53", &global));
  ASSERT_TRUE(ParseIpAddress("fe80::53", &link));
  ASSERT_TRUE(ParseIpAddress("0.0.0.53", &v4));
  link.scope = 1;
  other_link = link;
  other_link.scope = 2;
  IpAddress neighbour = global;
  neighbour.bytes[15] ^= 1;
  struct Case {
    const char* what;
    IpAddress source;
    uint16_t port;
    bool taken;
  };
  for (const IpAddress& server : {global, link}) {
    const Case cases[] = {
        {"another address", neighbour, 53, false},
        {"another port", server, 5353, false},
        {"another interface", other_link, 53, false},
        {"an IPv4 address with the same last bytes", v4, 53, false},
        {"the server", server, 53, true},
    };
    for (const Case& c : cases) {
      char text[kIpTextSize];
      SCOPED_TRACE(std::string(FormatIpAddress(server, text)) + ": " + c.what);
      PendingForwards pending;
      RequestContext forward{};
      forward.server_address = server;
      forward.server_port = 53;
      forward.upstream_xid = 9;
      AddPendingForward(pending, &forward);
      EXPECT_EQ(TakePendingForward(pending, c.source, c.port, 9) == &forward, c.taken);
    }
  }
}

// Only forwards older than their lifetime expire; clearing takes every one.
TEST(PendingForwardsTest, ExpiryTakesOldForwardsOnly) {
  PendingForwards pending;
  RequestContext old = Forward(1, 53, 1, 100), fresh = Forward(1, 53, 2, 105);
  old.stale_at = 5000;
  fresh.stale_at = 4000;
  AddPendingForward(pending, &old);
  AddPendingForward(pending, &fresh);
  EXPECT_EQ(pending.stale_due, 4000u) << "the earliest stale time";
  // An age equal to the lifetime is not enough. One second later the first forward is too old,
  // while the second, sent at 105, is still 4 seconds short of the limit.
  EXPECT_EQ(TakeExpiredForwards(pending, 100 + kForwardLifetimeSeconds), nullptr) << "not older yet";
  RequestContext* expired = TakeExpiredForwards(pending, 101 + kForwardLifetimeSeconds);
  ASSERT_EQ(expired, &old);
  EXPECT_EQ(expired->next, nullptr);
  EXPECT_EQ(pending.count, 1);
  EXPECT_FALSE(pending.ids_in_use.test(1));
  // With true the age is ignored, so a time of 0 still takes the forward.
  EXPECT_EQ(TakeExpiredForwards(pending, 0, true), &fresh);
  EXPECT_EQ(pending.count, 0);
  EXPECT_EQ(pending.stale_due, 0u);
  EXPECT_TRUE(pending.ids_in_use.none());
}

// A new id is never one a pending forward holds; with none free the
// request keeps the client's id.
TEST(PendingForwardsTest, IdsAreUniqueAmongPendingForwards) {
  PendingForwards pending;
  uint8_t request[2] = {0x12, 0x34};
  RequestContext c{};
  for (int i = 0; i < 200; i++) {
    request[0] = 0x12, request[1] = 0x34;
    pending.ids_in_use.reset();
    pending.ids_in_use.set();
    // Leaves a single free id. The search may miss it, so both outcomes are accepted, but each
    // must leave the request and the saved client id consistent.
    pending.ids_in_use.reset(0x4242);
    if (AssignPendingXid(pending, &c, request)) {
      EXPECT_EQ(c.upstream_xid, 0x4242);
      EXPECT_EQ(Get16(request), 0x4242);
    } else {
      EXPECT_EQ(Get16(request), 0x1234) << "the client's id back in place";
    }
    EXPECT_EQ(c.client_xid, 0x1234);
  }
  pending.ids_in_use.reset();
  ASSERT_TRUE(AssignPendingXid(pending, &c, request));
  // Zero is not given out even when every id is free.
  EXPECT_NE(c.upstream_xid, 0);
}

// The question remembered is matched whatever the case of the reply's.
TEST(PendingForwardsTest, RepliesMustCarryTheQuestionAsked) {
  RequestContext c{};
  std::vector<uint8_t> asked = BuildQuery("www.Example.test", 1);
  RememberQuestion(&c, asked.data(), asked.size());
  EXPECT_EQ(c.question_count, 1);
  std::vector<uint8_t> same = BuildQuery("WWW.example.TEST", 1);
  std::vector<uint8_t> other_type = BuildQuery("www.example.test", 28);
  // Differs from the name asked only in its last letter.
  std::vector<uint8_t> other_name = BuildQuery("www.example.tesu", 1);
  EXPECT_TRUE(SameQuestion(&c, same.data(), same.size()));
  EXPECT_FALSE(SameQuestion(&c, other_type.data(), other_type.size()));
  EXPECT_FALSE(SameQuestion(&c, other_name.data(), other_name.size()));
  // Twelve bytes hold the header alone, with no question to compare.
  EXPECT_FALSE(SameQuestion(&c, same.data(), 12)) << "cut short";
}

}  // namespace
