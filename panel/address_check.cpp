/*
 * Decides whether one edit may go ahead by making it on a copy and asking whether the result can
 * still grow into an address. EditedCopy builds that copy; IsDottedStart and IsIPv6Start then
 * judge it as a beginning, so unfinished text and the empty text pass. Nothing is kept between
 * calls, and the caller's own text is never changed here.
 */
#include "panel/address_check.h"

#include <algorithm>
#include <string>

namespace {

// The text as the edit would leave it.
std::string EditedCopy(std::string_view text, size_t selection_start, size_t selection_end, size_t caret,
                       AddressEditKind kind, char character) {
  std::string copy(text);
  // Positions are pulled into the text first. A selection that ends before it starts becomes
  // empty, and erase and insert stay within the copy.
  size_t start = std::min(selection_start, copy.size());
  size_t end = std::clamp(selection_end, start, copy.size());
  caret = std::min(caret, copy.size());
  // With a selection, Backspace and Delete remove just that, and a typed character takes its
  // place.
  if (end > start) {
    copy.erase(start, end - start);
  } else if (kind == AddressEditKind::kBackspace) {
    if (caret > 0) copy.erase(caret - 1, 1);
  } else if (kind == AddressEditKind::kDelete) {
    if (caret < copy.size()) copy.erase(caret, 1);
  }
  if (kind == AddressEditKind::kCharacter) copy.insert(copy.begin() + static_cast<long>(start), character);
  return copy;
}

// Digits and dots, every part a number below 256.
bool IsDottedStart(std::string_view text) {
  unsigned part = 0;
  for (char c : text) {
    if (c == '.') {
      // Empty parts pass, so the number between two dots can be deleted and typed again.
      part = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    part = part * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so part never exceeds 2559 and cannot overflow: "25" followed by 6
    // makes 256 and is refused.
    if (part >= 256) return false;
  }
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsInterfaceNameCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.';
}

bool IsIPv6Start(std::string_view text) {
  const size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view scope = text.substr(percent + 1);
    // An address must stand before the '%', but the name behind it may still be empty while it is
    // being typed.
    if (percent == 0 || scope.size() > 15) return false;
    if (!std::all_of(scope.begin(), scope.end(), IsInterfaceNameCharacter)) return false;
    text = text.substr(0, percent);
  }
  if (text.find(":::") != std::string_view::npos) return false;
  const size_t gap = text.find("::");
  const bool compressed = gap != std::string_view::npos;
  if (compressed && text.find("::", gap + 1) != std::string_view::npos) return false;
  // A single colon cannot open the text; "::" can.
  if (text.size() >= 2 && text[0] == ':' && text[1] != ':') return false;
  size_t colons = 0, groups = 0, digits = 0;
  for (char c : text) {
    if (c == ':') {
      colons++;
      digits = 0;
      continue;
    }
    if (!IsHexDigit(c)) return false;
    // The first digit after a colon opens a group: "fe80::1" counts two groups and two colons.
    if (digits++ == 0) groups++;
    if (digits > 4) return false;
  }
  // A "::" stands for at least one group, which leaves seven to write; "1:2:3:4:5:6:7::" reaches
  // the eight colons.
  return compressed ? colons <= 8 && groups <= 7 : colons <= 7 && groups <= 8;
}

}  // namespace

bool AddressEditAllows(std::string_view text, size_t selection_start, size_t selection_end, size_t caret,
                       AddressEditKind kind, char character) {
  text = text.substr(0, kAddressEditMaxLength);
  if (kind == AddressEditKind::kCharacter) {
    if (text.size() >= kAddressEditMaxLength) return false;
    if (character == '.' && std::count(text.begin(), text.end(), '.') >= 3) return false;
  }
  return IsDottedStart(EditedCopy(text, selection_start, selection_end, caret, kind, character));
}

bool IpEditAllows(std::string_view text, size_t selection_start, size_t selection_end, size_t caret,
                  AddressEditKind kind, char character) {
  text = text.substr(0, kIpEditMaxLength);
  if (kind == AddressEditKind::kCharacter && text.size() >= kIpEditMaxLength) return false;
  const std::string copy = EditedCopy(text, selection_start, selection_end, caret, kind, character);
  const bool dotted = std::count(copy.begin(), copy.end(), '.') <= 3 && IsDottedStart(copy);
  return dotted || IsIPv6Start(copy);
}
