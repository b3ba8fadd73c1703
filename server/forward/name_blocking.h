// Answers for blocked names.
#pragma once
#include <cstdint>

// When blocking is on and the name is blocked: writes one A or AAAA record
// with the block address at *pos (if it fits before end), moves *pos,
// increases *count and returns 1. Else 0 and nothing is written.
int WriteBlockedAnswer(uint16_t type, const char* name, int length, uint8_t** pos, uint8_t* end,
                       uint32_t* count);

// Writes the domain block list when it has changed since the last save.
int SaveDomainList();
