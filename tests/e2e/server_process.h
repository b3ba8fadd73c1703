// A real nimbard started by a test on loopback, with its own settings,
// data folder and log, and the real dig as client.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// A port free for both UDP and TCP on every address at the time of the call,
// outside the ephemeral range.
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
  // SIGTERM and wait; returns the exit status, or -1 when it did not end.
  int Stop(int signal_number = 15, int timeout_seconds = 10);
  bool Running();
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Log() const;  // what the program printed
  std::string ControlPath() const { return dir_.File("control.sock"); }
  // A ThreadSanitizer report in what the program printed, from its first
  // line on (at most 40 lines); empty when there is none.
  std::string SanitizerReport() const;
  // dig against this server: "dig @127.0.0.1 -p PORT <args>"
  CommandResult Dig(const std::string& args);
  // Runs the server inside the network namespace NAME through "ip netns
  // exec", which also shows it the namespace's own /sys (interface kinds); a
  // start then waits for its TCP listener on address (IPv4) there, and Dig
  // asks from inside. Set before Start.
  void InNetns(const std::string& name, const std::string& address = "127.0.0.1") {
    netns_ = name;
    probe_address_ = address;
  }
  // Starts the server through this command (setpriv and its options, say),
  // which must exec it in place. Set before Start.
  void RunThrough(const std::vector<std::string>& command) { wrapper_ = command; }

 private:
  const TempDir& dir_;
  uint16_t port_;
  std::string netns_;
  std::string probe_address_ = "127.0.0.1";
  std::vector<std::string> wrapper_;
  // Fails the running test on a report; called once the program has ended,
  // before a new start empties its output.
  void Ended();
  pid_t pid_ = -1;
  std::string output_path_;
};
