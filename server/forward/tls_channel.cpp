#include "server/forward/tls_channel.h"

// TLS arrives with its own work; until then no credentials can be had and
// forwarding with "UseTLS" fails (never falls back to plain text).
bool AcquireCredentials(RequestContext*) { return false; }
