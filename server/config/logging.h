// The transaction log: one file per day or month in the log folder, or
// standard output in a console run. The stream is reached only through
// LockLog(), which holds the log's lock, and the time stamp that starts a
// line is formatted under it too. Lines carry
// names from the wire and from files, so each LOG line is written with its
// unprintable bytes escaped (WriteLogLine): one event stays one line.
#pragma once
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "common/guarded.h"

// 0 no log, 1 log file, 2 console ("-debug"); larger values only come from
// the "Log" setting. A line of level L is written when LogMode >= L.
extern std::atomic<int> LogMode;
// Set by "-debug": no service status reports, no system log reports.
extern std::atomic<bool> DebugFlag;

// The clock of time stamps and file names; tests replace it.
using LogClockFunction = time_t (*)();
extern LogClockFunction LogClock;

// What the log keeps; reached only under its lock.
struct LogState {
  FILE* stream = nullptr;  // nullptr: unset
  char name_stamp[3] = "";
  char time_buffer[31] = "";
  std::string failed_path;  // reported already; cleared by an open that works
};

// The log with its lock held as long as this lives. Lock order: the zone,
// the cache and the block lists before the log, nothing after it.
class LockedLog {
 public:
  // The stream lines go to: the log file, standard output in a console run,
  // or standard error while no file is open.
  FILE* stream() const;
  // "%Y-%m-%d %H:%M:%S" of the current local time, in the log's buffer.
  const char* stamp() const;

 private:
  friend LockedLog LockLog();
  explicit LockedLog(Guarded<LogState>::Locked held) : held_(std::move(held)) {}
  Guarded<LogState>::Locked held_;
};
LockedLog LockLog();

// Sets up the stream or rolls it over to the file of the current day or
// month in log_dir (ending in "/"). Returns the open file or nullptr.
// A symbolic link, a file that is not a plain file of this user, or one
// with further hard links is not written to; such a failure is reported
// once per file name on standard error and to the system log.
FILE* OpenLog(const char* log_dir);
// Mode of a log file the server creates, whatever the umask.
constexpr unsigned kLogFileMode = 0644;
// Flushes the stream when logging is on.
void FlushLog();
// Closes the log file at exit (standard streams stay open).
void CloseLog();

// Reports an error to the system log (ident "DNSserver", facility daemon,
// priority err) with the current errno; nothing in a console run.
void ReportServiceError(const char* message);

// printf to `stream`, writing every byte of the result that is not
// printable ASCII as \DDD (three decimal digits, as in DNS presentation
// format) and a backslash as "\\"; the format's own final newline stays.
void WriteLogLine(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same escapes for one text, for listings that keep their own layout.
std::string LogText(const char* text);

template <typename Write>
void LogLocked(Write&& write) {
  LockedLog log = LockLog();
  write(log.stream(), log.stamp());
}

// LOG(level, "%s text %d\n", n): the time stamp fills the format's first %s.
#define LOG(level, format, ...)                                                   \
  do {                                                                            \
    if (LogMode.load(std::memory_order_relaxed) >= (level))                       \
      LogLocked([&](FILE* log_stream_, const char* log_stamp_) {                  \
        WriteLogLine(log_stream_, format, log_stamp_ __VA_OPT__(, ) __VA_ARGS__); \
      });                                                                         \
  } while (0)

// A line without time stamp (continuations, packet details).
#define LOG_RAW(level, format, ...)                                                                               \
  do {                                                                                                            \
    if (LogMode.load(std::memory_order_relaxed) >= (level))                                                       \
      LogLocked(                                                                                                  \
          [&](FILE* log_stream_, const char*) { WriteLogLine(log_stream_, format __VA_OPT__(, ) __VA_ARGS__); }); \
  } while (0)

// For tests: no stream, LogMode 0, the real clock.
void ResetLogging();
