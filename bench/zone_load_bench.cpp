// A 100,000-record local zone: writes name.db into a scratch folder (the
// mix of bench/big_zone.h), then times
//   1. LoadZoneFile at start-up, with the RSS before and after;
//   2. SaveZoneFile of the loaded zone (the text and the atomic write);
//   3. a FindRecord and an AnswerAddress for every A owner, as queries would;
//   4. AnswerPTR for the reverse names of spread-out A and AAAA records and
//      of an address no record has;
// and prints bytes of RSS per record.
//
//   zone_load_bench [records] [folder]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/big_zone.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/engine/answer_builders.h"
#include "server/store/zone_database.h"
#include "server/store/zone_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long RssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 100000;
  std::string folder = argc > 2 ? argv[2] : "/tmp/zone-load-bench";
  mkdir(folder.c_str(), 0755);
  if (folder.back() != '/') folder += '/';
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", folder.c_str());
  });
  BigZoneCounts counts;
  if (!WriteBigZone(folder + "name.db", "home.lan", count, &counts)) {
    perror("name.db");
    return 1;
  }
  ResetZoneDatabase();
  SetZoneHeader(*Zone.Lock(), "home.lan", "ns1", "hostmaster", 1, 0, 0, 0, 0);

  long rss_before = RssKiB();
  Clock::time_point t0 = Clock::now();
  uint32_t loaded = LoadZoneFile(Zone, ZoneLoadMode::kStartup);
  double load = Seconds(Clock::now() - t0);
  long rss_after = RssKiB();
  printf("load: %u of %ld records in %.3f s; RSS %ld -> %ld KiB (%.0f bytes a record)\n", loaded, counts.total(), load,
         rss_before, rss_after, loaded ? 1024.0 * static_cast<double>(rss_after - rss_before) / loaded : 0.0);

  t0 = Clock::now();
  int saved = SaveZoneFile(Zone, nullptr);
  printf("save: %s in %.3f s\n", saved ? "written" : "FAILED", Seconds(Clock::now() - t0));

  static uint8_t buffer[65536];
  long found = 0, answered = 0, lookups = 0;
  t0 = Clock::now();
  {
    LockedZone zone = Zone.Lock();
    for (long i = 0; i < count - 4; i += 2) {
      char name[64];
      int n = snprintf(name, sizeof name, "h%ld.home.lan", i);
      found += FindRecord(*zone, ZoneList::kLive, name, kTypeA) != nullptr;
      Area out{buffer, buffer + sizeof buffer};
      answered += AnswerAddress(*zone, out, kTypeA, 1, name, static_cast<size_t>(n));
      lookups++;
    }
  }
  double look = Seconds(Clock::now() - t0);
  printf("lookups: %ld names, %ld found, %ld answered, %.0f ns each\n", lookups, found, answered,
         lookups ? 1e9 * look / static_cast<double>(lookups) : 0.0);

  // Reverse names of records spread over the zone: A lines (i % 10 even),
  // AAAA lines (i % 10 == 1), and one address nobody has, which used to walk
  // the whole list.
  std::vector<std::string> reverse;
  long step = count / 1000 > 10 ? count / 1000 - count / 1000 % 10 : 10;
  for (long i = 0; i < count - 4; i += step) {
    char name[128];
    snprintf(name, sizeof name, "%ld.%ld.%ld.10.in-addr.arpa", i & 255, (i >> 8) & 255, (i >> 16) & 255);
    reverse.push_back(name);
    long j = i + 1;  // fd00::<j >> 16>:<j & 0xFFFF>
    std::string six;
    for (int k = 0; k < 8; k++) six += "0123456789abcdef"[(j >> (4 * k)) & 15], six += '.';
    for (int k = 0; k < 20; k++) six += "0.";
    six += "0.0.d.f.ip6.arpa";
    reverse.push_back(six);
  }
  reverse.push_back("254.255.254.10.in-addr.arpa");
  long ptr_answered = 0;
  const long kRounds = 20;
  t0 = Clock::now();
  {
    LockedZone zone = Zone.Lock();
    for (long round = 0; round < kRounds; round++) {
      for (const std::string& name : reverse) {
        Area out{buffer, buffer + sizeof buffer};
        ptr_answered += AnswerPTR(*zone, out, name.c_str(), name.size());
      }
    }
  }
  double ptr = Seconds(Clock::now() - t0);
  long ptr_lookups = kRounds * static_cast<long>(reverse.size());
  printf("PTR: %ld questions, %ld answered, %.0f ns each\n", ptr_lookups, ptr_answered,
         1e9 * ptr / static_cast<double>(ptr_lookups));
  return 0;
}
