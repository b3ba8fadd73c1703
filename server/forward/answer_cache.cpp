#include "server/forward/answer_cache.h"

// The cache is not built yet: every lookup finds nothing.
int CacheLookupAddress(const char*, int, uint8_t**, uint8_t*, uint16_t) { return 0; }
int CacheLookupNS(const char*, int, uint8_t**, uint8_t*) { return 0; }
int CacheLookupPTR(const char*, int, uint8_t**, uint8_t*) { return 0; }
int CacheLookupMX(const char*, int, uint8_t**, uint8_t*) { return 0; }
int CacheLookupSRV(const char*, int, uint8_t**, uint8_t*) { return 0; }
int CacheLookupCNAME(const char*, int, uint8_t**, uint8_t*, uint16_t, uint32_t*) { return 0; }
