// Automatic names: an A record for each local IPv4 address, named after the
// host and the kind of interface.
#pragma once

// Adds or replaces the interface names in the live zone. Returns the number
// of rows of the address table, 0 when it cannot be read.
int AddInterfaceNames();
