#include "server/engine/access_list.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "platform/address_table.h"
#include "server/service/configuration.h"

std::mutex AccessLock;

namespace {

// Host order, like the entries.
struct LocalSubnet {
  uint32_t network;
  uint32_t mask;
};

// Everything CheckAccess looks at; guarded by AccessLock.
struct AccessState {
  std::vector<AccessEntry> entries;
  std::vector<LocalSubnet> subnets;
};
AccessState Access;

constexpr uint32_t kLoopbackNetwork = 0x7F000000u;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xFF000000u;
constexpr size_t kRightsMax = sizeof(AccessEntry::Rights) - 1;

// Host-order address at text, 0 when it does not parse. Leading blanks are
// skipped so that "Q, 10.0.0.1" names 10.0.0.1 instead of every client.
uint32_t ReadEntryAddress(const char* text) {
  while (*text == ' ' || *text == '\t') text++;
  uint32_t address;
  (void)ParseIPv4Prefix(text, &address);  // lenient: 0 on failure
  return ntohl(address);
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

bool IsLocalClient(uint32_t a) {
  if ((a & kLoopbackMask) == kLoopbackNetwork) return true;
  for (const LocalSubnet& s : Access.subnets) {
    if ((a & s.mask) == s.network) return true;
  }
  return false;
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

  const char* addresses = comma + 1;
  const char* dash = strchr(addresses, '-');
  uint32_t first = ReadEntryAddress(addresses);
  uint32_t last = dash != nullptr ? ReadEntryAddress(dash + 1) : 0;
  if (first == 0 && dash != nullptr) {
    first = last;
    last = 0;
  }
  entry->First = first;
  entry->Last = last;
  return 1;
}

void LoadAccessList() {
  // Read and parse without the lock: requests keep being checked against the
  // old list while the settings file is read.
  std::vector<AccessEntry> entries;
  for (int n = 0;; n++) {
    char key[16];
    snprintf(key, sizeof key, "%d", n);
    char value[256];
    if (ReadSetting("Access", key, "", value, sizeof value) == 0) break;
    AccessEntry entry;
    if (!ParseAccessEntry(value, &entry)) continue;
    try {
      entries.push_back(entry);
    } catch (const std::bad_alloc&) {
      break;  // the list ends at the entries made so far
    }
  }
  // Handles are list positions + 1: stable for an entry that keeps its
  // number across reloads, never an address.
  for (size_t i = 0; i + 1 < entries.size(); i++) entries[i].Next = i + 2;

  std::vector<LocalSubnet> subnets;
  bool have_subnets = ReadLocalSubnets(&subnets);

  std::lock_guard lock(AccessLock);
  Access.entries.swap(entries);
  if (have_subnets) Access.subnets.swap(subnets);
}

void LoadLocalSubnets() {
  std::vector<LocalSubnet> subnets;
  if (!ReadLocalSubnets(&subnets)) return;
  std::lock_guard lock(AccessLock);
  Access.subnets.swap(subnets);
}

int CheckAccess(uint32_t client, char right) {
  uint32_t a = ntohl(client);
  std::lock_guard lock(AccessLock);
  if (Settings.AccessControl == 0) return IsLocalClient(a) ? 1 : 0;
  if (right == '\0') return 0;
  for (const AccessEntry& e : Access.entries) {
    if (Matches(e, a) && HasRight(e, right)) return 1;
  }
  return 0;
}

int CopyAccessList(AccessEntry* out, int max) {
  std::lock_guard lock(AccessLock);
  int count = 0;
  for (const AccessEntry& e : Access.entries) {
    if (count >= max) break;
    out[count++] = e;
  }
  return count;
}

void ResetAccessList() {
  std::lock_guard lock(AccessLock);
  Access.entries.clear();
  Access.subnets.clear();
}
