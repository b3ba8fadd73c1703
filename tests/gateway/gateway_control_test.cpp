#include "server/gateway/gateway_control.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

namespace {

using Lines = std::vector<std::string>;

uint32_t A(const char* text) {
  uint32_t address = 0;
  // EXPECT and not ASSERT, because a fatal check can only stand in a function that returns void.
  EXPECT_EQ(ParseIPv4(text, &address), 1) << text;
  return address;
}

// Returns what the command writes to standard output. Its exit status is not looked at, and a pipe
// that cannot be opened gives an empty string.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

// Lines with runs of blanks made one and trailing blanks dropped.
Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    // Blank lines are dropped, so a command that prints nothing compares equal to Lines{}.
    if (!joined.empty()) lines.push_back(joined);
  }
  return lines;
}

// Polls every 50 ms until the condition holds or the time is up, for changes made by the watch
// thread.
bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for a change that came during the final sleep.
  return done();
}

// A namespace with gw0 10.9.0.2/24 (peer gw1), "Routing" on and the log in
// a folder of the test.
class GatewayControlTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestNetns ns;

  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(ns.ok());
    ResetConfiguration();
    GatewayWatch.removed.store(0);
    GatewayWatch.saved_gateway.store(0);
    ResetLogging();
    StopFlag.store(0);
    EditConfig([&](ServerConfig& config) { config.settings.Log = 1; });
    ASSERT_NE(OpenLog((dir.path() + "/").c_str()), nullptr);
    ASSERT_TRUE(ns.Ip("link add gw0 type veth peer name gw1"));
    ASSERT_TRUE(ns.Ip("addr add 10.9.0.2/24 dev gw0"));
    ASSERT_TRUE(ns.Ip("link set gw0 up"));
    ASSERT_TRUE(ns.Ip("link set gw1 up"));
    EditConfig([&](ServerConfig& config) { config.settings.Routing = 1; });
  }

  void TearDown() override {
    // The flag must go up before the join, or the watch would have no reason to end. The join
    // comes before the resets because the thread uses the settings and the log. Lowering the flag
    // again lets the next test start its own watch.
    StopFlag.store(1);
    JoinRouteWatch();
    StopFlag.store(0);
    ResetLogging();
    ResetConfiguration();
  }

  void Route(const std::string& args) { ASSERT_TRUE(ns.Ip("route " + args)) << args; }
  // Names the namespace on the command line, so the calling thread need not enter it.
  Lines Defaults() { return SplitLines(Output("ip -n " + ns.name() + " -4 route show default")); }

  // Log lines without their time stamps.
  Lines Log() {
    // Lines still held in memory would otherwise be absent from the files read below.
    FlushLog();
    Lines lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      for (const std::string& line : SplitLines(ReadTextFile(entry.path().string())))
        lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // Runs body inside the namespace and carries its result out, which ns.Run does not do by itself.
  // The result type needs a default value, since it is created before the call.
  template <typename F>
  auto In(F body) {
    decltype(body()) result{};
    ns.Run([&] { result = body(); });
    return result;
  }
};

TEST_F(GatewayControlTest, ScanFindsLowestMetricAndRemovesEveryDefaultRoute) {
  EXPECT_EQ(In([] { return ScanDefaultRoutes(true); }), 0u) << "no default route yet";
  Route("add default via 10.9.0.1 metric 100");
  Route("add default via 10.9.0.3 metric 50");
  // "append" because the kernel refuses a second "add" for the same destination and metric.
  Route("append default via 10.9.0.4 metric 50");
  Route("add default dev gw0 metric 200");
  Route("add unreachable default metric 500");
  Route("add 10.7.0.0/16 via 10.9.0.1");

  EXPECT_EQ(In([] { return ScanDefaultRoutes(false); }), A("10.9.0.3")) << "first of the tie";
  EXPECT_EQ(Defaults().size(), 5u);
  EXPECT_EQ(Log(), Lines{});

  // With true the scan deletes as well, yet still returns the gateway it found first. The log
  // follows the metrics 50, 50, 100 and 200, and the route that has only a device is logged as
  // 0.0.0.0.
  EXPECT_EQ(In([] { return ScanDefaultRoutes(true); }), A("10.9.0.3"));
  // An unreachable route sends nothing anywhere: it stays, as does the
  // route that is not a default one.
  EXPECT_EQ(Defaults(), Lines{"unreachable default metric 500"});
  EXPECT_EQ(SplitLines(Output("ip -n " + ns.name() + " route show 10.7.0.0/16")).size(), 1u);
  EXPECT_EQ(Log(), (Lines{"Default Gateway 10.9.0.3 removed", "Default Gateway 10.9.0.4 removed",
                          "Default Gateway 10.9.0.1 removed", "Default Gateway 0.0.0.0 removed"}));
}

