#include "server/service/leftover_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/settings_store.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

// What mkstemp puts in place of "XXXXXX".
constexpr size_t kRandomLength = 6;

bool IsRandomCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

// The part after prefix when name is prefix and six mkstemp characters, else
// an empty view.
std::string_view RandomTail(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomLength || name.substr(0, prefix.size()) != prefix) return {};
  std::string_view tail = name.substr(prefix.size());
  return AllOf(tail, IsRandomCharacter) ? tail : std::string_view();
}

std::string Inside(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder + (folder.back() == '/' ? "" : "/") + std::string(name);
}

// Removes the regular files of folder whose names match. Entries are
// examined without following links, and unlinkat never follows one either.
template <typename Match>
int RemoveMatching(const std::string& folder, Match is_leftover) {
  DIR* d = opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (is_leftover(std::string_view(e->d_name))) names.emplace_back(e->d_name);
  }
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dirfd(d), name.c_str(), 0) != 0) continue;
    LOG(2, "%s leftover temporary file %s removed\n", Inside(folder, name).c_str());
    removed++;
  }
  closedir(d);
  return removed;
}

}  // namespace

bool IsDataLeftoverName(std::string_view name) {
  // The block lists write fixed names (name_blocking.cpp), truncated at each save.
  if (name == "domains.tmp" || name == "domains.old.tmp" || name == "hosts-s.tmp") return true;
  return !RandomTail(name, ".zone-").empty() || !RandomTail(name, ".cache-").empty();
}

bool IsSettingsLeftoverName(std::string_view name, std::string_view settings_name) {
  if (settings_name.empty() || name.size() != settings_name.size() + 1 + kRandomLength) return false;
  if (name.substr(0, settings_name.size()) != settings_name) return false;
  std::string_view tail = RandomTail(name.substr(settings_name.size()), ".");
  // In /etc a word or a date there (quorin.conf.backup, .rpmnew, .240115) is
  // far more likely an administrator's copy than the rare temporary mkstemp
  // spells that way; such a temporary stays.
  return !tail.empty() && !AllOf(tail, IsLowerLetter) && !AllOf(tail, IsDigit);
}

int RemoveLeftoverFiles(const SaveFolders& folders) {
  int removed = RemoveMatching(folders.data, IsDataLeftoverName);
  if (folders.settings_file.empty()) return removed;
  // The settings store writes its temporary under this lock (a file of its
  // own beside the settings file); holding it keeps another writer's
  // temporary out of the sweep. The wait for it is bounded: a start is
  // never held up by it.
  int lock = LockSettingsFile(folders.settings_file);
  if (lock < 0) {
    if (errno == EWOULDBLOCK) {
      LOG(1, "%s settings lock %s.lock held by another process: temporaries beside it stay\n",
          folders.settings_file.c_str());
    }
    return removed;  // or no folder: nothing was ever saved there
  }
  size_t slash = folders.settings_file.rfind('/');
  std::string name = folders.settings_file.substr(slash == std::string::npos ? 0 : slash + 1);
  removed += RemoveMatching(FolderOf(folders.settings_file),
                            [&](std::string_view entry) { return IsSettingsLeftoverName(entry, name); });
  close(lock);  // releases the flock
  return removed;
}

void RemoveLeftoverFilesAtStart() {
  std::string data(Config().paths.Directory, strnlen(Config().paths.Directory, sizeof Config().paths.Directory));
  RemoveLeftoverFiles({data, SettingsFilePath(SettingsScope::kMachine)});
}
