#include "server/service/folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string OwnerText(const std::string& path, const struct stat& st) {
  return path + " belongs to user " + std::to_string(st.st_uid);
}

// The folder itself: any write right of others lets them add names.
std::string OwnExposure(const std::string& path, const struct stat& st) {
  // The owner is tested before the mode bits because an owner can chmod the folder at will.
  if (!TrustedOwner(st.st_uid)) return OwnerText(path, st);
  if (st.st_mode & S_IWOTH) return path + " is writable by all users";
  if (st.st_mode & S_IWGRP) return path + " is writable by group " + std::to_string(st.st_gid);
  return "";
}

// A folder above: others matter when they can rename the entry below, which
// the sticky bit prevents for entries of root and this user.
std::string ParentExposure(const std::string& path, const struct stat& st) {
  if (!TrustedOwner(st.st_uid)) return OwnerText(path, st);
  // A root-owned folder of mode 1777 passes here as a parent, but OwnExposure reports it when it
  // is the folder itself.
  if (st.st_mode & S_ISVTX) return "";
  if (st.st_mode & S_IWOTH) return path + " is writable by all users";
  if (st.st_mode & S_IWGRP) return path + " is writable by group " + std::to_string(st.st_gid);
  return "";
}

std::string Resolved(const std::string& folder) {
  char resolved[PATH_MAX];
  if (realpath(folder.empty() ? "." : folder.c_str(), resolved) == nullptr) return "";
  return resolved;
}

// strnlen keeps the read inside the array even when no NUL ends it.
std::string FolderText(const char* folder, size_t size) {
  std::string text(folder, strnlen(folder, size));
  return text.empty() ? "./" : text;
}

}  // namespace

std::string FolderExposure(const std::string& folder) {
  std::string path = Resolved(folder);
  if (path.empty()) return "";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  std::string why = OwnExposure(path, st);
  while (why.empty() && path != "/") {
    // realpath gave an absolute path, so a slash is found each time: "/srv/dns" becomes "/srv",
    // then "/". Slash position 0 needs its own case, since substr would leave an empty path.
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
    if (stat(path.c_str(), &st) != 0) return "";
    why = ParentExposure(path, st);
  }
  return why;
}

int WarnAboutExposedFolders() {
  std::string data = FolderText(Config().paths.Directory, sizeof Config().paths.Directory);
  std::string log = FolderText(Config().paths.LogDir, sizeof Config().paths.LogDir);
  std::string data_why = FolderExposure(data);
  int lines = 0;
  bool same = Resolved(data) == Resolved(log);
  if (!data_why.empty()) {
    LOG(1, "%s warning: %s %s is open to other users: %s\n", same ? "data and log folder" : "data folder", data.c_str(),
        data_why.c_str());
    lines++;
  }
  if (same) return lines;
  std::string log_why = FolderExposure(log);
  if (!log_why.empty()) {
    LOG(1, "%s warning: log folder %s is open to other users: %s\n", log.c_str(), log_why.c_str());
    lines++;
  }
  return lines;
}
