#include "server/engine/access_list.h"

#include <arpa/inet.h>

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

// Host order, like the entries.
struct LocalSubnet {
  uint32_t network;
  uint32_t mask;
};

// Everything CheckAccess looks at.
struct AccessState {
  std::vector<AccessEntry> entries;
  std::vector<LocalSubnet> subnets;
};
Guarded<AccessState> Access;

constexpr uint32_t kLoopbackNetwork = 0x7F000000u;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xFF000000u;
constexpr size_t kRightsMax = sizeof(AccessEntry::Rights) - 1;

// Values longer than this end the list, as a value too long for its field
// reads as missing.
constexpr size_t kValueMax = 255;

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// A whole dotted address at *p, then blanks: the host-order address and *p
// moved behind it, or false. An address that does not parse must never turn
// into 0, which would match every client.
bool ReadEntryAddress(const char** p, uint32_t* address) {
  uint32_t network;
  const char* end = ParseIPv4Prefix(*p, &network);
  if (end == nullptr) return false;
  *address = ntohl(network);
  *p = SkipBlanks(end);
  return true;
}

bool Matches(const AccessEntry& e, uint32_t a) {
  if (e.Last == 0) return e.First == 0 || e.First == a;
  return e.First <= a && a <= e.Last;
}

bool HasRight(const AccessEntry& e, char right) {
  return memchr(e.Rights, right, strnlen(e.Rights, sizeof e.Rights)) != nullptr;
}

bool ReadLocalSubnets(std::vector<LocalSubnet>* subnets) {
  std::vector<AddressRow> rows;
  if (!ReadIPv4AddressTable(&rows)) return false;
  subnets->clear();
  for (const AddressRow& row : rows) {
    int length = row.prefix_length > 32 ? 32 : row.prefix_length;
    uint32_t mask = length == 0 ? 0 : ~0u << (32 - length);
    subnets->push_back({ntohl(row.address) & mask, mask});
  }
  return true;
}

bool IsLocalClient(const AccessState& access, uint32_t a) {
  if ((a & kLoopbackMask) == kLoopbackNetwork) return true;
  for (const LocalSubnet& s : access.subnets) {
    if ((a & s.mask) == s.network) return true;
  }
  return false;
}

int Unusable(AccessEntry* entry) {
  *entry = {};
  return 0;
}

}  // namespace

int ParseAccessEntry(const char* text, AccessEntry* entry) {
  *entry = {};
  if (text == nullptr) return 0;
  // Without an address part the entry would match every client; drop it.
  const char* comma = strchr(text, ',');
  if (comma == nullptr) return 0;
  size_t length = static_cast<size_t>(comma - text);
  memcpy(entry->Rights, text, length < kRightsMax ? length : kRightsMax);

  const char* p = SkipBlanks(comma + 1);
  uint32_t first = 0;  // "*" and an empty first stay 0
  if (*p == '*') {
    p = SkipBlanks(p + 1);
  } else if (*p != '-' && !ReadEntryAddress(&p, &first)) {
    return Unusable(entry);  // also "Q," without any address
  }
  uint32_t last = 0;
  if (*p == '-') {
    p = SkipBlanks(p + 1);
    if (!ReadEntryAddress(&p, &last)) return Unusable(entry);
    if (first == 0) {  // "-B", "*-B": the single address B
      first = last;
      last = 0;
    }
  }
  if (*p != '\0') return Unusable(entry);
  entry->First = first;
  entry->Last = last;
  return 1;
}

bool LoadAccessList() {
  // Read and parse without the lock: requests keep being checked against the
  // old list while the settings file is read.
  std::vector<SettingsValue> values;
  bool readable = ReadSettingsSection("Access", &values);
  std::vector<AccessEntry> entries;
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
      AccessEntry entry;
      if (!ParseAccessEntry(std::string(value).c_str(), &entry)) {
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
  for (size_t i = 0; i + 1 < entries.size(); i++) entries[i].Next = i + 2;

  std::vector<LocalSubnet> subnets;
  bool have_subnets = ReadLocalSubnets(&subnets);

  if (!readable) {
    LOG(1, "%s settings file %s cannot be read: access list kept as it was\n",
        SettingsFilePath(SettingsScope::kMachine).c_str());
  }
  auto access = Access.Lock();
  if (readable) access->entries.swap(entries);
  if (have_subnets) access->subnets.swap(subnets);
  return readable;
}

void LoadLocalSubnets() {
  std::vector<LocalSubnet> subnets;
  if (!ReadLocalSubnets(&subnets)) return;
  Access.Lock()->subnets.swap(subnets);
}

int CheckAccess(uint32_t client, char right) {
  uint32_t a = ntohl(client);
  auto access = Access.Lock();
  if (Config().settings.AccessControl == 0) return IsLocalClient(*access, a) ? 1 : 0;
  if (right == '\0') return 0;
  for (const AccessEntry& e : access->entries) {
    if (Matches(e, a) && HasRight(e, right)) return 1;
  }
  return 0;
}

ClientRights CheckRights(uint32_t client) {
  // CheckAccess for each letter, in one turn of the lock.
  uint32_t a = ntohl(client);
  auto access = Access.Lock();
  if (Config().settings.AccessControl == 0) {
    bool local = IsLocalClient(*access, a);
    return {local, local, local};
  }
  ClientRights rights{false, false, false};
  for (const AccessEntry& e : access->entries) {
    if (!Matches(e, a)) continue;
    rights.query = rights.query || HasRight(e, 'Q');
    rights.transfer = rights.transfer || HasRight(e, 'Z');
    rights.update = rights.update || HasRight(e, 'U');
    // All three found: the rest of a long list changes nothing.
    if (rights.query && rights.transfer && rights.update) break;
  }
  return rights;
}

int CopyAccessList(AccessEntry* out, int max) {
  auto access = Access.Lock();
  int count = 0;
  for (const AccessEntry& e : access->entries) {
    if (count >= max) break;
    out[count++] = e;
  }
  return count;
}

void ResetAccessList() {
  auto access = Access.Lock();
  access->entries.clear();
  access->subnets.clear();
}
