// Dynamic updates of the local domain.
#pragma once
#include <cstdint>

struct RequestContext;

// Applies an UPDATE message; returns the reply length (reply made with
// ErrorReply).
int ProcessUpdate(RequestContext* context, uint8_t* reply, int capacity, uint8_t** big_cell, uint8_t* request,
                  int request_length);
