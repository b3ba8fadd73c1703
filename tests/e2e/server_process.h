// A real nimbard started by a test on loopback, with its own settings,
// data folder and log, and the real dig as client.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// A port free on 127.0.0.1 for both UDP and TCP at the time of the call.
uint16_t FreePort();

struct CommandResult {
  int status = -1;
  std::string output;
};
// Runs a command line with a time limit; stdout and stderr together.
CommandResult RunCommandLine(const std::string& command, int timeout_seconds = 20);

// Whether the peer ends the connection s within ms: end of stream or reset.
bool ClosedByPeerWithin(int s, int ms);

class ServerProcess {
 public:
  // settings: lines for the [Quorin] section besides Port/Directory/LogDir.
  ServerProcess(const TempDir& dir, const std::string& settings, uint16_t port = 0);
  ~ServerProcess();
  // console: run with -debug (log to the console); without it the server
  // runs as the service does and writes its log file into LogDir.
  bool Start(const std::vector<std::string>& extra_env = {}, bool console = true);
  // Runs the server inside this network namespace through "ip netns exec",
  // which also shows it the namespace's own /sys (interface kinds); Start
  // and Dig then reach it on the namespace's 127.0.0.1. Set before Start.
  void UseNetns(const std::string& name) { netns_ = name; }
  // SIGTERM and wait; returns the exit status, or -1 when it did not end.
  int Stop(int signal_number = 15, int timeout_seconds = 10);
  bool Running();
  uint16_t port() const { return port_; }
  std::string Log() const;  // what the program printed
  std::string ControlPath() const { return dir_.File("control.sock"); }
  // A ThreadSanitizer report in what the program printed, from its first
  // line on (at most 40 lines); empty when there is none.
  std::string SanitizerReport() const;
  // dig against this server: "dig @127.0.0.1 -p PORT <args>"
  CommandResult Dig(const std::string& args);

 private:
  const TempDir& dir_;
  uint16_t port_;
  // Fails the running test on a report; called once the program has ended,
  // before a new start empties its output.
  void Ended();
  // Whether the TCP listener takes a connection (inside netns_ when set).
  bool Accepting() const;
  pid_t pid_ = -1;
  std::string output_path_;
  std::string netns_;
};
