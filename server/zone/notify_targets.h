// The "Notify" list: where our NOTIFY messages go.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"

constexpr uint16_t kNotifyPort = 53;
// More than a small network has secondaries; the rest is left out.
constexpr size_t kMaxNotifyTargets = 16;

struct NotifyTarget {
  IpAddress address;
  uint16_t port;  // host order
};

// Comma-separated items, blanks around them ignored: "192.0.2.7",
// "192.0.2.7:5301", "fd00::7", "[fd00::7]:5301" (a link-local address with
// its "%interface"). An item that is not an address (or is 0.0.0.0 or ::),
// has a port outside 1 to 65535, repeats one before it, or comes after the
// first kMaxNotifyTargets goes to bad, as written, and is left out.
std::vector<NotifyTarget> ParseNotifyTargets(const std::string& text, std::vector<std::string>* bad);
