// Counts the outcome of one incoming zone transfer for the metrics endpoint.
#pragma once
#include <cstdint>

#include "server/engine/metrics_counters.h"
#include "server/net/server_state.h"
#include "server/store/zone_database.h"

// records: what the transfer loaded. None with the zone marked refreshed
// means the primary's serial was not newer; none otherwise, a failure.
inline void CountTransferIn(uint32_t records) {
  TransferInResult result = TransferInResult::kLoaded;
  if (records == 0)
    result = Zone.Lock()->header.RefreshedAt != 0 ? TransferInResult::kUnchanged : TransferInResult::kFailed;
  Bump(Metrics.transfers_in[static_cast<size_t>(result)]);
}
