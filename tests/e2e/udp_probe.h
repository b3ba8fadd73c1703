// Plain sockets on loopback for tests that play clients or peers by hand
// (datagrams, and framed messages over TCP), and a fault list that threads of one test fill side by side.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace udp_probe {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket on a free loopback port; *address tells which.
inline int BoundUdp(sockaddr_in* address) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *address = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address);
  socklen_t length = sizeof *address;
  getsockname(s, reinterpret_cast<sockaddr*>(address), &length);
  return s;
}

struct Datagram {
  std::vector<uint8_t> data;
  sockaddr_in source = {};
};

// Waits up to ms for one datagram; empty data when none came.
inline Datagram Receive(int s, int ms) {
  Datagram d;
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return d;
  d.data.resize(65535);
  socklen_t length = sizeof d.source;
  ssize_t n = recvfrom(s, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.source), &length);
  d.data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return d;
}

// n bytes from a stream socket; false when it ended or failed first.
inline bool ReadAll(int s, uint8_t* p, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t r = recv(s, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One message of a TCP stream, without its length; empty when none came whole.
inline std::vector<uint8_t> ReadFramed(int s) {
  uint8_t prefix[2];
  if (!ReadAll(s, prefix, 2)) return {};
  std::vector<uint8_t> m(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  if (!ReadAll(s, m.data(), m.size())) return {};
  return m;
}

// What went wrong, from any thread: every fault counted, the first 20 kept.
class Faults {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    if (++count_ <= 20) list_ += what + "\n";
  }
  int count() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }
  std::string list() {
    std::lock_guard<std::mutex> guard(lock_);
    return list_;
  }

 private:
  std::mutex lock_;
  int count_ = 0;
  std::string list_;
};

}  // namespace udp_probe
