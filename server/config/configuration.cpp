#include "server/config/configuration.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/guarded.h"
#include "common/settings.h"
#include "common/system_info.h"
#include "platform/address_table.h"
#include "server/config/logging.h"

std::mutex ControlLock;

namespace {

using ConfigVersion = std::shared_ptr<const ServerConfig>;

// The latest published version and its number. Readers copy the pointer
// only when the number moved, so a pass of a loop costs one atomic load.
// Never destroyed: detached threads may still read while the process exits.
Guarded<ConfigVersion>& Latest() {
  static auto* latest = new Guarded<ConfigVersion>(std::make_shared<const ServerConfig>());
  return *latest;
}
// Serialises edits from the copy to the publish.
std::mutex EditLock;

// Keeps this thread's version alive; config_internal::held points into it.
thread_local ConfigVersion Held;

void Publish(ConfigVersion next) {
  auto latest = Latest().Lock();
  *latest = std::move(next);
  auto& number = config_internal::latest_number;
  number.store(number.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The last port LoadSettings accepted, 0 before the first.
int LoadedPort = 0;
// Why the last LoadSettings failed to read the file, 0 when it read it.
int LoadError = 0;

std::string SettingsPath() { return SettingsFilePath(SettingsScope::kMachine); }

// Before the log is open: standard error (the journal under systemd) and the
// system log.
void StartupError(int error, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fprintf(stderr, "nimbard: %s\n", message);
  fflush(stderr);
  // Set last, because ReportServiceError logs the current errno and the stream calls above may
  // have changed it.
  errno = error;
  ReportServiceError(message);
}

// Address texts are read into 40-byte buffers: 40 characters or more give
// the default, as does text that is not a dotted address.
uint32_t ReadAddressSetting(const char* section, const char* key) {
  char text[40];
  ReadSetting(section, key, "", text, sizeof text);
  uint32_t address;
  return ParseIPv4(text, &address) ? address : 0;
}

// An IPv4 or IPv6 address (a link-local one with its interface); false for
// a missing value, one that does not parse, and 0.0.0.0 or ::.
bool ReadIpSetting(const char* section, const char* key, IpAddress* address) {
  char text[kIpTextSize + 8];
  ReadSetting(section, key, "", text, sizeof text);
  return ParseIpAddress(text, address, true) && !IsUnspecified(*address);
}

int WriteAddressSetting(const char* section, const char* key, uint32_t address) {
  if (address == 0) return WriteSetting(section, key, nullptr);
  char text[kIPv4TextSize];
  return WriteSetting(section, key, FormatIPv4(address, text));
}

// Folders are used as prefixes of file names; supply the "/" an
// administrator may have left off.
void ReadFolderSetting(const char* section, const char* key, const char* fallback, char* buffer, int size) {
  int n = ReadSetting(section, key, fallback, buffer, size);
  // The "/" needs a byte besides the terminator: "/var/log" has n = 8 and grows to 9 characters,
  // so size must be at least 10. A text that fills the buffer stays as it is, and an empty one
  // does not become the root folder.
  if (n > 0 && buffer[n - 1] != '/' && n + 1 < size) {
    buffer[n] = '/';
    buffer[n + 1] = '\0';
  }
}

}  // namespace

namespace config_internal {

constinit thread_local const ServerConfig* held = nullptr;
constinit thread_local uint64_t held_number = 0;
std::atomic<uint64_t> latest_number{0};

const ServerConfig& TakeLatest() {
  auto latest = Latest().Lock();
  Held = *latest;
  held = Held.get();
  held_number = latest_number.load(std::memory_order_relaxed);
  return *held;
}

}  // namespace config_internal

void EditConfig(const std::function<void(ServerConfig&)>& change) {
  std::lock_guard<std::mutex> edit(EditLock);
  auto next = std::make_shared<ServerConfig>(**Latest().Lock());
  change(*next);
  Publish(std::move(next));
  RefreshConfig();
}

const TsigKeyTable& ConfiguredKeys(const ServerConfig& config) {
  static const TsigKeyTable none;
  return config.keys.table ? *config.keys.table : none;
}

bool IsValidPort(int port) { return port >= 1 && port <= 65535; }

namespace {

void ReadInterfaceSelection(const char* section, ServerSettings& s);

// [Keys]: a key that does not parse is left out, logged by its name alone.
void ReadKeys(const char* section, KeyOptions& keys) {
  ReadSetting(section, "PrimaryKey", "", keys.PrimaryKey, sizeof keys.PrimaryKey);
  ReadSetting(section, "NotifyKey", "", keys.NotifyKey, sizeof keys.NotifyKey);
  std::vector<SettingsValue> values;
  if (!ReadSettingsSection("Keys", &values)) return;
  auto table = std::make_shared<TsigKeyTable>();
  for (const SettingsValue& v : values) {
    TsigKey key;
    if (!ParseTsigKey(v.key, v.value, &key)) {
      LOG(1, "%s key %s of [Keys] not understood (NAME=hmac-sha256:BASE64 or hmac-sha512:BASE64): left out\n",
          v.key.c_str());
      continue;
    }
    if (FindTsigKey(*table, key.name) != nullptr) {
      LOG(1, "%s key %s of [Keys] named twice: the first one counts\n", v.key.c_str());
      continue;
    }
    table->push_back(std::move(key));
  }
  struct stat st;
  if (!values.empty() && stat(SettingsPath().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    LOG(1, "%s warning: settings file %s holds TSIG keys and is readable by other users (mode %03o): make it 0600\n",
        SettingsPath().c_str(), static_cast<unsigned>(st.st_mode & 0777));
  }
  keys.table = std::move(table);
}

}  // namespace

int DefaultThreads() {
  cpu_set_t set;
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return ClampThreads(cpus);
}

int ClampThreads(int value) { return value < 1 ? 1 : value > kMaxThreads ? kMaxThreads : value; }

namespace {

bool ReadSettingsInto(const char* section, ServerConfig& config) {
  ServerSettings& s = config.settings;
  BlockAnswer& block = config.block;
  ForwardOptions& forwarding = config.forwarding;
  DataPaths& paths = config.paths;
  s.Log = ReadSettingInt(section, "Log", 1);
  s.CreateLog = ReadSettingInt(section, "CreateLog", 0);
  s.AccessControl = ReadSettingInt(section, "AccessControl", 0);
  s.UseTLS = ReadSettingInt(section, "UseTLS", 0);
  s.UseTCP = ReadSettingInt(section, "UseTCP", s.UseTLS);

  s.ServerTTL = ReadSettingInt(section, "ServerTTL", 0);
  s.ClientTTL = ReadSettingInt(section, "ClientTTL", -1);
  s.CacheEntries = ReadSettingInt(section, "CacheEntries", 2048);
  s.CacheA = ReadSettingInt(section, "CacheA", 32);
  s.CacheAAAA = ReadSettingInt(section, "CacheAAAA", 32);
  s.CacheDump = ReadSettingInt(section, "CacheDump", 0);
  s.Blocking = ReadSettingInt(section, "Blocking", 1);
  block.TTL = ReadSettingInt(section, "BlockTTL", 60);
  block.BeforeForward = ReadSettingInt(section, "BlockBeforeForward", 0);
  forwarding.CacheAddresses = ReadSettingInt(section, "CacheAddresses", 0);
  // Negative values mean off, as 0.
  int stale = ReadSettingInt(section, "ServeStale", 0);
  forwarding.ServeStale = stale > 0 ? stale : 0;
  forwarding.NextOnServfail = ReadSettingInt(section, "NextOnServfail", 0);

  char text[40];
  ReadSetting(section, "BlockIP", "127.0.0.1", text, sizeof text);
  if (!ParseIPv4(text, &block.Address)) block.Address = 0;
  ReadSetting(section, "BlockIP6", "::1", text, sizeof text);
  if (!ParseIPv6(text, block.Address6)) memset(block.Address6, 0, 16);

  ReadInterfaceSelection(section, s);

  config.network.ListenIPv6 = ReadSettingInt(section, "ListenIPv6", 1);
  config.network.Threads = ClampThreads(ReadSettingInt(section, "Threads", DefaultThreads()));
  s.AutoIf = ReadSettingInt(section, "AutoIf", 1);
  s.AutoDNS = ReadSettingInt(section, "AutoDNS", 0);
  int port = ReadSettingInt(section, "Port", 53);
  bool port_ok = IsValidPort(port);
  if (port_ok) {
    LoadedPort = port;
  } else {
    LOG(1, "%s setting \"Port\" %d is outside 1 to 65535: not used\n", port);
  }
  s.Port = port_ok || LoadedPort == 0 ? port : LoadedPort;
  s.DhcpDomainCname = ReadSettingInt(section, "DhcpDomainCname", 1);
  s.Primary = ReadAddressSetting(section, "Primary");
  ReadSetting(section, "Notify", "", config.notify.text, sizeof config.notify.text);

  // Slot k holds the k-th configured server with the port and name values
  // of the same digit; slots above the count keep what they held.
  s.DnsCount = 0;
  for (int n = 1; n <= 4; n++) {
    char key[16];
    snprintf(key, sizeof key, "DNS%d", n);
    IpAddress address;
    if (!ReadIpSetting(section, key, &address)) continue;
    int k = s.DnsCount;
    s.DnsAddr[k] = IPv4Of(address);
    config.upstream.address[k] = address;
    snprintf(key, sizeof key, "DNS-Port%d", n);
    s.DnsPort[k] = static_cast<uint16_t>(ReadSettingInt(section, key, 53));
    s.DnsTlsPort[k] = static_cast<uint16_t>(ReadSettingInt(section, key, 853));
    snprintf(key, sizeof key, "DNS-Name%d", n);
    ReadSetting(section, key, "", s.DnsName[k], sizeof s.DnsName[k]);
    s.DnsCount = k + 1;
  }

  s.Routing = ReadSettingInt(section, "Routing", 0);
  s.NoRoute = ReadSettingInt(section, "NoRoute", 1);
  s.Gateway = ReadAddressSetting(section, "Gateway");

  ReadFolderSetting(section, "LogDir", paths.Directory, paths.LogDir, sizeof paths.LogDir);
  ReadKeys(section, config.keys);
  return port_ok;
}

}  // namespace

void LoadKeys(const char* section) {
  if (BeginSettingsSnapshot() == 0) EditConfig([&](ServerConfig& config) { ReadKeys(section, config.keys); });
  EndSettingsSnapshot();
}

bool LoadSettings(const char* section, const ServerSettings* base) {
  LoadError = BeginSettingsSnapshot();
  if (LoadError != 0) {
    EndSettingsSnapshot();
    LOG(1, "%s settings file %s cannot be read (%s): settings kept as they were\n", SettingsPath().c_str(),
        strerror(LoadError));
    return false;
  }
  bool port_ok = false;
  EditConfig([&](ServerConfig& config) {
    if (base != nullptr) config.settings = *base;
    port_ok = ReadSettingsInto(section, config);
  });
  EndSettingsSnapshot();
  return port_ok;
}

bool SaveSettings(const char* section, const ServerSettings& s) {
  // One file replacement for the whole record: a crash never leaves half
  // of the old settings beside half of the new.
  BeginSettingsBatch();
  WriteSettingInt(section, "Log", s.Log, 1);
  WriteSettingInt(section, "CreateLog", s.CreateLog, 0);
  WriteSettingInt(section, "AccessControl", s.AccessControl, 0);
  WriteSettingInt(section, "UseTLS", s.UseTLS, 0);
  WriteSettingInt(section, "ServerTTL", s.ServerTTL, 0);
  WriteSettingInt(section, "ClientTTL", s.ClientTTL, -1);
  WriteSettingInt(section, "CacheEntries", s.CacheEntries, 2048);
  WriteSettingInt(section, "CacheA", s.CacheA, 32);
  WriteSettingInt(section, "CacheAAAA", s.CacheAAAA, 32);
  WriteSettingInt(section, "CacheDump", s.CacheDump, 0);
  WriteSettingInt(section, "Blocking", s.Blocking, 1);
  if (IsValidPort(s.Port)) {
    WriteSettingInt(section, "Port", s.Port, 53);
  } else {
    LOG(1, "%s setting \"Port\" %d is outside 1 to 65535: not stored\n", s.Port);
  }
  WriteAddressSetting(section, "Primary", s.Primary);
  WriteSettingInt(section, "AutoIf", s.AutoIf, 1);
  WriteSettingInt(section, "AutoDNS", s.AutoDNS, 0);
  SaveInterfaceSelection(section, s);
  // Slots are the servers set, closed up, and are written back to DNS1 on:
  // a record that leaves them as they are in force (one read back and sent
  // again) must not move an IPv6 server it shows as 0 onto another key.
  const ServerSettings& in_force = Config().settings;
  bool servers_changed = false;
  for (int k = 0; k < 4; k++) {
    servers_changed = servers_changed || s.DnsAddr[k] != in_force.DnsAddr[k] ||
                      strncmp(s.DnsName[k], in_force.DnsName[k], sizeof s.DnsName[k]) != 0;
  }
  for (int k = 0; servers_changed && k < 4; k++) {
    char key[16];
    snprintf(key, sizeof key, "DNS%d", k + 1);
    // The record holds IPv4 servers only: a slot it leaves empty keeps an
    // IPv6 server the file names there (edited by key, as text).
    IpAddress kept;
    if (s.DnsAddr[k] != 0 || !ReadIpSetting(section, key, &kept) || IsIPv4(kept)) {
      WriteAddressSetting(section, key, s.DnsAddr[k]);
    }
    snprintf(key, sizeof key, "DNS-Name%d", k + 1);
    // The record comes from a client: never read past its 256 bytes.
    char name[256];
    memcpy(name, s.DnsName[k], sizeof name - 1);
    name[sizeof name - 1] = '\0';
    WriteSetting(section, key, name[0] ? name : nullptr);
  }
  WriteSettingInt(section, "Routing", s.Routing, 0);
  WriteSettingInt(section, "NoRoute", s.NoRoute, 1);
  WriteAddressSetting(section, "Gateway", s.Gateway);
  if (CommitSettingsBatch() == 1) return true;
  LOG(1, "%s settings file %s could not be written\n", SettingsPath().c_str());
  return false;
}

void LoadSoaSettings(const char* section, ZoneHeader* header) {
  ReadSetting(section, "Domain", "", header->Domain, sizeof header->Domain);
  ReadSetting(section, "Server", "", header->Server, sizeof header->Server);
  ReadSetting(section, "Administrator", "postmaster", header->Administrator, sizeof header->Administrator);
  header->Serial = static_cast<uint32_t>(ReadSettingInt(section, "Serial", 0));
  header->Refresh = static_cast<uint32_t>(ReadSettingInt(section, "Refresh", 36000));
  header->Retry = static_cast<uint32_t>(ReadSettingInt(section, "Retry", 7200));
  header->Expire = static_cast<uint32_t>(ReadSettingInt(section, "Expire", 72000));
  header->TTL = static_cast<uint32_t>(ReadSettingInt(section, "TTL", 3600));
  // Measured from the header's own copy, so it has to come after Domain is read; the closing zero
  // is not counted.
  header->DomainLength = static_cast<int32_t>(strlen(header->Domain));
}

namespace {

void ReadInterfaceSelection(const char* section, ServerSettings& s) {
  s.IncludeMask = 0;
  char include[512];
  ReadSetting(section, "Include", "", include, sizeof include);
  std::vector<AddressRow> rows;
  if (!ReadIPv4AddressTable(&rows)) return;
  int count = 0;
  for (const AddressRow& row : rows) {
    if (row.address == 0) continue;
    if (count == 16) break;
    s.InterfaceAddr[count++] = row.address;
  }
  s.InterfaceCount = count;
  char* save = nullptr;
  for (char* item = strtok_r(include, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
    uint32_t address;
    if (!ParseIPv4(item, &address)) continue;
    for (int i = 0; i < count; i++) {
      if (s.InterfaceAddr[i] == address) s.IncludeMask |= 1u << i;
    }
  }
}

}  // namespace

void LoadInterfaceSelection(const char* section) {
  EditConfig([&](ServerConfig& config) { ReadInterfaceSelection(section, config.settings); });
}

void SaveInterfaceSelection(const char* section, const ServerSettings& s) {
  if (s.IncludeMask == 0) {
    WriteSetting(section, "Include", nullptr);
    return;
  }
  char text[16 * kIPv4TextSize] = "";
  for (int i = 0; i < 16; i++) {
    if (!(s.IncludeMask & (1u << i))) continue;
    char address[kIPv4TextSize];
    if (text[0]) strcat(text, ",");
    strcat(text, FormatIPv4(s.InterfaceAddr[i], address));
  }
  WriteSetting(section, "Include", text);
}

bool LoadStartupSettings() {
  // Defaults in place of a file that is there but cannot be read would
  // open the server to everyone and take root's rights away: stop instead.
  auto unreadable = [](int error) {
    const char* why = error == EFBIG ? "larger than 1 MiB" : error == EINVAL ? "not a regular file" : strerror(error);
    StartupError(error, "settings file %s cannot be read: %s", SettingsPath().c_str(), why);
    return false;
  };
  EditConfig([](ServerConfig& config) {
    DataPaths& paths = config.paths;
    ModuleDirectory(paths.Path, sizeof paths.Path);
    ReadFolderSetting("Quorin", "Directory", paths.Path, paths.Directory, sizeof paths.Directory);
  });
  LoadedPort = 0;
  if (LoadSettings("Quorin")) {
    // Written only for a start that goes on.
    if (WriteSetting("Quorin", "Path", Config().paths.Path) != 1) {
      int error = errno;
      fprintf(stderr, "nimbard: \"Path\" not written to %s: %s; going on\n", SettingsPath().c_str(),
              error == EWOULDBLOCK ? "its lock is held by another process" : strerror(error));
    }
    return true;
  }
  if (LoadError != 0) return unreadable(LoadError);
  StartupError(EINVAL, "setting \"Port\" %d in %s is outside 1 to 65535", Config().settings.Port,
               SettingsPath().c_str());
  return false;
}

void ResetConfiguration() {
  LoadedPort = 0;
  EditConfig([](ServerConfig& config) { config = ServerConfig{}; });
}
