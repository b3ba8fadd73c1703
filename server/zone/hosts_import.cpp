#include "server/zone/hosts_import.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "common/address.h"
#include "server/engine/dns_message.h"
#include "server/engine/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "server/zone/interface_names.h"

namespace {

constexpr size_t kMaxHostsLine = 1023;
constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0';
}

// One physical line, of which the first kMaxHostsLine characters are kept;
// cut tells that more followed. The rest of a long line is dropped rather
// than read as a line of its own, where a comment's text could pass for an
// address.
bool ReadLine(FILE* file, std::string* line, bool* cut) {
  line->clear();
  *cut = false;
  int c;
  bool any = false;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kMaxHostsLine) {
      line->push_back(static_cast<char>(c));
    } else {
      *cut = true;
    }
  }
  return any;
}

int ImportLine(const std::string& line, bool cut) {
  size_t n = line.size();
  size_t i = 0;
  while (i < n && IsSpace(line[i])) i++;
  if (i == n || line[i] == '#') return 0;
  size_t end = i;
  while (end < n && !IsSpace(line[end])) end++;
  if (cut && end == n) return 0;
  uint32_t address;
  if (ParseIPv4(line.substr(i, end - i).c_str(), &address) == 0 || address == 0) return 0;
  int count = 0;
  for (i = end;;) {
    while (i < n && IsSpace(line[i])) i++;
    if (i == n || line[i] == '#') break;
    end = i;
    while (end < n && !IsSpace(line[end])) end++;
    if (cut && end == n) break;  // the name may go on behind the cut
    std::string name = line.substr(i, end - i);
    // Refused: the name has this address already, owns a CNAME, or
    // cannot be stored.
    if (AddRecord(kTypeA, name.c_str(), Zone.header.TTL, address, 0, nullptr, 0) != 1) break;
    count++;
    i = end;
  }
  return count;
}

}  // namespace

int ImportHostsFile() {
  char host[1024];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  {
    std::lock_guard<std::recursive_mutex> guard(ZoneLock);
    ZoneHeader& h = Zone.header;
    SetZoneHeader(h.Domain, host, "Postmaster", 0, 0, 0, 0, 0);
    // The NS record stores its target in lower case; the SOA says the same.
    LowerName(h.Server);
    if (h.Domain[0] != '\0' && h.Server[0] != '\0') {
      AddRecord(kTypeNS, h.Domain, 0, 0, 0, h.Server, 0);
    }
  }
  AddRecord(kTypeA, "localhost", Zone.header.TTL, htonl(INADDR_LOOPBACK), 0, nullptr, 0);
  AddRecord(kTypeAAAA, "localhost", Zone.header.TTL, 0, 0,
            reinterpret_cast<const char*>(kLoopback6), 16);
  // "AutoIf" off means no automatic names, here as in the address watch.
  if (Settings.AutoIf) AddInterfaceNames();

  const char* path = getenv("VELTRIN_HOSTS");
  if (path == nullptr || path[0] == '\0') path = "/etc/hosts";
  FILE* file = fopen(path, "re");
  if (file == nullptr) return 0;
  int count = 0;
  std::string line;
  bool cut;
  while (ReadLine(file, &line, &cut)) count += ImportLine(line, cut);
  fclose(file);

  if (LogMode.load(std::memory_order_relaxed) >= 2) {
    std::lock_guard<std::recursive_mutex> zone(ZoneLock);
    std::lock_guard<std::mutex> log(LogLock);
    fprintf(LogStream(), "Loaded hosts:\n");
    DumpZone();
  }
  Zone.header.LoadedAt = static_cast<uint64_t>(time(nullptr));
  return count;
}
