#include "server/engine/access_list.h"

#include <arpa/inet.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/address.h"
#include "common/guarded.h"
#include "common/settings.h"
#include "platform/address_table.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

// A prefix of the host's own: an IPv4 subnet (in the mapped form, length
// 96 + its IPv4 length) or an IPv6 address's prefix.
struct LocalPrefix {
  IpAddress network;
  int length;
};

// Everything CheckAccess looks at.
struct AccessState {
  std::vector<AccessRule> rules;
  std::vector<LocalPrefix> prefixes;
};
Guarded<AccessState> Access;

constexpr size_t kRightsMax = sizeof(AccessEntry::Rights) - 1;

// Values longer than this end the list, as a value too long for its field
// reads as missing.
constexpr size_t kValueMax = 255;

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// One end of an entry as written.
enum class End { kNone, kAny, kAddress };

// The address text at *p up to a blank, '-', '/' or the end, then blanks:
// *p moves behind it. kNone for no text, kAny for "*", or false when the
// text is no address. An address that does not parse must never turn into
// "every client".
bool ReadEntryAddress(const char** p, End* end, IpAddress* address) {
  *address = IpAddress{};
  const char* q = *p;
  if (*q == '*') {
    *end = End::kAny;
    *p = SkipBlanks(q + 1);
    return true;
  }
  while (*q != '\0' && *q != ' ' && *q != '\t' && *q != '-' && *q != '/') q++;
  size_t length = static_cast<size_t>(q - *p);
  if (length == 0) {
    *end = End::kNone;
    return true;
  }
  char text[kIpTextSize];
  if (length >= sizeof text) return false;
  memcpy(text, *p, length);
  text[length] = '\0';
  // Address text is hex digits, colons and dots up to its scope; the IPv6
  // parser alone would take "2001:db8::1x".
  size_t digits = strcspn(text, "%");
  if (strspn(text, "0123456789abcdefABCDEF:.") != digits) return false;
  if (!ParseIpAddress(text, address, true)) return false;
  *end = End::kAddress;
  *p = SkipBlanks(q);
  return true;
}

// 0.0.0.0 and :: name no address in a range or alone, as "*" does.
bool NamesNone(End end, const IpAddress& address) { return end != End::kAddress || IsUnspecified(address); }

// The range of addresses sharing the first length bits of address.
bool PrefixRange(const IpAddress& address, int length, IpAddress* first, IpAddress* last) {
  int bits = IsIPv4(address) ? 96 + length : length;
  if (length < 0 || bits > 128) return false;
  *first = address;
  *last = address;
  first->scope = last->scope = 0;
  for (int bit = bits; bit < 128; bit++) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    first->bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    last->bytes[bit / 8] |= mask;
  }
  // An IPv6 prefix around ::ffff:0:0/96 would hold IPv4 addresses too.
  return IsIPv4(*first) == IsIPv4(*last);
}

uint32_t HostOrder(const IpAddress& address) { return ntohl(IPv4Of(address)); }

// The control socket's record of a parsed rule.
void FillEntry(AccessRule* rule) {
  AccessEntry& e = rule->entry;
  if (rule->every) {
    e.First = e.Last = 0;
  } else if (IsIPv4(rule->first)) {
    e.First = HostOrder(rule->first);
    e.Last = rule->single ? 0 : HostOrder(rule->last);
  } else {
    e.First = e.Last = kAccessEntryIPv6;
  }
}

bool Matches(const AccessRule& r, const IpAddress& a) {
  if (r.every) return true;
  if (IsIPv4(a) != IsIPv4(r.first)) return false;
  if (r.single) {
    // A scoped entry names the address on that link only.
    return memcmp(r.first.bytes, a.bytes, 16) == 0 && (r.first.scope == 0 || r.first.scope == a.scope);
  }
  return CompareIp(r.first, a) <= 0 && CompareIp(a, r.last) <= 0;
}

bool HasRight(const AccessEntry& e, char right) {
  return memchr(e.Rights, right, strnlen(e.Rights, sizeof e.Rights)) != nullptr;
}

bool ReadLocalPrefixes(std::vector<LocalPrefix>* prefixes) {
  std::vector<AddressRow> rows;
  std::vector<Address6Row> rows6;
  if (!ReadIPv4AddressTable(&rows) || !ReadIPv6AddressTable(&rows6)) return false;
  prefixes->clear();
  for (const AddressRow& row : rows) {
    int length = row.prefix_length > 32 ? 32 : row.prefix_length;
    prefixes->push_back({IpFromIPv4(row.address), 96 + length});
  }
  for (const Address6Row& row : rows6) {
    int length = row.prefix_length > 128 ? 128 : row.prefix_length;
    prefixes->push_back({IpFromIPv6(row.address), length});
  }
  return true;
}

