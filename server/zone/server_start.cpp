#include "server/zone/server_start.h"

#include "server/zone/hosts_import.h"
#include "server/zone/zone_file.h"

void LoadZoneData() {
  if (LoadZoneFile(ZoneLoadMode::kStartup) == 0) ImportHostsFile();
  // A secondary's first transfer, the cache dump and the block lists join
  // here as they are built.
}

// Secondary zone transfers are not built yet.
void ZoneTransferTick(uint32_t) {}
