#include "server/config/zone_signals.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Signals {
  std::mutex lock;
  std::condition_variable raised;
  unsigned pending = 0;
};
// Never destroyed: a detached thread may still raise one at exit.
Signals& State = *new Signals;

}  // namespace

void RaiseZoneSignal(unsigned signals) {
  {
    std::lock_guard<std::mutex> guard(State.lock);
    State.pending |= signals;
  }
  State.raised.notify_all();
}

unsigned TakeZoneSignals(int milliseconds) {
  std::unique_lock<std::mutex> guard(State.lock);
  if (milliseconds > 0) {
    State.raised.wait_for(guard, std::chrono::milliseconds(milliseconds), [] { return State.pending != 0; });
  }
  unsigned taken = State.pending;
  State.pending = 0;
  return taken;
}
