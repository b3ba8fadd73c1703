// Interface rows and IPv4 address change notifications, over rtnetlink.
#pragma once
#include <cstdint>

struct mnl_socket;

constexpr uint32_t kInterfaceTypeEthernet = 6;
constexpr uint32_t kInterfaceTypeWireless = 71;

// Kind of the interface with this index, in the network namespace of the
// calling thread: kInterfaceTypeWireless when <sysfs>/NAME/wireless exists,
// kInterfaceTypeEthernet for ARPHRD_ETHER, else the link type (ARPHRD_*).
// 0 when the interface cannot be looked up. <sysfs> is $VELTRIN_SYSFS_NET,
// default /sys/class/net.
uint32_t ReadInterfaceType(uint32_t interface_index);

// Subscribed to RTMGRP_IPV4_IFADDR in the network namespace of the thread
// that opened it.
class AddressChangeSocket {
 public:
  AddressChangeSocket() = default;
  ~AddressChangeSocket();
  AddressChangeSocket(const AddressChangeSocket&) = delete;
  AddressChangeSocket& operator=(const AddressChangeSocket&) = delete;

  [[nodiscard]] bool Open();
  void Close();
  bool is_open() const { return nl_ != nullptr; }
  // Waits at most timeout_ms for an address change and then drains every
  // pending notification. 1: something changed (or notifications were
  // lost), 0: time-out or signal, -1: the socket failed.
  int Wait(int timeout_ms);

 private:
  mnl_socket* nl_ = nullptr;
};
