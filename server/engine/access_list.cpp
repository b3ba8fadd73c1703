#include "server/service/configuration.h"

// Filled by the access list (rights per client address range); until then
// there is nothing to reload.
void LoadAccessList() {}
