// Dynamic updates of the local domain.
#pragma once
#include <cstdint>

struct EngineState;

// Applies an UPDATE message; returns the reply length (reply made with
// ErrorReply).
int ProcessUpdate(EngineState& state, uint8_t* reply, uint8_t* request, int request_length);
