/*
 * Runs one background thread that waits for IPv4 address changes and refreshes what depends on
 * them. Each pass first handles the change the last wait reported, then waits again; a failed wait
 * closes the socket and the next pass tries to reopen it. StartAddressWatch and JoinAddressWatch
 * own the thread.
 */
#include "server/watch/watch_thread.h"

#include <chrono>
#include <thread>

#include "platform/address_watch.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/engine/access_list.h"
#include "server/net/listeners.h"
#include "server/zone/interface_names.h"

namespace {

constexpr int kWatchTimeoutMs = 1000;

std::thread WatchThread;

}  // namespace

void AddressWatchThread() {
  AddressChangeSocket changes;
  bool first = true;
  bool changed = false;
  while (!StopFlag.load()) {
    RefreshConfig();
    // Subscribe before reading, so that a change made meanwhile still wakes
    // us; changes made while no socket listened went unseen.
    if (!changes.is_open() && changes.Open() && !first) changed = true;
    if (changed) {
      LoadLocalSubnets();
      RequestRebind(1);
    }
    if (first || changed) RefreshFromSystem();
    first = false;
    changed = false;
    if (!changes.is_open()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchTimeoutMs));
      continue;
    }
    int woke = changes.Wait(kWatchTimeoutMs);
    if (woke < 0) changes.Close();
    changed = woke > 0;
  }
}

void StartAddressWatch() {
  if (StopFlag.load() || WatchThread.joinable()) return;
  WatchThread = std::thread(AddressWatchThread);
}

void JoinAddressWatch() {
  // Blocks until the loop sees StopFlag, so the flag has to be set first.
  if (WatchThread.joinable()) WatchThread.join();
}
