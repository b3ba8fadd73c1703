#include "server/zone/server_start.h"

#include "server/forward/answer_cache.h"
#include "server/forward/name_blocking.h"
#include "server/zone/hosts_import.h"
#include "server/zone/zone_file.h"

void LoadZoneData() {
  if (LoadZoneFile(ZoneLoadMode::kStartup) == 0) ImportHostsFile();
  // A secondary's first transfer joins here when it is built. The domain
  // list is complete before the first query; the large hosts list loads in
  // the background.
  LoadCacheDump();
  LoadDomainList();
  StartHostsListLoader();
}

// Secondary zone transfers are not built yet.
void ZoneTransferTick(uint32_t) {}
bool StartZoneTransferNow() { return false; }
