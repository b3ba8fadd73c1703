/*
 * Finds the program's folder through the /proc/self/exe link and answers two separate privilege
 * questions: whether this process may run the server, by uid and capabilities, and whether a
 * user's token counts as an administrator, by uid and groups. No state is kept between calls.
 */
#include "common/system_info.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/settings.h"

// For "/opt/app/bin" cut ends at 9, leaving "/opt/app/". A path ending in "/" puts the terminator
// at path[length], so the buffer needs length + 1 bytes.
int CutToDirectory(char* path, int length) {
  int cut = 0;
  for (int i = 0; i < length; i++) {
    if (path[i] == '/') cut = i + 1;
  }
  path[cut] = '\0';
  return cut;
}

int ModuleDirectory(char* buffer, int size) {
  if (size <= 0) return 0;
  // readlink adds no terminator and cuts a long path silently, so n == size may mean a partial
  // path.
  ssize_t n = readlink("/proc/self/exe", buffer, static_cast<size_t>(size));
  if (n <= 0) {
    buffer[0] = '\0';
    return 0;
  }
  // A path that filled the whole buffer loses its last character.
  if (n >= size) n = size - 1;
  buffer[n] = '\0';
  return CutToDirectory(buffer, static_cast<int>(n));
}

int IsProcessAdmin() {
  if (geteuid() == 0) return 1;
  unsigned long long caps;
  if (!ReadEffectiveCapabilities(&caps)) return 0;
  constexpr unsigned long long kNetBindService = 1ull << 10;
  constexpr unsigned long long kNetAdmin = 1ull << 12;
  return (caps & kNetBindService) && (caps & kNetAdmin) ? 1 : 0;
}

namespace {

bool HoldsGroup(const PeerToken& token, gid_t gid) {
  if (token.gid == gid) return true;
  for (int i = 0; i < token.group_count; i++) {
    if (token.groups[i] == gid) return true;
  }
  return false;
}

}  // namespace

int IsAdminToken(const PeerToken* token) {
  PeerToken own;
  if (token == nullptr) {
    if (!ReadProcessToken(&own)) return 0;
    token = &own;
  }
  if (token->uid == 0) return 1;
  char names[512];
  // A list of 512 characters or more gives the default groups, not a cut list.
  ReadSetting("Quorin", "AdminGroups", "sudo,wheel", names, sizeof names);
  char* save = nullptr;
  for (char* name = strtok_r(names, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
    while (*name == ' ') name++;
    char* end = name + strlen(name);
    while (end > name && end[-1] == ' ') *--end = '\0';
    if (*name == '\0') continue;
    group entry;
    group* found = nullptr;
    char buf[4096];
    if (getgrnam_r(name, &entry, buf, sizeof buf, &found) == 0 && found && HoldsGroup(*token, found->gr_gid)) {
      return 1;
    }
  }
  return 0;
}
