// The network side of the server: listening sockets, the upstream UDP
// socket, the main loop and the socket helpers.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int kMaxListeners = 16;

struct ListenerTable {
  int udp[kMaxListeners];
  int tcp[kMaxListeners];
  int upstream;  // bound to the wildcard and port 0; forwarded queries go out here
};
extern ListenerTable Listeners;

// 0 nothing, 1 the interface addresses changed, 2 the settings changed.
extern std::atomic<int> RebindRequest;

int CloseSocket(int socket);
// Connects within 10 seconds, else -1.
int OpenTcpConnection(uint32_t address, uint16_t port);
int OpenTcpListener(uint32_t address, uint16_t port);
int OpenUdpSocket(uint32_t address, uint16_t port);

int BindListeners(int port);
// Closes the sockets; only the main-loop thread (or a thread running before
// it) calls it.
void CloseListeners();
// tick runs once per pass of the loop (at least every LoopWaitSeconds) with
// the time in seconds: what else must happen on time, the zone transfers.
void ServiceLoop(void (*tick)(uint32_t now));
// Asks the server to stop: safe from any thread and from a signal handler.
// The main loop wakes at once and closes the sockets itself.
void StopServer();
// Sets RebindRequest and wakes the main loop at once.
void RequestRebind(int kind);

// The loop's wait time-out in seconds (30; tests shorten it).
extern int LoopWaitSeconds;
