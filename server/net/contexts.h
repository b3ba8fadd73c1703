// The life of a request context: made for each UDP request and TCP client
// connection, and freed with everything it owns.
#pragma once
#include "server/net/request_context.h"

// A zeroed context with no sockets; nullptr without memory.
RequestContext* NewContext();
void FreeContext(RequestContext* context);
