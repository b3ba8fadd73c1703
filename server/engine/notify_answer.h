// The answer to a NOTIFY (opcode 4): only the primary's, for the local
// domain, is taken, and asks the caller for a serial check.
#pragma once
#include <cstdint>

#include "server/engine/engine_state.h"
#include "server/engine/query_processor.h"

// Writes the answer (the question echoed, QR and AA set) into reply and
// returns its length, or 0 for no answer. Sets handback->check_serial for
// the primary's NOTIFY; the check itself is never waited for.
int AnswerNotify(EngineState& state, const RequestInfo& info, RequestOutcome* handback, uint8_t* reply, int capacity,
                 const uint8_t* request, int request_length);
