// The web forms of the local database and the local domain: what the Qt
// panel's Add Entry and Local Domain dialogs take, checked as they and
// rivlet check it, turned into the control requests they send. No HTTP
// here, so the checks can be tested alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/control_message.h"
#include "common/zone_header.h"

// The types the Add Entry dialog offers, in its order: the form's word
// (also the [Strings] key of the type's name) and the type code.
struct RecordTypeEntry {
  const char* word;
  uint32_t code;
};
extern const RecordTypeEntry kRecordTypes[6];

// The form as typed. data is the dialog's first value (address,
// nameserver, alias target, MX preference, "priority weight port" of SRV);
// more is the second one (the MX and SRV target).
struct RecordFields {
  std::string name, type, data, more, ttl;
};

// One record as the add request (command 17) carries it.
struct RecordRequest {
  uint32_t type = 0, ttl = 0, value = 0, port = 0;
  std::string owner;
  std::string target;         // NS, CNAME, MX, SRV: sent as text with its NUL
  uint8_t address6[16] = {};  // AAAA: sent as its 16 bytes
};

// A refused field and the language key of its message ([Strings]).
struct FieldMessage {
  std::string field;
  const char* key;
  const char* fallback;
};

// Checks every field; on success (no messages) fills request. Relative
// names are completed with the local domain as the Qt panel does.
std::vector<FieldMessage> CheckRecordFields(const RecordFields& fields, const std::string& domain,
                                            RecordRequest* request);

// The record of a zone walk copy (command 20) of `length` bytes; false when
// the copy does not hold what it claims or is of a type the form cannot edit.
[[nodiscard]] bool ReadRecordCopy(const uint8_t* copy, size_t length, RecordRequest* record);

// The same record as the server tells records apart, and the same TTL: a
// save renumbers the handles, so a record is found again by its content.
[[nodiscard]] bool SameRecord(const RecordRequest& a, const RecordRequest& b);

// The form's texts for a record: names absolute (with their dot), so they
// read back as the same record whatever the domain.
RecordFields FieldsOfRecord(const RecordRequest& record);

// Builds the add request into m; returns its length in bytes.
size_t BuildAddRequest(const RecordRequest& record, ControlMessage* m);

// The Local Domain dialog's fields as typed; mail in its '@' form.
struct DomainFields {
  std::string domain, server, mail, serial, refresh, retry, expire, ttl;
};

DomainFields FieldsOfHeader(const ZoneHeader& header);

// Checks every field; on success fills header (names and numbers only, the
// rest zero, as the dialog sends it with command 8).
std::vector<FieldMessage> CheckDomainFields(const DomainFields& fields, ZoneHeader* header);
