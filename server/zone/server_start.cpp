#include "server/zone/server_start.h"

#include <cstring>
#include <ctime>

#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/config/configuration.h"
#include "server/store/zone_database.h"
#include "server/zone/hosts_import.h"
#include "server/zone/interface_names.h"
#include "server/zone/system_domains.h"
#include "server/store/zone_file.h"
#include "server/zone/zone_transfer.h"

void LoadZoneData() {
  if (LoadZoneFile(Zone, ZoneLoadMode::kStartup) == 0) {
    ImportHostsFile();
  } else if (Config().settings.Primary != 0) {
    StartZoneTransfer(static_cast<uint64_t>(time(nullptr)));
  }
  // The domain list is complete before the first query; the large hosts
  // list loads in the background.
  LoadCacheDump();
  LoadDomainList();
  StartHostsListLoader();
}

void ZoneTransferTick(uint32_t now) {
  // A refresh asks for the primary's serial first.
  if (ZoneTransferDue(now)) StartZoneTransfer(now, true);
}

// A secondary without a primary has nobody to ask (address 0 would reach
// this host itself).
bool StartZoneTransferNow() {
  if (Config().settings.Primary == 0) return false;
  return StartZoneTransfer(static_cast<uint64_t>(time(nullptr)));
}

void StartServer() {
  {
    LockedZone zone = Zone.Lock();
    ZoneHeader& header = zone->header;
    zone->domain_was_empty = ReadHostDomain(header.Domain) == 0;
    LoadSoaSettings("Quorin", &header);
    if (header.Domain[0] == '\0') {
      header.DomainLength = ReadHostDomain(header.Domain);
      if (header.DomainLength == 0) {
        strcpy(header.Domain, "local");
        header.DomainLength = 5;
      }
    }
    // Qualified server and mailbox names, lower-case domain.
    SetZoneHeader(*zone, header.Domain, header.Server, header.Administrator, 0, 0, 0, 0, 0);
    zone->dhcp_domain_length = ReadResolverDomain(zone->dhcp_domain);
  }
  LoadZoneData();
}
