/*
 * Reads, deletes and adds IPv4 default routes. Reading runs a dump whose callback keeps unicast
 * routes of the main table and copies their attributes into rows. Deleting and adding build a
 * request in a local buffer from a shared header, append attributes, and send it over a socket
 * opened for that one exchange. A row from the reader can go straight to the delete call, which
 * relies on its zero fields meaning "absent".
 */
#include "platform/routes.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "platform/netlink_changes.h"

namespace {

struct RouteAttrs {
  const nlattr* table = nullptr;
  const nlattr* gateway = nullptr;
  const nlattr* oif = nullptr;
  const nlattr* priority = nullptr;
  const nlattr* multipath = nullptr;
};

int CollectRouteAttr(const nlattr* attr, void* data) {
  auto* set = static_cast<RouteAttrs*>(data);
  switch (mnl_attr_get_type(attr)) {
    case RTA_TABLE:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) set->table = attr;
      break;
    case RTA_GATEWAY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) set->gateway = attr;
      break;
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) set->oif = attr;
      break;
    case RTA_PRIORITY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) set->priority = attr;
      break;
    case RTA_MULTIPATH:
      // Stored without a length check, unlike the others; ReadFirstNexthop checks the lengths
      // before it uses the payload.
      set->multipath = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int CollectNexthopGateway(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == RTA_GATEWAY && mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
    *static_cast<const nlattr**>(data) = attr;
  return MNL_CB_OK;
}

// The first next hop of a multipath route: its interface and gateway.
void ReadFirstNexthop(const nlattr* multipath, DefaultRouteRow* row) {
  size_t len = mnl_attr_get_payload_len(multipath);
  const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
  // The first test must come first: rtnh_len may be read only once the payload is known to hold a
  // whole rtnexthop. On bad lengths the row keeps its earlier values.
  if (len < sizeof(rtnexthop) || nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > len) return;
  row->interface_index = static_cast<uint32_t>(nh->rtnh_ifindex);
  const nlattr* gateway = nullptr;
  // Attributes follow the 8-byte next hop header. With one gateway attribute of 8 bytes, rtnh_len
  // is 16 and 16 - 8 = 8 bytes are parsed.
  mnl_attr_parse_payload(RTNH_DATA(nh), nh->rtnh_len - RTNH_LENGTH(0), CollectNexthopGateway, &gateway);
  if (gateway != nullptr) memcpy(&row->gateway, mnl_attr_get_payload(gateway), 4);
}

int CollectDefaultRoute(const nlmsghdr* nlh, void* data) {
  auto* rows = static_cast<std::vector<DefaultRouteRow>*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0) return MNL_CB_OK;
  // Blackhole, unreachable and the like carry no traffic out: not ours.
  if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED)) return MNL_CB_OK;
  RouteAttrs set;
  mnl_attr_parse(nlh, sizeof(*rtm), CollectRouteAttr, &set);
  // The header field has 8 bits, so a table such as 1000 can be told only from RTA_TABLE.
  uint32_t table = set.table ? mnl_attr_get_u32(set.table) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  // Zeroed because the attributes are optional: a gateway or interface that was not sent stays 0.
  DefaultRouteRow row = {};
  row.priority = set.priority ? mnl_attr_get_u32(set.priority) : 0;
  row.tos = rtm->rtm_tos;
  row.protocol = rtm->rtm_protocol;
  row.type = rtm->rtm_type;
  if (set.gateway != nullptr) memcpy(&row.gateway, mnl_attr_get_payload(set.gateway), 4);
  if (set.oif != nullptr) row.interface_index = mnl_attr_get_u32(set.oif);
  if (set.multipath != nullptr) {
    row.multipath = true;
    ReadFirstNexthop(set.multipath, &row);
  }
  rows->push_back(row);
  return MNL_CB_OK;
}

mnl_socket* OpenRouteSocket(unsigned groups) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return nullptr;
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    int saved = errno;
    mnl_socket_close(nl);
    errno = saved;
    return nullptr;
  }
  return nl;
}

// Sends one request with NLM_F_ACK and returns 0 or the errno of the answer.
int Transact(nlmsghdr* nlh) {
  mnl_socket* nl = OpenRouteSocket(0);
  if (nl == nullptr) return errno != 0 ? errno : EIO;
  unsigned seq = static_cast<unsigned>(time(nullptr));
  nlh->nlmsg_seq = seq;
  // Without the acknowledgement flag a successful change gets no answer, and the receive loop
  // would wait for one.
  nlh->nlmsg_flags |= NLM_F_ACK;
  int result = 0;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    result = errno;
  } else {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    unsigned portid = mnl_socket_get_portid(nl);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
      if (n <= 0) {
        result = n < 0 ? errno : EIO;
        break;
      }
      // Cleared so that a failure below cannot report a stale errno from an earlier call.
      errno = 0;
      // An acknowledgement with code 0 gives MNL_CB_STOP. A refusal gives -1 with errno set: the
      // kernel's -EEXIST is returned as EEXIST.
      int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, nullptr, nullptr);
      if (r == MNL_CB_STOP) break;
      if (r < 0) {
        result = errno != 0 ? errno : EIO;
        break;
      }
    }
  }
  mnl_socket_close(nl);
  return result;
}

// Starts a request in buf, which must outlive the returned pointer. The netlink header sits at the
// very start of buf, so callers cast buf to reach it and append attributes behind the rtmsg.
rtmsg* PutRouteHeader(char* buf, uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 0;
  rtm->rtm_table = RT_TABLE_MAIN;
  mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
  return rtm;
}

}  // namespace

bool ReadIPv4DefaultRoutes(std::vector<DefaultRouteRow>* rows) {
  rows->clear();
  bool ok = DumpIPv4Table(RTM_GETROUTE, sizeof(rtmsg), CollectDefaultRoute, rows);
  if (!ok) rows->clear();
  return ok;
}

int DeleteIPv4DefaultRoute(const DefaultRouteRow& row) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  rtmsg* rtm = PutRouteHeader(buf, RTM_DELROUTE, 0);
  rtm->rtm_tos = row.tos;
  // Protocol and type narrow the match, so a route of equal metric set up by another protocol is
  // not the one deleted.
  rtm->rtm_protocol = row.protocol;
  rtm->rtm_type = row.type;
  rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, row.priority);
  // Next hop and interface pick the row among routes of equal metric; a
  // multipath route is matched by metric alone.
  if (!row.multipath) {
    // Zero fields are left out rather than sent as values to match: a point-to-point route on
    // interface 5 sends RTA_OIF 5 and no gateway.
    if (row.gateway != 0) mnl_attr_put(nlh, RTA_GATEWAY, 4, &row.gateway);
    if (row.interface_index != 0) mnl_attr_put_u32(nlh, RTA_OIF, row.interface_index);
  }
  return Transact(nlh);
}

int AddIPv4DefaultRoute(uint32_t gateway, uint32_t interface_index, uint32_t priority) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // An existing route is never replaced, so changing one while keeping its metric means deleting
  // it first.
  rtmsg* rtm = PutRouteHeader(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  // Goes out as it stands, so the caller must pass the gateway in network byte order.
  mnl_attr_put(nlh, RTA_GATEWAY, 4, &gateway);
  mnl_attr_put_u32(nlh, RTA_OIF, interface_index);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, priority);
  return Transact(nlh);
}
