// An external server that lies: beside its answers it adds records for
// names it was not asked about. The real server relays them, but only the
// answers and the glue they are entitled to reach the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"
#include "tests/support/dns_wire.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "mail\tCNAME\tmail.bank.test.\n"
    "web\tCNAME\twww.example.test.\n"
    "smtp\tCNAME\tmail.example.test.\n";

// One IN record with TTL 3600; data: fixed bytes, then a name when given.
void PutRecord(std::vector<uint8_t>& m, const std::string& owner, uint16_t type, const std::vector<uint8_t>& fixed,
               const std::string& name = "") {
  AppendWireName(m, owner);
  AppendWire16(m, type);
  AppendWire16(m, 1);
  AppendWire16(m, 0);
  AppendWire16(m, 3600);
  std::vector<uint8_t> data = fixed;
  if (!name.empty()) AppendWireName(data, name);
  AppendWire16(m, static_cast<uint16_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
}

// The usual answers; to questions under example.test it adds the address
// of the mail exchanger (in-domain glue) and the poison: bank.test NS in
// the authority section, and bank.test A and MX, www.bank.test CNAME,
// mail.bank.test A, an SRV of corp.test and a PTR of 1.2.3.4 as additional
// records.
std::vector<uint8_t> LyingAnswer(const uint8_t* query, size_t length, std::string* name) {
  std::vector<uint8_t> r = FakeUpstream::Answer(query, length, name);
  const std::string suffix = "example.test";
  if (r.empty() || name->size() < suffix.size() ||
      name->compare(name->size() - suffix.size(), suffix.size(), suffix) != 0) {
    return r;
  }
  PutRecord(r, "bank.test", 2, {}, "ns.evil.test");
  PutRecord(r, "mail.example.test", 1, {192, 0, 2, 25});
  PutRecord(r, "bank.test", 1, {6, 6, 6, 6});
  PutRecord(r, "bank.test", 15, {0, 10}, "mx.evil.test");
  PutRecord(r, "www.bank.test", 5, {}, "www.evil.test");
  PutRecord(r, "mail.bank.test", 1, {6, 6, 6, 6});
  PutRecord(r, "_ldap._tcp.corp.test", 33, {0, 0, 0, 0, 1, 133}, "dc.evil.test");
  PutRecord(r, "4.3.2.1.in-addr.arpa", 12, {}, "evil.test");
  PutRecord(r, "ns.evil.test", 1, {6, 6, 6, 6});
  r[9] = 1;   // NSCOUNT
  r[11] = 8;  // ARCOUNT
  return r;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int TimesAsked(FakeUpstream& upstream, const std::string& name) {
  std::vector<std::string> asked = upstream.Asked();
  return static_cast<int>(std::count(asked.begin(), asked.end(), name));
}

TEST(HostileUpstreamTest, PoisonIsRelayedButNeverServedFromTheCache) {
  TempDir dir;
  WriteTextFile(dir.File("name.db"), kZone);
  FakeUpstream upstream(true, LyingAnswer);
  ServerProcess server(
      dir, "Domain=home.lan\nCacheDump=1\nDNS1=127.0.0.1\nDNS-Port1=" + std::to_string(upstream.port()) + "\n");
  ASSERT_TRUE(server.Start()) << server.Log();

  // The poisoned replies reach the client whole.
  CommandResult first = server.Dig("+noall +answer +authority +additional www.example.test A");
  EXPECT_NE(first.output.find("192.0.2.1"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("mx.evil.test"), std::string::npos) << "relayed\n" << first.output;
  EXPECT_EQ(Trim(server.Dig("+short example.test MX").output), "10 mail.example.test.");

  // Each poisoned name is asked upstream again, never answered from the
  // cache. ANY (which dig asks over TCP) first: it would also take what the
  // questions after it cache rightly.
  struct Case {
    const char* question;
    const char* asked;
  } cases[] = {
      {"bank.test ANY", "bank.test"},
      {"ns.evil.test ANY", "ns.evil.test"},
      {"bank.test MX", "bank.test"},
      {"bank.test NS", "bank.test"},
      {"www.bank.test CNAME", "www.bank.test"},
      {"_ldap._tcp.corp.test SRV", "_ldap._tcp.corp.test"},
      {"-x 1.2.3.4", "4.3.2.1.in-addr.arpa"},
  };
  for (const Case& c : cases) {
    int before = TimesAsked(upstream, c.asked);
    CommandResult r = server.Dig(std::string("+noall +answer ") + c.question);
    EXPECT_EQ(r.output.find("evil"), std::string::npos) << c.question << "\n" << r.output;
    EXPECT_EQ(r.output.find("6.6.6.6"), std::string::npos) << c.question << "\n" << r.output;
    EXPECT_EQ(TimesAsked(upstream, c.asked), before + 1) << c.question << "\n" << server.Log();
  }

  // A local alias into the poisoned domain: its target is asked upstream.
  EXPECT_EQ(Trim(server.Dig("+short mail.home.lan A").output), "mail.bank.test.\n192.0.2.1") << server.Log();
  EXPECT_EQ(TimesAsked(upstream, "mail.bank.test"), 1);

  // The answers and the in-domain glue come from the cache.
  EXPECT_EQ(Trim(server.Dig("+short example.test MX").output), "10 mail.example.test.");
  EXPECT_EQ(Trim(server.Dig("+short web.home.lan A").output), "www.example.test.\n192.0.2.1");
  EXPECT_EQ(Trim(server.Dig("+short smtp.home.lan A").output), "mail.example.test.\n192.0.2.25");
  EXPECT_EQ(TimesAsked(upstream, "www.example.test"), 1);
  EXPECT_EQ(TimesAsked(upstream, "example.test"), 1);
  EXPECT_EQ(TimesAsked(upstream, "mail.example.test"), 0);

  // Nor does the poison reach the dump.
  ASSERT_EQ(server.Stop(), 0);
  std::string dump = ReadTextFile(dir.File("cache.dmp"));
  EXPECT_EQ(dump.find("evil"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("6.6.6.6"), std::string::npos) << dump;
  EXPECT_NE(dump.find("www.example.test\tA\t192.0.2.1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("mail.example.test\tA\t192.0.2.25\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("example.test\tMX\t10\tmail.example.test\t"), std::string::npos) << dump;
}

}  // namespace
