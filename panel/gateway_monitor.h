// Follows the IPv4 default route: its next hop goes to Panel.gateway_state
// (0 when there is none), read again after every routing-table change.
#pragma once
#include <cstdint>

// The next hop of the default route with the lowest metric (the first of
// equals), 0 when there is none or the table cannot be read.
uint32_t ReadDefaultGateway();

void StartGatewayMonitor();
bool GatewayMonitorRunning();
void StopGatewayMonitor();  // at exit
