// The server's settings: the ServerSettings record and the values kept
// beside it, loaded from and saved to the settings store.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/address.h"
#include "common/server_settings.h"
#include "common/tsig.h"
#include "common/zone_header.h"

// Held by every writer of the settings (control commands, reloads, the
// address watch), so that a command's file write and its reload never
// interleave with another's.
extern std::mutex ControlLock;

// Answer given for blocked names. Kept beside the record, whose layout is
// fixed: the control socket reaches "BlockBeforeForward" by key.
struct BlockAnswer {
  int32_t TTL;            // "BlockTTL"
  uint32_t Address;       // "BlockIP"
  uint8_t Address6[16];   // "BlockIP6"
  int32_t BeforeForward;  // "BlockBeforeForward": A/AAAA answered here, never forwarded
};

// How outside names are answered. Kept beside the record, whose layout is
// fixed: the control socket reaches these by key. 0 keeps the plain
// forwarder's behaviour.
struct ForwardOptions {
  int32_t CacheAddresses;  // "CacheAddresses": A/AAAA and negative answers from the cache
  int32_t ServeStale;      // "ServeStale": seconds past expiry an entry may still answer
  int32_t NextOnServfail;  // "NextOnServfail": SERVFAIL/REFUSED asks the next server
};

// IPv6 beside the record, whose layout is fixed (IPv4 fields only).
struct NetworkOptions {
  int32_t ListenIPv6;  // "ListenIPv6": UDP and TCP listeners on IPv6 too
  int32_t Threads;     // "Threads": UDP receive loops, 1 to kMaxThreads
};

// "Threads" at most, and its default: the CPUs this process may run on
// (sched_getaffinity), at most kMaxThreads.
constexpr int kMaxThreads = 16;
int DefaultThreads();
// A value read as the server uses it: below 1 is 1, above kMaxThreads is kMaxThreads.
int ClampThreads(int value);

// The external servers' addresses, IPv4 or IPv6, slot by slot as DnsAddr:
// slot k is the k-th "DNS1" … "DNS4" value set. DnsAddr[k] holds the IPv4
// ones and 0 for an IPv6 one (the record cannot hold it).
struct UpstreamAddresses {
  IpAddress address[4];
};

// "Notify": the addresses told of every change of the zone, as written
// (read by the notify thread, which logs the items it cannot use).
struct NotifySetting {
  char text[1024];
};

// Folders from the settings, each ending in "/".
struct DataPaths {
  char Path[1024];      // the program's folder ("Path")
  char Directory[896];  // data folder ("Directory")
  char LogDir[896];     // log folder ("LogDir")
};

// TSIG keys of the section [Keys] ("name=algorithm:base64secret") and the
// one our secondary signs with. The secrets stay in memory: never logged,
// shown or sent over the control socket.
struct KeyOptions {
  std::shared_ptr<const TsigKeyTable> table;  // null before the first load: no keys
  char PrimaryKey[256];                       // "PrimaryKey": a name of [Keys], "" for none
  char NotifyKey[256];                        // "NotifyKey": signs the NOTIFYs we send
};

// One version of the settings in force. Published whole and never changed
// afterwards, so a reader sees every value of one version.
struct ServerConfig {
  ServerSettings settings;
  BlockAnswer block;
  ForwardOptions forwarding;
  NetworkOptions network;
  UpstreamAddresses upstream;
  DataPaths paths;
  KeyOptions keys;
  NotifySetting notify;
};

// Reads [Keys], "PrimaryKey" and "NotifyKey" again (LoadSettings reads them too): at
// start once the log is open, so that keys left out are reported there.
void LoadKeys(const char* section);
// The keys of a version; an empty table when none were loaded.
const TsigKeyTable& ConfiguredKeys(const ServerConfig& config);

namespace config_internal {
// This thread's version and its number; the latest number published. Read
// inline: the query path asks for settings a dozen times per question.
extern constinit thread_local const ServerConfig* held;
extern constinit thread_local uint64_t held_number;
extern std::atomic<uint64_t> latest_number;
const ServerConfig& TakeLatest();
}  // namespace config_internal

// The version this thread reads: the one in force when it last called
// RefreshConfig() (its first Config() takes the one in force then). A
// reference into it stays valid until this thread's next RefreshConfig(),
// so loops refresh where they hold none: at the top of each pass.
inline const ServerConfig& Config() {
  const ServerConfig* held = config_internal::held;
  return held != nullptr ? *held : config_internal::TakeLatest();
}
inline void RefreshConfig() {
  if (config_internal::held != nullptr &&
      config_internal::latest_number.load(std::memory_order_acquire) == config_internal::held_number) {
    return;
  }
  config_internal::TakeLatest();
}

// Writers change a copy of the latest version, which is then published
// whole; two edits never lose each other's changes. The calling thread
// reads the new version at once. `change` runs under the edit lock: it must
// not edit the settings itself.
void EditConfig(const std::function<void(ServerConfig&)>& change);

// Reads the whole record from one reading of the file and publishes it. A
// file that cannot be read changes nothing; a "Port" outside 1 to 65535
// keeps the port loaded before (or, before any, the value as read). Both
// are logged; false then. With base, the record starts as base instead of
// the version in force (values the file does not hold keep base's).
bool LoadSettings(const char* section, const ServerSettings* base = nullptr);
// False when the file was not written. A "Port" outside 1 to 65535 is not
// stored (logged): the file keeps the port it had.
bool SaveSettings(const char* section, const ServerSettings& record);
// Domain, SOA server, mailbox and numbers into the header.
void LoadSoaSettings(const char* section, ZoneHeader* header);
// The host's addresses and the "Include" selection among them, published.
void LoadInterfaceSelection(const char* section);
void SaveInterfaceSelection(const char* section, const ServerSettings& record);

[[nodiscard]] bool IsValidPort(int port);

// Start-up order: read "Directory" (default: the program's folder),
// LoadSettings("Quorin"), then write "Path" (the program's folder). False, with the reason on standard error and in
// the system log, when the server must not start: the settings file exists
// but cannot be read (or is larger than 1 MiB), or "Port" is out of range.
// A "Path" that cannot be written (the settings lock held elsewhere) is
// reported and the start goes on.
bool LoadStartupSettings();

// For tests: a zeroed version published.
void ResetConfiguration();
