/*
 * Applies the edit to a scratch copy of the text and scans the result part by part, so a deletion
 * that joins two parts into too large a number is refused as well.
 */
#include "panel/address_check.h"

#include <algorithm>
#include <string>

bool AddressEditAllows(std::string_view text, size_t selection_start, size_t selection_end, size_t caret,
                       AddressEditKind kind, char character) {
  text = text.substr(0, kAddressEditMaxLength);
  if (kind == AddressEditKind::kCharacter) {
    if (text.size() >= kAddressEditMaxLength) return false;
    if (character == '.' && std::count(text.begin(), text.end(), '.') >= 3) return false;
  }
  std::string copy(text);
  size_t start = std::min(selection_start, copy.size());
  size_t end = std::clamp(selection_end, start, copy.size());
  caret = std::min(caret, copy.size());
  if (end > start) {
    copy.erase(start, end - start);
  } else if (kind == AddressEditKind::kBackspace) {
    if (caret > 0) copy.erase(caret - 1, 1);
  } else if (kind == AddressEditKind::kDelete) {
    if (caret < copy.size()) copy.erase(caret, 1);
  }
  if (kind == AddressEditKind::kCharacter) copy.insert(copy.begin() + static_cast<long>(start), character);

  unsigned part = 0;
  for (char c : copy) {
    if (c == '.') {
      part = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    // Deleting the dot of "25.6" gives "256": part runs 2, 25, 256 and the edit is refused.
    // Stopping there also keeps part from overflowing.
    part = part * 10 + static_cast<unsigned>(c - '0');
    if (part >= 256) return false;
  }
  return true;
}
