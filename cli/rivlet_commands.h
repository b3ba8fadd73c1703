// rivlet: the command-line client of the server's control socket. The
// logic lives here, apart from main(), so tests can run a command line
// against a socket of their own and read what it printed.
#pragma once
#include <cstddef>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct ControlMessage;

namespace rivlet {

// The client end of the control socket: connected at the first transaction
// and again after one that failed.
class Connection {
 public:
  explicit Connection(std::string path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `length` bytes of the message and reads the reply into it.
  // Returns the reply length; 0 when the reply is shorter than its status
  // word or the status is not 0; -1 when no server could be reached or the
  // transaction failed.
  long Transact(ControlMessage* message, size_t length);

 private:
  std::string path_;
  int fd_ = -1;
};

// Seconds since 1970; cache listings count the remaining TTL from it.
using Clock = std::function<time_t()>;

// Runs one command line (the words after the program name), printing to
// `out`, and returns the exit code. The server is always the one behind the
// local control socket (ControlSocketPath()); a server name on the command
// line or in the setting "Server" is only kept for "setdefault".
int Run(
    const std::vector<std::string>& args, std::ostream& out, const Clock& clock = [] { return time(nullptr); });

}  // namespace rivlet
