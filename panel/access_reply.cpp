/*
 * Decodes one access entry from a reply payload into the texts a list row shows, and picks out
 * stored values that name a key. The payload size decides between the IPv4 layout with binary
 * addresses and the larger IPv6 one with address texts. Contents are checked before use, and the
 * cursor is handed back even when the entry itself can't be read.
 */
#include "panel/access_reply.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/address.h"
#include "panel/ip_text.h"

namespace {

// Bounds the scan of the rights text, which may fill its field without a NUL.
constexpr size_t kRightsLimit = 7;

// A NUL-terminated text of the field read as an address and written in
// its usual form; false when it is no address or fills the field unended.
bool ReadAddressText(const uint8_t* field, IpAddress* address, std::string* text) {
  const char* chars = reinterpret_cast<const char*>(field);
  const size_t length = strnlen(chars, kAccessIPv6TextBytes);
  if (length == kAccessIPv6TextBytes) return false;
  if (!ParseWholeIpText(std::string(chars, length), address)) return false;
  char formatted[kIpTextSize];
  *text = FormatIpAddress(*address, formatted);
  return true;
}

std::string HostOrderText(uint32_t address) {
  char text[kIPv4TextSize];
  return FormatIPv4(htonl(address), text);
}

}  // namespace

bool ReadAccessReply(const uint8_t* payload, size_t size, uint64_t* next, AccessRowText* row) {
  *next = 0;
  if (size < kAccessEntrySize) return false;
  // Copied before any check of the contents can fail, so the caller can step past an unreadable
  // entry.
  memcpy(next, payload, 8);
  const char* rights = reinterpret_cast<const char*>(payload + 8);
  row->rights.assign(rights, strnlen(rights, kRightsLimit));
  row->first.clear();
  row->last.clear();
  if (size >= kAccessIPv6ReplySize) {
    IpAddress first, last;
    if (!ReadAddressText(payload + kAccessIPv6FirstOffset, &first, &row->first)) return false;
    // An empty last text is a single address, not an error.
    if (payload[kAccessIPv6LastOffset] == 0) return true;
    return ReadAddressText(payload + kAccessIPv6LastOffset, &last, &row->last) && IsIPv4(first) == IsIPv4(last);
  }
  uint32_t first, last;
  memcpy(&first, payload + 16, 4);
  memcpy(&last, payload + 20, 4);
  // Two zeros mean any address; a single zero leaves just that end blank.
  if (first == 0 && last == 0) {
    row->first = "*";
  } else {
    if (first != 0) row->first = HostOrderText(first);
    if (last != 0) row->last = HostOrderText(last);
  }
  return true;
}

// Tries the text behind each comma, after blanks and in either case. In "Q,*, KEY=abc" the first
// comma yields "*, K" and the second "KEY=", which matches.
bool IsKeyedAccessValue(std::string_view value) {
  size_t comma = value.find(',');
  while (comma != std::string_view::npos) {
    std::string_view rest = value.substr(comma + 1);
    size_t blanks = rest.find_first_not_of(" \t");
    if (blanks != std::string_view::npos && rest.size() - blanks >= 4) {
      std::string_view word = rest.substr(blanks, 4);
      if ((word[0] | 0x20) == 'k' && (word[1] | 0x20) == 'e' && (word[2] | 0x20) == 'y' && word[3] == '=') return true;
    }
    comma = value.find(',', comma + 1);
  }
  return false;
}

std::vector<std::string> KeyedAccessValues(const std::vector<std::string>& stored) {
  std::vector<std::string> keyed;
  for (const std::string& value : stored) {
    if (IsKeyedAccessValue(value)) keyed.push_back(value);
  }
  return keyed;
}
