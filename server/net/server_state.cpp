#include "server/net/server_state.h"

ServerStatistics Statistics;

EngineState& ServerState() {
  static EngineState state{&Statistics};
  return state;
}
