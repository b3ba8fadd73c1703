// Block-list patterns against names: "name\0pattern". Besides crashes and
// slow inputs (each literal run is searched once, never backtracked), it
// checks what must hold for any pattern.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/store/name_blocking.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* zero = static_cast<const char*>(memchr(text, 0, size));
  size_t name_length = zero ? static_cast<size_t>(zero - text) : size;
  // As the lists hold them: names of at most 255, patterns within a line.
  if (name_length > 255) return 0;
  std::string name(text, name_length);
  std::string pattern = zero ? std::string(zero + 1, size - name_length - 1) : std::string();
  if (pattern.size() > 1023 || pattern.find('\0') != std::string::npos) return 0;

  bool match = MatchPattern(name.c_str(), pattern.c_str());
  // Only a beginning of the name has to fit: a longer name still matches.
  if (match && !MatchPattern((name + "x.example").c_str(), pattern.c_str())) abort();
  // Without wildcards a pattern is a plain beginning.
  if (pattern.find_first_of("*+?") == std::string::npos &&
      match != (name.compare(0, pattern.size(), pattern) == 0 && name.size() >= pattern.size()))
    abort();
  // A name always fits itself when it holds no wildcard characters.
  if (name.find_first_of("*+?") == std::string::npos && !MatchPattern(name.c_str(), name.c_str())) abort();
  return 0;
}
