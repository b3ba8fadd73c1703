/*
 * Gives whole-program tests their surroundings: an isolated network namespace, background servers
 * in it, and helpers that condense tool output into test messages. PeerNetns builds the namespace
 * and its /etc files, Daemon starts a server by the namespace's name, and Getent runs glibc
 * lookups through PeerNetns::Exec. Cleanup rests on destructors, so a Daemon should be destroyed
 * before the namespace it runs in. Names carry the test's process id, which lets a later run
 * recognise what a killed one left.
 */
#include "tests/e2e/peer_processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

// Empty parts are kept: "a,,b" split at "," gives "a", "", "b", and a trailing separator gives a
// last empty part. The separator must not be empty, or start would never advance.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + separator.size();
  }
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char may hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Tail(const std::string& text, size_t count) {
  return text.size() > count ? "..." + text.substr(text.size() - count) : text;
}

std::string FirstLines(const std::string& text, int count) {
  size_t end = 0;
  for (int i = 0; i < count && end != std::string::npos; i++) end = text.find('\n', end + 1);
  return end == std::string::npos ? text : text.substr(0, end) + "\n...";
}

std::string LinesWith(const std::string& text, const std::vector<std::string>& words) {
  std::string found;
  for (const std::string& line : Split(text, "\n")) {
    for (const std::string& word : words) {
      if (line.find(word) != std::string::npos) {
        found += line + "\n";
        // A line matching several words is still added once.
        break;
      }
    }
  }
  return found;
}

// With got {a, c} and expected {a, b} this reports 1 of 2, b missing and c not expected; extras
// never raise the first number.
std::string Difference(const std::set<std::string>& got, const std::set<std::string>& expected) {
  std::string missing, extra;
  size_t found = 0;
  for (const std::string& a : expected) {
    if (got.count(a)) {
      found++;
    } else {
      missing += " " + a;
    }
  }
  for (const std::string& a : got) {
    if (!expected.count(a)) extra += " " + a;
  }
  return "got " + std::to_string(found) + " of " + std::to_string(expected.size()) +
         " addresses; missing:" + (missing.empty() ? " none" : missing) +
         "; not expected:" + (extra.empty() ? " none" : extra) + "\n";
}

// ---- Daemon ----

void Daemon::Start(const std::string& netns, const std::vector<std::string>& command, const std::string& log) {
  log_ = log;
  // No namespace: the command runs in the test's own.
  std::vector<std::string> full;
  if (!netns.empty()) full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), command.begin(), command.end());
  pid_ = fork();
  if (pid_ == 0) {
    // Parent and child both set the group, so it exists whichever of them runs first. Stop relies
    // on it to signal the whole group.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test binary that was killed
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    // These pointers reach into full, which must stay unchanged until execvp.
    for (std::string& word : full) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  setpgid(pid_, pid_);
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  siginfo_t info = {};
  // Waits up to 60 times 50 ms, about 3 s, for a clean exit. WNOWAIT leaves the exited leader
  // unreaped.
  for (int i = 0; i < 60; i++) {
    // waitid also returns 0 when nothing has exited yet, so only a filled-in si_pid tells the two
    // apart.
    info.si_pid = 0;
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The leader is not reaped yet, so its group id still names our group.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // Makes a repeated Stop, such as the destructor's, do nothing.
  pid_ = -1;
}

bool Daemon::Running() {
  siginfo_t info = {};
  return pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// ---- PeerNetns ----

PeerNetns::PeerNetns(const std::string& prefix, const std::vector<std::string>& addresses) {
  RemoveLeftovers(prefix);
  static int counter = 0;
  // The process id must directly follow the prefix, since RemoveLeftovers parses it there; the
  // counter separates namespaces made by one process.
  name_ = prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  etc_ = "/etc/netns/" + name_;
  if (RunCommand("ip netns add " + name_) != 0) return;
  added_ = true;
  bool ok = RunCommand("ip -n " + name_ + " link set lo up") == 0;
  for (const std::string& address : addresses)
    ok = ok && RunCommand("ip -n " + name_ + " addr add " + address + "/32 dev lo") == 0;
  // glibc asks AAAA only when the host has an IPv6 address other than ::1.
  ok = ok && RunCommand("ip -n " + name_ + " addr add fd00:53::1/128 dev lo") == 0;
  std::filesystem::create_directories(etc_);
  WriteTextFile(etc_ + "/resolv.conf", "nameserver 127.0.0.1\n");
  WriteTextFile(etc_ + "/hosts", "127.0.0.1\tlocalhost\n");
  WriteTextFile(etc_ + "/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n");
  ok_ = ok && FileExists(etc_ + "/nsswitch.conf");
}

PeerNetns::~PeerNetns() {
  std::filesystem::remove_all(etc_);
  // Depends on added_, not ok_, so a namespace whose later setup failed is deleted too.
  if (added_) RunCommand("ip netns del " + name_);
}

CommandResult PeerNetns::Exec(const std::string& command, int timeout_seconds) const {
  return RunCommandLine("ip netns exec " + name_ + " " + command, timeout_seconds);
}

void PeerNetns::Run(const std::function<void()>& body) const {
  std::thread worker([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, hence the worker: the test's own thread keeps its
    // namespace.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
    close(fd);
    body();
  });
  // Waiting here lets body safely use the caller's locals by reference.
  worker.join();
}

void PeerNetns::RemoveLeftovers(const std::string& prefix) {
  std::error_code error;
  for (const char* folder : {"/run/netns", "/etc/netns"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) != 0) continue;
      // atoi stops at the dash, so "4321-0" after the prefix gives 4321.
      pid_t owner = static_cast<pid_t>(atoi(name.c_str() + prefix.size()));
      // Signal 0 only probes. Anything but ESRCH, including a process we may not signal, counts as
      // alive and its namespace is kept.
      if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
      // Its servers outlived the killed run; they are the only processes in there.
      RunCommand("ip netns pids " + name + " 2>/dev/null | xargs -r kill -9");
      RunCommand("ip netns del " + name + " 2>/dev/null");
      std::filesystem::remove_all("/etc/netns/" + name, error);
    }
  }
}

// ---- NamedDir ----

NamedDir::NamedDir() {
  std::string base = FileExists("/var/cache/bind") ? "/var/cache/bind" : "/tmp";
  std::string pattern = base + "/veltrin-named-XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which the destructor checks
  // before removing anything.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

NamedDir::~NamedDir() {
  if (!path_.empty()) std::filesystem::remove_all(path_);
}

Lookup Getent(const PeerNetns& netns, const std::string& database, const std::string& name) {
  Lookup lookup;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  CommandResult r = netns.Exec("getent " + database + " " + name, 15);
  lookup.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  lookup.status = r.status;
  lookup.output = r.output;
  // The first word of each line is the address; the set merges the repeats ahosts prints per
  // socket type.
  std::istringstream lines(r.output);
  std::string address, rest;
  while (lines >> address && std::getline(lines, rest)) lookup.addresses.insert(address);
  return lookup;
}
