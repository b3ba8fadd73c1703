// rtnetlink in the network namespace of the calling thread: one-shot dumps
// of a table, and a socket subscribed to change notifications.
#pragma once
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

struct mnl_socket;

// Dumps an IPv4 table (RTM_GETADDR, RTM_GETROUTE, …): the request carries a
// family header of header_size bytes whose first byte is the family; every
// answer message goes to callback(nlh, data), which returns an MNL_CB_ code.
// False when the dump could not be read whole.
using NetlinkCallback = int (*)(const nlmsghdr* nlh, void* data);
[[nodiscard]] bool DumpIPv4Table(uint16_t type, size_t header_size, NetlinkCallback callback, void* data);
// The same for a family of choice (AF_INET6, …).
[[nodiscard]] bool DumpTable(uint8_t family, uint16_t type, size_t header_size, NetlinkCallback callback, void* data);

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
