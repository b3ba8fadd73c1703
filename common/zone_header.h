// The local domain's SOA data. It crosses the control socket byte for byte
// (824 bytes, host byte order), so its layout is fixed.
#pragma once
#include <cstddef>
#include <cstdint>

struct ZoneHeader {
  uint64_t RecordListHead;  // handle of the first record of the live list
  uint64_t LoadedAt;        // last load from the zone or hosts file
  uint64_t RefreshedAt;     // last transfer from the primary; 0 while one runs
  uint64_t RetryAt;         // next transfer attempt not before this
  uint32_t Serial;
  uint32_t Refresh;
  uint32_t Retry;
  uint32_t Expire;
  uint32_t TTL;  // SOA minimum and default record TTL
  int32_t DomainLength;
  char Domain[256];
  char Server[256];
  char Administrator[256];
};

static_assert(sizeof(ZoneHeader) == 824);
static_assert(offsetof(ZoneHeader, Serial) == 32);
static_assert(offsetof(ZoneHeader, TTL) == 48);
static_assert(offsetof(ZoneHeader, DomainLength) == 52);
static_assert(offsetof(ZoneHeader, Domain) == 56);
static_assert(offsetof(ZoneHeader, Server) == 312);
static_assert(offsetof(ZoneHeader, Administrator) == 568);
