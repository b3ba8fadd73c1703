// Form fields of the web panel come from any browser that reaches it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/web_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t number;
  if (ReadNumberField(text, 0, 65535, &number) && number > 65535) abort();
  std::string name;
  if (ReadNameField(text, &name) && (name.empty() || name.size() > 253 || name.find(' ') != std::string::npos)) abort();
  IpAddress address;
  (void)ReadAddressField(text, &address);
  std::string value;
  if (ReadPlainField(text, 255, &value) && (value.size() > 255 || value.find('\n') != std::string::npos)) abort();
  return 0;
}
