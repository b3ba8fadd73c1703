// The zone file is edited by hand and may hold any bytes. Whatever it loads
// must save and load back to the same records, NS records first. An odd
// first byte loads it as at start-up, else as a reload.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/store/zone_file.h"

namespace {

std::string MakeFolder() {
  char tmpl[] = "/dev/shm/zone-file-fuzz-XXXXXX";
  char fallback[] = "/tmp/zone-file-fuzz-XXXXXX";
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

std::string Describe(const ZoneRecord& r) {
  std::string text = RecordOwner(&r);
  text += '|' + std::to_string(r.Type) + '|' + std::to_string(r.TTL) + '|' + std::to_string(r.Value) + '|' +
          std::to_string(r.Port) + '|' + std::to_string(r.LocalFlag) + '|';
  text.append(RecordData(&r), r.DataLength);
  return text;
}

// The live list in the order a save writes it.
std::vector<std::string> WrittenOrder(const ZoneDatabase& zone) {
  std::vector<std::string> out;
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    if (n->record.Type == kTypeNS) out.push_back(Describe(n->record));
  }
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    if (n->record.Type != kTypeNS) out.push_back(Describe(n->record));
  }
  return out;
}

std::vector<std::string> ListOrder(const ZoneDatabase& zone) {
  std::vector<std::string> out;
  for (const ZoneNode* n = zone.live; n; n = n->next) out.push_back(Describe(n->record));
  return out;
}

void CheckRoundTrip(GuardedZone& guarded, ZoneDatabase& zone) {
  std::vector<std::string> before = WrittenOrder(zone);
  if (SaveZoneFile(guarded, nullptr) == 0) return;  // the SOA made a domain that names no file
  uint32_t count = LoadZoneFile(guarded, ZoneLoadMode::kReload);
  if (count != before.size() || ListOrder(zone) != before) abort();
  unlink(ZoneFilePath(zone.header.Domain).c_str());
}

void Load(const uint8_t* data, size_t size, ZoneLoadMode mode) {
  GuardedZone guarded;
  // Held throughout; the loader and the writer take it again.
  LockedZone locked = guarded.Lock();
  ZoneDatabase& zone = *locked;
  ClearZone(zone);
  SetZoneHeader(zone, "example.org", "ns1", "hostmaster", 1, 0, 0, 0, 0);
  std::string path = ZoneFilePath(zone.header.Domain);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  uint32_t count = LoadZoneFile(guarded, mode);
  if (count > ListOrder(zone).size() || zone.staging != nullptr) abort();
  if (!ZoneIndexMatches(zone, ZoneList::kLive)) abort();
  unlink(path.c_str());
  CheckRoundTrip(guarded, zone);
  ClearZone(zone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetConfiguration();
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", kFolder.c_str());
  });
  // One mode per input: every load and save costs a dozen system calls.
  bool startup = size > 0 && (data[0] & 1);
  Load(data, size, startup ? ZoneLoadMode::kStartup : ZoneLoadMode::kReload);
  return 0;
}
