// Default gateway control: with "Routing" on, the server watches the IPv4
// routing table, remembers the gateway of the best default route
// (GatewayWatch.saved_gateway), deletes every default route while
// GatewayWatch.removed is 1, and removes or restores the default route
// when a control client asks. Log lines are level 1.
#pragma once
#include <atomic>
#include <cstdint>

// What the watch keeps, shared by its thread and the commands. State, not
// settings, though the settings record carries both over the control
// socket (SavedGateway, GatewayRemoved).
struct GatewayWatchState {
  std::atomic<uint32_t> saved_gateway{0};  // next hop of the best default route last seen
  std::atomic<int32_t> removed{0};         // 1 while default routes are removed
};
extern GatewayWatchState GatewayWatch;

// Next hop of the default route with the lowest metric (the first on ties),
// or 0 when there is none or the table cannot be read. With remove, every
// default route is deleted as it is met; a deletion that fails returns 0.
uint32_t ScanDefaultRoutes(bool remove);

// Makes gateway the only default route (kept when present, else created
// with metric 288 on the interface whose subnet holds it); gateway 0 deletes
// every default route. 1 on success, 0 on failure, including a gateway that
// no local subnet holds (the default routes are deleted all the same).
int SetDefaultRoute(uint32_t gateway);

// Interface index of the first local address whose subnet holds gateway, or 0.
uint32_t FindGatewayInterface(uint32_t gateway);

// The watch thread's body: runs until StopFlag is set, looking at it at
// least once a second.
void RouteWatchThread();
// Sets GatewayRemoved from "NoRoute" and starts RouteWatchThread, unless
// StopFlag is set. The thread lives in the network namespace of the caller.
void StartRouteWatch();
void JoinRouteWatch();

// Control command 31: "Gateway", else SavedGateway, becomes the default
// route again and the watch stops deleting default routes. address is the
// request's address, 0 when it sent none; a request that sends address 0
// asks for RemoveDefaultGateway() instead, which is the caller's to call.
// A sent address is never used as the gateway: the command needs no
// administrator. Returns the reply's size word: 1 done, 0 failed or
// "Routing" off.
uint32_t RestoreDefaultGateway(uint32_t address = 0);
// Control command 32: deletes every default route and keeps deleting those
// that appear. Returns the reply's size word as above.
uint32_t RemoveDefaultGateway();
