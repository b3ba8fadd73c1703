// Access list values come from the settings file, written by the panel, by
// hand or through the control socket.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/engine/access_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  AccessEntry entry;
  if (ParseAccessEntry(text.c_str(), &entry)) {
    if (memchr(entry.Rights, '\0', sizeof entry.Rights) == nullptr) abort();
    if (entry.Next != 0) abort();
    if (entry.First == 0 && entry.Last != 0) abort();  // folded into a single address
  }
  return 0;
}
