/*
 * Runs one background thread that refreshes the configuration and saves the domain block list,
 * periodically or on a signal. Callers and thread meet in Timer, whose lock guards the flag and
 * the period. StopFlag is tested only between passes, so set it before signalling and joining.
 */
#include "server/service/save_timer.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/store/name_blocking.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"

namespace {

constexpr std::chrono::milliseconds kTimerPeriod{30000};

struct TimerState {
  std::mutex lock;
  std::condition_variable wake;
  bool signalled = false;                          // guarded by lock
  std::chrono::milliseconds period{kTimerPeriod};  // guarded by lock
  std::thread thread;                              // started and joined by the server's main thread only
};
TimerState Timer;

void TimerThread() {
  while (!StopFlag.load()) {
    {
      std::unique_lock<std::mutex> guard(Timer.lock);
      // The predicate catches a signal sent before the wait began and ignores spurious wake-ups.
      // Several signals before a pass merge into one.
      Timer.wake.wait_for(guard, Timer.period, [] { return Timer.signalled; });
      Timer.signalled = false;
    }
    RefreshConfig();
    // Woken or timed out alike: SaveDomainList writes only a changed list.
    SaveDomainList();
  }
}

}  // namespace

void StartTimerThread() {
  if (Timer.thread.joinable()) return;
  try {
    Timer.thread = std::thread(TimerThread);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    ReportServiceError("Unable to start TimerThread");
  }
}

void SignalTimer() {
  {
    std::lock_guard<std::mutex> guard(Timer.lock);
    Timer.signalled = true;
  }
  Timer.wake.notify_one();
}

void JoinTimerThread() {
  if (Timer.thread.joinable()) Timer.thread.join();
}

void SetTimerPeriod(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> guard(Timer.lock);
  Timer.period = period;
}

void ResetTimer() {
  // Join before taking the lock: the thread needs that lock to leave its wait, so the reverse
  // order could deadlock.
  JoinTimerThread();
  std::lock_guard<std::mutex> guard(Timer.lock);
  Timer.signalled = false;
  Timer.period = kTimerPeriod;
}
