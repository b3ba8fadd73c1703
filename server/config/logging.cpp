#include "server/config/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "server/config/configuration.h"

std::atomic<int> LogMode{0};
std::atomic<bool> DebugFlag{false};
LogClockFunction LogClock = [] { return time(nullptr); };

namespace {

Guarded<LogState> Log;

bool HoldsFile(const LogState& log) { return log.stream != nullptr && log.stream != stderr && log.stream != stdout; }

const char* FormatStamp(LogState& log) {
  time_t now = LogClock();
  tm local;
  localtime_r(&now, &local);
  strftime(log.time_buffer, sizeof log.time_buffer, "%Y-%m-%d %H:%M:%S", &local);
  return log.time_buffer;
}

// Anyone who can write to the log folder may have put a file there in our
// name: a link to a file elsewhere, a FIFO that would block every write, or
// a file of theirs. Only a plain file of ours with no other name is used,
// and a file we create gets its mode whatever the umask.
FILE* OpenLogFile(const char* path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(path, kFlags | O_CREAT | O_EXCL, kLogFileMode);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = open(path, kFlags);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  if (created) fchmod(fd, kLogFileMode);
  FILE* file = fdopen(fd, "a+");
  if (file == nullptr) close(fd);
  return file;
}

// Once per file name, so that a failing file does not flood the reports
// at every pass of the main loop. A missing folder is not an error: logging
// simply waits for it.
void ReportOpenFailure(LogState& log, const char* path) {
  int error = errno;
  if (error == ENOENT || log.failed_path == path) return;
  log.failed_path = path;
  WriteLogLine(stderr, "%s log file %s not opened: %s\n", FormatStamp(log), path, strerror(error));
  std::string message = std::string("log file ") + path + " not opened";
  errno = error;
  ReportServiceError(message.c_str());
}

}  // namespace

LockedLog LockLog() { return LockedLog(Log.Lock()); }

FILE* LockedLog::stream() const { return held_->stream ? held_->stream : stderr; }

const char* LockedLog::stamp() const { return FormatStamp(*held_); }

FILE* OpenLog(const char* log_dir) {
  if (LogMode.load() >= 2) {
    auto log = Log.Lock();
    if (HoldsFile(*log)) fclose(log->stream);
    log->stream = stdout;
    return stdout;
  }
  LogMode.store(Config().settings.Log);
  if (LogMode.load() == 0) {
    auto log = Log.Lock();
    if (HoldsFile(*log)) fclose(log->stream);
    log->stream = stderr;
    return nullptr;
  }
  bool daily = Config().settings.CreateLog == 1;
  time_t now = LogClock();
  tm local;
  localtime_r(&now, &local);
  char name[32];
  strftime(name, sizeof name, daily ? "dns%y%m%d.log" : "dns%y%m.log", &local);
  // Day digits for daily files, the last month digit for monthly ones.
  char stamp[3];
  size_t len = strlen(name);
  if (daily) {
    memcpy(stamp, name + len - 6, 2);
    stamp[2] = '\0';
  } else {
    stamp[0] = name[len - 5];
    stamp[1] = '\0';
  }
  {
    auto log = Log.Lock();
    if (HoldsFile(*log) && strcmp(stamp, log->name_stamp) == 0) return log->stream;
    memcpy(log->name_stamp, stamp, sizeof stamp);
  }
  char path[1024];
  if (strlen(log_dir) + len >= sizeof path) {
    auto log = Log.Lock();
    if (log->stream == nullptr) LogMode.store(0);
    return HoldsFile(*log) ? log->stream : nullptr;
  }
  snprintf(path, sizeof path, "%s%s", log_dir, name);
  auto log = Log.Lock();
  if (HoldsFile(*log)) fclose(log->stream);
  log->stream = OpenLogFile(path);
  if (log->stream != nullptr) {
    log->failed_path.clear();
    return log->stream;
  }
  ReportOpenFailure(*log, path);
  LogMode.store(0);
  log->stream = stderr;
  return nullptr;
}

void FlushLog() {
  if (LogMode.load(std::memory_order_relaxed) == 0) return;
  LockedLog log = LockLog();
  fflush(log.stream());
}

void CloseLog() {
  auto log = Log.Lock();
  if (HoldsFile(*log))
    fclose(log->stream);
  else if (log->stream)
    fflush(log->stream);
  log->stream = nullptr;
  log->name_stamp[0] = '\0';
}

void ReportServiceError(const char* message) {
  if (DebugFlag.load()) return;
  int error = errno;
  openlog("DNSserver", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s error: %d: %s", "DNSserver", error, message);
  closelog();
}

namespace {

// Hands runs of printable bytes and the escapes between them to put.
template <typename Put>
void EscapeLogBytes(const char* text, size_t length, Put put) {
  size_t run = 0;  // start of the bytes not handed on yet that need no escape
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') continue;
    put(text + run, i - run);
    char escape[5];
    snprintf(escape, sizeof escape, c == '\\' ? "\\\\" : "\\%03u", static_cast<unsigned>(c));
    put(escape, strlen(escape));
    run = i + 1;
  }
  put(text + run, length - run);
}

}  // namespace

void WriteLogLine(FILE* stream, const char* format, ...) {
  char small[1024];
  std::string large;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  const char* text = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(n) + 1);
    vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  if (n <= 0) return;
  size_t length = static_cast<size_t>(n);
  // Only the format's own final newline ends the line; one at the end of
  // an argument is escaped like any other.
  size_t format_length = strlen(format);
  bool own_newline = format_length > 0 && format[format_length - 1] == '\n';
  size_t end = own_newline && text[length - 1] == '\n' ? length - 1 : length;
  EscapeLogBytes(text, end, [stream](const char* bytes, size_t count) { fwrite(bytes, 1, count, stream); });
  fwrite(text + end, 1, length - end, stream);
}

std::string LogText(const char* text) {
  std::string out;
  EscapeLogBytes(text, strlen(text), [&out](const char* bytes, size_t count) { out.append(bytes, count); });
  return out;
}

void ResetLogging() {
  CloseLog();
  Log.Lock()->failed_path.clear();
  LogMode.store(0);
  DebugFlag.store(false);
  LogClock = [] { return time(nullptr); };
}
