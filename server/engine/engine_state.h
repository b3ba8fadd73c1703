// What the engine answers from and counts in. Every engine function reaches
// the stores through this, never through a process-wide instance, so a test
// or fuzzer can hand it fresh ones.
#pragma once

class AnswerLookups;
class BlockLookups;
class NegativeLookups;
struct ServerStatistics;
struct ZoneDatabase;

struct EngineState {
  ZoneDatabase* zone;
  AnswerLookups* cache;
  NegativeLookups* negative;
  BlockLookups* blocks;
  ServerStatistics* statistics;
};
