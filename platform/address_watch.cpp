/*
 * Finds out what sort of link an interface index stands for. ReadLink asks the kernel over a
 * short-lived rtnetlink socket and the two callbacks store the link type and name in a LinkInfo.
 * ReadInterfaceKind then looks for a wireless folder under that name in sysfs and otherwise goes
 * by the type.
 */
#include "platform/address_watch.h"

#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct LinkInfo {
  bool found = false;
  uint16_t type = 0;
  char name[IFNAMSIZ] = "";
};

int CollectLinkAttr(const nlattr* attr, void* data) {
  auto* link = static_cast<LinkInfo*>(data);
  if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
    const char* name = mnl_attr_get_str(attr);
    // A name that does not fit cannot be a path component we trust.
    if (strlen(name) < sizeof link->name) strcpy(link->name, name);
  }
  return MNL_CB_OK;
}

int CollectLink(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  auto* link = static_cast<LinkInfo*>(data);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  // Set before the attributes are read, so a link without a usable name still counts as found and
  // is judged by its type alone.
  link->found = true;
  link->type = ifi->ifi_type;
  mnl_attr_parse(nlh, sizeof(*ifi), CollectLinkAttr, link);
  return MNL_CB_STOP;
}

bool ReadLink(uint32_t index, LinkInfo* link) {
  // Zero names no interface, and the request field is a signed int, so larger values would turn
  // negative.
  if (index == 0 || index > 0x7fffffffu) return false;
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return false;
  bool ok = mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  unsigned seq = static_cast<unsigned>(time(nullptr));
  if (ok) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    ok = mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0;
  }
  unsigned portid = mnl_socket_get_portid(nl);
  while (ok && !link->found) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n <= 0) break;
    // An error answer (no such interface) runs as a negative result.
    int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, CollectLink, link);
    // Only a positive result, meaning no link message yet, asks for another read. MNL_CB_STOP is 0
    // and errors are negative, so both end the loop.
    if (r <= MNL_CB_STOP) break;
  }
  mnl_socket_close(nl);
  return link->found;
}

}  // namespace

InterfaceKind ReadInterfaceKind(uint32_t interface_index) {
  LinkInfo link;
  if (!ReadLink(interface_index, &link)) return InterfaceKind::kUnknown;
  // The name becomes one path component; an empty name, a dot entry or a slash would make stat
  // look at some other folder.
  if (link.name[0] != '\0' && strcmp(link.name, ".") != 0 && strcmp(link.name, "..") != 0 &&
      strchr(link.name, '/') == nullptr) {
    const char* root = getenv("VELTRIN_SYSFS_NET");
    std::string path = std::string(root && *root ? root : "/sys/class/net") + "/" + link.name + "/wireless";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return InterfaceKind::kWireless;
  }
  // Wireless must be ruled out first, because Wi-Fi links commonly report ARPHRD_ETHER too.
  return link.type == ARPHRD_ETHER ? InterfaceKind::kEthernet : InterfaceKind::kOther;
}
