// The local domain built from the machine itself, for a start without a
// zone file: SOA and NS for this host, "localhost", the automatic interface
// names, and an A record for every name of the system hosts file
// ($VELTRIN_HOSTS, default /etc/hosts).
#pragma once

// Adds the records to the live zone. Returns the number of A records taken
// from the hosts file; 0 when it cannot be opened (the other records stay).
int ImportHostsFile();
