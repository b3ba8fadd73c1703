// The external servers as the Preferences sheet edits them: field n (1-4)
// is the settings values "DNSn" and "DNS-Namen" and slot n-1 of the
// settings record. The record that command 1 gives holds IPv4 addresses
// only (0 for an IPv6 server) and closes the servers up, so the fields are
// read by key, and the record sent back is slotted by field: the server
// writes slot k to "DNS<k+1>" and keeps an IPv6 value there that the
// record leaves 0.
#pragma once
#include <string>

#include "common/address.h"
#include "common/server_settings.h"

struct ForwarderFields {
  std::string address[4];  // IPv4 or IPv6 text; empty for none
  std::string name[4];     // the name checked against a TLS certificate
};

// The address a field's text names: false for an empty text, one that is
// no address, and 0.0.0.0 or ::, all of which the server reads as no server.
// An IPv6 link-local address may name its interface ("fe80::1%eth0").
[[nodiscard]] bool ForwarderAddress(const std::string& text, IpAddress* address);

// Slot k of the record from field k+1: DnsAddr the IPv4 address or 0,
// DnsName the name (none for a field without a server, so a stale name
// never meets a server put there later), DnsPort 53; DnsCount the fields
// that name a server.
void PutForwarderSlots(const ForwarderFields& fields, ServerSettings* settings);

// The eight values by command 48 (addresses in their usual form; a value
// that is no server reads as none). False when one could not be read.
[[nodiscard]] bool ReadForwarderFields(ForwarderFields* fields);

// Command 49 for "DNS1" … "DNS4": the address in its usual form, or no
// value for a field without a server. Sent before the record, whose
// replacement makes the server read the file again.
void WriteForwarderAddresses(const ForwarderFields& fields);

// With servers from the settings file (AutoDNS 0), reads the fields and
// slots the record by them; false, the record untouched, otherwise.
bool SlotForwardersByKey(ServerSettings* settings, ForwarderFields* fields);
