// Who may query, transfer the zone or update it, per client IPv4 address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

// One entry as it crosses the control socket (24 bytes).
struct AccessEntry {
  uint64_t Next;      // handle of the next entry, 0 at the end
  char Rights[8];     // letters, NUL-terminated
  uint32_t First;     // host order; 0 with Last 0 matches every address
  uint32_t Last;      // host order; 0 for a single address
};
static_assert(sizeof(AccessEntry) == 24);
static_assert(offsetof(AccessEntry, First) == 16);

extern std::mutex AccessLock;

// (Re)reads the entries "0", "1", … of the settings section "Access", and
// the host's own subnets, which hold every right while access control is off.
void LoadAccessList();

// 1 when the client (network byte order) holds the right 'Q', 'Z' or 'U'.
int CheckAccess(uint32_t client, char right);

// Parses one settings value "rights,first" or "rights,first-last".
// 0 when it has no "," (the entry is skipped).
int ParseAccessEntry(const char* text, AccessEntry* entry);

// For tests.
void ResetAccessList();
