// IPv4 default routes of the main routing table, read and changed over
// rtnetlink, and a socket that reports changes of the routing table.
#pragma once
#include <linux/rtnetlink.h>

#include <cstdint>
#include <vector>

#include "platform/netlink_changes.h"

struct DefaultRouteRow {
  // Of the first next hop on a multipath route.
  uint32_t gateway;  // network byte order; 0 for a route without next hop (point-to-point)
  uint32_t interface_index;
  uint32_t priority;  // the route's metric
  uint8_t tos;
  uint8_t protocol;
  uint8_t type;
  bool multipath;
};

// Unicast routes with prefix length 0 of the main table, in the kernel's
// order (lower metric first). False when the table cannot be read.
[[nodiscard]] bool ReadIPv4DefaultRoutes(std::vector<DefaultRouteRow>* rows);

// Deletes the route a row describes. Returns 0 or the kernel's errno.
int DeleteIPv4DefaultRoute(const DefaultRouteRow& row);

// Adds a default route via gateway on interface_index with that metric,
// protocol static. Fails with EEXIST when a default route of the same metric
// exists. Returns 0 or the kernel's errno.
int AddIPv4DefaultRoute(uint32_t gateway, uint32_t interface_index, uint32_t priority);

// Subscribed to RTMGRP_IPV4_ROUTE in the network namespace of the thread
// that opened it.
class RouteChangeSocket : public NetlinkChangeSocket {
 public:
  RouteChangeSocket() : NetlinkChangeSocket(RTMGRP_IPV4_ROUTE) {}
};
