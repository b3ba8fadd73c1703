// DNS wire pieces as byte strings, for tests that play a peer by hand.
#pragma once
#include <cstdint>
#include <string>

#include "common/dns_message.h"

namespace wire_bytes {

using Bytes = std::string;

inline Bytes U16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline Bytes U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v)); }
inline Bytes Name(const std::string& text) {
  uint8_t buffer[300];
  uint8_t* end = EncodeName(buffer, text.c_str(), text.size());
  return Bytes(reinterpret_cast<char*>(buffer), static_cast<size_t>(end - buffer));
}

}  // namespace wire_bytes
