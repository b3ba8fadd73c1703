// The server's configuration record. It crosses the control socket whole
// (1220 bytes, little-endian, IPv4 addresses in network byte order), so its
// layout is fixed.
#pragma once
#include <cstddef>
#include <cstdint>

struct ServerSettings {
  int32_t Log;             // 1: write the transaction log
  int32_t CreateLog;       // 1: a log file per day, 0: per month
  int32_t AccessControl;   // enforce the access list
  int32_t UseTCP;          // forward UDP questions over TCP (read only)
  int32_t UseTLS;          // forward over TLS
  int32_t AutoDNS;         // take the external servers from the system
  int32_t AutoIf;          // names for the local interface addresses
  int32_t InterfaceCount;  // entries of InterfaceAddr, from the system
  uint32_t IncludeMask;    // bit i: serve on InterfaceAddr[i]; 0: everywhere
  uint32_t InterfaceAddr[16];
  int32_t ServerTTL;        // minimum TTL kept in the cache
  int32_t ClientTTL;        // maximum TTL given to clients (-1: none)
  int32_t CacheEntries;     // live entries kept per cache bucket
  int32_t CacheDump;        // keep the cache across restarts
  int32_t CacheA;           // A entries per name in the cache
  int32_t CacheAAAA;        // AAAA entries per name in the cache
  int32_t Blocking;         // name blocking on
  int32_t DhcpDomainCname;  // DHCP domain names count as local (read only)
  int32_t Routing;          // control the default gateway
  int32_t NoRoute;          // start without default gateway
  uint32_t Gateway;         // default gateway to restore
  uint32_t SavedGateway;    // next hop of the best default route last seen
  int32_t GatewayRemoved;   // 1 while default routes are removed
  int32_t Port;             // listening port
  int32_t DnsCount;         // external servers in use (0-4)
  uint32_t Primary;         // primary for zone transfers; 0: none
  uint32_t DnsAddr[4];
  uint16_t DnsPort[4];     // UDP and TCP ports (read only)
  uint16_t DnsTlsPort[4];  // TLS ports (read only)
  char DnsName[4][256];    // names for TLS certificate checks
};

static_assert(sizeof(ServerSettings) == 1220);
static_assert(offsetof(ServerSettings, UseTCP) == 12);
static_assert(offsetof(ServerSettings, InterfaceCount) == 28);
static_assert(offsetof(ServerSettings, IncludeMask) == 32);
static_assert(offsetof(ServerSettings, InterfaceAddr) == 36);
static_assert(offsetof(ServerSettings, ServerTTL) == 100);
static_assert(offsetof(ServerSettings, CacheEntries) == 108);
static_assert(offsetof(ServerSettings, Blocking) == 124);
static_assert(offsetof(ServerSettings, Gateway) == 140);
static_assert(offsetof(ServerSettings, GatewayRemoved) == 148);
static_assert(offsetof(ServerSettings, Port) == 152);
static_assert(offsetof(ServerSettings, Primary) == 160);
static_assert(offsetof(ServerSettings, DnsAddr) == 164);
static_assert(offsetof(ServerSettings, DnsPort) == 180);
static_assert(offsetof(ServerSettings, DnsTlsPort) == 188);
static_assert(offsetof(ServerSettings, DnsName) == 196);
