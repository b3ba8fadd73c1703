// Any bytes a local client may send on the control socket, run as a
// command against a loaded zone, cache and block list. Files land in a
// scratch folder on tmpfs; gateway control stays off, so the host's routes
// are never touched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/address.h"
#include "common/control_message.h"
#include "server/engine/access_list.h"
#include "server/store/zone_database.h"
#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/config/configuration.h"
#include "server/service/control_server.h"

namespace {

std::string Folder;

void Prepare() {
  char tmpl[] = "/dev/shm/veltrin-fuzz-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (dir == nullptr) abort();
  Folder = std::string(dir) + "/";
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  });
  setenv("VELTRIN_CONFIG", (Folder + "quorin.conf").c_str(), 1);
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", Folder.c_str());
    snprintf(config.paths.LogDir, sizeof config.paths.LogDir, "%s", Folder.c_str());
    config.settings.Routing = 0;
  });
}

// The zone, cache and block list commands work on; commands grow them, and
// fill the folder with log files they open by name, so all of it is set
// afresh every few thousand runs to keep runs fast.
void LoadState() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(Folder, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  ResetZoneDatabase();
  ResetCache();
  ResetBlockLists();
  SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "hostmaster", 1, 0, 0, 0, 0);
  uint32_t a;
  (void)ParseIPv4("192.168.0.5", &a);
  AddRecord(*Zone.Lock(), 1, "pc.home.lan", 0, a, 0, nullptr, 0);
  AddRecord(*Zone.Lock(), 2, "home.lan", 0, 0, 0, "ns1.home.lan", 0);
  AddRecord(*Zone.Lock(), 15, "home.lan", 0, 10, 0, "pc.home.lan", 0);
  CacheAdd(0, 1, "a.example.org", a, 0, nullptr, 0, 3600);
  CacheAdd(0, 15, "example.org", 5, 0, "mx.example.org", 0, 3600);
  AddDomainEntry("ads.example.org");
  AddDomainEntry("track*");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Prepare(), true);
  (void)ready;
  static int runs = 0;
  if (runs++ % 4096 == 0) LoadState();
  if (size > kControlMessageSize || size == 0) return 0;
  alignas(8) uint8_t message[kControlMessageSize] = {};
  memcpy(message, data + 1, size - 1);
  // The first byte picks the client's rights.
  ControlConnection* c = NewControlConnection(data[0] & 1);
  size_t reply = RunControlCommand(c, message, size - 1);
  if (reply > kControlMessageSize) abort();
  CloseControlConnection(c);
  // Settings a command may have replaced must not reach the real network.
  EditConfig([&](ServerConfig& config) {
    config.settings.Routing = 0;
    config.settings.Port = 0;
    snprintf(config.paths.LogDir, sizeof config.paths.LogDir, "%s", Folder.c_str());
  });
  return 0;
}
