// The domains the machine's own files give, read at start-up and after
// address changes.
#pragma once

// Each writes a domain into the 256-byte buffer and returns its length, 0
// when there is none: the domain of the host's own fully qualified name, and
// the "domain" (or else the first "search") entry of resolv.conf.
int ReadHostDomain(char* buffer);
int ReadResolverDomain(char* buffer);
