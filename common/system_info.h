// The running system, the program's own folder, and the administrator tests.
#pragma once
#include "platform/credentials.h"

// Writes the program's folder with its trailing "/" into buffer and returns
// its length; 0 when the path cannot be obtained.
int ModuleDirectory(char* buffer, int size);

// Cuts a path of `length` characters in place behind its last "/" (which
// stays); a path without "/" becomes empty. Returns the new length.
int CutToDirectory(char* path, int length);

// 1 when the server may run: effective uid 0, or both CAP_NET_BIND_SERVICE
// and CAP_NET_ADMIN in the effective set.
int IsProcessAdmin();

// 1 when the token is uid 0 or holds (as primary or supplementary group) a
// group named in the setting "AdminGroups" (comma list, default
// "sudo,wheel"). A null token tests the user running this process.
int IsAdminToken(const PeerToken* token);
