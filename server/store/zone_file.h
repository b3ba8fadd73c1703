// The local domain's zone file, "name.db" in the data folder: the
// loader that fills the zone database from it, the writer that stores the
// database back, and the removals that change the zone and persist it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/zone_header.h"
#include "server/store/zone_database.h"

enum class ZoneLoadMode {
  kStartup,  // the SOA line sets the header; records before it are ignored
  kReload,   // SOA lines are ignored; the header keeps its values
};

// Data folder + "name.db"; empty when the domain is not a valid name.
std::string ZoneFilePath(const char* domain);

// Reads the zone file into the staging list and makes it
// the live list. Returns the number of records added; 0 without reading
// when the file cannot be opened or another load or transfer is filling
// the staging list.
uint32_t LoadZoneFile(GuardedZone& zone, ZoneLoadMode mode);

// A line the loader leaves out (or reads with zeros, an SOA without its
// numbers), and why; the line is the one the record starts on.
struct ZoneFileSkip {
  int line;
  const char* why;
};

// Reads an open zone file as the start-up load would, without touching the
// server's zone, and returns every line it skips. A line that ends the load
// comes last.
std::vector<ZoneFileSkip> CheckZoneFile(FILE* file);

// Writes the live zone; the old file is replaced atomically and stays as it
// was when the write fails. Without a header the serial goes up by one.
// With a header (the 824-byte record of the control socket) its server,
// mailbox and SOA numbers are applied, the file is written for its domain
// with the records relative to the current one, and the zone is reloaded
// from it, which moves the records into the new domain. Returns 1 when the
// file was written, else 0 and nothing changes.
int SaveZoneFile(GuardedZone& zone, const ZoneHeader* header);

// Removes the live record with this handle, then writes the zone file (also
// when nothing was found). 1 when it was found.
int RemoveZoneRecord(GuardedZone& zone, uint64_t handle);

// Removes every live record whose owner is exactly name (one trailing dot
// dropped, not qualified) and whose type is type (255: any), writing the
// file after each. Returns the count removed.
int RemoveZoneRecords(GuardedZone& zone, uint32_t type, const char* name);
