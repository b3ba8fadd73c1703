// The configuration check reads any file an administrator points it at: the
// bytes as a settings file, a zone file and both block lists. Every line it
// prints is one line of printable text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/service/settings_check.h"
#include "server/store/name_blocking.h"
#include "server/store/zone_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SettingsDocument doc;
  ParseSettingsDocument(text, &doc);
  for (const ConfigProblem& p : CheckSettingsDocument("f", doc)) {
    for (unsigned char c : FormatProblem(p)) {
      if (c < 0x20 || c >= 0x7f) abort();
    }
  }
  for (int kind = 0; kind < 3; kind++) {
    FILE* f = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    if (f == nullptr) return 0;
    if (kind == 0) {
      int last = 0;
      for (const ZoneFileSkip& s : CheckZoneFile(f)) {
        if (s.line < last || s.line < 1) abort();
        last = s.line;
      }
    } else {
      (void)CheckBlockList(f, kind == 2);
    }
    fclose(f);
  }
  return 0;
}
