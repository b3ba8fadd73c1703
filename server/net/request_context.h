// The record of one UDP request or one TCP client connection.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>

#include "common/address.h"
#include "server/engine/query_processor.h"

struct TlsSession;
struct TcpForwards;

// A client's address as the socket calls fill it in, of either family.
union ClientSockaddr {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The length of the address its family gives, for the socket calls.
inline socklen_t SockaddrLength(const ClientSockaddr& address) {
  return address.any.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

struct RequestContext {
  int client_socket;         // the UDP listener, or the accepted TCP connection
  int upstream_socket;       // upstream UDP socket, or TCP connection to the server, or -1
  int32_t arrived_over_tcp;  // 1 for a TCP client connection
  uint32_t held_length;      // bytes in held
  uint8_t* held;             // request kept for TCP/TLS forwarding, or for asking the next
                             // server over UDP: length prefix + message
  int32_t tls_client_held;
  int32_t tls_established;
  TlsSession* tls;  // the upstream connection's TLS state, or nullptr
  uint16_t client_xid;
  uint16_t upstream_xid;
  int32_t client_address_length;
  ClientSockaddr client_address;
  IpAddress server_address;  // IPv4 (mapped) or IPv6; all zero: none chosen
  uint16_t server_port;
  uint16_t server_tls_port;
  char server_name[256];  // for the TLS check; a copy, as the settings may change meanwhile
  uint32_t forwarded_at;  // monotonic seconds
  uint64_t sent_at;       // MetricsClock when the question last went upstream
  RequestContext* next;
  // The question section that went out, so a reply for another question
  // is not relayed (UDP path).
  uint16_t question_count;
  uint16_t question_length;
  uint8_t question[272];
  // A question answered in part by local aliases and forwarded for their
  // outside target: the client's header and question, then the aliases,
  // from which the reply to the client is made (alias.data malloc'd, or
  // nullptr).
  ForwardAlias alias;
  // The largest reply a UDP client takes (512, or the size its OPT record
  // advertised): a relayed reply beyond it is cut with TC.
  uint16_t udp_limit;
  // A TCP client connection's questions awaiting upstream replies (malloc'd
  // at its first forward, or nullptr).
  TcpForwards* tcp_forwards;
  // UDP: the host's address the question was sent to (with the arriving
  // interface as the scope for an IPv6 one), the source of every reply;
  // unspecified lets the kernel choose.
  IpAddress local_address;
  // UDP over TCP: when the question arrived (monotonic seconds), and
  // whether it already went out once more after losing its connection.
  uint32_t arrived_at;
  int32_t resent;
  // The slot (0..3) of the server the question went to last, and every
  // slot it went to, so a SERVFAIL or REFUSED can move on to one not asked.
  uint8_t server_index;
  uint8_t servers_asked;
  // The forwarded request's flags and whether it carried an OPT record:
  // what a reply made here from stale cache records copies.
  uint16_t request_flags;
  int32_t request_edns;
  // When (monotonic ms) the client gets stale cache records if no reply
  // came by then (0: not armed), and whether it got them: a later reply
  // then only refreshes the cache.
  uint64_t stale_at;
  int32_t stale_answered;
};

inline IpAddress IpOf(const ClientSockaddr& client) {
  IpAddress address;
  uint16_t port;
  if (!FromSockaddr(&client.any, SockaddrLength(client), &address, &port)) {
    address = IpFromIPv4(0);  // as an IPv4 address not yet filled in reads
  }
  return address;
}

inline IpAddress ClientIp(const RequestContext* context) { return IpOf(context->client_address); }

// The client's address as log lines show it: ClientText(context).text.
struct ClientAddressText {
  char text[kIpTextSize];
};
inline ClientAddressText ClientText(const RequestContext* context) {
  ClientAddressText out;
  FormatIpAddress(ClientIp(context), out.text);
  return out;
}

// What the engine is told of the request: the client, the transport and
// the client's rights under the access list.
inline RequestInfo RequestInfoOf(const RequestContext* context) {
  IpAddress client = ClientIp(context);
  return {client, context->arrived_over_tcp ? Transport::kTcp : Transport::kUdp, CheckRights(client)};
}

// Takes what a forward needs from the engine's outcome. The aliases of an
// earlier question on the connection go: the new outcome's replace them.
inline void KeepOutcome(RequestContext* context, const RequestOutcome& outcome) {
  free(context->alias.data);
  context->alias = outcome.alias;
  if (outcome.action == RequestAction::kForward) context->udp_limit = outcome.udp_limit;
}
