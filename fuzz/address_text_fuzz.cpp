// Address texts come from settings, zone files and the control socket.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  uint32_t v4;
  if (ParseIPv4(text.c_str(), &v4)) {
    char out[kIPv4TextSize];
    uint32_t back;
    if (!ParseIPv4(FormatIPv4(v4, out), &back) || back != v4) abort();
  }
  (void)ParseIPv4Prefix(text.c_str(), &v4);
  uint8_t v6[16];
  if (ParseIPv6(text.c_str(), v6)) {
    char out[kIPv6TextSize];
    FormatIPv6(v6, out);
    if (strlen(out) >= sizeof out) abort();
    uint8_t back[16];
    if (!ParseIPv6(out, back) || memcmp(back, v6, 16) != 0) abort();
  }
  // Either family, with or without a scope: the text form reads back as the
  // same address (a scope by name only while its interface is there).
  for (bool scoped : {false, true}) {
    IpAddress address;
    if (!ParseIpAddress(text.c_str(), &address, scoped)) continue;
    if (!scoped && address.scope != 0) abort();
    if (address.scope != 0 && !IsLinkLocalIPv6(address)) abort();
    char out[kIpTextSize];
    FormatIpAddress(address, out);
    if (strlen(out) >= sizeof out) abort();
    IpAddress back;
    if (!ParseIpAddress(out, &back, true) || CompareIp(back, address) != 0) abort();
    sockaddr_storage storage;
    socklen_t length = ToSockaddr(address, 53, &storage);
    uint16_t port = 0;
    if (!FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length, &back, &port) || port != 53 ||
        !SameIp(back, address))
      abort();
  }
  return 0;
}
