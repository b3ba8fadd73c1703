// Who may query, transfer the zone or update it, per client IPv4 address.
#pragma once
#include <cstddef>
#include <cstdint>

// One entry as it crosses the control socket (24 bytes).
struct AccessEntry {
  uint64_t Next;   // handle of the next entry, 0 at the end
  char Rights[8];  // letters, NUL-terminated
  uint32_t First;  // host order; 0 with Last 0 matches every address
  uint32_t Last;   // host order; 0 for a single address
};
static_assert(sizeof(AccessEntry) == 24);
static_assert(offsetof(AccessEntry, First) == 16);

// (Re)reads the entries "0", "1", … of the settings section "Access" (in one
// read of the file), and the host's own subnets, which hold every right while
// access control is off. The first missing or empty value ends the list; an
// entry that does not parse is logged and left out, so it grants nothing.
// False when the settings cannot be read: the list stays as it was.
bool LoadAccessList();

// Re-reads only the host's own IPv4 subnets (after an address change). A
// table that cannot be read leaves the subnets known so far.
void LoadLocalSubnets();

// 1 when the client (network byte order) holds the right 'Q', 'Z' or 'U'.
// Access control off: loopback and the host's own subnets hold every right,
// everyone else none. On: the first matching entry that names the letter.
[[nodiscard]] int CheckAccess(uint32_t client, char right);

// The three rights of one client, each as CheckAccess gives it.
struct ClientRights {
  bool query;     // 'Q'
  bool transfer;  // 'Z'
  bool update;    // 'U'
};
ClientRights CheckRights(uint32_t client);

// Parses one settings value "rights,first" or "rights,first-last". Rights
// longer than 7 characters are cut to 7. An address is a whole dotted
// address; "*" (or 0.0.0.0) as the first alone means every address, and an
// empty, "*" or 0.0.0.0 first with a last names that last address alone.
// Blanks around the addresses and the "-" are allowed. Returns 0 for
// anything else (no ",", a bad or missing address, text behind one): the
// entry is skipped, later numbers still count.
[[nodiscard]] int ParseAccessEntry(const char* text, AccessEntry* entry);

// Copies up to max entries in list order, Next handles included; returns
// how many were copied.
int CopyAccessList(AccessEntry* out, int max);

// For tests: no entries and no local subnets.
void ResetAccessList();
