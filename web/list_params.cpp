/*
 * Turns texts from requests into values the pages can use, refusing a bad text instead of
 * converting the part that fits. The readers share no state, and those with an output pointer
 * write to it only on success.
 */
#include "web/list_params.h"

#include "common/address.h"

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsAddress(std::string_view text) {
  // Too long for any address. The copy below supplies the terminating zero that a view does not
  // have.
  if (text.size() >= kIpTextSize) return false;
  IpAddress address;
  return ParseIpAddress(std::string(text).c_str(), &address, true) != 0;
}

}  // namespace

bool ReadHandleParam(std::string_view text, uint64_t* handle) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication so that n cannot wrap: 18446744073709551615 passes, while a
    // last digit of 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (n == 0) return false;
  *handle = n;
  return true;
}

bool ReadBlockListParam(std::string_view text, int* view) {
  if (text == "domain") {
    *view = 2;
  } else if (text == "hosts") {
    *view = 3;
  } else {
    return false;
  }
  return true;
}

BlockNameFault ReadBlockNameField(std::string_view text, std::string* name) {
  text = TrimBlanks(text);
  if (text.empty()) return BlockNameFault::kEmpty;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return BlockNameFault::kBadText;
  }
  // The server stores the entry without these, so they do not count.
  std::string_view stored = text;
  while (stored.size() >= 2 && stored[0] == '*' && stored[1] == '.') stored.remove_prefix(2);
  while (!stored.empty() && stored.back() == '.') stored.remove_suffix(1);
  if (stored.empty() || stored[0] == '#') return BlockNameFault::kBadText;
  if (stored.size() > 255) return BlockNameFault::kTooLong;
  if (IsAddress(stored)) return BlockNameFault::kAddress;
  // The checks ran on the stored form, but the caller gets the trimmed text with its "*." and
  // final dots: "*.example.com." is checked as "example.com" and returned whole.
  name->assign(text);
  return BlockNameFault::kNone;
}

int ReadRefreshCount(std::string_view text) {
  // Six digits give at most 999999, which an int holds.
  if (text.empty() || text.size() > 6) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string_view ReadServiceVerb(std::string_view text) {
  // The view points into the caller's text and lasts no longer than it.
  if (text == "start" || text == "stop") return text;
  return {};
}
