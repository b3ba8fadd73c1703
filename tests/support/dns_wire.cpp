/*
 * Turns a request description into DNS wire bytes, and reply bytes back into plain fields and text
 * lines. BuildQuery fills a one-question spec and hands it to BuildRequest, which writes the
 * header, the questions and the optional OPT record in wire order through the append helpers.
 * ParseReply lets ldns decode the reply and copies what it needs before freeing the packet.
 */
#include "tests/support/dns_wire.h"

#include <cstdlib>

void AppendWire16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

void AppendWireName(std::vector<uint8_t>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A length byte precedes each label: "ns1.lan" becomes 3 ns1 3 lan 0, and an empty name only
    // the closing 0.
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

namespace {

std::vector<std::string> Section(ldns_rr_list* list) {
  std::vector<std::string> out;
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); i++) {
    char* text = ldns_rr2str(ldns_rr_list_rr(list, i));
    std::string s = text;
    // ldns_rr2str allocates the text for its caller, so it is released once copied.
    free(text);
    for (char& c : s) {
      if (c == '\t') c = ' ';
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> BuildRequest(const RequestSpec& spec) {
  std::vector<uint8_t> m;
  AppendWire16(m, spec.id);
  AppendWire16(m, spec.flags);
  AppendWire16(m, static_cast<uint16_t>(spec.questions.size()));
  // Both counts go out as the spec gives them, with no records added to match, so a header can
  // claim records the message does not carry.
  AppendWire16(m, spec.ancount);
  AppendWire16(m, spec.nscount);
  AppendWire16(m, spec.opt ? 1 : 0);
  for (const Question& q : spec.questions) {
    AppendWireName(m, q.name);
    AppendWire16(m, q.type);
    AppendWire16(m, q.klass);
  }
  if (spec.opt) {
    m.push_back(0);         // root owner
    AppendWire16(m, 41);    // OPT
    AppendWire16(m, 1232);  // payload size
    AppendWire16(m, 0);
    AppendWire16(m, 0);  // TTL: rcode/version/flags
    AppendWire16(m, 0);  // no options
  }
  return m;
}

std::vector<uint8_t> BuildQuery(const std::string& name, uint16_t type, bool opt) {
  RequestSpec spec;
  spec.questions.push_back({name, type});
  spec.opt = opt;
  return BuildRequest(spec);
}

ParsedReply ParseReply(const uint8_t* data, size_t length) {
  ParsedReply r;
  ldns_pkt* pkt = nullptr;
  r.status = ldns_wire2pkt(&pkt, data, length);
  // On failure ok stays false and the other fields keep their defaults, such as rcode -1; only
  // status tells why.
  if (r.status != LDNS_STATUS_OK) return r;
  r.ok = true;
  r.id = ldns_pkt_id(pkt);
  r.qr = ldns_pkt_qr(pkt);
  r.aa = ldns_pkt_aa(pkt);
  r.tc = ldns_pkt_tc(pkt);
  r.rd = ldns_pkt_rd(pkt);
  r.ra = ldns_pkt_ra(pkt);
  r.rcode = ldns_pkt_get_rcode(pkt);
  r.qdcount = ldns_pkt_qdcount(pkt);
  r.answer = Section(ldns_pkt_answer(pkt));
  r.authority = Section(ldns_pkt_authority(pkt));
  r.additional = Section(ldns_pkt_additional(pkt));
  ldns_pkt_free(pkt);
  return r;
}
