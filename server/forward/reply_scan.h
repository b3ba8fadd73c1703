// The pass over every relayed reply: TTL clamp, block rewrite, and caching
// of what the reply may speak about (its question's CNAME chain and that
// chain's in-domain glue); the rest is relayed but never cached.
#pragma once
#include <cstdint>

class AnswerCache;
class BlockLists;
class NegativeCache;
struct MetricsCounters;

// What the scan writes to and reads from; handed in so that a test or
// fuzzer can give it fresh stores.
struct ReplyScanStores {
  AnswerCache& cache;
  NegativeCache& negative;
  BlockLists& blocks;
  MetricsCounters* metrics = nullptr;  // counts the answers rewritten as blocked
};

void ScanForwardedReply(const ReplyScanStores& stores, uint8_t* reply, int length);
