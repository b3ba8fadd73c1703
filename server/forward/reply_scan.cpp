#include "server/forward/reply_scan.h"

// Filled by the reply scan; until then replies are relayed as they came.
void ScanForwardedReply(uint8_t*, int) {}
