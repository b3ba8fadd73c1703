// The thread that follows the host's IPv4 addresses.
#pragma once

// Until StopFlag is set: names ("AutoIf"), external servers ("AutoDNS") and
// the DHCP domain at start and after every IPv4 address change; after a
// change also the host's subnets for the access rule and a rebind request
// (1) to the main loop. Looks at StopFlag at least once a second.
void AddressWatchThread();
// Starts AddressWatchThread unless StopFlag is set or it runs already. The
// thread lives in the network namespace of the caller.
void StartAddressWatch();
void JoinAddressWatch();
