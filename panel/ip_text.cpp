/*
 * Lets ParseIpAddress judge a text only after its characters, up to a '%' where a scope is
 * allowed, have passed.
 */
#include "panel/ip_text.h"

bool ParseWholeIpText(const std::string& text, IpAddress* address, bool allow_scope) {
  const size_t end = allow_scope ? text.find('%') : std::string::npos;
  const std::string plain = text.substr(0, end);
  if (plain.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  return ParseIpAddress(text.c_str(), address, allow_scope) == 1;
}
