/*
 * Reads language files and looks up single values in them. ProfileValue scans the whole text from
 * the top at each call and keeps no index, so callers can hold the contents as one plain string.
 * Escapes are left in the values it returns; a caller that wants them resolved passes the result
 * through UnescapeText. BuiltinText serves the English texts from a table.
 */
#include "panel/language_file.h"

#include <strings.h>

#include <fstream>
#include <iterator>

namespace {

// Carriage returns count as blanks, so files with CR LF line ends read like those with LF alone.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) b++;
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
  return s.substr(b, e - b);
}

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view has no terminating NUL to stop strncasecmp.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct BuiltinEntry {
  int number;
  const char* text;
};

// The numbers have gaps, so entries are found by their number field and not by position.
constexpr BuiltinEntry kBuiltin[] = {
    {4, "Failed to create dialog"},
    {5, "An entry with this name already exists."},
    {6, "A name for the local domain is required."},
    {7, "Not a valid email address."},
    {8, "Version"},
    {9, "Remove"},
    {10, "Exit"},
    {11, "entries"},
    {12, "Ready on Port"},
    {14, "DNS Server service not active"},
    {15, "Initialization failed"},
    {16, "Preferences"},
    {17, "Name"},
    {18, "Type"},
    {19, "Resource"},
    {20, "TTL (s)"},
    {21, "Access"},
    {22, "Host Range"},
    {23, "Date"},
    {24, "Time"},
    {25, "Operation"},
    {27, "Language"},
    {28, "Module"},
    {29, "Hostname:"},
    {30, "Domain:"},
    {31, "Alias:"},
    {32, "Hostname or Domain:"},
    {33, "Hostname:"},
    {34, "Hostname:"},
    {35, "IP Address:"},
    {36, "Nameserver:"},
    {37, "Hostname:"},
    {38, "Preference:"},
    {39, "IP6 Address:"},
    {40, "Preference Weight Port:"},
    {41, " "},
    {42, " "},
    {43, " "},
    {44, "Mailserver:"},
    {45, " "},
    {46, "Server:"},
    {50, "IP Address (A)"},
    {51, "Nameserver (NS)"},
    {52, "Alias (CNAME)"},
    {53, "Mailserver (MX)"},
    {54, "IP6 Address (AAAA)"},
    {55, "Service (SRV)"},
    {56, "Block Domain"},
    {57, "Supported wildcards:\n*\tmatches 0..n characters\n+\tmatches 0..1 characters\n?\tmatches 1 character"},
    {59, "Modify"},
    {60, "Set Default Gateway"},
    {61, "Remove Default Gateway"},
    {62, "(view mode, no Administrator rights)"},
};

}  // namespace

bool ReadLanguageFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 when the position cannot be told, which the first test catches before the cast
  // to an unsigned type.
  if (size < 0 || static_cast<size_t>(size) > kMaxLanguageFileSize) return false;
  in.seekg(0);
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[n] is the first byte cut off and exists, as shorter texts have returned. Bytes 61 C3 A4
  // with limit 2: A4 is a continuation byte, so n drops to 1 and only 61 stays.
  size_t n = limit;
  // Back off over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return std::string(text.substr(0, n));
}

std::string ProfileValue(std::string_view text, std::string_view section, std::string_view key, size_t limit) {
  // A byte order mark left in place would hide a '[' at the start of the first line.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool seen_section = false;
  bool in_section = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (in_section) break;  // only the first section of that name counts
      size_t close = line.find(']');
      // For "[Menu]" close is 5, so 4 characters are taken; without a closing bracket the rest of
      // the line is the name.
      std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      in_section = !seen_section && SameName(name, section);
      seen_section = seen_section || in_section;
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !SameName(Trim(line.substr(0, eq)), key)) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // The size test keeps a lone quote from matching itself. Blanks inside the quotes survive, as
    // trimming is already done.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    return CutText(value, limit);
  }
  return std::string();
}

std::string UnescapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escaped character, so a doubled backslash yields one and does not escape what
    // follows it.
    if (++i == text.size()) break;
    c = text[i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

const char* BuiltinText(int number) {
  for (const BuiltinEntry& e : kBuiltin)
    if (e.number == number) return e.text;
  return "";
}
