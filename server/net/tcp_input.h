// What a TCP client connection has read and not served yet: framed
// requests taken with one receive each time the socket is readable, the
// last of them perhaps still partial.
#pragma once
#include <cstddef>
#include <cstdint>

// The buffer a connection starts with; it grows only for a request longer
// than it, up to one whole 65535-byte message and its prefix.
constexpr size_t kTcpInputStart = 4096;
constexpr size_t kTcpInputMost = 2 + 65535;

struct TcpInput {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t start = 0;  // the first byte not served
  size_t end = 0;    // one past the last byte read
  // Monotonic ms by which the partial request at start must be whole
  // (0: none begun).
  uint64_t deadline = 0;
};

// False without memory.
bool OpenTcpInput(TcpInput* input);
void FreeTcpInput(TcpInput* input);
// The message length of the whole request at start, or -1 when it has not
// all arrived.
int WholeTcpRequest(const TcpInput& input);
// Space after end for the next receive: served bytes are dropped from the
// front, and the buffer grows when the partial request needs more. False
// without memory.
bool MakeTcpInputRoom(TcpInput* input);
