// The record slots the Preferences sheet sends for its four forwarder
// fields.
#include "panel/forwarder_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Uses EXPECT, because a fatal ASSERT can only stand in a function returning void; a malformed
// literal therefore fails the test but lets it run on.
uint32_t IPv4(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(ParseIPv4(text, &address)) << text;
  return address;
}

TEST(ForwarderFields, WhatATextNames) {
  IpAddress address;
  for (const char* server : {"192.0.2.53", "fd00::53", "2001:DB8::1", "::ffff:192.0.2.1", "fe80::1%lo", "fe80::1%1"})
    EXPECT_TRUE(ForwarderAddress(server, &address)) << server;
  for (const char* none : {"", "0.0.0.0", "::", "192.0.2", "fd00:", "fd00::1/64", "fd00::1 ", " fd00::1", "fd00::1%",
                           "fe80::1%no-such-if", "host.example"})
    EXPECT_FALSE(ForwarderAddress(none, &address)) << none;
}

TEST(ForwarderFields, SlotsFollowTheFieldsWithoutClosingUp) {
  ForwarderFields fields{{"fd00::53", "", "192.0.2.3", "0.0.0.0"}, {"six.example", "stale.example", "", "four"}};
  ServerSettings s{};
  // Old contents in all four slots reveal one that the call skips instead of clearing.
  for (int k = 0; k < 4; k++) {
    s.DnsAddr[k] = 0x01010101;
    strcpy(s.DnsName[k], "old");
  }
  PutForwarderSlots(fields, &s);
  EXPECT_EQ(s.DnsCount, 2) << "the IPv6 server counts";
  EXPECT_EQ(s.DnsAddr[0], 0u) << "an IPv6 server's slot holds 0";
  EXPECT_EQ(s.DnsAddr[1], 0u);
  EXPECT_EQ(s.DnsAddr[2], IPv4("192.0.2.3"));
  EXPECT_EQ(s.DnsAddr[3], 0u);
  EXPECT_STREQ(s.DnsName[0], "six.example");
  EXPECT_STREQ(s.DnsName[1], "") << "no name without a server";
  EXPECT_STREQ(s.DnsName[2], "");
  EXPECT_STREQ(s.DnsName[3], "");
  EXPECT_EQ(s.DnsPort[0], 53);
  EXPECT_EQ(s.DnsPort[2], 53);

  // A name longer than the slot is cut, still terminated.
  fields.name[0] = std::string(300, 'n');
  PutForwarderSlots(fields, &s);
  // 255 characters and the terminator remain of 300; strnlen never reads beyond the slot, even if
  // the terminator were absent.
  EXPECT_EQ(strnlen(s.DnsName[0], sizeof s.DnsName[0]), 255u);
}

}  // namespace
