// DNS over TLS towards the external servers.
#pragma once

#include "server/engine/request_context.h"

// Client credentials for the handshakes of one connection; false when they
// cannot be had.
bool AcquireCredentials(RequestContext* context);
