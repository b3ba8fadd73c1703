// What the engine answers from and counts in. Every engine function reaches
// the stores through this, never through a process-wide instance, so a test
// or fuzzer can hand it fresh ones.
#pragma once

#include "server/store/zone_database.h"

class AnswerLookups;
class BlockLookups;
class NegativeLookups;
struct ServerStatistics;
struct MetricsCounters;

struct EngineState {
  GuardedZone* zone;
  AnswerLookups* cache;
  NegativeLookups* negative;
  BlockLookups* blocks;
  ServerStatistics* statistics;
  MetricsCounters* metrics = nullptr;  // none: nothing counted for the endpoint
};
