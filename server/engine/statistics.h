// Listening addresses and event counters; read whole over the control socket.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct ServerStatistics {
  uint32_t ListenCount;
  uint32_t ListenAddr[16];  // network byte order, 0 = any
  uint32_t QueriesA;
  uint32_t QueriesNS;
  uint32_t QueriesCNAME;
  uint32_t QueriesMX;
  uint32_t QueriesSRV;
  uint32_t QueriesAXFR;
  uint32_t QueriesPTR;
  uint32_t QueriesAAAA;
  uint32_t Queries;
  uint32_t Answers;
  uint32_t Forwarded;
  uint32_t Updates;
  uint32_t Errors;
};
static_assert(sizeof(ServerStatistics) == 120);
static_assert(offsetof(ServerStatistics, QueriesA) == 68);
static_assert(offsetof(ServerStatistics, Queries) == 100);
static_assert(offsetof(ServerStatistics, Errors) == 116);

// Counters are bumped from several threads at once.
inline void CountEvent(uint32_t& counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}
