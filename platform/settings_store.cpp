#include "platform/settings_store.h"

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Classifies one line: a section header sets *section, a key line sets *key
// and *value_pos (the offset of the value in the line).
enum class LineKind { kOther, kSection, kKey };

LineKind ClassifyLine(std::string_view line, std::string_view* name, size_t* value_pos) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == '#' || t.front() == ';') return LineKind::kOther;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return LineKind::kOther;
    *name = Trim(t.substr(1, close - 1));
    return LineKind::kSection;
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return LineKind::kOther;
  *name = Trim(line.substr(0, eq));
  if (name->empty()) return LineKind::kOther;
  *value_pos = eq + 1;
  return LineKind::kKey;
}

// Calls visit(index, key, value_pos) for each key line inside a section
// named `section`; also reports whether such a section exists and the index
// after which a new key of that section belongs.
struct SectionScan {
  bool section_found = false;
  size_t insert_after = 0;
};

template <typename Visit>
SectionScan ScanSection(const SettingsDocument& doc, std::string_view section, Visit visit) {
  SectionScan scan;
  bool inside = false;
  bool first_block_done = false;
  for (size_t i = 0; i < doc.lines.size(); i++) {
    std::string_view name;
    size_t value_pos = 0;
    LineKind kind = ClassifyLine(doc.lines[i], &name, &value_pos);
    if (kind == LineKind::kSection) {
      if (inside) first_block_done = true;
      inside = EqualNoCase(name, section);
      if (inside && !scan.section_found) {
        scan.section_found = true;
        scan.insert_after = i;
      }
      continue;
    }
    if (!inside) continue;
    if (kind == LineKind::kKey) {
      if (!first_block_done) scan.insert_after = i;
      if (!visit(i, name, value_pos)) break;
    }
  }
  return scan;
}

}  // namespace

bool IsValidSettingName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  size_t n = 0;
  for (const char* p = name; *p; p++, n++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok || n >= 255) return false;
  }
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool IsStorableSettingValue(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

void ParseSettingsDocument(std::string_view text, SettingsDocument* doc) {
  doc->lines.clear();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    doc->lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string SerializeSettingsDocument(const SettingsDocument& doc) {
  std::string out;
  for (const std::string& line : doc.lines) {
    out += line;
    out += '\n';
  }
  return out;
}

bool FindSettingValue(const SettingsDocument& doc, std::string_view section, std::string_view key,
                      std::string_view* value) {
  bool found = false;
  ScanSection(doc, section, [&](size_t i, std::string_view name, size_t value_pos) {
    if (!EqualNoCase(name, key)) return true;
    *value = std::string_view(doc.lines[i]).substr(value_pos);
    found = true;
    return false;
  });
  return found;
}

void SetSettingValue(SettingsDocument* doc, std::string_view section, std::string_view key,
                     std::string_view value) {
  std::vector<size_t> matches;
  SectionScan scan = ScanSection(*doc, section, [&](size_t i, std::string_view name, size_t) {
    if (EqualNoCase(name, key)) matches.push_back(i);
    return true;
  });
  if (!matches.empty()) {
    std::string& line = doc->lines[matches[0]];
    line.resize(line.find('=') + 1);
    line.append(value);
    for (size_t j = matches.size(); j-- > 1;) doc->lines.erase(doc->lines.begin() + static_cast<long>(matches[j]));
    return;
  }
  std::string entry(key);
  entry += '=';
  entry.append(value);
  if (scan.section_found) {
    doc->lines.insert(doc->lines.begin() + static_cast<long>(scan.insert_after) + 1, entry);
    return;
  }
  if (!doc->lines.empty() && !Trim(doc->lines.back()).empty()) doc->lines.emplace_back();
  std::string header = "[";
  header.append(section);
  header += ']';
  doc->lines.push_back(header);
  doc->lines.push_back(entry);
}

bool DeleteSettingValue(SettingsDocument* doc, std::string_view section, std::string_view key) {
  std::vector<size_t> matches;
  SectionScan scan = ScanSection(*doc, section, [&](size_t i, std::string_view name, size_t) {
    if (EqualNoCase(name, key)) matches.push_back(i);
    return true;
  });
  if (!scan.section_found || matches.empty()) return false;
  for (size_t j = matches.size(); j-- > 0;) doc->lines.erase(doc->lines.begin() + static_cast<long>(matches[j]));
  return true;
}

std::string SettingsFilePath(SettingsScope scope) {
  if (scope == SettingsScope::kMachine) {
    const char* env = getenv("VELTRIN_CONFIG");
    return env && *env ? env : "/etc/veltrin/quorin.conf";
  }
  const char* env = getenv("VELTRIN_USER_CONFIG");
  if (env && *env) return env;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/veltrin/quorin.conf";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/veltrin/quorin.conf";
}

namespace {

// Reads a whole file into *text; ENOENT gives an empty text.
bool ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char chunk[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (text->size() + static_cast<size_t>(n) > kMaxSettingsFileSize) {
      ok = false;
      break;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

void MakeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return;
  MakeDirectories(FolderOf(dir));
  mkdir(dir.c_str(), 0755);
}

}  // namespace

bool LoadSettingsFile(const std::string& path, SettingsDocument* doc) {
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    doc->lines.clear();
    return false;
  }
  ParseSettingsDocument(text, doc);
  return true;
}

bool UpdateSettingsFile(const std::string& path,
                        const std::function<bool(SettingsDocument*)>& edit) {
  MakeDirectories(FolderOf(path));
  // The lock lives on a file of its own: the settings file itself is
  // replaced by rename, so a lock on it would not outlive a write.
  std::string lock_path = path + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      return false;
    }
  }
  std::string before;
  bool ok = ReadWholeFile(path, &before);
  if (ok) {
    SettingsDocument doc;
    ParseSettingsDocument(before, &doc);
    ok = edit(&doc);
    if (ok) {
      std::string after = SerializeSettingsDocument(doc);
      // The temporary sits beside the file, named after it.
      std::string name = path.substr(path.rfind('/') + 1) + ".XXXXXX";
      if (after != before) ok = ReplaceFileAtomically(path, after, 0644, name.c_str());
    }
  }
  close(lock);  // releases the flock
  return ok;
}
