#include "server/zone/interface_names.h"

#include <arpa/inet.h>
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
#include "server/zone/system_domains.h"
#include "server/store/zone_file.h"

namespace {

constexpr int kMaxSystemDnsServers = 4;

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
  if (!ReadIPv4AddressTable(&rows) || rows.empty()) return 0;
  std::string host = ShortHostName();
  // Names like ".home.lan" or "-lan.home.lan" say nothing.
  if (host.empty()) return static_cast<int>(rows.size());
  char domain[256];
  memcpy(domain, Zone.Lock()->header.Domain, sizeof domain);
  domain[sizeof domain - 1] = '\0';
  const char* dot = domain[0] != '\0' ? "." : "";

  bool first = true;
  bool lan_used = false;
  bool wifi_used = false;
  for (const AddressRow& row : rows) {
    if (row.address == 0 || row.address == htonl(INADDR_LOOPBACK)) continue;
    char name[512];
    if (first) {
      snprintf(name, sizeof name, "%s%s%s", host.c_str(), dot, domain);
      first = false;
    } else {
      InterfaceKind kind = ReadInterfaceKind(row.interface_index);
      if (kind == InterfaceKind::kEthernet && !lan_used) {
        snprintf(name, sizeof name, "%s-lan%s%s", host.c_str(), dot, domain);
        lan_used = true;
      } else if (kind == InterfaceKind::kWireless && !wifi_used) {
        snprintf(name, sizeof name, "%s-wifi%s%s", host.c_str(), dot, domain);
        wifi_used = true;
      } else {
        snprintf(name, sizeof name, "%s-%u%s%s", host.c_str(), row.interface_index, dot, domain);
      }
    }
    if (strlen(name) > 255) continue;  // no record can hold it
    // Stored owners are lower case; the lookup compares bytes.
    LowerName(name);
    PutName(name, row.address);
  }
  return static_cast<int>(rows.size());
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
