// The acceptance rules of the address input fields: every key press and
// pasted character is tried on a copy of the text first, and refused when
// the text could no longer become an address (for dotted IPv4: when any
// part would stop being a number below 256).
#pragma once
#include <cstddef>
#include <string_view>

enum class AddressEditKind { kCharacter, kBackspace, kDelete };

constexpr size_t kAddressEditMaxLength = 15;

// text: the field's text; [selection_start, selection_end) the selection,
// caret the cursor position (both clamped to the text); character: the typed
// character for kCharacter ('.' or a digit).
[[nodiscard]] bool AddressEditAllows(std::string_view text, size_t selection_start, size_t selection_end, size_t caret,
                                     AddressEditKind kind, char character);

// "fe80::1%" and an interface name of at most 15 characters.
constexpr size_t kIpEditMaxLength = 39 + 1 + 15;

// The rule of fields that take IPv4 or IPv6 text: the text after the edit
// must be the start of a dotted IPv4 address (as above) or of IPv6 text:
// hex groups of at most four digits, one "::" at most, no more groups than
// an address holds, and behind a '%' an interface name.
[[nodiscard]] bool IpEditAllows(std::string_view text, size_t selection_start, size_t selection_end, size_t caret,
                                AddressEditKind kind, char character);