TEST_F(GatewayControlTest, FindGatewayInterfaceUsesTheSubnetThatHoldsTheGateway) {
  ASSERT_TRUE(ns.Ip("addr add 192.168.5.10/30 dev gw1"));
  unsigned gw0 = In([] { return if_nametoindex("gw0"); });
  unsigned gw1 = In([] { return if_nametoindex("gw1"); });
  // Zero also stands for "no interface" in the table below, so a failed lookup here would blur the
  // cases.
  ASSERT_NE(gw0, 0u);
  struct Case {
    const char* gateway;
    unsigned interface_index;
  } cases[] = {
      {"10.9.0.1", gw0}, {"10.9.0.255", gw0}, {"192.168.5.9", gw1}, {"192.168.5.13", 0}, {"10.8.0.1", 0},
  };
  for (const Case& c : cases) {
    uint32_t gateway = A(c.gateway);
    EXPECT_EQ(In([&] { return FindGatewayInterface(gateway); }), c.interface_index) << c.gateway;
  }
}

TEST_F(GatewayControlTest, RemoveDeletesEveryDefaultRoute) {
  Route("add default via 10.9.0.1 metric 100");
  Route("add default via 10.9.0.3 metric 50");
  EXPECT_EQ(In([] { return RemoveDefaultGateway(); }), 1u);
  EXPECT_EQ(Defaults(), Lines{});
  EXPECT_EQ(GatewayWatch.removed.load(), 1);
  EXPECT_EQ(Log(), (Lines{"Route delete 0.0.0.0 10.9.0.3 status 0", "Route delete 0.0.0.0 10.9.0.1 status 0"}));
  EXPECT_EQ(In([] { return RemoveDefaultGateway(); }), 1u) << "nothing left to delete";
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(GatewayControlTest, RestoreMakesTheConfiguredGatewayTheOnlyDefaultRoute) {
  EditConfig([&](ServerConfig& config) { config.settings.Gateway = A("10.9.0.1"); });
  GatewayWatch.removed.store(1);
  Route("add default via 10.9.0.5 metric 10");
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 1u);
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0 proto static metric 288"});
  EXPECT_EQ(GatewayWatch.removed.load(), 0);
  EXPECT_EQ(Log(), (Lines{"Route delete 0.0.0.0 10.9.0.5 status 0", "Route add 0.0.0.0 0.0.0.0 10.9.0.1 status 0"}));

  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 1u) << "present: nothing to do";
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0 proto static metric 288"});
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(GatewayControlTest, RestoreKeepsAPresentRouteAndDeletesTheOthers) {
  EditConfig([&](ServerConfig& config) { config.settings.Gateway = A("10.9.0.1"); });
  Route("add default via 10.9.0.5 metric 10");
  Route("add default via 10.9.0.1 metric 20");
  Route("append default via 10.9.0.6 metric 20");  // same metric: deleting it must not hit .1
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 1u);
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0 metric 20"});
  EXPECT_EQ(Log(), (Lines{"Route delete 0.0.0.0 10.9.0.5 status 0", "Route delete 0.0.0.0 10.9.0.6 status 0"}));
}

TEST_F(GatewayControlTest, RestoreFallsBackToTheSavedGateway) {
  Route("add default via 10.9.0.5 metric 10");
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 0u) << "nothing configured or saved";
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.5 dev gw0 metric 10"});

  GatewayWatch.saved_gateway.store(A("10.9.0.1"));
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 1u);
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0 proto static metric 288"});

  // The configured one comes first.
  EditConfig([](ServerConfig& config) { config.settings.Gateway = A("10.9.0.3"); });
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 1u);
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.3 dev gw0 proto static metric 288"});
}

