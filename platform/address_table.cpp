/*
 * Turns rtnetlink address dumps into rows. Each reader clears the caller's vector and passes it
 * through the dump to a message callback, which filters by family, has an attribute callback note
 * where the values lie, and copies them out. A failed dump empties the vector again, so a caller
 * never sees part of a table.
 */
#include "platform/address_table.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/netlink_changes.h"

namespace {

// Points into the message being parsed, so it must not outlive the callback. Null means absent or
// too short.
struct AttrSet {
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
};

int CollectAttr(const nlattr* attr, void* data) {
  auto* set = static_cast<AttrSet*>(data);
  int type = mnl_attr_get_type(attr);
  if (type == IFA_LOCAL || type == IFA_ADDRESS) {
    // A payload under 4 bytes is skipped, so the later memcpy of 4 bytes cannot read past it.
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

struct Attr6Set {
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
  const nlattr* flags = nullptr;
};

int CollectAttr6(const nlattr* attr, void* data) {
  auto* set = static_cast<Attr6Set*>(data);
  int type = mnl_attr_get_type(attr);
  if (type == IFA_LOCAL || type == IFA_ADDRESS) {
    if (mnl_attr_validate2(attr, MNL_TYPE_BINARY, 16) < 0) return MNL_CB_OK;
    (type == IFA_LOCAL ? set->local : set->address) = attr;
  } else if (type == IFA_FLAGS) {
    if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;
    set->flags = attr;
  }
  return MNL_CB_OK;
}

int CollectAddress6(const nlmsghdr* nlh, void* data) {
  auto* rows = static_cast<std::vector<Address6Row>*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // If the kernel answers with addresses of another family, they are passed over and the dump
  // still succeeds, with no rows.
  if (ifa->ifa_family != AF_INET6) return MNL_CB_OK;
  Attr6Set set;
  mnl_attr_parse(nlh, sizeof(*ifa), CollectAttr6, &set);
  // IPv6 addresses usually carry IFA_ADDRESS alone; with a peer set, IFA_LOCAL is present too and
  // must win.
  const nlattr* attr = set.local ? set.local : set.address;
  if (attr == nullptr) return MNL_CB_OK;
  Address6Row row;
  memcpy(row.address, mnl_attr_get_payload(attr), 16);
  row.interface_index = ifa->ifa_index;
  row.prefix_length = ifa->ifa_prefixlen;
  row.scope = ifa->ifa_scope;
  // The 8-bit header field lacks the newer flags; IFA_FLAGS holds them all.
  row.flags = set.flags ? mnl_attr_get_u32(set.flags) : ifa->ifa_flags;
  rows->push_back(row);
  return MNL_CB_OK;
}

}  // namespace

bool ReadIPv6AddressTable(std::vector<Address6Row>* rows) {
  rows->clear();
  bool ok = DumpTable(AF_INET6, RTM_GETADDR, sizeof(ifaddrmsg), CollectAddress6, rows);
  if (!ok) rows->clear();
  return ok;
}

bool ReadIPv4AddressTable(std::vector<AddressRow>* rows) {
  rows->clear();
  bool ok = DumpIPv4Table(RTM_GETADDR, sizeof(ifaddrmsg), CollectAddress, rows);
  if (!ok) rows->clear();
  return ok;
}
