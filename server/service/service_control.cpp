#include "server/service/service_control.h"

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "platform/settings_store.h"
#include "server/config/logging.h"
#include "service_unit_text.h"

namespace {

constexpr char kServiceName[] = "DNSserver";
constexpr char kDisplayName[] = "DNS Server";
constexpr int kMaxProgramPath = 511;
constexpr int kStopQueries = 30;

const char* EnvOr(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

std::string UnitPath() {
  return std::string(EnvOr("VELTRIN_UNIT_DIR", "/etc/systemd/system")) + "/" + kServiceName + ".service";
}

// "<message> (0x<code>)", or empty when it would not fit the 256-character
// buffer the messages were made for.
std::string ErrorText(int error) {
  char buffer[256];
  const char* message = strerror_r(error, buffer, sizeof buffer);
  if (strlen(message) + 14 > 256) return "";
  char text[256];
  snprintf(text, sizeof text, "%s (0x%x)", message, static_cast<unsigned>(error));
  return text;
}

// ---- running systemctl ----

struct CommandResult {
  int error = 0;    // errno when the program could not be run
  int status = -1;  // exit status; 128 + signal when killed
  std::string output;
  bool ok() const { return error == 0 && status == 0; }
};

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

// Runs program with args, without a shell. Standard output is captured
// when capture is set, else the administrator sees it.
CommandResult RunProgram(const char* program, std::initializer_list<const char*> args, bool capture = false) {
  CommandResult result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int exec_pipe[2];
  int out_pipe[2] = {-1, -1};
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  if (capture && pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    return result;
  }
  // Keep our lines ahead of the child's.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (capture && dup2(out_pipe[1], STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[0], argv.data());
    int error = errno;
    ssize_t ignored = write(exec_pipe[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  int fork_error = errno;
  close(exec_pipe[1]);
  CloseIfOpen(out_pipe[1]);
  if (pid < 0) {
    result.error = fork_error;
    close(exec_pipe[0]);
    CloseIfOpen(out_pipe[0]);
    return result;
  }
  if (capture) {
    char buffer[512];
    for (;;) {
      ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (result.output.size() < 4096) result.output.append(buffer, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    result.error = exec_error;
    return result;
  }
  // No status (SIGCHLD ignored, say) is no proof of success.
  if (waited < 0) {
    result.error = errno;
    return result;
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

CommandResult RunSystemctl(std::initializer_list<const char*> args, bool capture = false) {
  return RunProgram(EnvOr("VELTRIN_SYSTEMCTL", "systemctl"), args, capture);
}

// The error text of a failed call, in the form of ErrorText.
std::string CommandErrorText(const CommandResult& result, const char* verb, const char* program = "systemctl") {
  if (result.error != 0) return ErrorText(result.error);
  char text[128];
  snprintf(text, sizeof text, "%s%s%s exited with status %d (0x%x)", program, verb[0] != '\0' ? " " : "", verb,
           result.status, static_cast<unsigned>(result.status));
  return text;
}

// ---- installation ----

// systemd refuses an executable whose name holds quotes, backslashes or
// control characters, however they are escaped.
bool IsUsableExecutablePath(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// The program's absolute, normalised path (systemd wants both), or the
// errno why there is none.
int ResolveProgramPath(const char* program_path, std::string* resolved) {
  const char* source = program_path != nullptr && program_path[0] != '\0' ? program_path : "/proc/self/exe";
  char* real = realpath(source, nullptr);
  if (real == nullptr) return errno;
  *resolved = real;
  free(real);
  if (resolved->size() > static_cast<size_t>(kMaxProgramPath)) return ENAMETOOLONG;
  if (!IsUsableExecutablePath(*resolved)) return EINVAL;
  return 0;
}

// The path as one word of a unit's command line: '%' starts a specifier, and
// blanks or other bytes need the word quoted (bytes beyond ASCII as \xNN, so
// that a name which is not UTF-8 still reads back exactly).
std::string QuoteExecutable(const std::string& path) {
  bool plain = true;
  for (unsigned char c : path) {
    if (!(isalnum(c) || strchr("/._-+:,@=~", c) != nullptr)) plain = false;
  }
  if (plain) return path;
  std::string word = "\"";
  for (unsigned char c : path) {
    if (c == '%') {
      word += "%%";
    } else if (c >= 0x80) {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      word += escape;
    } else {
      word += static_cast<char>(c);
    }
  }
  return word + "\"";
}

// The packaged unit, started from where this program lies.
std::string UnitText(const std::string& program) {
  std::string packaged(kServiceUnitText, kServiceUnitTextSize);
  std::string text;
  size_t start = 0;
  while (start < packaged.size()) {
    size_t end = packaged.find('\n', start);
    end = end == std::string::npos ? packaged.size() : end + 1;
    std::string line = packaged.substr(start, end - start);
    if (line.rfind("ExecStart=", 0) == 0) line = "ExecStart=" + QuoteExecutable(program) + "\n";
    text += line;
    start = end;
  }
  return text;
}

// Writes the unit beside its final name and links it into place, so systemd
// never sees half a file and an existing unit is never replaced. Returns 0
// or an errno.
int CreateUnitFile(const std::string& path, const std::string& text) {
  std::string temp = path.substr(0, path.rfind('/') + 1) + "." + kServiceName + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (!WriteAllBytes(fd, text.data(), text.size()) || fchmod(fd, 0644) != 0 || fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && link(temp.c_str(), path.c_str()) != 0) error = errno;
  unlink(temp.c_str());
  return error;
}

// mkdir -p; 0 or an errno.
int MakeFolders(const std::string& folder, mode_t mode) {
  for (size_t end = 1; end <= folder.size(); end++) {
    if (end < folder.size() && folder[end] != '/') continue;
    std::string part = folder.substr(0, end);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// ---- the service's own user ----

// The user and group the unit names.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

const char* AccountName() { return EnvOr("VELTRIN_SERVICE_USER", "nimbard"); }

bool LookUpAccount(Account* account) {
  account->name = AccountName();
  char buffer[16384];
  passwd pw;
  passwd* user = nullptr;
  if (getpwnam_r(account->name.c_str(), &pw, buffer, sizeof buffer, &user) != 0 || user == nullptr) return false;
  account->uid = user->pw_uid;
  account->gid = user->pw_gid;
  group gr;
  group* named = nullptr;
  if (getgrnam_r(account->name.c_str(), &gr, buffer, sizeof buffer, &named) == 0 && named != nullptr) {
    account->gid = named->gr_gid;
  }
  return true;
}

// Finds the user, creating it (and its group) when it is missing.
bool PrepareAccount(Account* account) {
  if (LookUpAccount(account)) return true;
  CommandResult made = RunProgram(EnvOr("VELTRIN_USERADD", "useradd"),
                                  {"--system", "--user-group", "--no-create-home", "--home-dir", "/var/lib/nimbard",
                                   "--shell", "/usr/sbin/nologin", account->name.c_str()});
  if (!made.ok()) {
    fprintf(stderr, "%s: cannot create the user %s - %s\n", kDisplayName, account->name.c_str(),
            CommandErrorText(made, "", "useradd").c_str());
    return false;
  }
  if (LookUpAccount(account)) return true;
  fprintf(stderr, "%s: the user %s is still missing after useradd\n", kDisplayName, account->name.c_str());
  return false;
}

// Folders the service must never be given, whatever a setting says.
bool IsSystemFolder(const std::string& path) {
  static const char* const kFolders[] = {"/",     "/bin",       "/boot",  "/dev",     "/etc",     "/home",
                                         "/lib",  "/lib64",     "/media", "/mnt",     "/opt",     "/proc",
                                         "/root", "/run",       "/sbin",  "/srv",     "/sys",     "/tmp",
                                         "/usr",  "/usr/local", "/var",   "/var/lib", "/var/log", "/var/tmp"};
  for (const char* folder : kFolders) {
    if (path == folder) return true;
  }
  return false;
}

void ReportOwnerLeft(const std::string& path, const char* reason) {
  fprintf(stderr, "%s: owner of %s left as it is - %s\n", kDisplayName, path.c_str(), reason);
}

// Gives a folder (followed to where it really is) or a regular file (never
// through a link, never one with a second name elsewhere) to the account,
// keeping its mode. Only what root owns is taken: a folder of another user
// stays theirs.
void GiveToAccount(const std::string& path, const Account& account, bool folder) {
  std::string target = path;
  if (folder) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      fprintf(stderr, "%s: cannot give %s to %s - %s\n", kDisplayName, path.c_str(), account.name.c_str(),
              ErrorText(errno).c_str());
      return;
    }
    target = real;
    free(real);
    if (IsSystemFolder(target)) return ReportOwnerLeft(target, "a system folder");
  }
  int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (!folder && errno == ENOENT) return;
    int error = errno;
    if (error == ELOOP) return ReportOwnerLeft(target, "a symbolic link");
    fprintf(stderr, "%s: cannot give %s to %s - %s\n", kDisplayName, target.c_str(), account.name.c_str(),
            ErrorText(error).c_str());
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ReportOwnerLeft(target, strerror(errno));
  } else if (!folder && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    ReportOwnerLeft(target, S_ISREG(st.st_mode) ? "it has more than one name" : "not a regular file");
  } else if (st.st_uid != 0 && st.st_uid != account.uid) {
    ReportOwnerLeft(target, "it belongs to another user");
  } else if (fchown(fd, account.uid, account.gid) != 0) {
    fprintf(stderr, "%s: cannot give %s to %s - %s\n", kDisplayName, target.c_str(), account.name.c_str(),
            ErrorText(errno).c_str());
  }
  close(fd);
}

// The server replaces its settings file by rename, so it needs the folder.
void PrepareSettingsFolder(const Account& account) {
  std::string folder = FolderOf(SettingsFilePath(SettingsScope::kMachine));
  int error = MakeFolders(folder, 0755);
  if (error != 0) {
    fprintf(stderr, "%s: cannot create %s - %s\n", kDisplayName, folder.c_str(), ErrorText(error).c_str());
    return;
  }
  GiveToAccount(folder, account, true);
}

void GiveSettingsFile(const Account& account) {
  std::string path = SettingsFilePath(SettingsScope::kMachine);
  GiveToAccount(path, account, false);
  GiveToAccount(path + ".lock", account, false);
}

// Points a folder setting at the installed layout unless the administrator
// chose one already, and makes sure the folder it names exists (and belongs
// to the account, when there is one).
void SetUpFolder(const char* key, const char* env_name, const char* fallback, mode_t mode, const Account* account) {
  char value[4096];
  if (ReadSetting("Quorin", key, "", value, sizeof value) == 0) {
    std::string folder = EnvOr(env_name, fallback);
    if (folder.back() != '/') folder += '/';
    if (!WriteSetting("Quorin", key, folder.c_str())) {
      fprintf(stderr, "%s: cannot set \"%s\" to %s\n", kDisplayName, key, folder.c_str());
      return;
    }
    snprintf(value, sizeof value, "%s", folder.c_str());
  }
  if (value[0] != '/') return;
  int error = MakeFolders(value, mode);
  if (error != 0) {
    fprintf(stderr, "%s: cannot create %s - %s\n", kDisplayName, value, ErrorText(error).c_str());
    return;
  }
  if (account != nullptr) GiveToAccount(value, *account, true);
}

// ---- removal ----

enum class ServiceState { kStopped, kStopPending, kOther };

ServiceState QueryState() {
  CommandResult result = RunSystemctl({"is-active", kServiceName}, true);
  if (result.error != 0) return ServiceState::kOther;
  std::string state = result.output.substr(0, result.output.find_first_of(" \t\r\n"));
  if (state == "inactive" || state == "failed") return ServiceState::kStopped;
  // Still "active" right after the stop request counts as on its way down.
  if (result.status == 0 || state == "deactivating") return ServiceState::kStopPending;
  return ServiceState::kOther;
}

int PollInterval() { return ParseSettingInt(EnvOr("VELTRIN_POLL_MS", ""), 1000); }

void Pause(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

int InstallService(const char* program_path) {
  std::string program;
  int error = ResolveProgramPath(program_path, &program);
  if (error != 0) {
    printf("Unable to install %s - %s\n", kDisplayName, ErrorText(error).c_str());
    return 0;
  }
  std::string unit = UnitPath();
  struct stat st;
  error = lstat(unit.c_str(), &st) == 0 ? EEXIST : CreateUnitFile(unit, UnitText(program));
  if (error != 0) {
    printf("%s service installation failed - %s\n", kDisplayName, ErrorText(error).c_str());
    return 0;
  }
  // The unit names the user; it must exist before the first start.
  Account account;
  bool have_account = PrepareAccount(&account);
  // A failed reload is left to the next one (systemd may not be running, as
  // when preparing an image); without enable the service is not installed.
  RunSystemctl({"daemon-reload"});
  CommandResult enable = RunSystemctl({"enable", kServiceName});
  if (!enable.ok()) {
    unlink(unit.c_str());
    RunSystemctl({"daemon-reload"});
    printf("%s service installation failed - %s\n", kDisplayName, CommandErrorText(enable, "enable").c_str());
    return 0;
  }
  // Before the start, so that the first run already uses them. Logs hold
  // client addresses and names: not for everyone to read.
  const Account* owner = have_account ? &account : nullptr;
  if (owner != nullptr) PrepareSettingsFolder(account);
  SetUpFolder("Directory", "VELTRIN_STATE_DIR", "/var/lib/nimbard/", 0755, owner);
  SetUpFolder("LogDir", "VELTRIN_LOG_DIR", "/var/log/nimbard/", 0750, owner);
  if (owner != nullptr) GiveSettingsFile(account);
  printf("%s installed.\n", kDisplayName);
  CommandResult start = RunSystemctl({"start", kServiceName});
  if (start.ok()) {
    printf("%s started.\n", kDisplayName);
  } else {
    printf("%s failed to start - %s\n", kDisplayName, CommandErrorText(start, "start").c_str());
  }
  fflush(stdout);
  return 0;
}

int RemoveService() {
  std::string unit = UnitPath();
  struct stat st;
  if (lstat(unit.c_str(), &st) != 0) {
    printf("%s failed to access service - %s\n", kDisplayName, ErrorText(errno).c_str());
    return 0;
  }
  int interval = PollInterval();
  ServiceState state = ServiceState::kOther;
  if (RunSystemctl({"stop", kServiceName}).ok()) {
    printf("Stopping %s.", kDisplayName);
    fflush(stdout);
    Pause(interval);
    for (int query = 0; query < kStopQueries; query++) {
      state = QueryState();
      if (state != ServiceState::kStopPending) break;
      printf(".");
      fflush(stdout);
      if (query + 1 < kStopQueries) Pause(interval);
    }
  } else {
    state = QueryState();
  }
  printf(state == ServiceState::kStopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kDisplayName);
  // Keep the unit when disable fails: deleting it would leave the enable
  // links behind with no unit to remove them through.
  CommandResult disable = RunSystemctl({"disable", kServiceName});
  if (!disable.ok()) {
    printf("%s failed to delete service - %s\n", kDisplayName, CommandErrorText(disable, "disable").c_str());
  } else if (unlink(unit.c_str()) != 0) {
    printf("%s failed to delete service - %s\n", kDisplayName, ErrorText(errno).c_str());
  } else {
    printf("%s deleted.\n", kDisplayName);
    RunSystemctl({"daemon-reload"});
  }
  fflush(stdout);
  return 0;
}

bool ReportStatus(const char* state) {
  if (DebugFlag.load()) return true;
  const char* target = getenv("NOTIFY_SOCKET");
  if (target == nullptr || target[0] == '\0') return true;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  size_t length = strlen(target);
  int error = 0;
  if (target[0] != '/' && target[0] != '@') {
    error = EAFNOSUPPORT;
  } else if (length > sizeof address.sun_path || (target[0] == '/' && length == sizeof address.sun_path)) {
    error = ENAMETOOLONG;
  }
  if (error == 0) {
    memcpy(address.sun_path, target, length);
    // "@name" is the abstract namespace: a leading NUL, no terminating one.
    if (target[0] == '@') address.sun_path[0] = '\0';
    socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (target[0] == '/'));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
    } else {
      if (sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), address_length) <
          0) {
        error = errno;
      }
      close(fd);
    }
  }
  if (error == 0) return true;
  errno = error;
  ReportServiceError("SetServiceStatus");
  return false;
}

void PrintUsage() {
  const char* name = "Nimbard";
  printf("%s -install     to install the service\n", name);
  printf("%s -remove      to remove the service\n", name);
  printf("%s -debug       to run the service as a console application\n", name);
  printf("%s -webpasswd NAME  to set the web panel password of an account\n", name);
  printf("%s -t [FILE]    to check the settings file, the zone file and the block lists\n", name);
  printf("\nStartServiceCtrlDispatcher being called.\n");
  printf("This may take several seconds.  Please wait.\n");
}
