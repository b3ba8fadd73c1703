// Runs the service manager for the Service page: a fixed argument list,
// no shell, and a bounded wait, so a hung program cannot hold a request.
#pragma once
#include <string>
#include <vector>

struct ProgramResult {
  bool started = false;    // false: the program could not be run at all
  bool timed_out = false;  // killed after the bound
  int exit_code = -1;      // when it exited by itself; -1 when killed by a signal
  std::string output;      // stdout and stderr together, at most 4 KiB
};

// Runs argv[0] (searched in PATH when it has no '/') with argv and waits at
// most timeout_ms for it to end.
ProgramResult RunProgram(const std::vector<std::string>& argv, int timeout_ms);

// "systemctl", or $VELTRIN_SYSTEMCTL when set and not empty.
std::string SystemctlProgram();
