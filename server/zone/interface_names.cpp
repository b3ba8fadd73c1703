#include "server/zone/interface_names.h"

// Placeholder until the automatic names fill it: adds nothing.
int AddInterfaceNames() { return 0; }
