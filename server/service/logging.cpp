/*
 * Keeps one shared log stream and decides where it points: stdout once LogMode is 2 or more,
 * stderr when the setting is 0, otherwise a daily or monthly file. OpenLog keeps an open file
 * while the stamp taken from its name is unchanged and opens a new one when it differs. LogLock
 * guards the stream and stamp; LogMode is atomic, so FlushLog can test it without the lock.
 */
#include "server/service/logging.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "server/service/configuration.h"

std::atomic<int> LogMode{0};
std::mutex LogLock;
std::atomic<bool> DebugFlag{false};
LogClockFunction LogClock = [] { return time(nullptr); };

namespace {

// Guarded by LogLock.
struct LogState {
  FILE* stream = nullptr;  // nullptr: unset
  char name_stamp[3] = "";
  char time_buffer[31] = "";
};
LogState Log;

bool HoldsFile() { return Log.stream != nullptr && Log.stream != stderr && Log.stream != stdout; }

}  // namespace

// Takes no lock, so the caller must hold LogLock for as long as it uses the result: the next call
// overwrites the same buffer.
const char* TimeStamp() {
  time_t now = LogClock();
  tm local;
  localtime_r(&now, &local);
  strftime(Log.time_buffer, sizeof Log.time_buffer, "%Y-%m-%d %H:%M:%S", &local);
  return Log.time_buffer;
}

FILE* LogStream() { return Log.stream ? Log.stream : stderr; }

FILE* OpenLog(const char* log_dir) {
  if (LogMode.load() >= 2) {
    std::lock_guard<std::mutex> guard(LogLock);
    if (HoldsFile()) fclose(Log.stream);
    Log.stream = stdout;
    return stdout;
  }
  LogMode.store(Settings.Log);
  if (LogMode.load() == 0) {
    std::lock_guard<std::mutex> guard(LogLock);
    if (HoldsFile()) fclose(Log.stream);
    Log.stream = stderr;
    return nullptr;
  }
  bool daily = Settings.CreateLog == 1;
  time_t now = LogClock();
  tm local;
  localtime_r(&now, &local);
  char name[32];
  strftime(name, sizeof name, daily ? "dns%y%m%d.log" : "dns%y%m.log", &local);
  // Day digits for daily files, the last month digit for monthly ones.
  char stamp[3];
  // Counted from the end of the name: "dns240115.log" gives "15", "dns2401.log" gives "1".
  size_t len = strlen(name);
  if (daily) {
    memcpy(stamp, name + len - 6, 2);
    stamp[2] = '\0';
  } else {
    stamp[0] = name[len - 5];
    stamp[1] = '\0';
  }
  {
    std::lock_guard<std::mutex> guard(LogLock);
    if (HoldsFile() && strcmp(stamp, Log.name_stamp) == 0) return Log.stream;
    memcpy(Log.name_stamp, stamp, sizeof stamp);
  }
  char path[1024];
  // Using >= leaves room for the terminating NUL. A file that is already open stays in use.
  if (strlen(log_dir) + len >= sizeof path) {
    std::lock_guard<std::mutex> guard(LogLock);
    if (Log.stream == nullptr) LogMode.store(0);
    return HoldsFile() ? Log.stream : nullptr;
  }
  // No separator is added, so log_dir must end in a slash.
  snprintf(path, sizeof path, "%s%s", log_dir, name);
  std::lock_guard<std::mutex> guard(LogLock);
  if (HoldsFile()) fclose(Log.stream);
  // Appending keeps the lines of an earlier run; "e" closes the descriptor on exec, so child
  // programs don't inherit it.
  Log.stream = fopen(path, "a+e");
  if (Log.stream != nullptr) return Log.stream;
  LogMode.store(0);
  Log.stream = stderr;
  return nullptr;
}

void FlushLog() {
  if (LogMode.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> guard(LogLock);
  fflush(LogStream());
}

void CloseLog() {
  std::lock_guard<std::mutex> guard(LogLock);
  if (HoldsFile()) fclose(Log.stream);
  else if (Log.stream) fflush(Log.stream);
  Log.stream = nullptr;
  Log.name_stamp[0] = '\0';
}

void ReportServiceError(const char* message) {
  if (DebugFlag.load()) return;
  // Saved first, because openlog and syslog may change errno.
  int error = errno;
  openlog("DNSserver", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s error: %d: %s", "DNSserver", error, message);
  closelog();
}

void ResetLogging() {
  CloseLog();
  LogMode.store(0);
  DebugFlag.store(false);
  LogClock = [] { return time(nullptr); };
}
