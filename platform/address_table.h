// The system's IPv4 and IPv6 address tables, read over rtnetlink.
#pragma once
#include <cstdint>
#include <vector>

struct AddressRow {
  uint32_t address;  // network byte order
  uint32_t interface_index;
  uint8_t prefix_length;
};

// Fills rows in the kernel's table order. False when the table cannot be read.
[[nodiscard]] bool ReadIPv4AddressTable(std::vector<AddressRow>* rows);

struct Address6Row {
  uint8_t address[16];
  uint32_t interface_index;
  uint8_t prefix_length;
  uint8_t scope;   // RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_HOST
  uint32_t flags;  // IFA_F_TEMPORARY, IFA_F_DEPRECATED, IFA_F_TENTATIVE, …
};

// Fills rows in the kernel's table order. False when the table cannot be
// read; true with no rows when the kernel has no IPv6.
[[nodiscard]] bool ReadIPv6AddressTable(std::vector<Address6Row>* rows);
