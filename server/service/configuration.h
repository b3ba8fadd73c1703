// The server's settings: the ServerSettings record and the values kept
// beside it, loaded from and saved to the settings store.
#pragma once
#include <cstdint>

#include "common/server_settings.h"
#include "common/zone_header.h"

// Read by every thread without a lock; replaced only under PipeLock.
extern ServerSettings Settings;

// Answer given for blocked names.
struct BlockAnswer {
  int32_t TTL;          // "BlockTTL"
  uint32_t Address;     // "BlockIP"
  uint8_t Address6[16]; // "BlockIP6"
};
extern BlockAnswer BlockAddresses;

// Folders from the settings, each ending in "/".
struct DataPaths {
  char Path[1024];      // the program's folder ("Path")
  char Directory[896];  // data folder ("Directory")
  char LogDir[896];     // log folder ("LogDir")
};
extern DataPaths Paths;

void LoadSettings(const char* section);
void SaveSettings(const char* section);
// Domain, SOA server, mailbox and numbers into the header.
void LoadSoaSettings(const char* section, ZoneHeader* header);
void LoadInterfaceSelection(const char* section);
void SaveInterfaceSelection(const char* section);

// Start-up order: write "Path", read "Directory" (default "Path"), then
// LoadSettings("Quorin").
void LoadStartupSettings();

// For tests: zeroed records.
void ResetConfiguration();
