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

// Counters are bumped from several threads at once, and the control socket
// reads the record while they do: every word is reached atomically.
inline void CountEvent(uint32_t& counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

// Written by the main loop at each bind.
inline void SetListenAddresses(ServerStatistics& s, const uint32_t* addresses, uint32_t count) {
  for (uint32_t i = 0; i < count && i < 16; i++) {
    std::atomic_ref<uint32_t>(s.ListenAddr[i]).store(addresses[i], std::memory_order_relaxed);
  }
  std::atomic_ref<uint32_t>(s.ListenCount).store(count, std::memory_order_relaxed);
}

// The words of the record that count (the rest says where the server listens).
inline constexpr uint32_t ServerStatistics::*kStatisticsCounters[] = {
    &ServerStatistics::QueriesA,   &ServerStatistics::QueriesNS,   &ServerStatistics::QueriesCNAME,
    &ServerStatistics::QueriesMX,  &ServerStatistics::QueriesSRV,  &ServerStatistics::QueriesAXFR,
    &ServerStatistics::QueriesPTR, &ServerStatistics::QueriesAAAA, &ServerStatistics::Queries,
    &ServerStatistics::Answers,    &ServerStatistics::Forwarded,   &ServerStatistics::Updates,
    &ServerStatistics::Errors};

inline ServerStatistics CopyStatistics(ServerStatistics& s) {
  auto load = [](uint32_t& word) { return std::atomic_ref<uint32_t>(word).load(std::memory_order_relaxed); };
  ServerStatistics copy;
  copy.ListenCount = load(s.ListenCount);
  for (int i = 0; i < 16; i++) copy.ListenAddr[i] = load(s.ListenAddr[i]);
  for (uint32_t ServerStatistics::*counter : kStatisticsCounters) {
    copy.*counter = load(s.*counter);
  }
  return copy;
}
