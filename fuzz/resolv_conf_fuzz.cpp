// resolv.conf belongs to the system, DHCP clients and whoever edits it by
// hand: any bytes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/address.h"
#include "platform/resolver_files.h"
#include "server/zone/interface_names.h"

namespace {

struct KeptLine {
  std::string text;
  bool cut;
};

// The input's lines as the parser may see them: each cut to its kept length.
std::vector<KeptLine> KeptLines(const std::string& input) {
  std::vector<KeptLine> lines;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    size_t length = end - start;
    lines.push_back({input.substr(start, std::min(length, kMaxResolverLine)), length > kMaxResolverLine});
    start = end + 1;
  }
  return lines;
}

bool IsWord(const std::string& word) {
  if (word.empty() || word.size() > kMaxResolverLine) return false;
  for (char c : word) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0') return false;
  }
  return true;
}

// The word stands whole, behind the keyword, on a kept line starting with
// the keyword: never from the dropped tail of a long line.
bool FromKeywordLine(const std::vector<KeptLine>& lines, const std::string& key, const std::string& word) {
  for (const KeptLine& line : lines) {
    if (line.text.compare(0, key.size(), key) != 0) continue;
    for (size_t at = line.text.find(word, key.size()); at != std::string::npos; at = line.text.find(word, at + 1)) {
      if (!line.cut || at + word.size() < line.text.size()) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  FILE* file = fmemopen(input.data(), input.size(), "r");
  if (file == nullptr) abort();
  ResolvConf conf = ParseResolvConf(file);
  fclose(file);

  std::vector<KeptLine> lines = KeptLines(input);
  for (const std::string& word : conf.nameservers) {
    if (!IsWord(word) || !FromKeywordLine(lines, "nameserver", word)) abort();
  }
  struct Slot {
    const std::string& value;
    const char* key;
  };
  for (const Slot& slot : {Slot{conf.domain, "domain"}, Slot{conf.search, "search"}}) {
    if (slot.value.empty()) continue;
    if (!IsWord(slot.value) || slot.value.size() > 255 || !FromKeywordLine(lines, slot.key, slot.value)) abort();
  }
  const std::string& domain = ResolvDomain(conf);
  if (domain != (conf.domain.empty() ? conf.search : conf.domain)) abort();

  // The servers "AutoDNS" takes: at most four, in word order, each one a
  // word reads as, never this host, a link-local one with its interface.
  IpAddress found[4];
  int count = SystemServersOf(conf.nameservers, 4, found);
  if (count < 0 || count > 4) abort();
  size_t next = 0;
  for (int i = 0; i < count; i++) {
    const IpAddress& a = found[i];
    bool this_host = IsIPv4(a) ? IPv4Of(a) == htonl(INADDR_LOOPBACK) : IsLoopback(a);
    if (IsUnspecified(a) || this_host || (IsLinkLocalIPv6(a) && a.scope == 0)) abort();
    bool matched = false;
    while (!matched && next < conf.nameservers.size()) {
      IpAddress word;
      matched = ParseIpAddress(conf.nameservers[next++].c_str(), &word, true) && SameIp(word, a);
    }
    if (!matched) abort();
  }
  return 0;
}
