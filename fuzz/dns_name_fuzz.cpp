// Names arrive in every message from clients and upstream servers, with
// compression pointers the sender chooses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/dns_message.h"

namespace {

// Returns the decoded length; aborts unless the output is terminated
// within its size and the position is sane.
size_t Check(const uint8_t* data, size_t size, size_t position, char* out, size_t out_size, size_t* next) {
  *next = DecodeName(data, size, position, out, out_size);
  if (position >= size) {
    if (*next != position) abort();
  } else if (*next <= position || *next > size) {
    abort();
  }
  const void* nul = memchr(out, '\0', out_size);
  if (nul == nullptr) abort();
  size_t n = static_cast<size_t>(static_cast<const char*>(nul) - out);
  if (n > 0 && out[0] != '.') abort();
  for (size_t i = 0; i < n; i++) {
    if (out[i] >= 'A' && out[i] <= 'Z') abort();
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t position = 0; position <= std::min<size_t>(size, 64); position++) {
    char full[kNameBufferSize];
    char small[8];
    size_t next_full, next_small;
    size_t n_full = Check(data, size, position, full, sizeof full, &next_full);
    size_t n_small = Check(data, size, position, small, sizeof small, &next_small);
    // A smaller output cuts the text, never the walk through the message.
    if (next_small != next_full) abort();
    if (n_small != std::min(n_full, sizeof small - 1)) abort();
    if (memcmp(small, full, n_small) != 0) abort();
  }
  return 0;
}