bool IsLocalClient(const AccessState& access, const IpAddress& a) {
  if (IsLoopback(a)) return true;
  for (const LocalPrefix& p : access.prefixes) {
    if (SamePrefix(a, p.network, p.length) && IsIPv4(a) == IsIPv4(p.network)) return true;
  }
  return false;
}

int Unusable(AccessRule* rule) {
  *rule = {};
  return 0;
}

// "key=NAME" from `start` on: the name, lower case without a final dot.
bool ReadEntryKey(const char* start, char* key) {
  const char* p = SkipBlanks(start + 4);
  const char* end = p;
  while (*end != '\0' && *end != ' ' && *end != '\t') end++;
  if (*SkipBlanks(end) != '\0') return false;
  size_t n = static_cast<size_t>(end - p);
  if (n > 0 && p[n - 1] == '.') n--;
  if (n == 0 || n >= kNameBufferSize) return false;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    key[i] = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  key[n] = '\0';
  return IsEncodableName(key, n);
}

// Where the entry's key part begins: "key=" as the whole address part
// (*address_end nullptr) or behind a second comma (*address_end there);
// nullptr without one.
const char* FindEntryKey(const char* address_part, const char** address_end) {
  const char* p = SkipBlanks(address_part);
  if (strncasecmp(p, "key=", 4) == 0) {
    *address_end = nullptr;  // no address part at all
    return p;
  }
  const char* comma = strchr(address_part, ',');
  if (comma == nullptr) return nullptr;
  const char* key = SkipBlanks(comma + 1);
  if (strncasecmp(key, "key=", 4) != 0) return nullptr;
  *address_end = comma;
  return key;
}

int ParseAddressPart(const char* p, AccessRule* rule);

}  // namespace

int ParseAccessRule(const char* text, AccessRule* rule) {
  *rule = {};
  if (text == nullptr) return 0;
  // Without an address part the entry would match every client; drop it.
  const char* comma = strchr(text, ',');
  if (comma == nullptr) return 0;
  size_t length = static_cast<size_t>(comma - text);
  memcpy(rule->entry.Rights, text, length < kRightsMax ? length : kRightsMax);

  const char* address_end = nullptr;
  const char* key = FindEntryKey(comma + 1, &address_end);
  if (key == nullptr) return ParseAddressPart(comma + 1, rule);
  char name[kNameBufferSize];
  if (!ReadEntryKey(key, name)) return Unusable(rule);
  bool key_alone = address_end == nullptr;
  std::string address(comma + 1, key_alone ? 0 : static_cast<size_t>(address_end - (comma + 1)));
  if (!key_alone && *SkipBlanks(address.c_str()) == '\0') return Unusable(rule);  // "U,,key=K"
  if (key_alone) {
    // The key alone: any address holding it.
    rule->every = true;
    FillEntry(rule);
  } else if (!ParseAddressPart(address.c_str(), rule)) {
    return 0;
  }
  memcpy(rule->key, name, sizeof name);
  return 1;
}

namespace {

int ParseAddressPart(const char* address_part, AccessRule* rule) {
  const char* p = SkipBlanks(address_part);
  End first_end, last_end = End::kNone;
  IpAddress first, last{};
  if (!ReadEntryAddress(&p, &first_end, &first)) return Unusable(rule);
  bool range = *p == '-';
  if (*p == '/') {
    if (first_end != End::kAddress) return Unusable(rule);
    p = SkipBlanks(p + 1);
    int bits = 0, digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++) bits = bits * 10 + (*p - '0');
    if (digits == 0 || *SkipBlanks(p) != '\0') return Unusable(rule);
    if (!PrefixRange(first, bits, &rule->first, &rule->last)) return Unusable(rule);
    FillEntry(rule);
    return 1;
  }
  if (range) {
    p = SkipBlanks(p + 1);
    if (!ReadEntryAddress(&p, &last_end, &last) || last_end != End::kAddress) return Unusable(rule);
  } else if (first_end == End::kNone) {
    return Unusable(rule);  // "Q," without any address
  }
  if (*p != '\0') return Unusable(rule);
  bool no_first = NamesNone(first_end, first);
  bool no_last = NamesNone(last_end, last);
  if (no_first && no_last) {
    rule->every = true;
  } else if (no_first || no_last) {  // "-B", "*-B", "A-0.0.0.0": one address
    rule->first = rule->last = no_first ? last : first;
    rule->single = true;
  } else {
    if (IsIPv4(first) != IsIPv4(last)) return Unusable(rule);
    rule->first = first;
    rule->last = last;
    rule->first.scope = rule->last.scope = 0;
  }
  FillEntry(rule);
  return 1;
}

}  // namespace

