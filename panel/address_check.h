// The acceptance rule of the dotted IPv4 input fields: every key press and
// pasted character is tried on a copy of the text first, and refused when
// any dotted part would stop being a number below 256.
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
