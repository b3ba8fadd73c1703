// A secondary reads the primary's reply to its SOA question, from the network.
#include <cstdint>
#include <cstdlib>

#include "server/zone/zone_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t serial = 0;
  bool truncated = false;
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  if (ReadSoaSerial(data, size, id, "home.lan", &serial, &truncated) && truncated) abort();
  return 0;
}
