#include "platform/settings_store.h"

#include "platform/atomic_file.h"
#include "platform/data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unordered_set>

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
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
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

void CollectSectionValues(const SettingsDocument& doc, std::string_view section, std::vector<SettingsValue>* values) {
  values->clear();
  std::unordered_set<std::string> seen;  // keys in lower case
  ScanSection(doc, section, [&](size_t i, std::string_view name, size_t value_pos) {
    std::string folded(name);
    for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (seen.insert(folded).second) {
      values->push_back({std::string(name), doc.lines[i].substr(value_pos)});
    }
    return true;
  });
}

void SetSettingValue(SettingsDocument* doc, std::string_view section, std::string_view key, std::string_view value) {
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

// Reads a whole file into *text: 0 or an errno as ReadSettingsFile gives
// it; ENOENT gives 0 and an empty text.
int ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  // The settings file may be a link (to /etc/... or a shared copy).
  struct stat st;
  int fd = OpenRegularFile(path, true, &st);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int error = 0;
  if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsFileSize) error = EFBIG;
  char chunk[8192];
  while (error == 0) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if (text->size() + static_cast<size_t>(n) > kMaxSettingsFileSize) {
      error = EFBIG;  // grew while being read
      break;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (error != 0) text->clear();
  return error;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when path still names the file open as fd_stat.
bool StillNamed(const std::string& path, const struct stat& fd_stat) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && SameFile(st, fd_stat);
}

// Polls for the exclusive lock until deadline; always tries at least once.
bool LockBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MakeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return;
  MakeDirectories(FolderOf(dir));
  mkdir(dir.c_str(), 0755);
}

}  // namespace

int ReadSettingsFile(const std::string& path, SettingsDocument* doc) {
  std::string text;
  int error = ReadWholeFile(path, &text);
  if (error != 0) {
    doc->lines.clear();
    return error;
  }
  ParseSettingsDocument(text, doc);
  return 0;
}

bool LoadSettingsFile(const std::string& path, SettingsDocument* doc) { return ReadSettingsFile(path, doc) == 0; }

int LockSettingsFile(const std::string& path) {
  // The lock lives on a file of its own: the settings file itself is
  // replaced by rename, so a lock on it would not outlive a write.
  std::string lock_path = path + ".lock";
  // The folder's owner can replace anything in it, so a lock of that user is
  // as safe as our own. That lets the server's user and root tools share one
  // lock in a folder of the server's user.
  uid_t me = geteuid();
  struct stat folder;
  bool folder_known = stat(FolderOf(lock_path).c_str(), &folder) == 0;
  bool folder_mine = folder_known && folder.st_uid == me;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettingsLockWaitMs);
  for (int attempt = 0; attempt < 8; attempt++) {
    bool created = false;
    int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      created = fd >= 0;
    }
    if (fd < 0) {
      // Another user's lock we cannot open, in our own folder: ours instead.
      if ((errno == EACCES || errno == EPERM) && folder_mine && unlink(lock_path.c_str()) == 0) continue;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    // Root making the lock in someone's folder: theirs, or they could not open it.
    if (created && me == 0 && folder_known && folder.st_uid != 0 && fchown(fd, folder.st_uid, folder.st_gid) == 0) {
      st.st_uid = folder.st_uid;
    }
    bool locked = LockBefore(fd, deadline);
    int lock_error = errno;
    // flock needs no write access: a lock file others can open lets any of
    // them stall every writer. Replace it with one of our own; writers
    // waiting on the old one find the new one when they check the name.
    bool trusted = (st.st_mode & 077) == 0 && (st.st_uid == me || (folder_known && st.st_uid == folder.st_uid));
    if (!trusted && StillNamed(lock_path, st) && unlink(lock_path.c_str()) == 0) {
      close(fd);
      continue;
    }
    if (!trusted) (void)fchmod(fd, 0600);  // could not replace it: close it to newcomers
    if (!locked) {
      close(fd);
      errno = lock_error;
      return -1;
    }
    if (StillNamed(lock_path, st)) return fd;
    close(fd);  // replaced while we waited: lock the file that has the name now
  }
  errno = EWOULDBLOCK;
  return -1;
}

bool UpdateSettingsFile(const std::string& path, const std::function<bool(SettingsDocument*)>& edit) {
  MakeDirectories(FolderOf(path));
  int lock = LockSettingsFile(path);
  if (lock < 0) return false;
  std::string before;
  bool ok = ReadWholeFile(path, &before) == 0;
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
  int error = errno;
  close(lock);  // releases the flock
  errno = error;
  return ok;
}
