/*
 * Holds unserved bytes between start and end of one heap buffer that the TcpInput owns.
 */
#include "server/net/tcp_input.h"

#include <cstdlib>
#include <cstring>

#include "common/dns_message.h"

bool OpenTcpInput(TcpInput* input) {
  *input = {};
  input->data = static_cast<uint8_t*>(malloc(kTcpInputStart));
  if (input->data == nullptr) return false;
  input->capacity = kTcpInputStart;
  return true;
}

void FreeTcpInput(TcpInput* input) {
  free(input->data);
  *input = {};
}

int WholeTcpRequest(const TcpInput& input) {
  size_t held = input.end - input.start;
  if (held < 2) return -1;
  size_t length = Get16(input.data + input.start);
  // The two prefix bytes are not part of the length returned, which may be 0.
  return held >= 2 + length ? static_cast<int>(length) : -1;
}

bool MakeTcpInputRoom(TcpInput* input) {
  size_t held = input->end - input->start;
  if (input->start > 0) {
    memmove(input->data, input->data + input->start, held);
    input->start = 0;
    input->end = held;
  }
  // A prefix announcing 5000 bytes needs 5002; with no prefix yet, two are enough.
  size_t need = held >= 2 ? 2 + static_cast<size_t>(Get16(input->data)) : 2;
  if (need > input->capacity) {
    auto* grown = static_cast<uint8_t*>(realloc(input->data, need));
    // A failed realloc leaves the old buffer valid and still owned by input.
    if (grown == nullptr) return false;
    input->data = grown;
    input->capacity = need;
  }
  return input->end < input->capacity;
}
