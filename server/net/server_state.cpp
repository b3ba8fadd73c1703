#include "server/net/server_state.h"

ServerStatistics Statistics;

EngineState& ServerState() {
  static EngineState state{&Zone, &Statistics};
  return state;
}
