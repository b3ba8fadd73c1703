/*
 * Lists, opens, reads and closes the server's log files, each step being one request and one reply
 * over the control connection. Requests and replies share the single buffer that ControlBuffer
 * returns, so what a reply holds has to be copied out before the next command is sent. A search or
 * an open stream is known here only by its 64-bit handle word, which goes back with each further
 * command.
 */
#include "panel/log_requests.h"

#include <cstring>

#include "common/control_message.h"
#include "panel/control_client.h"

namespace {

constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr size_t kFindReplyLength = kControlHeaderSize + 8 + sizeof(LogFindData);

// The find data follows an 8-byte word, hence the offset. strnlen keeps a name that fills its
// field without a NUL from running past it.
void AddFoundName(const ControlMessage& m, std::vector<std::string>* names) {
  LogFindData data;
  memcpy(&data, m.Payload + 8, sizeof data);
  if ((data.Attributes & kDirectoryAttribute) != 0) return;
  names->emplace_back(data.FileName, strnlen(data.FileName, sizeof data.FileName));
}

}  // namespace

std::vector<std::string> ListServerLogFiles(bool* found, size_t limit) {
  std::vector<std::string> names;
  *found = false;
  ControlMessage& m = ControlBuffer();
  m.Code = kCmdFindFirstLog;
  m.Size = 0;
  static const char kPattern[] = "dns*.log";
  memcpy(m.Payload, kPattern, sizeof kPattern);
  long r = ServerTransact(kControlHeaderSize + sizeof kPattern);
  if (r != static_cast<long>(kFindReplyLength) || m.Code != kControlOk) return names;
  const uint64_t search = ReadHandleWord(m.Payload);
  if (search == ~uint64_t{0}) return names;
  *found = true;
  AddFoundName(m, &names);
  while (names.size() < limit) {
    r = SendHandleCommand(kCmdFindNextLog, 8, search);
    if (r != static_cast<long>(kFindReplyLength) || m.Code != kControlOk || m.Size == 0) break;
    AddFoundName(m, &names);
  }
  // Each way out of the loop comes through here, so a search that gave a handle is also closed.
  SendHandleCommand(kCmdFindCloseLog, 8, search);
  return names;
}

uint64_t OpenServerLog(const std::string& name) {
  ControlMessage& m = ControlBuffer();
  // Name, NUL, "r", NUL must fit the payload.
  if (name.empty() || name.size() + 3 > sizeof m.Payload) return 0;
  m.Code = kCmdOpenLog;
  m.Size = 0;
  memcpy(m.Payload, name.data(), name.size());
  // For the 7 bytes of "dns.log" the payload is 10 bytes long: name, NUL, r, NUL.
  memcpy(m.Payload + name.size(), "\0r\0", 3);
  long r = ServerTransact(kControlHeaderSize + name.size() + 3);
  if (r != 16 || m.Code != kControlOk) return 0;
  return ReadHandleWord(m.Payload);
}

bool ReadServerLogLine(uint64_t stream, std::string* line) {
  long r = SendHandleCommand(kCmdReadLogLine, 0, stream);
  const ControlMessage& m = ControlBuffer();
  if (r < static_cast<long>(kControlHeaderSize) || m.Code != kControlOk || m.Size == 0) return false;
  const char* text = reinterpret_cast<const char*>(m.Payload);
  // The text ends at the first NUL or at the received length, whichever comes first.
  line->assign(text, strnlen(text, static_cast<size_t>(r) - kControlHeaderSize));
  return true;
}

void CloseServerLog(uint64_t stream) { SendHandleCommand(kCmdCloseLog, 0, stream); }
