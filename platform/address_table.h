// The system's IPv4 address table, read over rtnetlink.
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
