// Access list values come from the settings file, written by the panel, by
// hand or through the control socket.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"
#include "server/engine/access_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  AccessEntry entry;
  int ok = ParseAccessEntry(text.c_str(), &entry);
  if (ok) {
    if (memchr(entry.Rights, '\0', sizeof entry.Rights) == nullptr) abort();
    if (entry.Next != 0) abort();
    // folded into a single address, but for a prefix of 0.0.0.0
    if (entry.First == 0 && entry.Last != 0 && strchr(text.c_str(), '/') == nullptr) abort();
  }
  AccessRule rule;
  if (ParseAccessRule(text.c_str(), &rule) != ok) abort();
  if (!ok) return 0;
  if (memcmp(&rule.entry, &entry, sizeof entry) != 0) abort();
  if (rule.every) {
    if (entry.First != 0 || entry.Last != 0) abort();
    return 0;
  }
  // Both ends of one family, in order for a range, and what the control
  // socket shows tells the family apart.
  bool ipv4 = IsIPv4(rule.first);
  if (IsIPv4(rule.last) != ipv4) abort();
  if (rule.single && memcmp(rule.first.bytes, rule.last.bytes, 16) != 0) abort();
  if ((entry.First == kAccessEntryIPv6 && entry.Last == kAccessEntryIPv6) == ipv4) {
    // an IPv4 range 255.255.255.255-255.255.255.255 reads the same
    if (!ipv4 || IPv4Of(rule.first) != 0xFFFFFFFFu) abort();
  }
  if (!ipv4) {
    AccessEntryIPv6Text shown = AccessRuleText(rule);
    if (memchr(shown.first, '\0', sizeof shown.first) == nullptr) abort();
    if (memchr(shown.last, '\0', sizeof shown.last) == nullptr) abort();
    uint8_t back[16];
    if (!ParseIPv6(shown.first, back) || memcmp(back, rule.first.bytes, 16) != 0) abort();
    if (rule.single != (shown.last[0] == '\0')) abort();
  }
  return 0;
}
