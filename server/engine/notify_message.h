// NOTIFY messages (RFC 1996) on the wire: what an incoming one asks for, the
// one we send about our own zone, and the reply a peer gives to it. Each is
// the single place its message is made or judged, so that a signature check
// or signing slots in there.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/dns_message.h"

constexpr int kOpcodeNotify = 4;

enum class NotifyVerdict {
  kMalformed,      // no readable single question: FORMERR without it
  kWrongQuestion,  // not class IN, type SOA: FORMERR
  kNotOurZone,     // another name than the local domain: NOTAUTH
  kNotSecondary,   // no "Primary": nothing to check against, REFUSED
  kNotPrimary,     // from another address than the primary: REFUSED
  kAccepted,       // the primary's: NOERROR, and a serial check
};

struct IncomingNotify {
  NotifyVerdict verdict = NotifyVerdict::kMalformed;
  size_t question_end = 0;     // behind the question; 0 when it was not read
  char name[kNameBufferSize];  // the question's name, lower case, "" for the root
};

// A request with opcode NOTIFY, QR clear, for domain (lower case), judged
// against the primary (IPv4, network order; 0 on a server that is not a
// secondary) and the address it came from.
IncomingNotify ReadIncomingNotify(const uint8_t* message, size_t length, const char* domain, uint32_t primary,
                                  const IpAddress& client);

// Our NOTIFY for domain: QR 0, AA 1, opcode NOTIFY, one SOA question, and
// soa_record (the zone's SOA record in wire form, soa_length bytes; none
// when 0) as the answer. Returns its length, 0 when it does not fit or the
// domain cannot be written.
size_t BuildNotify(uint8_t* out, size_t capacity, uint16_t id, const char* domain, const uint8_t* soa_record,
                   size_t soa_length);

// The reply to our NOTIFY with this id for domain: QR set, opcode NOTIFY,
// and, when it carries a question, the domain's SOA question. Returns its
// response code, or -1 for any other message.
int ReadNotifyReply(const uint8_t* message, size_t length, uint16_t id, const char* domain);
