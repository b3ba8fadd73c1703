#include "server/gateway/gateway_control.h"

#include <arpa/inet.h>
#include <errno.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/address.h"
#include "platform/address_table.h"
#include "platform/routes.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"

namespace {

constexpr uint32_t kCreatedRouteMetric = 288;
constexpr int kWatchTimeoutMs = 1000;

// Serialises the watch thread's scan with the two commands, so that a scan
// that read GatewayRemoved as 1 cannot delete a route a restore has just
// made. Taken inside ControlLock, before the log.
std::mutex GatewayLock;
std::thread WatchThread;

std::atomic<int32_t>& GatewayRemovedFlag() { return GatewayWatch.removed; }
std::atomic<uint32_t>& SavedGatewayValue() { return GatewayWatch.saved_gateway; }

// A route that vanished between reading and deleting is gone all the same.
bool Deleted(int result) { return result == 0 || result == ESRCH; }

}  // namespace

GatewayWatchState GatewayWatch;

uint32_t ScanDefaultRoutes(bool remove) {
  std::vector<DefaultRouteRow> rows;
  if (!ReadIPv4DefaultRoutes(&rows)) return 0;
  bool found = false;
  uint32_t best_metric = 0;
  uint32_t best_gateway = 0;
  for (const DefaultRouteRow& row : rows) {
    if (!found || row.priority < best_metric) {
      found = true;
      best_metric = row.priority;
      best_gateway = row.gateway;
    }
    if (!remove) continue;
    int result = DeleteIPv4DefaultRoute(row);
    char text[kIPv4TextSize];
    FormatIPv4(row.gateway, text);
    if (result == 0) {
      LOG(1, "%s Default Gateway %s removed\n", text);
    } else if (!Deleted(result)) {
      LOG(1, "%s Default Gateway %s not removed, status %u\n", text, static_cast<unsigned>(result));
      return 0;
    }
  }
  return best_gateway;
}

int SetDefaultRoute(uint32_t gateway) {
  std::vector<DefaultRouteRow> rows;
  if (!ReadIPv4DefaultRoutes(&rows)) return 0;
  char destination[kIPv4TextSize];
  FormatIPv4(0, destination);
  bool present = false;
  for (const DefaultRouteRow& row : rows) {
    if (gateway != 0 && !present && row.gateway == gateway && !row.multipath) {
      present = true;
      continue;
    }
    int result = DeleteIPv4DefaultRoute(row);
    char next_hop[kIPv4TextSize];
    FormatIPv4(row.gateway, next_hop);
    LOG(1, "%s Route delete %s %s status %u\n", destination, next_hop, static_cast<unsigned>(result));
    if (!Deleted(result)) return 0;
  }
  if (gateway == 0 || present) return 1;
  uint32_t interface_index = FindGatewayInterface(gateway);
  // No local subnet holds the gateway: the kernel would refuse it anyway.
  if (interface_index == 0) return 0;
  int result = AddIPv4DefaultRoute(gateway, interface_index, kCreatedRouteMetric);
  char text[kIPv4TextSize];
  FormatIPv4(gateway, text);
  LOG(1, "%s Route add %s %s %s status %u\n", destination, destination, text, static_cast<unsigned>(result));
  return result == 0 ? 1 : 0;
}

uint32_t FindGatewayInterface(uint32_t gateway) {
  std::vector<AddressRow> rows;
  if (!ReadIPv4AddressTable(&rows)) return 0;
  uint32_t host_gateway = ntohl(gateway);
  for (const AddressRow& row : rows) {
    if (row.prefix_length > 32) continue;
    uint32_t mask = row.prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - row.prefix_length);
    if ((ntohl(row.address) & mask) == (host_gateway & mask)) return row.interface_index;
  }
  return 0;
}

void RouteWatchThread() {
  RouteChangeSocket changes;
  bool changed = true;  // the first pass looks at the table as it stands
  bool was_routing = false;
  while (!StopFlag.load()) {
    // Subscribe before scanning, so a change made during the scan still wakes us.
    if (!changes.is_open() && !changes.Open()) changed = true;
    RefreshConfig();
    bool routing = Config().settings.Routing != 0;
    if (routing && (changed || !was_routing)) {
      std::lock_guard<std::mutex> guard(GatewayLock);
      uint32_t gateway = ScanDefaultRoutes(GatewayRemovedFlag().load() != 0);
      if (gateway != 0) SavedGatewayValue().store(gateway);
    }
    was_routing = routing;
    if (!changes.is_open()) {
      // Without notifications, look again every second.
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchTimeoutMs));
      changed = true;
      continue;
    }
    int woke = changes.Wait(kWatchTimeoutMs);
    if (woke < 0) changes.Close();
    changed = woke != 0;
  }
}

void StartRouteWatch() {
  if (StopFlag.load() || WatchThread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(GatewayLock);
    GatewayRemovedFlag().store(Config().settings.NoRoute != 0 ? 1 : 0);
  }
  WatchThread = std::thread(RouteWatchThread);
}

void JoinRouteWatch() {
  if (WatchThread.joinable()) WatchThread.join();
}

uint32_t RestoreDefaultGateway(uint32_t /*address*/) {
  const ServerSettings& settings = Config().settings;
  if (settings.Routing == 0) return 0;
  std::lock_guard<std::mutex> guard(GatewayLock);
  GatewayRemovedFlag().store(0);
  uint32_t gateway = settings.Gateway != 0 ? settings.Gateway : SavedGatewayValue().load();
  if (gateway == 0) return 0;
  return SetDefaultRoute(gateway) ? 1 : 0;
}

uint32_t RemoveDefaultGateway() {
  if (Config().settings.Routing == 0) return 0;
  std::lock_guard<std::mutex> guard(GatewayLock);
  GatewayRemovedFlag().store(1);
  return SetDefaultRoute(0) ? 1 : 0;
}
