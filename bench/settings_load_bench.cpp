// Loading a large settings file: writes N "[Access]" entries (default
// 10,000) beside a [Quorin] section into a scratch file, then times
//   1. LoadAccessList alone (the control command that reloads the list);
//   2. LoadSettings, the whole record with the list, as a start reads it.
//
//   settings_load_bench [entries] [file]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/engine/access_list.h"
#include "server/config/configuration.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 10000;
  std::string path = argc > 2 ? argv[2] : "/tmp/settings-load-bench.conf";
  std::string text = "[Quorin]\nPort=5300\nAccessControl=1\nDNS1=192.0.2.53\n[Access]\n";
  for (long n = 0; n < count; n++) {
    text += std::to_string(n) + "=Q Z U," + "10." + std::to_string(n / 65536 % 256) + "." +
            std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + "\n";
  }
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  setenv("VELTRIN_CONFIG", path.c_str(), 1);

  Clock::time_point start = Clock::now();
  LoadAccessList();
  double access = Seconds(Clock::now() - start);
  start = Clock::now();
  LoadSettings("Quorin");
  double whole = Seconds(Clock::now() - start);

  AccessEntry last[1];
  int copied = CopyAccessList(last, 1);
  printf("%ld entries, %zu bytes: LoadAccessList %.3f s, LoadSettings %.3f s (%d entry copied)\n", count, text.size(),
         access, whole, copied);
  unlink(path.c_str());
  return 0;
}
