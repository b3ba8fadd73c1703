// The pass over every relayed reply: TTL clamp, block rewrite, caching.
#pragma once
#include <cstdint>

void ScanForwardedReply(uint8_t* reply, int length);
