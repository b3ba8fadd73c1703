#include "web/record_form.h"

#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "web/web_input.h"

const RecordTypeEntry kRecordTypes[6] = {{"A", 1}, {"NS", 2}, {"CNAME", 5}, {"MX", 15}, {"AAAA", 28}, {"SRV", 33}};

namespace {

constexpr uint32_t kTypeA = 1, kTypeNS = 2, kTypeCNAME = 5, kTypeMX = 15, kTypeAAAA = 28, kTypeSRV = 33;
// TTLs with the top bit set are read as 0 by resolvers.
constexpr uint32_t kMaxTtl = 0x7FFFFFFF;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The Qt panel's rule: a final dot makes a name absolute, anything else is
// below the domain, and an empty name is the domain itself. The result must
// be a name the zone can hold.
bool Qualify(std::string_view typed, const std::string& domain, std::string* result) {
  if (domain.empty()) return false;
  std::string out;
  if (!typed.empty() && typed.back() == '.')
    out.assign(typed.substr(0, typed.size() - 1));
  else if (typed.empty())
    out = domain;
  else
    out = std::string(typed) + "." + domain;
  // ReadNameField would drop one more final dot and so take "x.." as "x".
  if (out.empty() || out.back() == '.') return false;
  return ReadNameField(out, result) && *result == out;
}

// Numbers of 16-bit record fields, blank-separated, nothing else.
bool ReadNumbers(std::string_view text, size_t count, uint32_t* values) {
  text = Trim(text);
  for (size_t i = 0; i < count; i++) {
    size_t end = text.find_first_of(" \t");
    if (i + 1 < count && end == std::string_view::npos) return false;
    if (i + 1 == count) end = text.size();
    if (!ReadNumberField(text.substr(0, end), 0, 0xFFFF, &values[i])) return false;
    text = Trim(text.substr(end));
  }
  return text.empty();
}

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

std::string HeaderText(const char (&field)[256]) { return std::string(field, strnlen(field, sizeof field)); }

void SetHeaderText(char (&field)[256], const std::string& text) { snprintf(field, sizeof field, "%s", text.c_str()); }

std::string DroppedDot(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::vector<FieldMessage> CheckRecordFields(const RecordFields& fields, const std::string& domain,
                                            RecordRequest* request) {
  std::vector<FieldMessage> messages;
  auto refuse = [&messages](const char* field, const char* key, const char* fallback) {
    messages.push_back({field, key, fallback});
  };
  const RecordTypeEntry* entry = nullptr;
  for (const RecordTypeEntry& e : kRecordTypes)
    if (fields.type == e.word) entry = &e;
  if (entry == nullptr) {
    refuse("type", "BADTYPE", "Choose one of the types.");
    return messages;
  }
  RecordRequest r;
  r.type = entry->code;
  const std::string_view typed = Trim(fields.name);
  const std::string_view data = Trim(fields.data);
  const std::string_view more = Trim(fields.more);
  if (domain.empty())
    refuse("name", "NODOMAIN", "A name for the local domain is required.");
  else if (((r.type == kTypeA || r.type == kTypeCNAME) && typed.empty()) || !Qualify(typed, domain, &r.owner))
    refuse("name", "BADNAME", "Not a valid name.");
  switch (r.type) {
    case kTypeA:
      // The unspecified and the broadcast address name no host.
      if (data.size() >= kIPv4TextSize || !ParseIPv4(std::string(data).c_str(), &r.value) || r.value == 0 ||
          r.value == 0xFFFFFFFF)
        refuse("data", "BADADDR", "Not a valid IP address.");
      break;
    case kTypeNS:
    case kTypeCNAME:
      if (data.empty() || !Qualify(data, domain, &r.target)) refuse("data", "BADNAME", "Not a valid name.");
      break;
    case kTypeMX:
      if (!ReadNumberField(data, 0, 0xFFFF, &r.value)) refuse("data", "BADNUMBER", "Enter a number from 0 to 65535.");
      if (more.empty() || !Qualify(more, domain, &r.target)) refuse("more", "BADNAME", "Not a valid name.");
      break;
    case kTypeAAAA:
      if (data.size() >= kIPv6TextSize || !ParseIPv6(std::string(data).c_str(), r.address6))
        refuse("data", "BADADDR6", "Not a valid IP6 address.");
      break;
    case kTypeSRV: {
      uint32_t numbers[3];
      if (ReadNumbers(data, 3, numbers)) {
        r.value = numbers[0] << 16 | numbers[1];
        r.port = numbers[2];
      } else {
        refuse("data", "BADSRV", "Enter three numbers from 0 to 65535: preference, weight and port.");
      }
      if (more.empty() || !Qualify(more, domain, &r.target)) refuse("more", "BADNAME", "Not a valid name.");
      break;
    }
    default:
      break;
  }
  // Empty: the zone's default TTL, which the server puts in for 0.
  if (!Trim(fields.ttl).empty() && !ReadNumberField(fields.ttl, 0, kMaxTtl, &r.ttl))
    refuse("ttl", "BADTTL", "Enter a number of seconds from 0 to 2147483647.");
  if (messages.empty()) *request = std::move(r);
  return messages;
}

bool ReadRecordCopy(const uint8_t* copy, size_t length, RecordRequest* record) {
  constexpr size_t kOwnerAt = 34;
  if (length < 40) return false;
  const size_t name_length = copy[33];
  const size_t data_length = copy[32];
  const size_t data_at = kOwnerAt + name_length + 1;
  if (data_at + data_length > length || copy[kOwnerAt + name_length] != 0) return false;
  RecordRequest r;
  r.owner.assign(reinterpret_cast<const char*>(copy + kOwnerAt), name_length);
  if (r.owner.size() != strnlen(r.owner.c_str(), name_length)) return false;
  r.ttl = U32(copy + 16);
  r.value = U32(copy + 20);
  r.port = static_cast<uint32_t>(copy[26] | copy[27] << 8);
  r.type = U32(copy + 28);
  const char* data = reinterpret_cast<const char*>(copy + data_at);
  switch (r.type) {
    case kTypeA:
      break;
    case kTypeNS:
    case kTypeCNAME:
    case kTypeMX:
    case kTypeSRV:
      r.target.assign(data, strnlen(data, data_length));
      if (r.target.empty()) return false;
      break;
    case kTypeAAAA:
      if (data_length != 16) return false;
      memcpy(r.address6, data, 16);
      break;
    default:
      return false;
  }
  *record = std::move(r);
  return true;
}

bool SameRecord(const RecordRequest& a, const RecordRequest& b) {
  return a.type == b.type && a.ttl == b.ttl && a.value == b.value && a.port == b.port && a.owner == b.owner &&
         a.target == b.target && memcmp(a.address6, b.address6, 16) == 0;
}

RecordFields FieldsOfRecord(const RecordRequest& record) {
  RecordFields f;
  f.name = record.owner + ".";
  for (const RecordTypeEntry& e : kRecordTypes)
    if (e.code == record.type) f.type = e.word;
  f.ttl = std::to_string(record.ttl);
  const std::string target = record.target + ".";
  switch (record.type) {
    case kTypeA: {
      char text[kIPv4TextSize];
      f.data = FormatIPv4(record.value, text);
      break;
    }
    case kTypeNS:
    case kTypeCNAME:
      f.data = target;
      break;
    case kTypeMX:
      f.data = std::to_string(record.value);
      f.more = target;
      break;
    case kTypeAAAA: {
      char text[kIPv6TextSize];
      f.data = FormatIPv6(record.address6, text);
      break;
    }
    case kTypeSRV:
      f.data = std::to_string(record.value >> 16) + " " + std::to_string(record.value & 0xFFFF) + " " +
               std::to_string(record.port);
      f.more = target;
      break;
    default:
      break;
  }
  return f;
}

size_t BuildAddRequest(const RecordRequest& record, ControlMessage* m) {
  m->Code = kCmdAddRecord;
  m->Size = record.type;
  const bool binary = record.type == kTypeAAAA;
  const uint32_t words[5] = {record.ttl, record.value, record.port, static_cast<uint32_t>(record.owner.size()),
                             binary ? 16u : 0u};
  memcpy(m->Payload, words, sizeof words);
  uint8_t* p = m->Payload + sizeof words;
  memcpy(p, record.owner.c_str(), record.owner.size() + 1);
  p += record.owner.size() + 1;
  if (binary) {
    memcpy(p, record.address6, 16);
    p += 16;
  } else {
    // Text data with its NUL; an A record carries only the NUL.
    memcpy(p, record.target.c_str(), record.target.size() + 1);
    p += record.target.size() + 1;
  }
  return static_cast<size_t>(p - reinterpret_cast<uint8_t*>(m));
}

DomainFields FieldsOfHeader(const ZoneHeader& header) {
  DomainFields f;
  f.domain = HeaderText(header.Domain);
  f.server = HeaderText(header.Server);
  f.mail = HeaderText(header.Administrator);
  // The zone form has the first dot where the mail address has its '@'.
  if (f.mail.find('@') == std::string::npos) {
    size_t dot = f.mail.find('.');
    if (dot != std::string::npos) f.mail[dot] = '@';
  }
  f.serial = std::to_string(header.Serial);
  f.refresh = std::to_string(header.Refresh);
  f.retry = std::to_string(header.Retry);
  f.expire = std::to_string(header.Expire);
  f.ttl = std::to_string(header.TTL);
  return f;
}

std::vector<FieldMessage> CheckDomainFields(const DomainFields& fields, ZoneHeader* header) {
  std::vector<FieldMessage> messages;
  auto refuse = [&messages](const char* field, const char* key, const char* fallback) {
    messages.push_back({field, key, fallback});
  };
  ZoneHeader h;
  memset(&h, 0, sizeof h);
  std::string name;
  const std::string domain = DroppedDot(fields.domain);
  if (domain.empty())
    refuse("domain", "NODOMAIN", "A name for the local domain is required.");
  else if (!ReadNameField(domain, &name) || name != domain)
    refuse("domain", "BADNAME", "Not a valid name.");
  // An empty server would be written to the zone file as the root name.
  const std::string server = DroppedDot(fields.server);
  if (!ReadNameField(server, &name) || name != server) refuse("server", "BADNAME", "Not a valid name.");
  std::string mail = DroppedDot(fields.mail);
  const size_t at = mail.find('@');
  bool mail_ok =
      at != std::string::npos && at != 0 && at + 1 != mail.size() && mail.find('@', at + 1) == std::string::npos;
  if (mail_ok) {
    mail[at] = '.';  // the zone form of the address
    mail_ok = ReadNameField(mail, &name) && name == mail;
  }
  if (!mail_ok) refuse("mail", "NOMAIL", "Not a valid email address.");
  if (!ReadNumberField(fields.serial, 0, UINT32_MAX, &h.Serial))
    refuse("serial", "BADSERIAL", "Enter a number from 0 to 4294967295.");
  const struct {
    const char* field;
    const std::string& text;
    uint32_t* value;
  } times[] = {{"refresh", fields.refresh, &h.Refresh},
               {"retry", fields.retry, &h.Retry},
               {"expire", fields.expire, &h.Expire},
               {"ttl", fields.ttl, &h.TTL}};
  for (const auto& t : times)
    if (!ReadNumberField(t.text, 0, kMaxTtl, t.value))
      refuse(t.field, "BADTTL", "Enter a number of seconds from 0 to 2147483647.");
  if (!messages.empty()) return messages;
  SetHeaderText(h.Domain, domain);
  h.DomainLength = static_cast<int32_t>(strlen(h.Domain));
  SetHeaderText(h.Server, server);
  SetHeaderText(h.Administrator, mail);
  *header = h;
  return messages;
}
