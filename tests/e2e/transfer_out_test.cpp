// A zone larger than one message, transferred out over TCP: to dig and kdig,
// checked by named-checkzone, and to knotd as a real secondary.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/peer_processes.h"
#include "tests/e2e/server_process.h"

namespace {

constexpr int kHosts = 3000;  // about 100 KB: two messages at the least

std::string HostAddress(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Counts lines that contain the part, not occurrences: a line with two of them adds one.
size_t CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

class TransferOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string zone =
        "$ORIGIN home.lan.\n@\tSOA\tns1.home.lan.\thostmaster.home.lan. 7 3600 600 86400 300\n@\tNS\tns1\n"
        "ns1\tA\t127.0.0.1\n";
    for (int i = 0; i < kHosts; i++) zone += "host" + std::to_string(i) + "\tA\t" + HostAddress(i) + "\n";
    WriteTextFile(dir.File("name.db"), zone);
  }
  TempDir dir;
};

TEST_F(TransferOutTest, DigAndKdigReceiveEveryRecordOnceInManyMessages) {
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  // The options remove what is not a record but leave the statistics at the end, where the XFR
  // size line stands.
  CommandResult dig = server.Dig("+tcp +nocmd +nocomments +noquestion home.lan AXFR");
  ASSERT_EQ(dig.status, 0) << dig.output.substr(0, 2000);
  // A zone transfer begins and ends with the SOA record, hence two.
  EXPECT_EQ(CountLines(dig.output, "\tSOA\t"), 2u);
  EXPECT_EQ(CountLines(dig.output, "\tA\t10.0."), static_cast<size_t>(kHosts));
  // The zone file sets no TTL; the 300 expected here is the last field of its SOA.
  EXPECT_NE(dig.output.find("host2999.home.lan.\t300\tIN\tA\t" + HostAddress(2999)), std::string::npos);
  EXPECT_EQ(dig.output.find("Transfer failed"), std::string::npos);
  size_t at = dig.output.find(";; XFR size: ");
  // The size check keeps the subtraction from wrapping round when the output is shorter than 500
  // characters.
  ASSERT_NE(at, std::string::npos) << dig.output.substr(dig.output.size() > 500 ? dig.output.size() - 500 : 0);
  std::string size_line = dig.output.substr(at, dig.output.find('\n', at) - at);
  // 3004 records: 3000 hosts, the SOA twice, the NS record and the address of ns1.
  EXPECT_NE(size_line.find(std::to_string(kHosts + 4) + " records"), std::string::npos) << size_line;
  // The comma matters: "messages 1," matches a single message but not 12 of them.
  EXPECT_EQ(size_line.find("messages 1,"), std::string::npos) << size_line;

  // The copy is a zone another server loads.
  WriteTextFile(dir.File("copy.zone"), dig.output);
  // dig's remaining extra lines start with a semicolon, a comment in a zone file, so the output
  // can be loaded as it is.
  CommandResult check = RunCommandLine("named-checkzone home.lan " + dir.File("copy.zone"), 30);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("OK"), std::string::npos) << check.output;

  CommandResult kdig =
      RunCommandLine("kdig @127.0.0.1 -p " + std::to_string(server.port()) + " +time=5 +retry=0 AXFR home.lan", 30);
  ASSERT_EQ(kdig.status, 0) << kdig.output.substr(0, 2000);
  EXPECT_EQ(CountLines(kdig.output, "\tA\t10.0."), static_cast<size_t>(kHosts));
  EXPECT_EQ(CountLines(kdig.output, "\tSOA\t"), 2u);
  EXPECT_EQ(CountLines(kdig.output, ";; WARNING") + CountLines(kdig.output, ";; ERROR"), 0u) << kdig.output;
}

TEST_F(TransferOutTest, KnotSecondaryTakesTheWholeZone) {
  // A missing knotd fails the test rather than skipping it.
  ASSERT_TRUE(FileExists("/usr/sbin/knotd")) << "knotd is missing (scripts/install-deps installs knot)";
  ServerProcess server(dir, "Domain=home.lan\n");
  ASSERT_TRUE(server.Start()) << server.Log();
  TempDir knot;
  uint16_t port = FreePort();
  std::string conf = "server:\n  rundir: \"" + knot.path() + "\"\n  listen: 127.0.0.1@" + std::to_string(port) + "\n";
  conf += "database:\n  storage: \"" + knot.path() + "\"\n";
  conf += "log:\n  - target: stdout\n    any: info\n";
  conf += "remote:\n  - id: primary\n    address: 127.0.0.1@" + std::to_string(server.port()) + "\n";
  conf += "zone:\n  - domain: home.lan\n    master: primary\n    file: \"" + knot.File("home.lan.zone") + "\"\n";
  WriteTextFile(knot.File("knot.conf"), conf);
  Daemon knotd;
  knotd.Start("", {"/usr/sbin/knotd", "-c", knot.File("knot.conf")}, knot.File("knotd.log"));
  std::string ask = "dig @127.0.0.1 -p " + std::to_string(port) + " +time=1 +tries=1 +short ";
  std::string last;
  // Asks for the last host until knotd has the zone, at most 100 times with a 100 ms pause before
  // each. The +short output ends in a line break, so the expected text does too.
  for (int i = 0; i < 100 && last != HostAddress(kHosts - 1) + "\n"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = RunCommandLine(ask + "host" + std::to_string(kHosts - 1) + ".home.lan A", 5).output;
  }
  EXPECT_EQ(last, HostAddress(kHosts - 1) + "\n") << knotd.Log() << server.Log();
  // The first host checks the other end of the zone, once the last one has arrived.
  EXPECT_EQ(RunCommandLine(ask + "host0.home.lan A", 5).output, HostAddress(0) + "\n");
  // The log is searched from its start, so a transfer that succeeded only after a reported problem
  // still fails.
  EXPECT_EQ(CountLines(knotd.WholeLog(), "warning:") + CountLines(knotd.WholeLog(), "error:"), 0u) << knotd.Log();
}

}  // namespace
