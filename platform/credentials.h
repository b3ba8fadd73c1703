// Who is on the other end of a local socket, or who this process runs as.
#pragma once
#include <sys/types.h>

struct PeerToken {
  uid_t uid;
  gid_t gid;
  pid_t pid;
  int group_count;  // supplementary groups in groups[]
  gid_t groups[256];
};

// SO_PEERCRED and SO_PEERGROUPS of a connected Unix socket.
[[nodiscard]] bool ReadPeerToken(int fd, PeerToken* token);
// The real user and groups of this process (the user who ran the program).
[[nodiscard]] bool ReadProcessToken(PeerToken* token);
// Effective capability set of this process (the CapEff bits).
[[nodiscard]] bool ReadEffectiveCapabilities(unsigned long long* caps);
