/*
 * Checks text typed into forms before it is used: each reader trims blanks at both ends, applies
 * its own limits and hands over a value when they are met. The number, name and plain readers
 * leave their output untouched on refusal.
 */
#include "web/web_input.h"

#include "common/dns_message.h"

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ReadNumberField(std::string_view text, uint32_t min, uint32_t max, uint32_t* value) {
  text = TrimBlanks(text);
  // Ten digits hold the largest uint32_t, 4294967295, and cannot overflow the 64-bit sum; leading
  // zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n < min || n > max) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool ReadNameField(std::string_view text, std::string* name) {
  text = TrimBlanks(text);
  // "example.org." becomes "example.org", while a lone dot is kept as it is.
  if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return false;
  }
  if (!IsEncodableName(text.data(), text.size())) return false;
  name->assign(text);
  return true;
}

bool ReadAddressField(std::string_view text, IpAddress* address) {
  text = TrimBlanks(text);
  if (text.empty() || text.size() >= kIpTextSize) return false;
  // The copy supplies the closing zero that a string_view does not promise.
  return ParseIpAddress(std::string(text).c_str(), address, true);
}

bool ReadPlainField(std::string_view text, size_t max, std::string* value) {
  text = TrimBlanks(text);
  if (text.size() > max) return false;
  for (char c : text) {
    // Tabs inside the text are refused here; bytes from 0x80 up, as in UTF-8, pass. Empty text is
    // accepted.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < ' ' || u == 0x7f) return false;
  }
  value->assign(text);
  return true;
}
