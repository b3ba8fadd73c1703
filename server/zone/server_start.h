// The zone-side steps of the server's start and of its main loop.
#pragma once
#include <cstdint>

// The zone header from the settings and the system (domain: the settings,
// else the host's, else "local"), then LoadZoneData.
void StartServer();

// Loads the zone file (or imports the hosts file when there is none), starts
// a transfer on a secondary, loads the cache dump and the block lists.
void LoadZoneData();

// Starts a transfer from the primary now (control socket); false when none
// can be started.
bool StartZoneTransferNow();

// Starts a due zone transfer on a secondary.
void ZoneTransferTick(uint32_t now);