TEST_F(GatewayControlTest, RestoreNeverUsesTheAddressSent) {
  EditConfig([&](ServerConfig& config) { config.settings.Gateway = A("10.9.0.1"); });
  GatewayWatch.removed.store(1);
  Route("add default via 10.9.0.5 metric 10");
  // The command needs no administrator: a client must not pick the gateway.
  uint32_t sent = A("10.9.0.7");
  EXPECT_EQ(In([&] { return RestoreDefaultGateway(sent); }), 1u);
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0 proto static metric 288"});
  EXPECT_EQ(GatewayWatch.removed.load(), 0);
}

TEST_F(GatewayControlTest, GatewayOutsideEveryLocalSubnetFailsAfterDeleting) {
  EditConfig([&](ServerConfig& config) { config.settings.Gateway = A("10.8.0.1"); });
  Route("add default via 10.9.0.1");
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 0u);
  EXPECT_EQ(Defaults(), Lines{});
  EXPECT_EQ(Log(), Lines{"Route delete 0.0.0.0 10.9.0.1 status 0"});
}

TEST_F(GatewayControlTest, RoutingOffChangesNothing) {
  EditConfig([&](ServerConfig& config) {
    config.settings.Routing = 0;
    config.settings.Gateway = A("10.9.0.3");
  });
  Route("add default via 10.9.0.1");
  for (int32_t removed : {0, 1}) {
    GatewayWatch.removed.store(removed);
    EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 0u);
    EXPECT_EQ(In([] { return RestoreDefaultGateway(A("10.9.0.1")); }), 0u);
    EXPECT_EQ(In([] { return RemoveDefaultGateway(); }), 0u);
    EXPECT_EQ(GatewayWatch.removed.load(), removed);
  }
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0"});
  EXPECT_EQ(Log(), Lines{});
}

TEST_F(GatewayControlTest, WatchStartsWithoutRouteAndDeletesRoutesThatAppear) {
  EditConfig([&](ServerConfig& config) { config.settings.NoRoute = 1; });
  Route("add default via 10.9.0.1 metric 100");
  Route("add default via 10.9.0.3 metric 50");
  ns.Run([] { StartRouteWatch(); });

  ASSERT_TRUE(WaitFor([&] { return Defaults().empty(); }));
  EXPECT_EQ(GatewayWatch.removed.load(), 1);
  EXPECT_TRUE(WaitFor([] { return GatewayWatch.saved_gateway.load() == A("10.9.0.3"); }));
  EXPECT_EQ(Log(), (Lines{"Default Gateway 10.9.0.3 removed", "Default Gateway 10.9.0.1 removed"}));

  // A link that brings its own default route while removed.
  Route("add default via 10.9.0.4 metric 7");
  EXPECT_TRUE(WaitFor([&] { return Defaults().empty(); }));
  EXPECT_TRUE(WaitFor([] { return GatewayWatch.saved_gateway.load() == A("10.9.0.4"); }));

  // After a restore the watch leaves the route alone.
  EXPECT_EQ(In([] { return RestoreDefaultGateway(); }), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.4 dev gw0 proto static metric 288"});

  auto start = std::chrono::steady_clock::now();
  StopFlag.store(1);
  JoinRouteWatch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(GatewayControlTest, WatchFollowsTheGatewayUntilRemoveIsAsked) {
  EditConfig([&](ServerConfig& config) {
    config.settings.NoRoute = 0;
    config.settings.Routing = 0;
  });
  Route("add default via 10.9.0.1");
  ns.Run([] { StartRouteWatch(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(GatewayWatch.saved_gateway.load(), 0u) << "Routing off: the table is not looked at";

  // Switched on by a settings change: seen within a second.
  EditConfig([](ServerConfig& config) { config.settings.Routing = 1; });
  EXPECT_TRUE(WaitFor([] { return GatewayWatch.saved_gateway.load() == A("10.9.0.1"); }));
  EXPECT_EQ(Defaults(), Lines{"default via 10.9.0.1 dev gw0"});
  EXPECT_EQ(GatewayWatch.removed.load(), 0);

  EXPECT_EQ(In([] { return RemoveDefaultGateway(); }), 1u);
  EXPECT_EQ(Defaults(), Lines{});
  Route("add default via 10.9.0.3 metric 5");
  EXPECT_TRUE(WaitFor([&] { return Defaults().empty(); }));
  EXPECT_TRUE(WaitFor([] { return GatewayWatch.saved_gateway.load() == A("10.9.0.3"); }));
}

}  // namespace
