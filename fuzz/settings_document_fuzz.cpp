// Settings files are edited by hand and reach us as any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/settings.h"
#include "platform/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SettingsDocument doc;
  ParseSettingsDocument(text, &doc);
  std::string_view value;
  if (FindSettingValue(doc, "Quorin", "Port", &value)) {
    std::string copy(value);
    (void)ParseSettingInt(copy.c_str(), 53);
  }
  // A value we set is the value we find, before and after a round trip.
  SetSettingValue(&doc, "Quorin", "Domain", "home.lan");
  SetSettingValue(&doc, "Access", "0", "Q Z U,*");
  SettingsDocument again;
  ParseSettingsDocument(SerializeSettingsDocument(doc), &again);
  for (const SettingsDocument* d : {&doc, &again}) {
    if (!FindSettingValue(*d, "quorin", "DOMAIN", &value) || value != "home.lan") abort();
    if (!FindSettingValue(*d, "access", "0", &value) || value != "Q Z U,*") abort();
  }
  if (!DeleteSettingValue(&again, "Quorin", "Domain")) abort();
  if (FindSettingValue(again, "Quorin", "Domain", &value)) abort();
  return 0;
}
