// The record of one UDP request or one TCP client connection.
#pragma once
#include <netinet/in.h>

#include <cstdint>

struct TlsSession;

struct RequestContext {
  int client_socket;        // the UDP listener, or the accepted TCP connection
  int upstream_socket;      // upstream UDP socket, or TCP connection to the server, or -1
  int32_t arrived_over_tcp; // 1 for a TCP client connection
  uint32_t held_length;     // bytes in held
  uint8_t* held;            // request kept for TCP/TLS forwarding: length prefix + message
  int32_t credentials_held;
  int32_t tls_established;
  TlsSession* tls;          // the upstream connection's TLS state, or nullptr
  uint16_t client_xid;
  uint16_t upstream_xid;
  int32_t client_address_length;
  sockaddr_in client_address;
  uint32_t server_address;  // network byte order
  uint16_t server_port;
  uint16_t server_tls_port;
  const char* server_name;
  uint32_t forwarded_at;     // monotonic seconds
  RequestContext* next;
  // The question section that went out, so a reply for another question
  // is not relayed (UDP path).
  uint16_t question_count;
  uint16_t question_length;
  uint8_t question[272];
};
