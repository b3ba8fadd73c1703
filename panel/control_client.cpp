/*
 * Carries requests over one socket and one message buffer. A request is built in Link.buffer and
 * its reply arrives in the same place, so a reply must be read before the next request is built.
 * ServerTransact connects when there is no connection and closes it on failure; the sending
 * functions all end there and turn its result into their own return values.
 */
#include "panel/control_client.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/control_socket.h"

namespace {

struct PanelConnection {
  int fd = -1;
  ControlMessage buffer{};
};
PanelConnection Link;

// A counted string of commands 48 and 49: its length with the NUL, then the
// text and the NUL; a lone 0 for none.
void AppendCounted(std::string* request, const char* text) {
  if (text == nullptr) {
    request->push_back('\0');
    return;
  }
  // "DNS1" becomes the byte 5, the four letters and a NUL. An empty text becomes 1 and a NUL,
  // which keeps it apart from the lone 0 for none.
  request->push_back(static_cast<char>(strlen(text) + 1));
  request->append(text, strlen(text) + 1);
}

}  // namespace

ControlMessage& ControlBuffer() { return Link.buffer; }

void CloseServerConnection() {
  // An fd of -1 marks that there is no connection, so a second call does nothing.
  if (Link.fd >= 0) close(Link.fd);
  Link.fd = -1;
}

void DropClosedServerConnection() {
  if (Link.fd < 0) return;
  // The server never speaks unasked: anything readable between requests is
  // the end of a connection it closed (a restart, the idle bound).
  pollfd p = {Link.fd, POLLIN, 0};
  // The zero timeout makes this a look without waiting. poll also reports a hangup or error that
  // was not asked for, and these close the connection too.
  if (poll(&p, 1, 0) > 0) CloseServerConnection();
}

long ServerTransact(size_t length) {
  if (Link.fd < 0) {
    Link.fd = ConnectControlSocket(ControlSocketPath());
    if (Link.fd < 0) return -1;
  }
  long r = ControlTransact(Link.fd, &Link.buffer, length, sizeof Link.buffer);
  // The failed request is not sent again here; the next call starts on a new connection.
  if (r < 0) CloseServerConnection();
  return r;
}

namespace {

long Request(uint32_t code, uint32_t size, const void* payload, size_t length) {
  ControlMessage& m = Link.buffer;
  m.Code = code;
  m.Size = size;
  size_t sent = 0;
  if (payload != nullptr) {
    sent = length < sizeof m.Payload ? length : sizeof m.Payload;
    // memmove allows a payload that itself lies in the shared buffer.
    memmove(m.Payload, payload, sent);
  }
  return ServerTransact(kControlHeaderSize + sent);
}

}  // namespace

long SendHandleCommand(uint32_t code, uint32_t size, uint64_t handle) {
  ControlMessage& m = Link.buffer;
  m.Code = code;
  m.Size = size;
  memcpy(m.Payload, &handle, sizeof handle);
  return ServerTransact(kControlHeaderSize + sizeof handle);
}

uint64_t ReadHandleWord(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

int QueryServer(uint32_t code, uint32_t word, const void* payload, uint32_t min_size, void* destination,
                size_t capacity) {
  // word serves as size word and payload length; without a payload only the header is sent, and
  // word can be a plain argument.
  long r = Request(code, word, payload, word);
  if (r < 0) return -1;
  const ControlMessage& m = Link.buffer;
  if (r < static_cast<long>(kControlHeaderSize) || m.Code != kControlOk) return 0;
  // The check above keeps the subtraction from wrapping. A reply of 18 bytes holds 10 of payload,
  // so a size word of 12 gives 0.
  if (m.Size < min_size || m.Size > static_cast<unsigned long>(r) - kControlHeaderSize) return 0;
  if (destination != nullptr) memcpy(destination, m.Payload, m.Size < capacity ? m.Size : capacity);
  return 1;
}

int SendCommand(uint32_t code, uint32_t size, const void* payload) { return SendCommand(code, size, payload, size); }

int SendCommand(uint32_t code, uint32_t size, const void* payload, size_t payload_length) {
  long r = Request(code, size, payload, payload_length);
  if (r < 0) return -1;
  if (r < 4 || Link.buffer.Code != kControlOk) return 0;
  return static_cast<int>(r);
}

int WriteServerSetting(const char* section, const char* key, const char* value) {
  std::string request;
  AppendCounted(&request, section);
  AppendCounted(&request, key);
  AppendCounted(&request, value);
  // The counted strings carry their own lengths, so the size word stays 0 and the payload length
  // is passed separately.
  return SendCommand(kCmdWriteSetting, 0, request.data(), request.size());
}

int ReadServerSetting(const char* section, const char* key, char* text, size_t capacity) {
  std::string request;
  AppendCounted(&request, section);
  AppendCounted(&request, key);
  int r = QueryServer(kCmdReadSetting, static_cast<uint32_t>(request.size()), request.data(), 1, text, capacity);
  // Set after a failure too, when the rest of text is left as it was; look at the result before
  // using it.
  if (capacity > 0) text[capacity - 1] = '\0';
  return r;
}
