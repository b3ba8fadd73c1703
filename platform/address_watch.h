// Interface rows and IPv4 address change notifications, over rtnetlink.
#pragma once
#include <linux/rtnetlink.h>

#include <cstdint>

#include "platform/netlink_changes.h"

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
class AddressChangeSocket : public NetlinkChangeSocket {
 public:
  AddressChangeSocket() : NetlinkChangeSocket(RTMGRP_IPV4_IFADDR) {}
};
