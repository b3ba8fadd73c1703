#include "server/service/control_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/guarded.h"
#include "common/control_message.h"
#include "common/settings.h"
#include "common/system_info.h"
#include "platform/control_socket.h"
#include "platform/credentials.h"
#include "server/engine/access_list.h"
#include "server/net/listeners.h"
#include "server/engine/statistics.h"
#include "server/net/server_state.h"
#include "server/store/zone_database.h"
#include "server/store/answer_cache.h"
#include "server/store/negative_cache.h"
#include "server/store/name_blocking.h"
#include "server/net/tls_channel.h"
#include "server/config/configuration.h"
#include "server/gateway/gateway_control.h"
#include "server/config/logging.h"
#include "server/zone/server_start.h"
#include "server/store/zone_file.h"

std::atomic<bool> ControlStopFlag{false};

namespace {

int Listener = -1;
std::string ListenerPath;
std::thread AcceptThread;

// Streams and searches open on non-administrator connections; under ControlLock.
int UserHandles = 0;

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void Write32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void Write64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// A NUL-terminated text at offset within the received bytes, or nullptr.
const char* TextAt(const uint8_t* m, size_t length, size_t offset) {
  if (offset >= length) return nullptr;
  const void* nul = memchr(m + offset, 0, length - offset);
  return nul ? reinterpret_cast<const char*>(m + offset) : nullptr;
}

// Log file names must name a file right in the log folder.
bool IsPlainName(const char* name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
         strstr(name, "..") == nullptr;
}

uint64_t FileTimeOf(const timespec& t) {
  // 100-ns units since 1601-01-01.
  return (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

}  // namespace

struct ControlConnection {
  bool administrator;
  uint64_t next_handle;
  size_t HandleCount() const { return searches.size() + streams.size(); }
  struct Search {
    DIR* dir;
    std::string pattern;
  };
  std::map<uint64_t, Search> searches;
  std::map<uint64_t, FILE*> streams;
};

ControlConnection* NewControlConnection(bool administrator) {
  auto* c = new ControlConnection();
  c->administrator = administrator;
  // Handles are per connection, never reused, and never addresses.
  c->next_handle = (static_cast<uint64_t>(arc4random()) << 32) | 1;
  return c;
}

void CloseControlConnection(ControlConnection* c) {
  for (auto& s : c->searches) closedir(s.second.dir);
  for (auto& f : c->streams) fclose(f.second);
  if (!c->administrator) {
    std::lock_guard<std::mutex> guard(ControlLock);
    UserHandles -= static_cast<int>(c->HandleCount());
  }
  delete c;
}

namespace {

// The next directory entry matching the search, as the find-data record.
bool NextMatch(ControlConnection::Search& s, LogFindData* out) {
  while (dirent* e = readdir(s.dir)) {
    if (fnmatch(s.pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    std::string path = std::string(Config().paths.LogDir) + e->d_name;
    // Links are not followed: their targets are no log files.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    memset(out, 0, sizeof *out);
    out->Attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x80;
    out->CreationTime = FileTimeOf(st.st_ctim);
    out->LastAccessTime = FileTimeOf(st.st_atim);
    out->LastWriteTime = FileTimeOf(st.st_mtim);
    out->SizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32);
    out->SizeLow = static_cast<uint32_t>(st.st_size);
    snprintf(out->FileName, sizeof out->FileName, "%s", e->d_name);
    return true;
  }
  return false;
}

bool NeedsAdministrator(uint32_t code, const uint8_t* m, size_t length) {
  switch (code) {
    case kCmdWriteSettings:
    case kCmdStartTransfer:
    case kCmdReloadZone:
    case kCmdSaveZone:
    case kCmdRemoveCacheEntry:
    case kCmdClearCache:
    case kCmdAddRecord:
    case kCmdRemoveRecord:
    case kCmdRemoveRecords:
    case kCmdAddBlockedDomain:
    case kCmdRemoveBlockEntry:
    case kCmdRemoveBlockedDomain:
    case kCmdWriteLog:
    case kCmdWriteSetting:
    case kCmdReloadAccess:
      return true;
    case kCmdOpenLog: {
      const char* name = TextAt(m, length, 8);
      const char* mode = name ? TextAt(m, length, 8 + strlen(name) + 1) : nullptr;
      return mode == nullptr || mode[0] != 'r';
    }
    default:
      return false;
  }
}

// A counted string of commands 48 and 49: n bytes that include its NUL; n = 0 is
// absent. Advances pos; false when it runs past the received bytes.
bool CountedString(const uint8_t* m, size_t length, size_t* pos, std::string* text, bool* present) {
  if (*pos >= length) return false;
  size_t n = m[(*pos)++];
  *present = n != 0;
  if (n == 0) return true;
  if (*pos + n > length || m[*pos + n - 1] != 0) return false;
  text->assign(reinterpret_cast<const char*>(m + *pos), n - 1);
  *pos += n;
  return true;
}

// A new stream or search stays within the bounds of its connection and,
// for non-administrators, of all their connections together.
bool RoomForHandle(const ControlConnection* c) {
  if (c->HandleCount() >= kMaxHandlesPerConnection) return false;
  return c->administrator || UserHandles < kMaxUserHandles;
}

void CountHandle(const ControlConnection* c, int change) {
  if (!c->administrator) UserHandles += change;
}

// Opens a regular file of the log folder for an fopen mode, without
// following a link at its name; a FIFO or device would block or never end,
// and a second hard link may be a file from elsewhere.
FILE* OpenLogFile(const std::string& path, const char* mode) {
  bool update = mode[1] == '+';
  int flags = update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (mode[0] == 'a') flags |= O_APPEND;
  flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  // A new file gets the log files' mode whatever the umask; an existing one
  // keeps its own.
  if (mode[0] != 'r') {
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 && fchmod(fd, 0644) != 0) {
      close(fd);
      return nullptr;
    }
  }
  if (fd < 0) fd = open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  struct stat st;
  // Truncated only once it is known to be the log folder's own file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (mode[0] == 'w' && ftruncate(fd, 0) != 0) ||
      fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) close(fd);
  return f;
}

size_t Run(ControlConnection* c, uint8_t* m, size_t length) {
  uint32_t code = Read32(m);
  uint32_t size = Read32(m + 4);
  uint8_t* payload = m + 8;
  const size_t room = kControlMessageSize - 8;
  size_t reply = 4;
  auto status = [&](uint32_t s) { Write32(m, s); };
  auto set_size = [&](uint32_t s) { Write32(m + 4, s); };
  if (NeedsAdministrator(code, m, length) && !c->administrator) {
    status(kControlNotPermitted);
    return reply;
  }
  status(kControlOk);
  switch (code) {
    case kCmdReadSettings: {
      ServerSettings record = Config().settings;
      record.SavedGateway = GatewayWatch.saved_gateway.load();
      record.GatewayRemoved = GatewayWatch.removed.load();
      set_size(sizeof record);
      memcpy(payload, &record, sizeof record);
      return 8 + sizeof record;
    }
    case kCmdWriteSettings: {
      if (size != sizeof(ServerSettings) || length < 8 + sizeof(ServerSettings)) {
        status(kControlNotPermitted);
        return reply;
      }
      uint32_t old_mask = Config().settings.IncludeMask;
      // The gateway state is the server's own (GatewayWatch), not the
      // client's copy of it, which nothing reads.
      ServerSettings record;
      memcpy(&record, payload, sizeof record);
      // A save that fails is reported; the reload brings back what the file holds.
      if (!SaveSettings("Quorin", record)) status(kCmdWriteSettings);
      // The record and the access list from one reading of the file; what
      // the file does not hold stays as the client sent it.
      bool readable = BeginSettingsSnapshot() == 0;
      LoadSettings("Quorin", &record);
      if (readable) LoadAccessList();
      EndSettingsSnapshot();
      // The main loop rebuilds its sockets itself, woken at once.
      if (old_mask != 0 || Config().settings.IncludeMask != 0) RequestRebind(2);
      return reply;
    }
    case kCmdReadZoneHeader: {
      LockedZone zone = Zone.Lock();
      set_size(sizeof(ZoneHeader));
      memcpy(payload, &zone->header, sizeof(ZoneHeader));
      return 8 + sizeof(ZoneHeader);
    }
    case kCmdStartTransfer:
      if (!StartZoneTransferNow()) status(kCmdStartTransfer);
      return reply;
    case kCmdReadStatistics: {
      ServerStatistics copy = SumStatistics();
      set_size(sizeof copy);
      memcpy(payload, &copy, sizeof copy);
      return 8 + sizeof copy;
    }
    case kCmdReloadZone: {
      LockedZone zone = Zone.Lock();
      LoadZoneFile(Zone, ZoneLoadMode::kReload);
      return reply;
    }
    case kCmdSaveZone: {
      int ok;
      if (size == 0) {
        ok = SaveZoneFile(Zone, nullptr);
      } else if (length >= 8 + sizeof(ZoneHeader)) {
        ZoneHeader header;
        memcpy(&header, payload, sizeof header);
        ok = SaveZoneFile(Zone, &header);
      } else {
        ok = 0;
      }
      // A save that did not happen is not reported as done.
      if (!ok) status(kCmdSaveZone);
      return reply;
    }
    case kCmdReloadAccess:
      LoadAccessList();
      return reply;
    case kCmdWalkAccess: {
      std::vector<AccessRule> entries(256);
      int n = CopyAccessRules(entries.data(), 256);
      int index = 0;
      if (size != 0) {
        if (length < 16) return reply;
        uint64_t cursor = Read64(payload);
        // Handles are positions + 1.
        index = cursor >= 1 && cursor <= static_cast<uint64_t>(n) ? static_cast<int>(cursor - 1) : n;
      }
      // Entries naming a key are not walked: the record has no room for the
      // key, and a panel writing such a row back would grant its rights
      // without it. The panels keep them as the file holds them.
      auto keyed = [&](int i) { return entries[static_cast<size_t>(i)].key[0] != '\0'; };
      while (index < n && keyed(index)) index++;
      if (index >= n) return reply;
      int next = index + 1;
      while (next < n && keyed(next)) next++;
      const AccessEntry& entry = entries[static_cast<size_t>(index)].entry;
      Write64(payload, next < n ? static_cast<uint64_t>(next) + 1 : 0);
      memcpy(payload + 8, entry.Rights, 16);
      if (entries[static_cast<size_t>(index)].every || IsIPv4(entries[static_cast<size_t>(index)].first)) {
        set_size(24);
        return 32;
      }
      // An IPv6 entry: its addresses as text behind the record.
      AccessEntryIPv6Text text = AccessRuleText(entries[static_cast<size_t>(index)]);
      memcpy(payload + sizeof(AccessEntry), &text, sizeof text);
      set_size(sizeof(AccessEntry) + sizeof text);
      return 8 + sizeof(AccessEntry) + sizeof text;
    }
    case kCmdReadCertName: {
      // An index past the last name gives an empty text.
      std::vector<std::string> names = CertificateNames();
      std::string text = size < names.size() ? names[size].substr(0, 2039) : "";
      size_t n = text.size();
      memcpy(payload, text.c_str(), n + 1);
      set_size(static_cast<uint32_t>(n + 1));
      return 8 + n + 1;
    }
    case kCmdRemoveCacheEntry:
      if (size == 0 || length < 16 || !RemoveCacheEntry(Read64(payload))) status(kCmdRemoveCacheEntry);
      return reply;
    case kCmdClearCache:
      ClearCache();
      ClearNegativeCache();
      return reply;
    case kCmdWalkCache: {
      uint64_t cursor = 0;
      if (size != 0) {
        if (length < 16) return reply;
        cursor = Read64(payload);
        if (cursor == 0) return reply;
      }
      size_t n = CopyCacheEntry(cursor, payload, room);
      if (n == 0) return reply;
      set_size(static_cast<uint32_t>(n));
      return 8 + n;
    }
    case kCmdAddRecord: {
      const char* owner = TextAt(m, length, 28);
      if (length < 28 || owner == nullptr) {
        status(kCmdAddRecord);
        return reply;
      }
      uint32_t ttl = Read32(m + 8);
      uint32_t key = Read32(m + 12);
      uint32_t value = Read32(m + 16);
      uint32_t data_length = Read32(m + 24);
      size_t data_at = 28 + strlen(owner) + 1;
      const char* data = nullptr;
      if (data_length > 0) {
        if (data_length > 255 || data_at + data_length > length) {
          status(kCmdAddRecord);
          return reply;
        }
        data = reinterpret_cast<const char*>(m + data_at);
      } else if (size != 1) {  // text data (an A record carries none)
        data = TextAt(m, length, data_at);
        if (data == nullptr) {
          status(kCmdAddRecord);
          return reply;
        }
      }
      if (!AddRecord(*Zone.Lock(), size, owner, ttl, key, static_cast<uint16_t>(value), data,
                     static_cast<int>(data_length)))
        status(kCmdAddRecord);
      return reply;
    }
    case kCmdRemoveRecord:
      if (size == 0 || length < 16 || !RemoveZoneRecord(Zone, Read64(payload))) status(kCmdRemoveRecord);
      return reply;
    case kCmdRemoveRecords: {
      const char* name = TextAt(m, length, 8);
      if (name == nullptr || !RemoveZoneRecords(Zone, size, name)) status(kCmdRemoveRecords);
      return reply;
    }
    case kCmdWalkZone: {
      LockedZone zone = Zone.Lock();
      ZoneNode* node = zone->live;
      if (size != 0) {
        if (length < 16) return reply;
        node = FindHandle(*zone, Read64(payload));
      }
      if (node == nullptr) return reply;
      size_t n = RecordBlockSize(&node->record);
      memcpy(payload, &node->record, n);
      set_size(static_cast<uint32_t>(n));
      return 8 + n;
    }
    case kCmdAddBlockedDomain: {
      const char* name = TextAt(m, length, 8);
      if (name == nullptr || !AddDomainEntry(name)) status(kCmdAddBlockedDomain);
      return reply;
    }
    case kCmdRemoveBlockEntry:
      if (size < 2 || length < 16 || !RemoveBlockEntry(static_cast<int>(size), Read64(payload)))
        status(kCmdRemoveBlockEntry);
      return reply;
    case kCmdRemoveBlockedDomain: {
      const char* name = TextAt(m, length, 8);
      if (name == nullptr || !RemoveBlockedDomain(name)) status(kCmdRemoveBlockedDomain);
      return reply;
    }
    case kCmdWalkDomainList:
    case kCmdWalkHostsList: {
      uint64_t cursor = 0;
      if (size != 0) {
        if (length < 16) return reply;
        cursor = Read64(payload);
      }
      int list = code == kCmdWalkHostsList ? kHostsBlockList : 2;
      size_t n = CopyBlockEntry(list, size != 0 ? &cursor : nullptr, code == kCmdWalkHostsList, payload, room);
      if (n == 0) return reply;
      set_size(static_cast<uint32_t>(n));
      return 8 + n;
    }
    case kCmdRestoreGateway: {
      uint32_t address = 0;
      bool given = size == 4 && length >= 12;
      if (given) memcpy(&address, payload, 4);
      int32_t result = given && address == 0 ? RemoveDefaultGateway() : RestoreDefaultGateway(given ? address : 0);
      set_size(static_cast<uint32_t>(result));
      return 8;
    }
    case kCmdRemoveGateway:
      set_size(static_cast<uint32_t>(RemoveDefaultGateway()));
      return 8;
    case kCmdFindFirstLog: {
      const char* pattern = TextAt(m, length, 8);
      if (pattern == nullptr || !IsPlainName(pattern) || !RoomForHandle(c)) return 8;
      DIR* dir = opendir(Config().paths.LogDir[0] ? Config().paths.LogDir : ".");
      if (dir == nullptr) return 8;
      ControlConnection::Search search{dir, pattern};
      LogFindData data;
      if (!NextMatch(search, &data)) {
        closedir(dir);
        return 8;
      }
      uint64_t handle = c->next_handle++;
      c->searches[handle] = search;
      CountHandle(c, 1);
      Write64(payload, handle);
      memcpy(payload + 8, &data, sizeof data);
      return 8 + 8 + sizeof data;
    }
    case kCmdFindNextLog: {
      set_size(0);
      if (length < 16) return 8;
      auto it = c->searches.find(Read64(payload));
      LogFindData data;
      if (it == c->searches.end() || !NextMatch(it->second, &data)) return 8;
      set_size(1);
      memcpy(payload + 8, &data, sizeof data);
      return 8 + 8 + sizeof data;
    }
    case kCmdFindCloseLog: {
      set_size(0);
      if (length < 16) return 8;
      auto it = c->searches.find(Read64(payload));
      if (it == c->searches.end()) return 8;
      closedir(it->second.dir);
      c->searches.erase(it);
      CountHandle(c, -1);
      set_size(1);
      return 8;
    }
    case kCmdOpenLog: {
      // The handle goes where the name is: copy the texts first.
      const char* name_text = TextAt(m, length, 8);
      const char* mode_text = name_text ? TextAt(m, length, 8 + strlen(name_text) + 1) : nullptr;
      std::string name_copy = name_text ? name_text : "";
      std::string mode_copy = mode_text ? mode_text : "";
      const char* name = name_text ? name_copy.c_str() : nullptr;
      const char* mode = mode_text ? mode_copy.c_str() : nullptr;
      Write64(payload, 0);
      // Only the plain fopen modes.
      static const char* const kModes[] = {"r", "w", "a", "r+", "w+", "a+", "rb", "wb", "ab", "rt", "wt", "at"};
      bool mode_ok = false;
      for (const char* k : kModes) mode_ok = mode_ok || (mode && strcmp(mode, k) == 0);
      if (name == nullptr || !mode_ok || !IsPlainName(name) || !RoomForHandle(c)) return 16;
      FlushLog();
      FILE* f = OpenLogFile(std::string(Config().paths.LogDir) + name, mode);
      if (f == nullptr) return 16;
      // A log folder that holds the settings file must not give its TSIG
      // secrets and password hashes to every local user.
      struct stat opened, settings;
      if (fstat(fileno(f), &opened) == 0 && stat(SettingsFilePath(SettingsScope::kMachine).c_str(), &settings) == 0 &&
          opened.st_dev == settings.st_dev && opened.st_ino == settings.st_ino) {
        fclose(f);
        return 16;
      }
      uint64_t handle = c->next_handle++;
      c->streams[handle] = f;
      CountHandle(c, 1);
      Write64(payload, handle);
      return 16;
    }
    case kCmdCloseLog: {
      set_size(static_cast<uint32_t>(-1));
      if (length < 16) return 8;
      auto it = c->streams.find(Read64(payload));
      if (it == c->streams.end()) return 8;
      set_size(fclose(it->second) == 0 ? 0 : static_cast<uint32_t>(-1));
      c->streams.erase(it);
      CountHandle(c, -1);
      return 8;
    }
    case kCmdReadLogLine: {
      set_size(0);
      if (length < 16) return 8;
      auto it = c->streams.find(Read64(payload));
      if (it == c->streams.end()) return 8;
      char* line = reinterpret_cast<char*>(payload);
      if (fgets(line, 2040, it->second) == nullptr) return 8;
      set_size(1);
      return strlen(line) + 9;
    }
    case kCmdWriteLog: {
      set_size(0);
      if (length < 16) return 8;
      auto it = c->streams.find(Read64(payload));
      if (it == c->streams.end() || 16 + static_cast<size_t>(size) > length) return 8;
      set_size(static_cast<uint32_t>(fwrite(m + 16, 1, size, it->second)));
      return 8;
    }
    case kCmdReadSetting: {
      // The file's text: values kept beside the fixed record (and written
      // by command 49) are read back by key. Empty when not set.
      set_size(0);
      size_t pos = 8;
      std::string section, key;
      bool has_section, has_key;
      if (!CountedString(m, length, &pos, &section, &has_section) || !CountedString(m, length, &pos, &key, &has_key) ||
          !has_section || !has_key) {
        return 8;
      }
      // The web panel's password hashes are for the panel alone; TSIG
      // secrets never leave the settings file.
      if (strcasecmp(section.c_str(), "WebLogins") == 0 || strcasecmp(section.c_str(), "Keys") == 0) {
        status(kControlNotPermitted);
        return 8;
      }
      char* text = reinterpret_cast<char*>(payload);
      int n = ReadSetting(section.c_str(), key.c_str(), "", text, static_cast<int>(room));
      set_size(static_cast<uint32_t>(n + 1));
      return 8 + static_cast<size_t>(n) + 1;
    }
    case kCmdWriteSetting: {
      set_size(0);
      size_t pos = 8;
      std::string section, key, value;
      bool has_section, has_key, has_value;
      if (!CountedString(m, length, &pos, &section, &has_section) || !CountedString(m, length, &pos, &key, &has_key) ||
          !CountedString(m, length, &pos, &value, &has_value) || !has_section || !has_key) {
        return 8;
      }
      // Section and key names are checked by the store: no path parts.
      set_size(WriteSetting(section.c_str(), key.c_str(), has_value ? value.c_str() : nullptr) ? 1 : 0);
      return 8;
    }
    default:
      status(kControlUnknown);
      return reply;
  }
}

int IdleSeconds() {
  const char* text = getenv("VELTRIN_CONTROL_IDLE_SECONDS");
  int n = text ? atoi(text) : 0;
  return n > 0 ? n : kControlIdleSeconds;
}

using Clock = std::chrono::steady_clock;

// A refusal is logged when it first happens, then at most once a minute
// with the count of those not logged, so a flood of refused connections
// cannot flood the log.
struct RefusalNote {
  Clock::time_point last{};
  bool logged = false;
  unsigned unlogged = 0;
  // True when this refusal is to be logged; *count: refusals it covers.
  bool Due(unsigned* count) {
    Clock::time_point now = Clock::now();
    if (logged && now - last < std::chrono::seconds(60)) {
      unlogged++;
      return false;
    }
    *count = unlogged + 1;
    logged = true;
    last = now;
    unlogged = 0;
    return true;
  }
};

struct UserConnections {
  int count = 0;
  bool administrator = false;  // decided by one of its connections
};

struct ControlConnections {
  int open = 0;
  std::map<uid_t, UserConnections> users;
  std::map<uid_t, RefusalNote> user_refusals;
  RefusalNote total_refusals;
};
Guarded<ControlConnections> Connections;

// Takes a connection slot for a peer, or refuses it. An administrator who
// is not root is known as such once a connection of theirs has sent its
// first command; until then the user's bound applies.
bool AdmitConnection(uid_t uid) {
  auto connections = Connections.Lock();
  auto found = connections->users.find(uid);
  bool administrator = uid == 0 || (found != connections->users.end() && found->second.administrator);
  int count = found == connections->users.end() ? 0 : found->second.count;
  unsigned refused = 0;
  if (connections->open >= kMaxControlConnections - (administrator ? 0 : kAdministratorReserve)) {
    if (connections->total_refusals.Due(&refused))
      LOG(1, "%s control connections refused: %d open (%u refused)\n", connections->open, refused);
    return false;
  }
  if (!administrator && count >= kMaxConnectionsPerUser) {
    if (connections->user_refusals[uid].Due(&refused))
      LOG(1, "%s control connections of user %u refused: %d open (%u refused)\n", static_cast<unsigned>(uid), count,
          refused);
    return false;
  }
  connections->users[uid].count++;
  connections->open++;
  return true;
}

void ReleaseConnection(uid_t uid) {
  auto connections = Connections.Lock();
  connections->open--;
  auto found = connections->users.find(uid);
  if (found != connections->users.end() && --found->second.count <= 0) connections->users.erase(found);
}

void MarkAdministrator(uid_t uid) {
  auto connections = Connections.Lock();
  auto found = connections->users.find(uid);
  if (found != connections->users.end()) found->second.administrator = true;
}

// Waits for the next request; false when the connection is to end: the
// peer went, the server stops, or no command came within the idle time.
bool AwaitRequest(int fd, Clock::time_point deadline) {
  while (!ControlStopFlag.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    // In slices, so a stop is noticed.
    int ready = poll(&p, 1, static_cast<int>(left < 500 ? left : 500));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return true;
  }
  return false;
}

void ClientThread(int fd, PeerToken token) {
  ControlConnection* c = nullptr;
  alignas(8) uint8_t message[kControlMessageSize + 1];
  const auto idle = std::chrono::seconds(IdleSeconds());
  // The time runs from the last reply: a walk, one command per entry, is
  // never idle.
  while (AwaitRequest(fd, Clock::now() + idle)) {
    ssize_t n = recv(fd, message, sizeof message, 0);
    // A message longer than 2048 bytes ends the connection.
    if (n <= 0 || static_cast<size_t>(n) > kControlMessageSize) break;
    if (c == nullptr) {
      bool admin = IsAdminToken(&token) == 1;
      // Written once, not per connection: every write takes the settings lock
      // and rewrites the file.
      char used[4];
      ReadSetting("Quorin", "Used", "", used, sizeof used);
      if (strcmp(used, "1") != 0 && WriteSetting("Quorin", "Used", "1") != 1) admin = false;
      if (admin) MarkAdministrator(token.uid);
      c = NewControlConnection(admin);
    }
    size_t length = static_cast<size_t>(n);
    // Short requests read as zeros, never as stale bytes.
    if (length < kControlHeaderSize) memset(message + length, 0, kControlHeaderSize - length);
    RefreshConfig();
    size_t reply = RunControlCommand(c, message, length);
    if (send(fd, message, reply, MSG_NOSIGNAL) != static_cast<ssize_t>(reply)) break;
  }
  if (c) CloseControlConnection(c);
  close(fd);
  ReleaseConnection(token.uid);
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

void AcceptLoop() {
  bool starved = false;
  while (!ControlStopFlag.load()) {
    pollfd p = {Listener, POLLIN, 0};
    if (poll(&p, 1, 500) != 1) continue;
    int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The waiting connection stays queued and wakes poll at once: pause
      // instead of spinning until descriptors are free again.
      if (OutOfDescriptors(errno)) {
        if (!starved) LOG(1, "%s control socket: out of descriptors, accepting paused\n");
        starved = true;
        poll(nullptr, 0, 200);
      }
      continue;
    }
    starved = false;
    PeerToken token;
    if (!ReadPeerToken(fd, &token) || !AdmitConnection(token.uid)) {
      close(fd);
      continue;
    }
    try {
      std::thread(ClientThread, fd, token).detach();
    } catch (...) {
      close(fd);
      ReleaseConnection(token.uid);
    }
  }
}

}  // namespace

size_t RunControlCommand(ControlConnection* connection, uint8_t* message, size_t length) {
  std::lock_guard<std::mutex> guard(ControlLock);
  return Run(connection, message, length);
}

bool StartControlServer() {
  ControlStopFlag.store(false);
  ListenerPath = ControlSocketPath();
  Listener = OpenControlListener(ListenerPath);
  if (Listener < 0) return false;
  AcceptThread = std::thread(AcceptLoop);
  return true;
}

void StopControlServer() {
  ControlStopFlag.store(true);
  if (AcceptThread.joinable()) AcceptThread.join();
  // The client threads notice the stop within a poll slice; the process
  // must not end (and free the connection table) under one of them.
  for (int waited = 0; waited < 2000 && Connections.Lock()->open > 0; waited += 10) poll(nullptr, 0, 10);
  if (Listener >= 0) {
    close(Listener);
    Listener = -1;
    unlink(ListenerPath.c_str());
  }
}
