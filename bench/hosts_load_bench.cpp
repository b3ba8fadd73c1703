// Loading a large hosts.blk: writes N random names (default 1,000,000,
// unsorted, "0.0.0.0 name" lines) into a scratch folder, then times
//   1. the background load of hosts.blk (sorting, writing hosts-s.blk),
//      while this thread keeps looking names up, as queries would;
//   2. the next start's load of the sorted copy hosts-s.blk;
// and prints the slowest lookup seen during the load and the peak RSS.
//
//   hosts_load_bench [names] [folder]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/random_hosts.h"
#include "server/store/name_blocking.h"
#include "server/config/configuration.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 1000000;
  std::string folder = argc > 2 ? argv[2] : "/tmp/hosts-load-bench";
  mkdir(folder.c_str(), 0755);
  if (folder.back() != '/') folder += '/';
  EditConfig([&](ServerConfig& config) {
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", folder.c_str());
  });
  unlink((folder + "hosts-s.blk").c_str());

  std::string probe;
  if (!WriteRandomHostsFile(folder + "hosts.blk", count, &probe)) {
    perror("hosts.blk");
    return 1;
  }

  // 0. For comparison: the same lookups for a second with no load going
  // on (the slowest one shows the machine's own scheduling delays).
  const std::string miss = "not-listed.example.com";
  Clock::duration quiet_slowest{};
  long quiet_over_1ms = 0;
  for (Clock::time_point until = Clock::now() + std::chrono::seconds(1); Clock::now() < until;) {
    Clock::time_point t = Clock::now();
    FindBlockedHost(miss.data(), static_cast<int>(miss.size()));
    Clock::duration took = Clock::now() - t;
    quiet_slowest = std::max(quiet_slowest, took);
    quiet_over_1ms += took > std::chrono::milliseconds(1);
  }

  // 1. The background load, with lookups going on meanwhile.
  Clock::time_point start = Clock::now();
  StartHostsListLoader();
  Clock::duration slowest{};
  long lookups = 0;
  long over_100us = 0;
  long over_1ms = 0;
  while (FindBlockedHost(probe.data(), static_cast<int>(probe.size())) == 0 &&
         Clock::now() - start < std::chrono::minutes(2)) {
    Clock::time_point t = Clock::now();
    FindBlockedHost(miss.data(), static_cast<int>(miss.size()));
    Clock::duration took = Clock::now() - t;
    slowest = std::max(slowest, took);
    over_100us += took > std::chrono::microseconds(100);
    over_1ms += took > std::chrono::milliseconds(1);
    lookups++;
  }
  Clock::duration visible = Clock::now() - start;
  JoinHostsListLoader();
  Clock::duration with_copy = Clock::now() - start;

  // 2. The next start: hosts-s.blk is newer and already sorted.
  ResetBlockLists();
  start = Clock::now();
  LoadHostsList();
  Clock::duration sorted_load = Clock::now() - start;

  // Lookups against the full list.
  start = Clock::now();
  const int kLookups = 1000000;
  for (int i = 0; i < kLookups; i++) FindBlockedHost(probe.data(), static_cast<int>(probe.size()));
  Clock::duration lookup_time = Clock::now() - start;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  printf("names: %ld\n", count);
  printf("hosts.blk load until visible: %.3f s (with hosts-s.blk written: %.3f s)\n", Seconds(visible),
         Seconds(with_copy));
  printf("lookups during the load: %ld, over 100 us: %ld, over 1 ms: %ld, slowest %.1f us\n", lookups, over_100us,
         over_1ms, Seconds(slowest) * 1e6);
  printf("lookups for 1 s without a load: over 1 ms: %ld, slowest %.1f us\n", quiet_over_1ms,
         Seconds(quiet_slowest) * 1e6);
  printf("hosts-s.blk load: %.3f s\n", Seconds(sorted_load));
  printf("lookup in the full list: %.0f ns\n", Seconds(lookup_time) * 1e9 / kLookups);
  printf("peak RSS: %ld MiB\n", usage.ru_maxrss / 1024);
  ResetBlockLists();
  return 0;
}
