#include "server/zone/system_domains.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/resolver_files.h"

namespace {

// The first name with a dot on the hosts-file line that names host, or "".
std::string QualifiedNameFromHosts(const char* host) {
  size_t host_length = strlen(host);
  std::string fqdn;
  ReadHostsFile(HostsFilePath(), [&](const HostsLine& line) {
    bool names_host = false;
    const std::string* candidate = nullptr;
    for (const std::string& name : line.names) {
      if (strcasecmp(name.c_str(), host) == 0) names_host = true;
      if (candidate == nullptr && strncasecmp(name.c_str(), host, host_length) == 0 && name.size() > host_length &&
          name[host_length] == '.') {
        candidate = &name;
      }
    }
    if (names_host && candidate != nullptr && candidate->size() < 256) fqdn = *candidate;
    return fqdn.empty();
  });
  return fqdn;
}

}  // namespace

// From the host name when it holds a dot, else from the hosts file line
// that names the host.
int ReadHostDomain(char* buffer) {
  buffer[0] = '\0';
  char host[256];
  if (gethostname(host, sizeof host) != 0) return 0;
  host[sizeof host - 1] = '\0';
  const char* dot = strchr(host, '.');
  if (dot == nullptr) {
    std::string fqdn = QualifiedNameFromHosts(host);
    if (fqdn.empty()) return 0;
    snprintf(host, sizeof host, "%s", fqdn.c_str());
    dot = strchr(host, '.');
  }
  snprintf(buffer, 256, "%s", dot + 1);
  size_t n = strlen(buffer);
  if (n && buffer[n - 1] == '.') buffer[--n] = '\0';
  return static_cast<int>(n);
}

int ReadResolverDomain(char* buffer) {
  ResolvConf conf;
  ReadResolvConf(ResolvConfPath(), &conf);
  const std::string& domain = ResolvDomain(conf);
  snprintf(buffer, 256, "%s", domain.c_str());
  return static_cast<int>(domain.size());
}
