// The metrics endpoint as a whole program: a known mix of questions from
// dig (local, forwarded, cached, blocked, refused), then a scrape with curl,
// parsed by the Python Prometheus client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/fake_upstream.h"
#include "tests/e2e/server_process.h"

namespace {

const char kZone[] =
    "$ORIGIN home.lan.\n"
    "@\tSOA\tns1.home.lan.\thostmaster.home.lan. 1 3600 600 86400 300\n"
    "@\tNS\tns1\n"
    "ns1\tA\t127.0.0.1\n"
    "pc\tA\t192.168.0.5\n";

// Every sample as "name{label="value",...}" (labels sorted) -> value, as
// the reference parser read them; a text it cannot parse fails the script.
// Debian's own interpreter, where python3-prometheus-client installs.
const char kParse[] =
    "import sys\n"
    "from prometheus_client.parser import text_string_to_metric_families\n"
    "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
    "    for s in f.samples:\n"
    "        labels = ','.join('%s=\"%s\"' % kv for kv in sorted(s.labels.items()))\n"
    "        print('%s{%s} %r' % (s.name, labels, s.value))\n";

class MetricsTest : public ::testing::Test {
 protected:
  TempDir dir;

  // The scrape, parsed; empty when curl or the parser failed.
  std::map<std::string, double> Scrape(uint16_t port, std::string* raw) {
    std::string text = dir.File("scrape.txt");
    CommandResult curl =
        RunCommandLine("curl -sf -o " + text + " http://127.0.0.1:" + std::to_string(port) + "/metrics");
    if (curl.status != 0) return {};
    *raw = ReadTextFile(text);
    WriteTextFile(dir.File("parse.py"), kParse);
    CommandResult parsed = RunCommandLine("/usr/bin/python3 " + dir.File("parse.py") + " " + text);
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    std::map<std::string, double> samples;
    std::istringstream lines(parsed.output);
    for (std::string line; std::getline(lines, line);) {
      size_t space = line.rfind(' ');
      if (space != std::string::npos && space + 1 < line.size())
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  }

  // The mix below, then every counter it moves checked exactly.
  void CheckKnownMix(const std::string& settings);
};

TEST_F(MetricsTest, ScrapeCountsAKnownMixExactly) { CheckKnownMix(""); }

// Each loop counts into its own shard; the scrape adds them up to the same
// figures (the kernel spreads dig's sockets over both loops).
TEST_F(MetricsTest, ScrapeAddsUpTheCountersOfTwoLoops) { CheckKnownMix("Threads=2\n"); }

void MetricsTest::CheckKnownMix(const std::string& settings) {
  FakeUpstream upstream;
  WriteTextFile(dir.File("name.db"), kZone);
  WriteTextFile(dir.File("domains.blk"), "blocked.example.test\n");
  uint16_t metrics_port = FreePort();
  ServerProcess server(dir, "Domain=home.lan\n" + settings + "CacheAddresses=1\nDNS1=127.0.0.1\nDNS-Port1=" +
                                std::to_string(upstream.port()) + "\nMetricsPort=" + std::to_string(metrics_port) +
                                "\nAccessControl=1\n[Access]\n0=Q,127.0.0.1\n[Quorin]\n");
  ASSERT_TRUE(server.Start()) << server.Log();

  struct Question {
    const char* args;
    const char* status;
  } mix[] = {
      {"pc.home.lan A", "NOERROR"},  // local, twice over UDP, once over TCP
      {"pc.home.lan A", "NOERROR"},
      {"+tcp pc.home.lan A", "NOERROR"},
      {"nothere.home.lan A", "NXDOMAIN"},         // local, negative
      {"fine.example.test A", "NOERROR"},         // forwarded
      {"fine.example.test A", "NOERROR"},         // from the cache
      {"fine.example.test MX", "NOERROR"},        // forwarded
      {"blocked.example.test A", "NOERROR"},      // forwarded, rewritten as blocked
      {"-b 127.0.0.2 pc.home.lan A", "REFUSED"},  // not in the access list
  };
  for (const Question& q : mix) {
    CommandResult r = server.Dig(std::string("+tries=1 +time=3 ") + q.args);
    EXPECT_NE(r.output.find(std::string("status: ") + q.status), std::string::npos) << q.args << "\n" << r.output;
  }
  EXPECT_EQ(upstream.udp_queries.load(), 3);

  std::string raw;
  std::map<std::string, double> s = Scrape(metrics_port, &raw);
  ASSERT_FALSE(s.empty()) << server.Log();
  std::map<std::string, double> expected = {
      {"veltrin_queries_total{transport=\"udp\",type=\"A\"}", 7},
      {"veltrin_queries_total{transport=\"tcp\",type=\"A\"}", 1},
      {"veltrin_queries_total{transport=\"udp\",type=\"MX\"}", 1},
      {"veltrin_answers_total{rcode=\"NOERROR\"}", 7},
      {"veltrin_answers_total{rcode=\"NXDOMAIN\"}", 1},
      {"veltrin_answers_total{rcode=\"REFUSED\"}", 1},
      {"veltrin_local_answers_total{}", 4},
      {"veltrin_cache_hits_total{}", 1},
      {"veltrin_cache_misses_total{}", 3},
      {"veltrin_blocked_answers_total{}", 1},
      {"veltrin_refused_clients_total{}", 1},
      {"veltrin_upstream_forwards_total{server=\"1\"}", 3},
      {"veltrin_upstream_forwards_total{server=\"2\"}", 0},
      {"veltrin_upstream_replies_total{server=\"1\"}", 3},
      {"veltrin_upstream_reply_seconds_count{server=\"1\"}", 3},
      {"veltrin_upstream_reply_seconds_bucket{le=\"+Inf\",server=\"1\"}", 3},
      {"veltrin_upstream_timeouts_total{server=\"1\"}", 0},
      {"veltrin_upstream_failovers_total{}", 0},
      {"veltrin_upstream_dropped_replies_total{reason=\"question\"}", 0},
      {"veltrin_tcp_refused_total{}", 0},
      {"veltrin_block_list_entries{list=\"domains\"}", 1},
      {"veltrin_zone_records{}", 3},  // NS and two A: the SOA is the zone's header
  };
  for (const auto& [sample, value] : expected) {
    auto found = s.find(sample);
    if (found == s.end()) {
      ADD_FAILURE() << sample << " missing\n" << raw;
    } else {
      EXPECT_EQ(found->second, value) << sample;
    }
  }
  // Two records from the upstream's answers at least.
  EXPECT_GE(s["veltrin_cache_entries{}"], 2) << raw;
  // Nothing of the settings or the clients leaves through the endpoint.
  for (const char* secret : {"127.0.0.1", "127.0.0.2", "home.lan", "example.test"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(server.Stop(), 0);
}

// An endpoint that cannot be served (a port someone else holds, an address
// that does not parse, IPv6 with an HTTP library built without it) is
// logged, and DNS is served all the same.
TEST_F(MetricsTest, UnusableEndpointLeavesDnsRunning) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string taken = std::to_string(ntohs(address.sin_port));
  std::string free_port = std::to_string(FreePort());
  WriteTextFile(dir.File("name.db"), kZone);
  struct Case {
    std::string settings;
    const char* logged;
  } cases[] = {
      {"MetricsPort=" + taken + "\n", "cannot be bound"},
      {"MetricsPort=" + free_port + "\nMetricsAddress=home.lan\n", "not usable"},
      {"MetricsPort=" + free_port + "\nMetricsAddress=::1\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ServerProcess server(dir, "Domain=home.lan\n" + c.settings);
    ASSERT_TRUE(server.Start()) << server.Log();
    EXPECT_NE(server.Dig("+short pc.home.lan A").output.find("192.168.0.5"), std::string::npos) << server.Log();
    if (c.logged) {
      EXPECT_NE(server.Log().find("metrics not served"), std::string::npos) << server.Log();
      EXPECT_NE(server.Log().find(c.logged), std::string::npos) << server.Log();
    } else {
      // IPv6: served where the library can, else said so.
      CommandResult curl = RunCommandLine("curl -sf http://[::1]:" + free_port + "/metrics");
      bool served = curl.status == 0 && curl.output.find("veltrin_queries_total") != std::string::npos;
      EXPECT_TRUE(served ||
                  server.Log().find("is IPv6, which the HTTP library here does not serve") != std::string::npos)
          << server.Log();
    }
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0);
  }
  close(holder);
}

}  // namespace
