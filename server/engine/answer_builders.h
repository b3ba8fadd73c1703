// Builders that answer one question from the local zone. Each writes whole
// records at a write position, never past its end, stops at the first
// record that does not fit, and returns the number of records written.
// All run with the zone's lock held.
#pragma once
#include <cstddef>
#include <cstdint>

#include "server/engine/engine_state.h"
#include "server/engine/query_processor.h"
#include "server/store/zone_database.h"

// A write position and the end it must not pass.
struct Area {
  uint8_t* pos;
  uint8_t* end;
};

// The state of one ProcessQuery call, shared with the zone transfer.
struct QueryState {
  EngineState* state;
  const RequestInfo* info;
  RequestOutcome* outcome;  // what a forward hands back
  uint8_t* base;            // the work area: the request copy, then records
  Area out;
  int request_length;
  size_t append_start;  // offset where records behind the request copy begin
  size_t question_end;  // offset behind the last question read
  bool tcp;             // the reply may grow past `capacity` into a big buffer
  size_t capacity;      // of the caller's reply buffer
  uint32_t answers;
  uint32_t authority;
  uint32_t additional;
  int authoritative;
  Area glue;  // over additional_area
  uint8_t additional_area[1500];
};

int AnswerAddress(const ZoneDatabase& zone, Area& out, uint16_t type, int query_local, const char* name, size_t n);
// count: added to when given. glue: area for A glue, counted in glue_count;
// with no glue area but a glue_count cell, the glue follows each NS in line
// and counts with the NS records.
int AnswerNS(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, uint32_t* count,
             Area* glue, uint32_t* glue_count);
// The name's own CNAME records, else those of the wildcards covering it.
int AnswerCNAME(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n);
// The SOA as the answer when the name is the domain (0 otherwise), with the
// zone's NS records and their glue into the glue area when one is given.
int AnswerSOA(const ZoneDatabase& zone, Area& out, const char* name, Area* glue, uint32_t* glue_count);
// A reverse name, "d.c.b.a.in-addr.arpa" or the 32 nibbles under ip6.arpa:
// the owner of the first A (AAAA) record of that address, with its TTL.
int AnswerPTR(const ZoneDatabase& zone, Area& out, const char* name, size_t n);
int AnswerMX(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, Area* glue,
             uint32_t* glue_count);
int AnswerSRV(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, Area* glue,
              uint32_t* glue_count);
// Writes a CNAME from the DHCP-domain name to the same host in the local
// domain and makes the name (a 256-byte buffer) that alias.
int AnswerDhcpAlias(const ZoneDatabase& zone, Area& out, char* name, size_t* n, uint32_t* answers);
// One step along a chain of aliases: writes the CNAME of the name (its own,
// else the first wildcard one that covers it) and copies its target into
// `target` (256 bytes). 1 when written, 0 when there is none or it does not
// fit.
int AnswerCNAMEStep(const ZoneDatabase& zone, Area& out, int query_local, const char* name, size_t n, char* target,
                    size_t* target_length);
// The name owns records, has records below it, is covered by a wildcard or
// is the apex: NOERROR without data rather than NXDOMAIN.
bool NameExists(const ZoneDatabase& zone, int query_local, const char* name, size_t n);
// The zone's SOA for the authority section of a negative answer, with the
// negative-caching TTL (the lesser of its own TTL and its minimum).
int AnswerNegativeSOA(const ZoneDatabase& zone, Area& out, const char* name);
// Replaces the request's question by (target, type, IN), leaving one
// question and no records. Returns the new request length.
int RewriteQuestion(uint8_t* request, const char* target, size_t target_length, uint16_t type);

enum class TransferResult { kContinue, kStop, kRefused, kTooLarge };

// Where a transfer of many messages stands: the opening SOA, the apex NS
// records, each further record in list order, the closing SOA.
struct TransferCursor {
  int phase = 0;
  const ZoneNode* node = nullptr;
};
// Writes the next step's records into out and returns how many; 0 when they
// do not fit (nothing written, the cursor where it was), -1 when the
// transfer is complete. The records and their order are a single-message
// transfer's.
int WriteTransferStep(const ZoneDatabase& zone, Area& out, const char* name, size_t n, int query_local,
                      TransferCursor* cursor);
TransferResult ZoneTransfer(QueryState& q, const ZoneDatabase& zone, const char* name, size_t n, int query_local,
                            bool last_question, int question_index);
