// The pass over every relayed reply: TTL clamp, block rewrite, and caching
// of what the reply may speak about (its question's CNAME chain and that
// chain's in-domain glue); the rest is relayed but never cached.
#pragma once
#include <cstdint>

void ScanForwardedReply(uint8_t* reply, int length);
