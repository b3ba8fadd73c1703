#include "server/zone/interface_names.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/address.h"
#include "platform/address_table.h"
#include "platform/address_watch.h"
#include "platform/resolver_files.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/zone/system_domains.h"
#include "server/store/zone_file.h"

namespace {

constexpr int kMaxSystemDnsServers = 4;

// The host name up to its first dot: "box.home.lan" gives "box", while ".lan" gives "", which
// AddInterfaceNames takes as having no name.
std::string ShortHostName() {
  char host[1024];
  const char* forced = getenv("VELTRIN_HOSTNAME");
  if (forced != nullptr && forced[0] != '\0') {
    snprintf(host, sizeof host, "%s", forced);
  } else if (gethostname(host, sizeof host) != 0) {
    host[0] = '\0';
  }
  host[sizeof host - 1] = '\0';
  char* dot = strchr(host, '.');
  if (dot != nullptr) *dot = '\0';
  return host;
}

// The A record of name gets address. An old address of the name is replaced
// after the new record is in, so that the zone file written by the removal
// holds the new one; an unchanged record stays as it is and nothing is
// written.
void PutName(const char* name, uint32_t address) {
  uint64_t old_handle = 0;
  uint32_t old_address = 0;
  {
    LockedZone zone = Zone.Lock();
    ZoneNode* old = FindRecord(*zone, ZoneList::kLive, name, kTypeA);
    if (old != nullptr) {
      old_handle = old->record.Handle;
      old_address = old->record.Value;
    }
    AddRecord(*zone, kTypeA, name, zone->header.TTL, address, 0, nullptr, 0);
  }
  if (old_handle != 0 && old_address != address) RemoveZoneRecord(Zone, old_handle);
}

// The naming rule in table order: the first address is H.D, the first
// later one on Ethernet H-lan.D, on a wireless interface H-wifi.D, any
// other H-N.D.
struct NameRule {
  const std::string& host;
  const char* domain;
  const char* dot;
  bool first = true;
  bool lan_used = false;
  bool wifi_used = false;

  void Next(uint32_t interface_index, char (&name)[512]) {
    if (first) {
      snprintf(name, sizeof name, "%s%s%s", host.c_str(), dot, domain);
      first = false;
      return;
    }
    InterfaceKind kind = ReadInterfaceKind(interface_index);
    if (kind == InterfaceKind::kEthernet && !lan_used) {
      snprintf(name, sizeof name, "%s-lan%s%s", host.c_str(), dot, domain);
      lan_used = true;
    } else if (kind == InterfaceKind::kWireless && !wifi_used) {
      snprintf(name, sizeof name, "%s-wifi%s%s", host.c_str(), dot, domain);
      wifi_used = true;
    } else {
      snprintf(name, sizeof name, "%s-%u%s%s", host.c_str(), interface_index, dot, domain);
    }
  }
};

// Each interface's first name (lower case), in the order given.
using InterfaceNames = std::vector<std::pair<uint32_t, std::string>>;

const std::string* NameOf(const InterfaceNames& named, uint32_t interface_index) {
  for (const auto& [index, name] : named) {
    if (index == interface_index) return &name;
  }
  return nullptr;
}

// A global IPv6 address in use gets a name: not link-local (ULA fd00::/8
// counts as global), not a privacy address that changes by the day, not
// one being given up, and not one whose duplicate detection is running or
// failed.
bool NamedIPv6(const Address6Row& row) {
  if (row.scope != RT_SCOPE_UNIVERSE) return false;
  IpAddress address = IpFromIPv6(row.address);
  if (IsIPv4(address) || IsUnspecified(address) || IsLoopback(address) || IsLinkLocalIPv6(address)) return false;
  return (row.flags & (IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
}

// Whether owner is a name the rule can give: H.D, H-lan.D, H-wifi.D or
// H-N.D (all lower case).
bool IsInterfaceName(const char* owner, const std::string& host, const char* dot, const char* domain) {
  size_t n = strlen(owner);
  size_t tail = strlen(dot) + strlen(domain);
  if (n < host.size() + tail || memcmp(owner, host.data(), host.size()) != 0) return false;
  if (strncmp(owner + n - tail, dot, strlen(dot)) != 0 || strcmp(owner + n - tail + strlen(dot), domain) != 0)
    return false;
  std::string suffix(owner + host.size(), n - tail - host.size());
  if (suffix.empty() || suffix == "-lan" || suffix == "-wifi") return true;
  if (suffix.size() < 2 || suffix[0] != '-') return false;
  for (size_t i = 1; i < suffix.size(); i++) {
    if (suffix[i] < '0' || suffix[i] > '9') return false;
  }
  return true;
}

// The AAAA records of the interface names become the host's named IPv6
// addresses: each gets the name of its interface's first IPv4 address, or
// the rule's next name when the interface has none. A name's AAAA records
// of addresses that went away are removed (unlike its A record, which
// stays), after the new ones are in, so that the zone file written by a
// removal holds them.
void PutNames6(NameRule& rule, InterfaceNames& named, const std::vector<Address6Row>& rows) {
  struct Wanted {
    std::string name;
    uint8_t address[16];
  };
  std::vector<Wanted> wanted;
  for (const Address6Row& row : rows) {
    if (!NamedIPv6(row)) continue;
    const std::string* name = NameOf(named, row.interface_index);
    if (name == nullptr) {
      char text[512];
      rule.Next(row.interface_index, text);
      LowerName(text);
      named.emplace_back(row.interface_index, text);
      name = &named.back().second;
    }
    if (name->size() > 255) continue;
    Wanted w{*name, {}};
    memcpy(w.address, row.address, 16);
    wanted.push_back(w);
  }
  std::string host = rule.host;
  LowerName(host.data());
  std::vector<uint64_t> gone;
  {
    LockedZone zone = Zone.Lock();
    for (const Wanted& w : wanted) {
      if (AddRecord(*zone, kTypeAAAA, w.name.c_str(), zone->header.TTL, 0, 0, reinterpret_cast<const char*>(w.address),
                    16)) {
        char text[kIpTextSize];
        LOG(2, "%s interface name %s AAAA %s\n", w.name.c_str(), FormatIpAddress(IpFromIPv6(w.address), text));
      }
    }
    for (const ZoneNode* n = zone->live; n; n = n->next) {
      const ZoneRecord& r = n->record;
      if (r.Type != kTypeAAAA || !IsInterfaceName(RecordOwner(&r), host, rule.dot, rule.domain)) continue;
      bool kept = false;
      for (const Wanted& w : wanted) {
        kept = kept || (r.DataLength == 16 && w.name == RecordOwner(&r) && memcmp(RecordData(&r), w.address, 16) == 0);
      }
      if (kept) continue;
      if (r.DataLength == 16) {
        char text[kIpTextSize];
        LOG(2, "%s interface name %s AAAA %s removed\n", RecordOwner(&r),
            FormatIpAddress(IpFromIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r))), text));
      }
      gone.push_back(r.Handle);
    }
  }
  for (uint64_t handle : gone) RemoveZoneRecord(Zone, handle);
}

