// A netlink socket subscribed to change notifications (addresses, routes)
// in the network namespace of the thread that opened it.
#pragma once

struct mnl_socket;

class NetlinkChangeSocket {
 public:
  explicit NetlinkChangeSocket(unsigned groups) : groups_(groups) {}
  ~NetlinkChangeSocket();
  NetlinkChangeSocket(const NetlinkChangeSocket&) = delete;
  NetlinkChangeSocket& operator=(const NetlinkChangeSocket&) = delete;

  [[nodiscard]] bool Open();
  void Close();
  bool is_open() const { return nl_ != nullptr; }
  // Waits at most timeout_ms for a change and then drains every pending
  // notification. 1: something changed (or notifications were lost),
  // 0: time-out or signal, -1: the socket failed.
  int Wait(int timeout_ms);

 private:
  unsigned groups_;
  mnl_socket* nl_ = nullptr;
};
