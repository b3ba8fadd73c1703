// Who may query, transfer the zone or update it, per client address.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/dns_message.h"

// One entry as it crosses the control socket (24 bytes).
struct AccessEntry {
  uint64_t Next;   // handle of the next entry, 0 at the end
  char Rights[8];  // letters, NUL-terminated
  uint32_t First;  // host order; 0 with Last 0 matches every address
  uint32_t Last;   // host order; 0 for a single address
};
static_assert(sizeof(AccessEntry) == 24);
static_assert(offsetof(AccessEntry, First) == 16);

// First and Last of an IPv6 entry on the control socket: its addresses
// follow as text (see AccessRule).
constexpr uint32_t kAccessEntryIPv6 = 0xFFFFFFFFu;

// One entry as the server matches it. IPv4 ends are in their mapped form;
// a prefix is kept as the range it covers.
struct AccessRule {
  AccessEntry entry;  // the control socket's record (First = Last = kAccessEntryIPv6 for IPv6)
  IpAddress first;
  IpAddress last;  // equal to first for a single address
  bool every;      // "*", 0.0.0.0 or ::: every client of either family
  bool single;     // one address: the control socket shows no last one
  // ",key=NAME": the rights hold only for a request signed with this key
  // and verified (lower case, no final dot); "" for an entry without one.
  char key[kNameBufferSize];
};

// What the control socket sends of an IPv6 entry behind its AccessEntry:
// the first and the last address as NUL-padded text (the last empty for a
// single address).
struct AccessEntryIPv6Text {
  char first[kIPv6TextSize];
  char last[kIPv6TextSize];
};
static_assert(sizeof(AccessEntry) + sizeof(AccessEntryIPv6Text) == 104);

// (Re)reads the entries "0", "1", … of the settings section "Access" (in one
// read of the file), and the host's own subnets, which hold every right while
// access control is off. The first missing or empty value ends the list; an
// entry that does not parse is logged and left out, so it grants nothing.
// False when the settings cannot be read: the list stays as it was.
bool LoadAccessList();

// Re-reads only the host's own prefixes, IPv4 and IPv6 (after an address
// change). A table that cannot be read leaves the prefixes known so far.
void LoadLocalSubnets();

// 1 when the client holds the right 'Q', 'Z' or 'U'. Access control off:
// loopback (127/8, ::1) and the host's own prefixes (IPv4 subnets, every
// IPv6 address's prefix, link-local ones included) hold every right,
// everyone else none. On: the first matching entry that names the letter.
[[nodiscard]] int CheckAccess(const IpAddress& client, char right);

// The three rights of one client, each as CheckAccess gives it.
struct ClientRights {
  bool query;     // 'Q'
  bool transfer;  // 'Z'
  bool update;    // 'U'
};
// key: the name of the key a request was signed with and verified by, or
// nullptr: entries naming a key count only for that key.
ClientRights CheckRights(const IpAddress& client, const char* key = nullptr);

// Parses one settings value "rights,first", "rights,first-last" or
// "rights,address/length". Rights longer than 7 characters are cut to 7. An
// address is a whole dotted IPv4 address or IPv6 text (an IPv4-mapped one is
// the IPv4 address; a link-local one may carry "%index" or "%name", a name
// without '-'); both ends of a range are of one family. "*" (or 0.0.0.0, or
// ::) as the first alone means every address, and an empty, "*", 0.0.0.0 or
// :: first with a last names that last address alone. A prefix covers the
// addresses sharing its first length bits (at most 32 for IPv4, 128 for
// IPv6). Blanks around the addresses, the "-" and the "/" are allowed.
// A key may follow: "rights,key=NAME" (any address holding the key) or
// "rights,ADDRESS,key=NAME" (both must hold).
// Returns 0 for anything else (no ",", a bad or missing address, text
// behind one, a key name that is no DNS name): the entry is skipped, later
// numbers still count.
[[nodiscard]] int ParseAccessRule(const char* text, AccessRule* rule);
// ParseAccessRule's control socket record.
[[nodiscard]] int ParseAccessEntry(const char* text, AccessEntry* entry);

// Copies up to max entries in list order, Next handles included; returns
// how many were copied.
int CopyAccessList(AccessEntry* out, int max);
int CopyAccessRules(AccessRule* out, int max);

// The text the control socket sends behind an IPv6 rule's record.
AccessEntryIPv6Text AccessRuleText(const AccessRule& rule);

// For tests: no entries and no local prefixes.
void ResetAccessList();