void ReadDhcpDomain() {
  char domain[256];
  int length = ReadResolverDomain(domain);
  LockedZone zone = Zone.Lock();
  memcpy(zone->dhcp_domain, domain, sizeof domain);
  zone->dhcp_domain_length = length;
}

}  // namespace

void RefreshFromSystem() {
  if (Config().settings.AutoIf) AddInterfaceNames();
  if (Config().settings.AutoDNS) {
    std::lock_guard<std::mutex> guard(ControlLock);
    // The slots and their count in one version.
    EditConfig(
        [](ServerConfig& config) { config.settings.DnsCount = ReadSystemDnsServers(kMaxSystemDnsServers, config); });
  }
  ReadDhcpDomain();
}

int AddInterfaceNames() {
  std::vector<AddressRow> rows;
  if (!ReadIPv4AddressTable(&rows)) rows.clear();
  std::vector<Address6Row> rows6;
  const bool read6 = ReadIPv6AddressTable(&rows6);
  if (rows.empty() && !read6) return 0;
  const int count = static_cast<int>(rows.size());
  std::string host = ShortHostName();
  // Names like ".home.lan" or "-lan.home.lan" say nothing.
  if (host.empty()) return count;
  char domain[256];
  memcpy(domain, Zone.Lock()->header.Domain, sizeof domain);
  domain[sizeof domain - 1] = '\0';

  NameRule rule{host, domain, domain[0] != '\0' ? "." : ""};
  InterfaceNames named;
  for (const AddressRow& row : rows) {
    if (row.address == 0 || row.address == htonl(INADDR_LOOPBACK)) continue;
    char name[512];
    rule.Next(row.interface_index, name);
    // Stored owners are lower case; the lookup compares bytes.
    LowerName(name);
    named.emplace_back(row.interface_index, name);
    if (strlen(name) > 255) continue;  // no record can hold it
    PutName(name, row.address);
  }
  if (read6) PutNames6(rule, named, rows6);
  return count;
}

int SystemServersOf(const std::vector<std::string>& words, int max, IpAddress* found) {
  if (max > kMaxSystemDnsServers) max = kMaxSystemDnsServers;
  int count = 0;
  for (const std::string& word : words) {
    if (count >= max) break;
    IpAddress address;
    if (!ParseIpAddress(word.c_str(), &address, true)) continue;
    // 127.0.0.1 and ::1 name this host, most likely this very server; other
    // loopback addresses (a local stub resolver's 127.0.0.53) stay.
    bool this_host = IsIPv4(address) ? IPv4Of(address) == htonl(INADDR_LOOPBACK) : IsLoopback(address);
    if (IsUnspecified(address) || this_host) continue;
    if (IsLinkLocalIPv6(address) && address.scope == 0) continue;
    found[count++] = address;
  }
  return count;
}

int ReadSystemDnsServers(int max, ServerConfig& config) {
  ResolvConf conf;
  if (!ReadResolvConf(ResolvConfPath(), &conf)) return 0;
  IpAddress found[kMaxSystemDnsServers];
  int count = SystemServersOf(conf.nameservers, max, found);
  for (int i = 0; i < count; i++) {
    config.upstream.address[i] = found[i];
    config.settings.DnsAddr[i] = IPv4Of(found[i]);
    config.settings.DnsPort[i] = 53;
  }
  return count;
}
