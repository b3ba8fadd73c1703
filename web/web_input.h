// The checks the forms share, the same ones the Qt panel and rivlet apply.
// Each returns false for text that must not reach the server; the page then
// shows the field again with its message.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"

// Decimal digits only (blanks around them dropped), within [min, max].
[[nodiscard]] bool ReadNumberField(std::string_view text, uint32_t min, uint32_t max, uint32_t* value);
// A DNS name as text: labels of 1 to 63 characters, 253 in all, no blanks
// or control characters; one trailing dot is dropped.
[[nodiscard]] bool ReadNameField(std::string_view text, std::string* name);
// IPv4 or IPv6 text (an IPv6 link-local one may name its interface).
[[nodiscard]] bool ReadAddressField(std::string_view text, IpAddress* address);
// Text for a settings value: no line breaks or control characters, at most
// max bytes.
[[nodiscard]] bool ReadPlainField(std::string_view text, size_t max, std::string* value);
