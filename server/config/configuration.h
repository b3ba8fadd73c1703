// The server's settings: the ServerSettings record and the values kept
// beside it, loaded from and saved to the settings store.
#pragma once
#include <cstdint>
#include <mutex>

#include "common/server_settings.h"
#include "common/zone_header.h"

// Held by every writer of the settings (control commands, reloads, the
// address watch), so that writes never interleave.
extern std::mutex ControlLock;

// Read by every thread without a lock; replaced only under ControlLock.
extern ServerSettings Settings;

// Answer given for blocked names. Kept beside the record, whose layout is
// fixed: the control socket reaches "BlockBeforeForward" by key.
struct BlockAnswer {
  int32_t TTL;            // "BlockTTL"
  uint32_t Address;       // "BlockIP"
  uint8_t Address6[16];   // "BlockIP6"
  int32_t BeforeForward;  // "BlockBeforeForward": A/AAAA answered here, never forwarded
};
extern BlockAnswer BlockAddresses;

// How outside names are answered. Kept beside the record, whose layout is
// fixed: the control socket reaches these by key. 0 keeps the plain
// forwarder's behaviour.
struct ForwardOptions {
  int32_t CacheAddresses;  // "CacheAddresses": A/AAAA and negative answers from the cache
  int32_t ServeStale;      // "ServeStale": seconds past expiry an entry may still answer
  int32_t NextOnServfail;  // "NextOnServfail": SERVFAIL/REFUSED asks the next server
};
extern ForwardOptions Forwarding;

// Folders from the settings, each ending in "/".
struct DataPaths {
  char Path[1024];      // the program's folder ("Path")
  char Directory[896];  // data folder ("Directory")
  char LogDir[896];     // log folder ("LogDir")
};
extern DataPaths Paths;

// Reads the whole record from one reading of the file. A file that cannot
// be read changes nothing; a "Port" outside 1 to 65535 keeps the port loaded
// before (or, before any, the value as read). Both are logged; false then.
bool LoadSettings(const char* section);
// False when the file was not written. A "Port" outside 1 to 65535 is not
// stored (logged): the file keeps the port it had.
bool SaveSettings(const char* section);
// Domain, SOA server, mailbox and numbers into the header.
void LoadSoaSettings(const char* section, ZoneHeader* header);
void LoadInterfaceSelection(const char* section);
void SaveInterfaceSelection(const char* section);

[[nodiscard]] bool IsValidPort(int port);

// Start-up order: read "Directory" (default: the program's folder),
// LoadSettings("Quorin"), then write "Path" (the program's folder). False, with the reason on standard error and in
// the system log, when the server must not start: the settings file exists
// but cannot be read (or is larger than 1 MiB), or "Port" is out of range.
// A "Path" that cannot be written (the settings lock held elsewhere) is
// reported and the start goes on.
bool LoadStartupSettings();

// For tests: zeroed records.
void ResetConfiguration();
