// What becomes of one DNS message from a client: no reply, an error reply,
// an answer, a zone transfer, or a hand-over to forwarding.
#pragma once
#include <cstdint>

#include "common/address.h"
#include "server/engine/access_list.h"
#include "server/engine/alias_reply.h"
#include "server/engine/engine_state.h"

// The request buffer must hold at least this many bytes whatever the
// request's length: a question may be rewritten into it before forwarding.
constexpr int kRequestBufferMinimum = 272;
// Room for gathered additional records.
constexpr int kAdditionalAreaSize = 1500;

// reply: buffer of `capacity` bytes (1500 UDP, 1496 TCP); the two bytes in
// front of it belong to the caller. big_cell (TCP only, else nullptr)
// initially holds reply - 2; a large zone transfer replaces it with a
// malloc'd buffer whose message starts at offset 2 (the caller frees it).
// What the caller does with the request.
enum class RequestAction {
  kDrop,     // send nothing
  kReply,    // send the reply of `length` bytes
  kForward,  // forward the request, rewritten in place to `length` bytes
  // TCP only: a zone transfer of many messages, `length` bytes of them in
  // *big_cell from its first byte on, each with its two-byte length.
  kReplyMessages,
};
struct RequestOutcome {
  RequestAction action;
  int length;
  // kForward: the largest relayed reply a UDP client takes (512, or the
  // size its OPT record advertised).
  uint16_t udp_limit;
  // kForward for an alias target: what the client's reply is made from
  // (the caller owns alias.data); else all zero.
  ForwardAlias alias;
  // The primary's NOTIFY: the zone's serial is to be checked (ProcessRequest
  // raises the zone signal for it; the reply does not wait for the check).
  bool check_serial;
  bool blocked = false;  // the reply holds the block list's address
};

enum class Transport { kUdp, kTcp };

// What the caller knows of the request besides its bytes.
struct RequestInfo {
  IpAddress client;
  Transport transport;
  ClientRights rights;
};

RequestOutcome ProcessRequest(EngineState& state, const RequestInfo& info, uint8_t* reply, int capacity,
                              uint8_t** big_cell, uint8_t* request, int request_length);

// Copies the request and sets QR, AA and the response code (opcode and RD
// kept, TC, RA and Z cleared), counted as an answer or an error. Returns
// the request length.
int ErrorReply(EngineState& state, int rcode, uint8_t* reply, const uint8_t* request, int request_length);
