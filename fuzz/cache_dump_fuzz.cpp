// The cache dump lies in the data folder and may hold any bytes. Whatever
// it loads must write out and load back to the same file, line for line,
// and every loaded entry must answer its own lookup within bounds (a PTR
// entry the lookup of its reverse name).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/dns_message.h"
#include "common/reverse_name.h"
#include "server/store/answer_cache.h"
#include "server/config/configuration.h"

namespace {

std::string MakeFolder() {
  char tmpl[] = "/dev/shm/cache-dump-fuzz-XXXXXX";
  char fallback[] = "/tmp/cache-dump-fuzz-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) dir = mkdtemp(fallback);
  if (dir == nullptr) abort();
  return std::string(dir) + "/";
}

const std::string kFolder = MakeFolder();
const std::string kDump = kFolder + "cache.dmp";

// Removes the folder when the fuzzer exits; each run leaves it empty.
struct FolderCleanup {
  ~FolderCleanup() { rmdir(kFolder.c_str()); }
} cleanup;

constexpr uint32_t kNow = 1'700'000'000;
time_t FixedClock() { return kNow; }

std::string WriteAndRead(AnswerCache& cache) {
  if (cache.WriteDump() != 1) abort();
  std::string text;
  FILE* f = fopen(kDump.c_str(), "rb");
  if (f == nullptr) abort();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

int CountLines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Looks the first entries up by their own names and types; a dump of
// thousands of short lines would spend each run on lookups.
void LookEach(AnswerCache& cache) {
  uint64_t cursor = 0;
  for (int seen = 0; seen < 16; seen++) {
    uint8_t copy[2048];
    size_t size = cache.CopyEntry(cursor, copy, sizeof copy);
    if (size == 0) break;
    CacheEntry e;
    memcpy(&e, copy, sizeof e);
    if (size != CacheEntrySize(&e)) abort();
    const char* name = reinterpret_cast<const char*>(copy) + kCacheEntryOwnerOffset;
    int n = e.NameLength;
    uint8_t out[300];
    uint8_t* pos = out;
    uint8_t* end = out + sizeof out;
    switch (e.Type) {
      case kTypeA:
      case kTypeAAAA:
        cache.LookupAddress(name, n, &pos, end, static_cast<uint16_t>(e.Type));
        break;
      case kTypeNS:
        cache.LookupNS(name, n, &pos, end);
        break;
      case kTypeMX:
        cache.LookupMX(name, n, &pos, end);
        break;
      case kTypeSRV:
        cache.LookupSRV(name, n, &pos, end);
        break;
      case kTypeCNAME: {
        uint32_t chased = 0;
        cache.LookupCNAME(name, n, &pos, end, kTypeA, &chased);
        break;
      }
      case kTypePTR: {
        // Filed by the address it names: asked by its reverse name.
        char reverse[kIp6ReverseNameSize];
        const uint8_t* data = copy + kCacheEntryOwnerOffset + n + 1;
        if (e.DataLength == 16) {
          FormatIp6ReverseName(data, reverse);
        } else {
          uint8_t b[4];
          memcpy(b, &e.Key, 4);
          snprintf(reverse, sizeof reverse, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
        }
        cache.LookupPTR(reverse, static_cast<int>(strlen(reverse)), &pos, end);
        break;
      }
      default:
        break;
    }
    if (pos >= end) abort();
    cursor = e.Next;
    if (cursor == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetConfiguration();
  CacheClock = FixedClock;
  // Small limits, so that cuts and per-name limits are reached.
  EditConfig([&](ServerConfig& config) {
    config.settings.CacheDump = 1;
    config.settings.CacheEntries = 3;
    config.settings.CacheA = 3;
    config.settings.CacheAAAA = 3;
    config.settings.ClientTTL = -1;
    snprintf(config.paths.Directory, sizeof config.paths.Directory, "%s", kFolder.c_str());
  });

  FILE* f = fopen(kDump.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  AnswerCache cache;
  int loaded = cache.LoadDump();
  std::string first = WriteAndRead(cache);
  if (CountLines(first) > loaded) abort();

  AnswerCache reloaded_cache;
  int reloaded = reloaded_cache.LoadDump();
  std::string second = WriteAndRead(reloaded_cache);
  if (reloaded != CountLines(first) || second != first) abort();

  LookEach(reloaded_cache);
  unlink(kDump.c_str());
  return 0;
}
