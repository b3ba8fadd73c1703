// Lookups in the answer cache. Each writes the records it finds for the
// name (lower-case, no trailing dot) at *pos, never past end, moves *pos
// behind them and returns how many it wrote.
#pragma once
#include <cstdint>

int CacheLookupAddress(const char* name, int length, uint8_t** pos, uint8_t* end, uint16_t type);
int CacheLookupNS(const char* name, int length, uint8_t** pos, uint8_t* end);
int CacheLookupPTR(const char* name, int length, uint8_t** pos, uint8_t* end);
int CacheLookupMX(const char* name, int length, uint8_t** pos, uint8_t* end);
int CacheLookupSRV(const char* name, int length, uint8_t** pos, uint8_t* end);
// chase_type 0: no chase; A or AAAA: the targets' addresses follow, counted
// in *chased. Returns the CNAME records written.
int CacheLookupCNAME(const char* name, int length, uint8_t** pos, uint8_t* end,
                     uint16_t chase_type, uint32_t* chased);
