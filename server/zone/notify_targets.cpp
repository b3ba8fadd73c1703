/*
 * Turns the comma-separated notify setting into a list of addresses and ports. ParseNotifyTargets
 * cuts and trims the items, ReadItem splits address from port, and ReadPort checks the digits.
 * Nothing is kept between calls, and one bad item does not stop the rest.
 */
#include "server/zone/notify_targets.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Decimal 1 to 65535, nothing else.
bool ReadPort(const std::string& text, uint16_t* port) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ReadItem(const std::string& item, NotifyTarget* target) {
  std::string address = item;
  target->port = kNotifyPort;
  if (!item.empty() && item[0] == '[') {
    // "[fd00::7]:5301" has its bracket at 8: the address is the 7 characters from 1, the rest
    // ":5301".
    size_t close = item.find(']');
    if (close == std::string::npos) return false;
    address = item.substr(1, close - 1);
    std::string rest = item.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !ReadPort(rest.substr(1), &target->port))) return false;
    // Brackets are for IPv6 text only.
    if (address.find(':') == std::string::npos) return false;
  } else if (size_t colon = item.find(':');
             colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
    // One colon: IPv4 with a port (IPv6 text holds two at least).
    address = item.substr(0, colon);
    if (!ReadPort(item.substr(colon + 1), &target->port)) return false;
  }
  if (address.empty() || address.size() >= kIpTextSize) return false;
  return ParseIpAddress(address.c_str(), &target->address, true) && !IsUnspecified(target->address);
}

}  // namespace

std::vector<NotifyTarget> ParseNotifyTargets(const std::string& text, std::vector<std::string>* bad) {
  std::vector<NotifyTarget> targets;
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop. After a trailing comma start equals
  // size, and the empty item is skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    NotifyTarget target;
    bool ok = ReadItem(item, &target) && targets.size() < kMaxNotifyTargets;
    for (const NotifyTarget& t : targets) {
      if (ok && t.port == target.port && SameIp(t.address, target.address)) ok = false;
    }
    if (ok) {
      targets.push_back(target);
    } else if (bad != nullptr) {
      bad->push_back(item);
    }
  }
  return targets;
}
