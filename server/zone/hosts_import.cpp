#include "server/zone/hosts_import.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "common/address.h"
#include "platform/resolver_files.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/zone/interface_names.h"

namespace {

constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int ImportLine(const HostsLine& line) {
  uint32_t address;
  if (ParseIPv4(line.address.c_str(), &address) == 0 || address == 0) return 0;
  int count = 0;
  for (const std::string& name : line.names) {
    // Refused: the name has this address already, owns a CNAME, or
    // cannot be stored.
    LockedZone zone = Zone.Lock();
    if (AddRecord(*zone, kTypeA, name.c_str(), zone->header.TTL, address, 0, nullptr, 0) != 1) break;
    count++;
  }
  return count;
}

}  // namespace

int ImportHostsFile() {
  char host[1024];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  {
    LockedZone zone = Zone.Lock();
    ZoneHeader& h = zone->header;
    SetZoneHeader(*zone, h.Domain, host, "Postmaster", 0, 0, 0, 0, 0);
    // The NS record stores its target in lower case; the SOA says the same.
    LowerName(h.Server);
    if (h.Domain[0] != '\0' && h.Server[0] != '\0') {
      AddRecord(*zone, kTypeNS, h.Domain, 0, 0, 0, h.Server, 0);
    }
    AddRecord(*zone, kTypeA, "localhost", h.TTL, htonl(INADDR_LOOPBACK), 0, nullptr, 0);
    AddRecord(*zone, kTypeAAAA, "localhost", h.TTL, 0, 0, reinterpret_cast<const char*>(kLoopback6), 16);
  }
  // "AutoIf" off means no automatic names, here as in the address watch.
  if (Config().settings.AutoIf) AddInterfaceNames();

  int count = 0;
  bool read = ReadHostsFile(HostsFilePath(), [&count](const HostsLine& line) {
    count += ImportLine(line);
    return true;
  });
  if (!read) return 0;

  LockedZone zone = Zone.Lock();
  if (LogMode.load(std::memory_order_relaxed) >= 2) {
    LockedLog log = LockLog();
    fprintf(log.stream(), "Loaded hosts:\n");
    DumpZone(*zone, log);
  }
  zone->header.LoadedAt = static_cast<uint64_t>(time(nullptr));
  return count;
}
