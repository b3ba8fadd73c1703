/*
 * Runs a real server binary as a child process for a test and asks it questions from outside. The
 * constructor writes the settings files, Start forks, execs and waits until the port accepts, and
 * Stop or Running collects the exit status. The pid field carries the state between them: it is
 * positive while a child is unreaped, and whichever call reaps the child sets it to -1 and has its
 * output searched for a sanitizer report.
 */
#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#ifndef NIMBARD_PATH
#error "NIMBARD_PATH must name the server binary"
#endif

// Picked below the kernel's ephemeral range: a server restarted on its port
// must not find it taken meanwhile by some other process's outgoing socket
// (a dig, an upstream connection), nor by a port the kernel hands out.
uint16_t FreePort() {
  static std::mt19937 random(static_cast<unsigned>(getpid()) ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  constexpr int kFirst = 20000, kLast = 32767;
  for (int attempt = 0; attempt < 200; attempt++) {
    // The remainder spans 12768 ports: 0 gives 20000 and 12767 gives 32767.
    uint16_t port = static_cast<uint16_t>(kFirst + random() % (kLast - kFirst + 1));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    // UDP and TCP have separate port spaces, so both must bind. The zeroed address means every
    // local address, so a holder on any one of them rules the port out.
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (ok) return port;
  }
  return 0;
}

CommandResult RunCommandLine(const std::string& command, int timeout_seconds) {
  CommandResult r;
  std::string full = "timeout " + std::to_string(timeout_seconds) + " " + command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  int status = pclose(p);
  // A shell ended by a signal gives -1, as does a failed popen; timeout itself exits with 124 when
  // the limit is reached.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ServerProcess::ServerProcess(const TempDir& dir, const std::string& settings, uint16_t port)
    : dir_(dir), port_(port ? port : FreePort()) {
  output_path_ = dir.File("nimbard.out");
  // The settings text is pasted in as it stands, so its last line needs its own newline:
  // "Domain=home.lan" without one would run on into "Domain=home.lanAutoIf=0".
  WriteTextFile(dir.File("quorin.conf"), "[Quorin]\nPort=" + std::to_string(port_) + "\nDirectory=" + dir.path() +
                                             "/\nLogDir=" + dir.path() + "/\n" +
                                             // One UDP loop unless the test asks for more:
                                             // the order of answers the tests rely on.
                                             (settings.find("Threads=") == std::string::npos ? "Threads=1\n" : "") +
                                             settings +
                                             // The host's own names would make zone listings
                                             // depend on the machine; a test's own line wins.
                                             "AutoIf=0\n");
  // A test that needs other contents writes these two files before constructing the server; they
  // are then kept.
  if (!FileExists(dir.File("hosts"))) WriteTextFile(dir.File("hosts"), "127.0.0.1 localhost\n");
  if (!FileExists(dir.File("resolv.conf"))) WriteTextFile(dir.File("resolv.conf"), "");
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(9, 5);
}

bool ServerProcess::Start(const std::vector<std::string>& extra_env, bool console) {
  pid_ = fork();
  if (pid_ == 0) {
    // Truncating here means Log() shows only the latest start.
    int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("VELTRIN_CONFIG", dir_.File("quorin.conf").c_str(), 1);
    setenv("VELTRIN_HOSTS", dir_.File("hosts").c_str(), 1);
    setenv("VELTRIN_RESOLV_CONF", dir_.File("resolv.conf").c_str(), 1);
    setenv("VELTRIN_PIPE", ControlPath().c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
    // Applied after the defaults above, so a test's VELTRIN_PIPE entry replaces the one set there.
    // putenv keeps the pointer itself, hence the copy.
    for (const std::string& e : extra_env) putenv(strdup(e.c_str()));
    // ip and the wrapper exec the server in place: the pid stays the server's.
    std::vector<std::string> words;
    if (!netns_.empty()) words = {"ip", "netns", "exec", netns_};
    words.insert(words.end(), wrapper_.begin(), wrapper_.end());
    words.push_back(NIMBARD_PATH);
    if (console) words.push_back("-debug");
    std::vector<char*> argv;
    // These pointers reach into the strings of words, which must not change from here to the exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit leaves the test's exit handlers and copied stdio buffers alone; the probe sees the
    // early end and stops waiting.
    _exit(127);
  }
  // Serving once the TCP listener accepts, probed from the server's namespace.
  bool serving = false;
  // setns moves only the calling thread, so a thread of its own keeps the test in its namespace.
  // The join below makes the plain bool fit to share.
  std::thread probe([&] {
    if (!netns_.empty()) {
      int fd = open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
    }
    for (int i = 0; i < 100 && !serving; i++) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      inet_pton(AF_INET, probe_address_.c_str(), &a.sin_addr);
      serving = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (serving) break;
      // Ended: reaped below, by Running().
      siginfo_t info = {};
      // WNOWAIT leaves the child to be reaped later. With WNOHANG the call also returns 0 while
      // the child still runs, and only the zeroed si_pid tells the two apart.
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  probe.join();
  // Called for its effect: a dead child is reaped and its report raised. One that is alive but not
  // serving keeps its pid, for Stop or the destructor to end.
  if (!serving) Running();
  return serving;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    Ended();
    return false;
  }
  return true;
}

int ServerProcess::Stop(int signal_number, int timeout_seconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  // Twenty polls of 50 ms make a second, so the default of 10 seconds is 200 polls.
  for (int i = 0; i < timeout_seconds * 20; i++) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      Ended();
      // Death by a signal is told as shells do: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Out of time: the child is killed and waited for without a limit, so none outlives the call.
  // The -1 is the same as when nothing was running.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  Ended();
  return -1;
}

std::string ServerProcess::Log() const { return ReadTextFile(output_path_); }

std::string ServerProcess::SanitizerReport() const {
  std::string log = Log();
  size_t start = log.find("WARNING: ThreadSanitizer");
  if (start == std::string::npos) start = log.find("ThreadSanitizer:");
  if (start == std::string::npos) return "";
  size_t end = start;
  // Each pass moves end to the next newline, so the cut falls at the fortieth; a shorter log runs
  // out first and is returned to its end.
  for (int line = 0; line < 40 && end != std::string::npos; line++) end = log.find('\n', end + 1);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Under ThreadSanitizer a race in the server fails the test that ran it,
// whether or not the test looks at the exit status.
void ServerProcess::Ended() {
  std::string report = SanitizerReport();
  if (!report.empty()) ADD_FAILURE() << "nimbard:\n" << report;
}

CommandResult ServerProcess::Dig(const std::string& args) {
  std::string inside = netns_.empty() ? "" : "ip netns exec " + netns_ + " ";
  return RunCommandLine(inside + "dig @127.0.0.1 -p " + std::to_string(port_) + " +time=2 +tries=1 " + args, 15);
}

bool ClosedByPeerWithin(int s, int ms) {
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char byte;
  // Poll also wakes for a hangup or an error. Zero is end of stream and -1 a reset, while a byte
  // that arrives means the peer is still sending; that byte is consumed.
  return recv(s, &byte, 1, MSG_DONTWAIT) <= 0;
}
