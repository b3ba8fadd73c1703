// Language files: INI texts read with the private-profile rules (section
// and key names without regard to case, blanks around values dropped, one
// pair of enclosing quotes removed, ';' lines are comments), and the
// built-in English texts they replace. No Qt here, so the reader can be
// fuzzed on its own.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/version.h"

// Language files larger than this are not read.
constexpr size_t kMaxLanguageFileSize = 1 << 20;

// The file's text; false when it is missing, unreadable or too large.
[[nodiscard]] bool ReadLanguageFile(const std::string& path, std::string* text);

// The value of the key in the first section of that name, cut to `limit`
// bytes (never inside a UTF-8 character); empty when missing.
std::string ProfileValue(std::string_view text, std::string_view section, std::string_view key, size_t limit);

// "\n" → line feed, "\t" → tab, "\x" → x; a backslash at the end is dropped.
std::string UnescapeText(std::string_view text);

// The built-in text of a number of the program's string table; "" for 0 or
// an unknown number.
const char* BuiltinText(int number);

constexpr const char kBuiltinTitle[] = "Veltrin DNS Server";

// Cuts text to at most limit bytes without splitting a UTF-8 character.
std::string CutText(std::string_view text, size_t limit);
