// The replies of the access list walk (control command 11), read into the
// texts the Security dialog shows. Kept apart from the dialog so the fuzz
// build can read replies without Qt.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One row of the list as its three column texts.
struct AccessRowText {
  std::string rights;  // "Q ", "Z ", "U" in this order, each when granted
  std::string first;   // address text, "*" for every address, or empty
  std::string last;    // address text or empty
};

// An IPv4 entry is the 24-byte record: Next handle (64 bits), Rights
// (char[8]), First and Last (32 bits, host order; 0 for none). An IPv6
// entry is that record with First = Last = 0xFFFFFFFF and the two
// addresses as text behind it, 40 bytes each (NUL-padded; the last empty
// for a single address).
constexpr size_t kAccessEntrySize = 24;
constexpr size_t kAccessIPv6FirstOffset = 24;
constexpr size_t kAccessIPv6LastOffset = 64;
constexpr size_t kAccessIPv6TextBytes = 40;
constexpr size_t kAccessIPv6ReplySize = 104;

// size: the reply's size word (the bytes of payload it holds). Returns
// false for a reply shorter than one entry (next 0), and for an IPv6
// entry whose texts are not two addresses of one family (next is still
// the handle behind it, so the walk can go on).
[[nodiscard]] bool ReadAccessReply(const uint8_t* payload, size_t size, uint64_t* next, AccessRowText* row);

// An access value naming a key ("Z U,key=NAME", "U,10.0.0.0/8,key=NAME").
// The walk leaves such entries out; a panel writing the list back keeps
// them as the file holds them, never as a row without its key.
bool IsKeyedAccessValue(std::string_view value);
// The keyed values among the stored ones, in their order.
std::vector<std::string> KeyedAccessValues(const std::vector<std::string>& stored);
