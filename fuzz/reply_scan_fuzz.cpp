// Replies from external servers are outside input: the scan rewrites them
// in place and feeds the cache, and must stay inside the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"
#include "server/forward/reply_scan.h"
#include "server/config/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    EditConfig([&](ServerConfig& config) {
      config.settings.Blocking = 1;
      config.settings.ClientTTL = 60;
      config.settings.CacheEntries = 64;
      config.settings.CacheA = 4;
      config.settings.CacheAAAA = 4;
      config.forwarding.CacheAddresses = 1;  // negative answers are kept too
    });
    return true;
  }();
  (void)ready;
  if (size > 65535) return 0;
  // Fresh stores for each input, so an input's outcome is its own.
  AnswerCache cache;
  NegativeCache negative;
  BlockLists blocks;
  blocks.AddDomainEntry("example.test");
  blocks.AddDomainEntry("ads*");
  // An exact-size copy, so any read or write past the end is caught.
  auto* message = static_cast<uint8_t*>(malloc(size ? size : 1));
  memcpy(message, data, size);
  ScanForwardedReply({cache, negative, blocks}, message, static_cast<int>(size));
  // The length never changes and the header is never touched.
  if (size >= 12 && memcmp(message, data, 12) != 0) abort();
  free(message);
  return 0;
}
