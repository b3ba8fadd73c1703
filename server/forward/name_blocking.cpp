#include "server/forward/name_blocking.h"

// The block lists are not built yet: nothing is blocked.
int WriteBlockedAnswer(uint16_t, const char*, int, uint8_t**, uint8_t*, uint32_t*) { return 0; }

int SaveDomainList() { return 0; }
