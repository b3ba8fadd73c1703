// The top of the network side: the main loop, and binding and closing the
// listening sockets (sockets.h holds them).
#pragma once
#include <atomic>
#include <cstdint>

// 0 nothing, 1 the interface addresses changed, 2 the settings changed.
extern std::atomic<int> RebindRequest;

int BindListeners(int port);
// Closes the sockets, after ending the UDP loops beside the main one; only
// the main-loop thread (or a thread running before it) calls it.
void CloseListeners();
// Frees the pending forwards of every UDP loop (none running).
void ClearPendingForwards();
// The main loop, which also starts the other UDP loops ("Threads") after
// each bind. tick runs once per pass of the loop (at least every LoopWaitSeconds) with
// the time in seconds: what else must happen on time, the zone transfers.
void ServiceLoop(void (*tick)(uint32_t now));
// Asks the server to stop: safe from any thread and from a signal handler.
// The main loop wakes at once and closes the sockets itself.
void StopServer();
// Sets RebindRequest and wakes the main loop at once.
void RequestRebind(int kind);

// The loop's wait time-out in seconds (30; tests shorten it).
extern int LoopWaitSeconds;
