#include "platform/address_table.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

struct AttrSet {
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
};

int CollectAttr(const nlattr* attr, void* data) {
  auto* set = static_cast<AttrSet*>(data);
  int type = mnl_attr_get_type(attr);
  if (type == IFA_LOCAL || type == IFA_ADDRESS) {
    if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;
    (type == IFA_LOCAL ? set->local : set->address) = attr;
  }
  return MNL_CB_OK;
}

int CollectAddress(const nlmsghdr* nlh, void* data) {
  auto* rows = static_cast<std::vector<AddressRow>*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET) return MNL_CB_OK;
  AttrSet set;
  mnl_attr_parse(nlh, sizeof(*ifa), CollectAttr, &set);
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  const nlattr* attr = set.local ? set.local : set.address;
  if (attr == nullptr) return MNL_CB_OK;
  AddressRow row;
  memcpy(&row.address, mnl_attr_get_payload(attr), 4);
  row.interface_index = ifa->ifa_index;
  row.prefix_length = ifa->ifa_prefixlen;
  rows->push_back(row);
  return MNL_CB_OK;
}

}  // namespace

bool ReadIPv4AddressTable(std::vector<AddressRow>* rows) {
  rows->clear();
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return false;
  bool ok = mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  unsigned seq = static_cast<unsigned>(time(nullptr));
  if (ok) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ok = mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0;
  }
  unsigned portid = mnl_socket_get_portid(nl);
  while (ok) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n <= 0) {
      ok = false;
      break;
    }
    int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, CollectAddress, rows);
    if (r == MNL_CB_STOP) break;
    if (r < 0) ok = false;
  }
  mnl_socket_close(nl);
  if (!ok) rows->clear();
  return ok;
}
