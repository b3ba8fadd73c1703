// Form fields of the web panel come from any browser that reaches it: the
// input is split at NUL bytes into field values and fed to every form reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/list_params.h"
#include "web/record_form.h"
#include "web/settings_forms.h"
#include "web/web_input.h"

namespace {

std::vector<std::string> Split(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = Split(data, size);
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
  const std::string text = part(0);

  uint32_t number;
  if (ReadNumberField(text, 0, 65535, &number) && number > 65535) abort();
  std::string name;
  if (ReadNameField(text, &name) && (name.empty() || name.size() > 253 || name.find(' ') != std::string::npos)) abort();
  IpAddress address;
  (void)ReadAddressField(text, &address);
  std::string value;
  if (ReadPlainField(text, 255, &value) && (value.size() > 255 || value.find('\n') != std::string::npos)) abort();

  uint64_t handle;
  (void)ReadHandleParam(text, &handle);
  int view;
  (void)ReadBlockListParam(text, &view);
  if (ReadBlockNameField(text, &name) == BlockNameFault::kNone && name.empty()) abort();
  (void)ReadRefreshCount(text);
  (void)ReadServiceVerb(text);
  if (ReadLogFileName(text, &name) && (name.find('/') != std::string::npos || name.empty() || name[0] == '.')) abort();

  // A record form, and the add request it builds, never past the message.
  RecordFields fields{part(0), part(1), part(2), part(3), part(4)};
  RecordRequest request;
  if (CheckRecordFields(fields, part(5).empty() ? "home.lan" : part(5), &request).empty()) {
    ControlMessage m;
    if (BuildAddRequest(request, &m) > sizeof m) abort();
  }
  RecordRequest copy;
  if (ReadRecordCopy(data, size, &copy)) (void)FieldsOfRecord(copy);
  DomainFields domain{part(0), part(1), part(2), part(3), part(4), part(5), part(6), part(7)};
  ZoneHeader header;
  (void)CheckDomainFields(domain, &header);

  // Preferences and access forms read values by name: each name takes the
  // part its hash picks.
  FormLookup lookup = [&](const std::string& key) {
    size_t h = 0;
    for (char c : key) h = h * 31 + static_cast<unsigned char>(c);
    return parts.empty() ? std::string() : parts[h % parts.size()];
  };
  PreferencesForm preferences;
  FieldErrors errors;
  (void)ReadPreferencesForm(lookup, true, &preferences, &errors);
  AccessRowText row;
  if (ReadAccessEntry(lookup, &row, &errors)) (void)AccessValueText(row);
  return 0;
}
