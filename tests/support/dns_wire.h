// Building requests by hand and reading replies with an independent DNS
// parser, so the wire format is not judged by our own code.
#pragma once
#include <ldns/ldns.h>

#include <cstdint>
#include <string>
#include <vector>

struct Question {
  std::string name;
  uint16_t type;
  uint16_t klass = 1;
};

struct RequestSpec {
  uint16_t id = 0x1234;
  uint16_t flags = 0x0100;  // RD
  std::vector<Question> questions;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  bool opt = false;  // append an EDNS OPT record (as dig does)
};

// Appends a 16-bit value in network order, and a name as plain labels.
void AppendWire16(std::vector<uint8_t>& m, uint16_t v);
void AppendWireName(std::vector<uint8_t>& m, const std::string& name);

std::vector<uint8_t> BuildRequest(const RequestSpec& spec);
std::vector<uint8_t> BuildQuery(const std::string& name, uint16_t type, bool opt = false);

// A reply parsed by the independent parser; sections as "owner ttl IN TYPE rdata".
struct ParsedReply {
  bool ok = false;
  ldns_status status = LDNS_STATUS_OK;
  uint16_t id = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false;
  int rcode = -1;
  int qdcount = 0;
  std::vector<std::string> answer, authority, additional;
};

ParsedReply ParseReply(const uint8_t* data, size_t length);
