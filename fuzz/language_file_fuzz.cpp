// Language files are dropped into the program folder by users and may hold
// any bytes. Values must come out of the file's own text, within their
// limit and cut only at character boundaries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/language_file.h"

namespace {

struct Lookup {
  const char* section;
  const char* key;
  size_t limit;
};

const Lookup kLookups[] = {
    {"Common", "LANGUAGE", 31},   {"Common", "Title", 63}, {"common", "cp", 15},   {"Strings", "FAILED", 63},
    {"Strings", "WILDCARD", 255}, {"Menu", "FILE", 255},   {"Control", "OK", 255}, {"Strings", "General", 3},
};

void Check(std::string_view text, const Lookup& l) {
  const std::string value = ProfileValue(text, l.section, l.key, l.limit);
  if (value.size() > l.limit) abort();
  if (value.find('\n') != std::string::npos) abort();
  if (!value.empty() && text.find(value) == std::string_view::npos) abort();
  // A shorter limit gives a prefix of the whole value, cut at a character start.
  const std::string whole = ProfileValue(text, l.section, l.key, kMaxLanguageFileSize);
  if (whole.compare(0, value.size(), value) != 0) abort();
  if (value.size() < whole.size() && !value.empty() && (static_cast<unsigned char>(whole[value.size()]) & 0xC0) == 0x80)
    abort();
  if (whole.size() <= l.limit && value != whole) abort();
  if (UnescapeText(value).size() > value.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Lookup& l : kLookups) Check(text, l);
  const std::string shown = UnescapeText(text);
  if (shown.size() > text.size()) abort();
  return 0;
}
