// Access list walk replies come from the control socket; the panel tells
// the families apart by the size word and must never read past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "panel/access_reply.h"
#include "panel/ip_text.h"

namespace {

int Family(const std::string& text) {
  IpAddress address;
  if (!ParseWholeIpText(text, &address)) return 0;
  return IsIPv4(address) ? 4 : 6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that ASan sees any read behind the size word.
  std::vector<uint8_t> payload(data, data + size);
  uint64_t next = 1;
  AccessRowText row;
  const bool read = ReadAccessReply(payload.data(), size, &next, &row);
  if (size < kAccessEntrySize) {
    if (read || next != 0) abort();
    return 0;
  }
  uint64_t handle;
  memcpy(&handle, data, 8);
  if (next != handle) abort();
  if (!read) return 0;
  if (row.rights.size() > 7 || row.rights.find('\0') != std::string::npos) abort();
  if (size >= kAccessIPv6ReplySize) {
    // Both ends are whole addresses of one family, in their usual form.
    const int family = Family(row.first);
    if (family == 0) abort();
    if (!row.last.empty() && Family(row.last) != family) abort();
  } else if (row.first != "*" &&
             ((!row.first.empty() && Family(row.first) != 4) || (!row.last.empty() && Family(row.last) != 4))) {
    abort();
  }
  return 0;
}
