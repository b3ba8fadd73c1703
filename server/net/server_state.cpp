#include "server/net/server_state.h"

#include "server/store/answer_cache.h"
#include "server/store/name_blocking.h"
#include "server/store/negative_cache.h"

ServerStatistics Statistics;
MetricsCounters Metrics;

EngineState& ServerState() {
  static EngineState state{&Zone,   &ProcessAnswerCache(), &ProcessNegativeCache(), &ProcessBlockLists(), &Statistics,
                           &Metrics};
  return state;
}

ReplyScanStores ServerReplyStores() {
  return {ProcessAnswerCache(), ProcessNegativeCache(), ProcessBlockLists(), &Metrics};
}
