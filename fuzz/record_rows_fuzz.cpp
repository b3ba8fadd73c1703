// Record and block copies come from the server socket; a copy that does
// not hold what it claims must be refused without reading past its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "panel/record_rows.h"

namespace {

uint64_t Handle(const uint8_t* data) {
  uint64_t v;
  memcpy(&v, data, 8);
  return v;
}

void CheckRow(const ListRow& row, const uint8_t* data) {
  if (row.handle != Handle(data)) abort();
  if (row.name.empty() || row.name.back() != '.') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t now = 1'700'000'000;
  ListRow row;
  for (bool cache : {false, true}) {
    if (FormatRecordRow(data, size, cache, now, &row)) {
      CheckRow(row, data);
      if (row.type.empty() || row.resource.empty()) abort();
      if (!cache && row.type == "PTR") abort();
    }
  }
  ListRow domain, host;
  bool in_domain = FormatBlockRow(data, size, kViewDomainBlocks, &domain);
  bool in_hosts = FormatBlockRow(data, size, kViewHostBlocks, &host);
  if (in_domain != in_hosts) abort();
  if (in_domain) {
    CheckRow(domain, data);
    if (domain.name != host.name || host.resource.empty()) abort();
    if (!domain.resource.empty() && domain.resource != host.resource) abort();
    if (!domain.type.empty() || !domain.ttl.empty()) abort();
  }
  return 0;
}
