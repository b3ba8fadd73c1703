/*
 * Moves the four external servers between the dialog's texts, the settings record and the server's
 * stored values. ForwarderAddress decides on each of these paths whether a text names a server, so
 * they agree on which fields are empty. Values are read and written one request at a time, so a
 * run can stop or be refused partway.
 */
#include "panel/forwarder_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/control_message.h"
#include "panel/control_client.h"
#include "panel/ip_text.h"

namespace {

constexpr char kSection[] = "Quorin";

std::string Key(const char* stem, int field) {
  char key[16];
  snprintf(key, sizeof key, "%s%d", stem, field);
  return key;
}

bool ReadValue(const std::string& key, std::string* value) {
  char text[kControlMessageSize - kControlHeaderSize];
  if (ReadServerSetting(kSection, key.c_str(), text, sizeof text) != 1) return false;
  *value = text;
  return true;
}

}  // namespace

bool ForwarderAddress(const std::string& text, IpAddress* address) {
  return ParseWholeIpText(text, address, true) && !IsUnspecified(*address);
}

void PutForwarderSlots(const ForwarderFields& fields, ServerSettings* settings) {
  settings->DnsCount = 0;
  for (int k = 0; k < 4; k++) {
    IpAddress address;
    const bool used = ForwarderAddress(fields.address[k], &address);
    // An IPv6 server leaves 0 here but is still counted and keeps its port and name.
    settings->DnsAddr[k] = used ? IPv4Of(address) : 0;
    // Cleared before the test for an unused field; the zeros also end a name that is cut to fit
    // below.
    memset(settings->DnsName[k], 0, sizeof settings->DnsName[k]);
    if (!used) continue;
    settings->DnsCount++;
    settings->DnsPort[k] = 53;
    const std::string& name = fields.name[k];
    memcpy(settings->DnsName[k], name.data(), std::min(name.size(), sizeof settings->DnsName[k] - 1));
  }
}

bool ReadForwarderFields(ForwarderFields* fields) {
  // Filled apart from the caller's fields, which stay as they were when any of the eight reads
  // fails.
  ForwarderFields read;
  for (int k = 0; k < 4; k++) {
    std::string text;
    if (!ReadValue(Key("DNS", k + 1), &text) || !ReadValue(Key("DNS-Name", k + 1), &read.name[k])) return false;
    IpAddress address;
    char formatted[kIpTextSize];
    if (ForwarderAddress(text, &address)) read.address[k] = FormatIpAddress(address, formatted);
  }
  *fields = read;
  return true;
}

void WriteForwarderAddresses(const ForwarderFields& fields) {
  for (int k = 0; k < 4; k++) {
    IpAddress address;
    char formatted[kIpTextSize];
    // A null value makes WriteServerSetting delete the key.
    const char* value = ForwarderAddress(fields.address[k], &address) ? FormatIpAddress(address, formatted) : nullptr;
    // Refusals are silent: the next opening shows what the server kept.
    WriteServerSetting(kSection, Key("DNS", k + 1).c_str(), value);
  }
}

bool SlotForwardersByKey(ServerSettings* settings, ForwarderFields* fields) {
  // With AutoDNS set, no request is sent at all.
  if (settings->AutoDNS != 0 || !ReadForwarderFields(fields)) return false;
  PutForwarderSlots(*fields, settings);
  return true;
}
