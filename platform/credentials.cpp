/*
 * Collects the user, groups and capabilities that describe a process, either the peer of a Unix
 * socket or the caller itself.
 */
#include "platform/credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool ReadPeerToken(int fd, PeerToken* token) {
  memset(token, 0, sizeof *token);
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  token->uid = cred.uid;
  token->gid = cred.gid;
  token->pid = cred.pid;
  socklen_t glen = sizeof token->groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, token->groups, &glen) == 0) {
    // The kernel reports the size in bytes: 12 bytes with a 4-byte gid_t are 3 groups.
    token->group_count = static_cast<int>(glen / sizeof(gid_t));
  } else {
    // More groups than we keep: decide on the primary group alone.
    token->group_count = 0;
  }
  return true;
}

bool ReadProcessToken(PeerToken* token) {
  memset(token, 0, sizeof *token);
  token->uid = getuid();
  token->gid = getgid();
  token->pid = getpid();
  int n = getgroups(static_cast<int>(sizeof token->groups / sizeof(gid_t)), token->groups);
  // getgroups fails when the array is too small, which leaves only the primary group here too.
  token->group_count = n < 0 ? 0 : n;
  return true;
}

bool ReadEffectiveCapabilities(unsigned long long* caps) {
  *caps = 0;
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    // The value is hexadecimal: a line ending in 0400 sets bit 10. The blank in the format also
    // matches the tab.
    if (sscanf(line, "CapEff: %llx", caps) == 1) {
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}