int ParseAccessEntry(const char* text, AccessEntry* entry) {
  AccessRule rule;
  int ok = ParseAccessRule(text, &rule);
  *entry = rule.entry;
  return ok;
}

bool LoadAccessList() {
  // Read and parse without the lock: requests keep being checked against the
  // old list while the settings file is read.
  std::vector<SettingsValue> values;
  bool readable = ReadSettingsSection("Access", &values);
  std::vector<AccessRule> entries;
  try {
    std::unordered_map<std::string_view, std::string_view> by_key;
    for (const SettingsValue& v : values) by_key.emplace(v.key, v.value);
    for (int n = 0;; n++) {
      char key[16];
      snprintf(key, sizeof key, "%d", n);
      auto found = by_key.find(key);
      if (found == by_key.end() || found->second.empty()) break;
      std::string_view value = found->second;
      if (value.size() > kValueMax) {
        LOG(1, "%s access entry %s is longer than %zu characters: the list ends there\n", key, kValueMax);
        break;
      }
      AccessRule entry;
      if (!ParseAccessRule(std::string(value).c_str(), &entry)) {
        // The log escapes control bytes: the value is shown as it stands.
        LOG(1, "%s access entry %s=%.*s not understood: it grants nothing\n", key, static_cast<int>(value.size()),
            value.data());
        continue;
      }
      entries.push_back(entry);
    }
  } catch (const std::bad_alloc&) {
    // the list ends at the entries made so far
  }
  // Handles are list positions + 1: stable for an entry that keeps its
  // number across reloads, never an address.
  for (size_t i = 0; i + 1 < entries.size(); i++) entries[i].entry.Next = i + 2;

  std::vector<LocalPrefix> prefixes;
  bool have_prefixes = ReadLocalPrefixes(&prefixes);

  if (!readable) {
    LOG(1, "%s settings file %s cannot be read: access list kept as it was\n",
        SettingsFilePath(SettingsScope::kMachine).c_str());
  }
  auto access = Access.Lock();
  if (readable) access->rules.swap(entries);
  if (have_prefixes) access->prefixes.swap(prefixes);
  return readable;
}

void LoadLocalSubnets() {
  std::vector<LocalPrefix> prefixes;
  if (!ReadLocalPrefixes(&prefixes)) return;
  Access.Lock()->prefixes.swap(prefixes);
}

int CheckAccess(const IpAddress& client, char right) {
  auto access = Access.Lock();
  if (Config().settings.AccessControl == 0) return IsLocalClient(*access, client) ? 1 : 0;
  if (right == '\0') return 0;
  for (const AccessRule& r : access->rules) {
    if (r.key[0] == '\0' && Matches(r, client) && HasRight(r.entry, right)) return 1;
  }
  return 0;
}

ClientRights CheckRights(const IpAddress& client, const char* key) {
  // CheckAccess for each letter, in one turn of the lock.
  auto access = Access.Lock();
  if (Config().settings.AccessControl == 0) {
    bool local = IsLocalClient(*access, client);
    return {local, local, local};
  }
  ClientRights rights{false, false, false};
  for (const AccessRule& r : access->rules) {
    if (r.key[0] != '\0' && (key == nullptr || strcmp(r.key, key) != 0)) continue;
    if (!Matches(r, client)) continue;
    rights.query = rights.query || HasRight(r.entry, 'Q');
    rights.transfer = rights.transfer || HasRight(r.entry, 'Z');
    rights.update = rights.update || HasRight(r.entry, 'U');
    // All three found: the rest of a long list changes nothing.
    if (rights.query && rights.transfer && rights.update) break;
  }
  return rights;
}

int CopyAccessList(AccessEntry* out, int max) {
  auto access = Access.Lock();
  int count = 0;
  for (const AccessRule& r : access->rules) {
    if (count >= max) break;
    out[count++] = r.entry;
  }
  return count;
}

int CopyAccessRules(AccessRule* out, int max) {
  auto access = Access.Lock();
  int count = 0;
  for (const AccessRule& r : access->rules) {
    if (count >= max) break;
    out[count++] = r;
  }
  return count;
}

AccessEntryIPv6Text AccessRuleText(const AccessRule& rule) {
  AccessEntryIPv6Text text = {};
  FormatIPv6(rule.first.bytes, text.first);
  if (!rule.single) FormatIPv6(rule.last.bytes, text.last);
  return text;
}

void ResetAccessList() {
  auto access = Access.Lock();
  access->rules.clear();
  access->prefixes.clear();
}
