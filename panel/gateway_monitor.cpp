/*
 * Keeps Panel.gateway_state current from a background thread, which stores the default gateway
 * once at its start and again after each reported route change. Start, stop and the thread share
 * Monitor: stop is the request to end, and the thread clears running itself on its way out.
 * Without a subscription the thread stores one reading and ends, so a later start can try again.
 */
#include "panel/gateway_monitor.h"

#include <atomic>
#include <thread>
#include <vector>

#include "panel/panel_state.h"
#include "platform/routes.h"

namespace {

struct GatewayMonitorState {
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
};
GatewayMonitorState Monitor;

void MonitorLoop() {
  RouteChangeSocket changes;
  // Subscribed before the first read, so no change falls between the two.
  bool subscribed = changes.Open();
  while (!Monitor.stop.load()) {
    Panel.gateway_state.store(ReadDefaultGateway());
    int r = 0;
    while (r == 0 && !Monitor.stop.load()) r = subscribed ? changes.Wait(500) : -1;
    if (r < 0) break;
  }
  Monitor.running.store(false);
}

}  // namespace

uint32_t ReadDefaultGateway() {
  std::vector<DefaultRouteRow> rows;
  if (!ReadIPv4DefaultRoutes(&rows)) return 0;
  const DefaultRouteRow* best = nullptr;
  for (const DefaultRouteRow& row : rows)
    if (best == nullptr || row.priority < best->priority) best = &row;
  return best != nullptr ? best->gateway : 0;
}

void StartGatewayMonitor() {
  if (Monitor.running.load()) return;
  // A thread that ended by itself is still joinable, and assigning to a joinable std::thread
  // terminates the program.
  if (Monitor.thread.joinable()) Monitor.thread.join();
  Monitor.stop.store(false);
  Monitor.running.store(true);
  Monitor.thread = std::thread(MonitorLoop);
}

bool GatewayMonitorRunning() { return Monitor.running.load(); }

void StopGatewayMonitor() {
  Monitor.stop.store(true);
  if (Monitor.thread.joinable()) Monitor.thread.join();
}
