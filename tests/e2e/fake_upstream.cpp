/*
 * Builds DNS replies byte by byte from the question received and serves them from background
 * threads, one for UDP, one accepting TCP and one more per TCP connection. The constructor binds
 * the sockets before it starts the threads; the destructor raises stop_, joins them and only then
 * closes the sockets. Every question goes through script_, which is Answer by default, and then
 * adds to a counter and to asked_, a list the threads share under a spin lock. Each loop polls for
 * at most 100 ms at a time, so stop_ is noticed even when no traffic comes.
 */
#include "tests/e2e/fake_upstream.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// High byte first, as DNS sends numbers: 0x0102 is appended as 01 02.
void Put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& m, uint32_t v) {
  Put16(m, static_cast<uint16_t>(v >> 16));
  Put16(m, static_cast<uint16_t>(v));
}
// Wire form of a name: a length byte before each label and a zero at the end, so "a.bc" becomes 1
// a 2 b c 0. An empty name gives the zero alone.
void PutName(std::vector<uint8_t>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

// TCP may deliver a message in pieces, so this loops until n bytes are in. False means the peer
// closed or the read failed first.
bool ReadAll(int s, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv(s, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> FakeUpstream::Answer(const uint8_t* q, size_t length, std::string* asked) {
  // The shortest question: 12 header bytes, a root name of one byte, then type and class of two
  // each.
  if (length < 17) return {};
  std::string name;
  size_t pos = 12;
  while (pos < length && q[pos] != 0) {
    size_t l = q[pos];
    // A label holds at most 63 bytes; larger values, compression pointers among them, are refused,
    // as is a label running past the packet.
    if (l >= 64 || pos + 1 + l > length) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + pos + 1), l);
    pos += 1 + l;
  }
  if (pos + 5 > length) return {};
  uint16_t type = static_cast<uint16_t>(q[pos + 1] << 8 | q[pos + 2]);
  size_t question_end = pos + 5;
  *asked = name;
  // Keeps the query's ID and question but drops whatever follows, such as an EDNS record, so the
  // record counts are zeroed below.
  std::vector<uint8_t> r(q, q + question_end);
  r[2] = 0x81;
  r[3] = 0x80;
  r[4] = 0;
  r[5] = 1;
  r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
  uint32_t ttl = name.rfind("ttl30.", 0) == 0 ? 30 : 3600;
  uint16_t count = 0;
  std::string owner = name;
  if (name.rfind("alias.", 0) == 0) {
    PutName(r, owner);
    Put16(r, 5);
    Put16(r, 1);
    Put32(r, ttl);
    std::string target = "target.example.test";
    // Encoding adds two bytes to the text, the first length and the final zero: 19 characters
    // become 21 bytes.
    Put16(r, static_cast<uint16_t>(target.size() + 2));
    PutName(r, target);
    count++;
    owner = target;
    // Makes the block below append the target's A record whatever type was asked; owner now
    // differs from name, which selects 192.0.2.2.
    type = 1;
  }
  if (name.rfind("many.", 0) == 0 && type == 1) {
    // More than any UDP client takes: 150 addresses.
    for (int i = 1; i <= 150; i++) {
      PutName(r, owner);
      Put16(r, 1);
      Put16(r, 1);
      Put32(r, ttl);
      Put16(r, 4);
      r.insert(r.end(), {10, 150, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    }
    r[6] = 0;
    r[7] = 150;
    return r;
  }
  if (type == 1 || type == 28 || type == 15) {
    PutName(r, owner);
    Put16(r, type);
    Put16(r, 1);
    Put32(r, ttl);
    if (type == 1) {
      Put16(r, 4);
      r.insert(r.end(), {192, 0, 2, static_cast<uint8_t>(owner == name ? 1 : 2)});
    } else if (type == 28) {
      Put16(r, 16);
      uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      r.insert(r.end(), v6, v6 + 16);
    } else {
      std::string exchange = "mail." + name;
      Put16(r, static_cast<uint16_t>(exchange.size() + 2 + 2));
      Put16(r, 10);
      PutName(r, exchange);
    }
    count++;
  }
  // Other types arrive here with count 0: a successful reply without records.
  r[7] = static_cast<uint8_t>(count);
  return r;
}

FakeUpstream::FakeUpstream(bool tcp, Script script) : FakeUpstream(tcp, script, "127.0.0.1") {}

FakeUpstream::FakeUpstream(bool tcp, Script script, const char* address, uint16_t port)
    : script_(script ? script : Answer) {
  sockaddr_storage a = {};
  socklen_t a_length = 0;
  uint16_t* a_port = nullptr;
  std::string text = address;
  size_t percent = text.find('%');
  if (text.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.substr(0, percent).c_str(), &v6->sin6_addr);
    if (percent != std::string::npos) v6->sin6_scope_id = if_nametoindex(text.c_str() + percent + 1);
    a_length = sizeof *v6;
    a_port = &v6->sin6_port;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, address, &v4->sin_addr);
    a_length = sizeof *v4;
    a_port = &v4->sin_port;
  }
  const int family = a.ss_family;
  udp_ = socket(family, SOCK_DGRAM, 0);
  // A free port is found again when TCP cannot have it; a given one is tried once.
  for (int attempt = 0; attempt < (port ? 1 : 20); attempt++) {
    *a_port = htons(port);
    bool bound = bind(udp_, reinterpret_cast<sockaddr*>(&a), a_length) == 0;
    socklen_t len = a_length;
    // Puts the port the system chose into a, so that the TCP bind below asks for the same number.
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = bound ? ntohs(*a_port) : 0;
    if (!tcp || !bound) break;
    tcp_ = socket(family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&a), a_length) == 0 && listen(tcp_, 16) == 0) break;
    close(tcp_);
    tcp_ = -1;
    close(udp_);
    udp_ = socket(family, SOCK_DGRAM, 0);
  }
  if (tcp && tcp_ < 0) port_ = 0;
  udp_thread_ = std::thread(&FakeUpstream::ServeUdp, this);
  if (tcp_ >= 0) tcp_thread_ = std::thread(&FakeUpstream::ServeTcp, this);
}

