// An external DNS server played by the test on loopback: it answers every
// question with fixed records and counts what it was asked, over UDP and
// TCP (one thread per TCP connection, several questions per connection).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class FakeUpstream {
 public:
  // The reply to one question (empty: none); the name asked goes to *name.
  using Script = std::vector<uint8_t> (*)(const uint8_t* query, size_t length, std::string* name);
  // tcp: also accept TCP connections on the same port. script: the replies,
  // Answer unless the test plays another server (one that lies, say).
  explicit FakeUpstream(bool tcp = true, Script script = nullptr);
  // Listens on address (IPv4 text, or IPv6 text with "%interface" for a
  // link-local one) and port; port 0 takes a free one. A port that is taken
  // leaves port() 0.
  FakeUpstream(bool tcp, Script script, const char* address, uint16_t port = 0);
  ~FakeUpstream();
  uint16_t port() const { return port_; }
  std::atomic<int> udp_queries{0};
  std::atomic<int> tcp_queries{0};
  std::atomic<int> tcp_connections{0};
  std::atomic<int> open_connections{0};
  // Names asked, in order.
  std::vector<std::string> Asked();

  // The reply: A -> 192.0.2.1, AAAA -> 2001:db8::1, MX -> 10 mail.<name>;
  // names starting "alias." -> CNAME to "target.example.test" + its A
  // 192.0.2.2; names starting "many." -> 150 A records 10.150.0.1 … (A
  // only). TTL 3600 unless the name starts with "ttl30.".
  static std::vector<uint8_t> Answer(const uint8_t* query, size_t length, std::string* name);

 private:
  void ServeUdp();
  void ServeTcp();
  void ServeConnection(int s);
  Script script_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread udp_thread_, tcp_thread_;
  std::vector<std::thread> connections_;
  std::vector<std::string> asked_;
  std::atomic_flag asked_lock_ = ATOMIC_FLAG_INIT;
};
