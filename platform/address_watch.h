// Interface rows and IPv4 address change notifications, over rtnetlink.
#pragma once
#include <linux/rtnetlink.h>

#include <cstdint>

#include "platform/netlink_changes.h"

// What a link is, as far as naming its addresses goes.
enum class InterfaceKind { kUnknown, kEthernet, kWireless, kOther };

// Kind of the interface with this index, in the network namespace of the
// calling thread: kWireless when <sysfs>/NAME/wireless exists, kEthernet for
// any other ARPHRD_ETHER link, kOther for other link types, kUnknown when
// the interface cannot be looked up. <sysfs> is $VELTRIN_SYSFS_NET, default
// /sys/class/net.
InterfaceKind ReadInterfaceKind(uint32_t interface_index);

// Subscribed to IPv4 and IPv6 address changes in the network namespace of
// the thread that opened it.
class AddressChangeSocket : public NetlinkChangeSocket {
 public:
  AddressChangeSocket() : NetlinkChangeSocket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR) {}
};