FakeUpstream::~FakeUpstream() {
  stop_ = true;
  udp_thread_.join();
  if (tcp_thread_.joinable()) tcp_thread_.join();
  // Safe to walk only now: the accepting thread, which appends to connections_, has ended.
  for (std::thread& t : connections_) t.join();
  close(udp_);
  if (tcp_ >= 0) close(tcp_);
}

std::vector<std::string> FakeUpstream::Asked() {
  while (asked_lock_.test_and_set()) {
  }
  std::vector<std::string> copy = asked_;
  asked_lock_.clear();
  return copy;
}

void FakeUpstream::ServeUdp() {
  while (!stop_) {
    pollfd p = {udp_, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    uint8_t q[1500];
    sockaddr_storage from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string name;
    std::vector<uint8_t> r = script_(q, static_cast<size_t>(n), &name);
    // Counted and logged before the reply leaves, so a test holding the answer already finds its
    // question in both.
    udp_queries++;
    while (asked_lock_.test_and_set()) {
    }
    asked_.push_back(name);
    asked_lock_.clear();
    if (!r.empty()) sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void FakeUpstream::ServeTcp() {
  while (!stop_) {
    pollfd p = {tcp_, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    int s = accept(tcp_, nullptr, nullptr);
    if (s < 0) continue;
    tcp_connections++;
    connections_.emplace_back(&FakeUpstream::ServeConnection, this, s);
  }
}

void FakeUpstream::ServeConnection(int s) {
  open_connections++;
  while (!stop_) {
    pollfd p = {s, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready == 0) continue;
    uint8_t prefix[2];
    if (ready < 0 || !ReadAll(s, prefix, 2)) break;
    size_t l = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
    std::vector<uint8_t> q(l);
    if (!ReadAll(s, q.data(), l)) break;
    std::string name;
    std::vector<uint8_t> r = script_(q.data(), l, &name);
    tcp_queries++;
    while (asked_lock_.test_and_set()) {
    }
    asked_.push_back(name);
    asked_lock_.clear();
    std::vector<uint8_t> framed = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
    framed.insert(framed.end(), r.begin(), r.end());
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the test process.
    if (send(s, framed.data(), framed.size(), MSG_NOSIGNAL) <= 0) break;
  }
  open_connections--;
  close(s);
}
