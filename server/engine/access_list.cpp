#include "server/engine/access_list.h"

std::mutex AccessLock;

// Placeholder until the access list lands.
void LoadAccessList() {}
int CheckAccess(uint32_t, char) { return 1; }
int ParseAccessEntry(const char*, AccessEntry*) { return 0; }
void ResetAccessList() {}
