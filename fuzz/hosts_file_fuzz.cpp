// The system hosts file, read when there is no zone file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/zone/hosts_import.h"

namespace {

std::string MakeFolder() {
  char tmpl[] = "/dev/shm/hosts-file-fuzz-XXXXXX";
  char fallback[] = "/tmp/hosts-file-fuzz-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) dir = mkdtemp(fallback);
  if (dir == nullptr) abort();
  return std::string(dir) + "/";
}

const std::string kFolder = MakeFolder();

// Removes the folder when the fuzzer exits; each run leaves it empty.
struct FolderCleanup {
  ~FolderCleanup() { rmdir(kFolder.c_str()); }
} cleanup;
const std::string kHosts = kFolder + "hosts";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetConfiguration();
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", kFolder.c_str());
  });
  setenv("VELTRIN_HOSTS", kHosts.c_str(), 1);
  FILE* f = fopen(kHosts.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  ResetZoneDatabase();
  SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "postmaster", 1, 0, 0, 0, 0);
  int count = ImportHostsFile();
  unlink(kHosts.c_str());
  // Every name counted is an A record of the zone, besides "localhost".
  int a_records = 0;
  LockedZone zone = Zone.Lock();
  for (const ZoneNode* n = zone->live; n; n = n->next) a_records += n->record.Type == kTypeA;
  if (count < 0 || count + 1 > a_records) abort();
  return 0;
}
