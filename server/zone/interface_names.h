// Automatic names: an A record for each local IPv4 address and an AAAA
// record for each global IPv6 one, named after the host and the kind of
// interface, and the watch that keeps the zone, the
// external servers, the DHCP domain and the listeners in step with the
// host's addresses.
#pragma once
#include <string>
#include <vector>

#include "common/address.h"
#include "server/config/configuration.h"

// Adds or replaces the interface names in the live zone, for the addresses
// of the calling thread's network namespace. With H the host name up to its
// first "." ($VELTRIN_HOSTNAME when set, else the system's) and D the local
// domain, in table order (0.0.0.0 and 127.0.0.1 left out): the first address
// is H.D, the first later one on Ethernet H-lan.D, the first later one on a
// wireless interface H-wifi.D, any other H-N.D with N the interface index.
// A name that held another address is replaced and the zone file written.
// Every global IPv6 address in use (scope universe, not link-local, not
// temporary, deprecated or tentative; ULA counts) gets an AAAA record under
// the name of its interface's first IPv4 address, or the rule's next name
// when the interface has none; AAAA records of these names whose address
// went away are removed. Returns the number of rows of the IPv4 address
// table, 0 when it cannot be read.
int AddInterfaceNames();

// The usable servers among resolv.conf "nameserver" words, in order, at
// most max (at most 4) into found: IPv4 or IPv6 text, a link-local IPv6 one
// with its interface ("fe80::1%eth0", the interface must exist). Left out:
// 0.0.0.0, ::, 127.0.0.1, ::1, a link-local address without its interface
// (no packet can leave for it) and text that does not parse.
int SystemServersOf(const std::vector<std::string>& words, int max, IpAddress* found);

// Fills the server slots from 0 (config.upstream.address, and
// settings.DnsAddr: the IPv4 address, 0 for an IPv6 one) with the
// SystemServersOf of $VELTRIN_RESOLV_CONF (default /etc/resolv.conf);
// DnsPort of those slots becomes 53. Returns the count, 0 when the file
// cannot be read. DnsCount is the caller's to set.
int ReadSystemDnsServers(int max, ServerConfig& config);

// What the zone and the forwarder take from the system: interface names
// ("AutoIf"), external servers ("AutoDNS") and the DHCP domain.
void RefreshFromSystem();
