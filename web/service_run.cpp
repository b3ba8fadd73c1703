/*
 * Runs a program and collects its output, exit code and fate under one deadline. RunProgram spawns
 * the child with its output on a pipe, reads until that output ends, then polls for the exit; both
 * loops measure against the same deadline. The child leads its own process group, which is what
 * the kill on timeout aims at.
 */
#include "web/service_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace {

constexpr size_t kMaxOutput = 4096;

// Never negative, because poll takes a negative timeout as no limit at all. A remainder under one
// millisecond is cut to 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string SystemctlProgram() {
  const char* program = getenv("VELTRIN_SYSTEMCTL");
  return program != nullptr && program[0] != '\0' ? program : "systemctl";
}

ProgramResult RunProgram(const std::vector<std::string>& argv, int timeout_ms) {
  ProgramResult result;
  if (argv.empty()) return result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies must come before the close step below, which takes the pipe's own descriptor away
  // from the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The panel's sockets (TLS listener, control connection) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so a timeout can stop whatever it started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With the parent's write end closed, read can return 0 once the child's side is done; left
  // open, it would hold the loop until the deadline.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Read to end of output (a daemon it leaves behind may hold the pipe,
  // so the bound applies here too), then wait for the exit.
  char buffer[1024];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // With 4000 bytes held and 1024 read, 96 are kept. Reading goes on when no room is left, so a
    // program with much output does not block on a full pipe.
    size_t room = kMaxOutput - result.output.size();
    result.output.append(buffer, std::min(static_cast<size_t>(n), room));
  }
  close(out[0]);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return result;
    // Tested only after waitpid, so a program that has already ended keeps its exit code even when
    // the deadline has passed.
    if (RemainingMs(deadline) == 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    usleep(20000);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
