#include "server/engine/dynamic_update.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/dns_message.h"
#include "server/engine/engine_state.h"
#include "server/engine/query_processor.h"
#include "server/engine/statistics.h"
#include "server/store/zone_database.h"
#include "server/config/logging.h"
#include "server/store/zone_file.h"

namespace {

// One record of the prerequisite or update section.
struct UpdateRecord {
  char owner_buffer[kNameBufferSize];
  const char* owner;  // without the leading dot
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;
  uint16_t rdlength;
  size_t rdata;  // position of the RDATA in the message
};

enum class ReadResult { kRecord, kEnd, kTruncated };

// Reads the record at *position and moves *position behind its RDATA. A
// record whose fixed fields or RDATA run past the end is refused, so no
// later step reads outside the message.
ReadResult ReadRecord(const uint8_t* message, size_t length, size_t* position, UpdateRecord* r) {
  if (*position >= length) return ReadResult::kEnd;
  r->owner_buffer[0] = '\0';
  size_t p = DecodeName(message, length, *position, r->owner_buffer, sizeof r->owner_buffer);
  r->owner = r->owner_buffer[0] == '.' ? r->owner_buffer + 1 : r->owner_buffer;
  if (p == *position || p > length || length - p < 10) return ReadResult::kTruncated;
  r->type = Get16(message + p);
  r->klass = Get16(message + p + 2);
  r->ttl = Get32(message + p + 4);
  r->rdlength = Get16(message + p + 8);
  r->rdata = p + 10;
  if (length - r->rdata < r->rdlength) return ReadResult::kTruncated;
  *position = r->rdata + r->rdlength;
  return ReadResult::kRecord;
}

// The name at `position` without its leading dot ("" for the root or
// nothing readable).
void DecodeTarget(const uint8_t* message, size_t length, size_t position, char* out) {
  char decoded[kNameBufferSize];
  decoded[0] = '\0';
  DecodeName(message, length, position, decoded, sizeof decoded);
  strcpy(out, decoded[0] == '.' ? decoded + 1 : decoded);
}

bool SameTarget(const ZoneRecord& stored, const char* target) {
  size_t n = strlen(target);
  return stored.DataLength == n && memcmp(RecordData(&stored), target, n) == 0;
}

bool OwnedBy(const ZoneRecord& stored, const char* owner) { return strcmp(RecordOwner(&stored), owner) == 0; }

// The handle of the first live record equal to the message record, or 0.
// RDATA shorter than its fixed fields never matches.
uint64_t FindByValue(ZoneDatabase& zone, const uint8_t* message, size_t length, const UpdateRecord& r) {
  const uint8_t* rdata = message + r.rdata;
  uint32_t value = 0;
  uint16_t port = 0;
  char target[kNameBufferSize] = "";
  switch (r.type) {
    case kTypeA:
      if (r.rdlength < 4) return 0;
      memcpy(&value, rdata, 4);
      break;
    case kTypeNS:
    case kTypeCNAME:
      DecodeTarget(message, length, r.rdata, target);
      break;
    case kTypeMX:
      if (r.rdlength < 2) return 0;
      value = Get16(rdata);
      DecodeTarget(message, length, r.rdata + 2, target);
      break;
    case kTypeSRV:
      if (r.rdlength < 6) return 0;
      value = static_cast<uint32_t>(Get16(rdata)) << 16 | Get16(rdata + 2);
      port = Get16(rdata + 4);
      DecodeTarget(message, length, r.rdata + 6, target);
      break;
    default:
      return 0;
  }
  for (ZoneNode* n = zone.live; n; n = n->next) {
    const ZoneRecord& s = n->record;
    if (s.Type != r.type || !OwnedBy(s, r.owner)) continue;
    bool equal = false;
    switch (r.type) {
      case kTypeA:
        equal = s.Value == value;
        break;
      case kTypeNS:
      case kTypeCNAME:
        equal = SameTarget(s, target);
        break;
      case kTypeMX:
        equal = s.Value == value && SameTarget(s, target);
        break;
      case kTypeSRV:
        equal = s.Value == value && s.Port == port && SameTarget(s, target);
        break;
    }
    if (equal) return s.Handle;
  }
  return 0;
}

bool IsMetaType(uint16_t type) { return type >= 252 && type <= 254; }

int CheckPrerequisite(ZoneDatabase& zone, const uint8_t* message, size_t length, const UpdateRecord& r) {
  if (r.ttl != 0) return kRcodeFormErr;
  if (FindZone(zone, r.owner) == nullptr) return kRcodeNotZone;
  switch (r.klass) {
    case kClassANY:
      if (r.rdlength != 0) return kRcodeFormErr;
      if (FindRecord(zone, ZoneList::kLive, r.owner, r.type) == nullptr)
        return r.type == kTypeANY ? kRcodeNxDomain : kRcodeNxRrset;
      return kRcodeNoError;
    case kClassNONE:
      if (r.rdlength != 0) return kRcodeFormErr;
      if (FindRecord(zone, ZoneList::kLive, r.owner, r.type) != nullptr)
        return r.type == kTypeANY ? kRcodeYxDomain : kRcodeYxRrset;
      return kRcodeNoError;
    case kClassIN:
      return FindByValue(zone, message, length, r) != 0 ? kRcodeNoError : kRcodeNxRrset;
    default:
      return kRcodeFormErr;
  }
}

int Prescan(ZoneDatabase& zone, const UpdateRecord& r) {
  if (FindZone(zone, r.owner) == nullptr) return kRcodeNotZone;
  switch (r.klass) {
    case kClassIN:
      if (r.type == kTypeANY || IsMetaType(r.type)) return kRcodeFormErr;
      return kRcodeNoError;
    case kClassANY:
      if (r.ttl != 0 || r.rdlength != 0 || IsMetaType(r.type)) return kRcodeFormErr;
      return kRcodeNoError;
    case kClassNONE:
      if (r.ttl != 0 || r.type == kTypeANY || IsMetaType(r.type)) return kRcodeFormErr;
      return kRcodeNoError;
    default:
      return kRcodeFormErr;
  }
}

// Class ANY: the owner's records; NS records survive a type ANY deletion.
void DeleteRecordSet(ZoneDatabase& zone, const char* owner, uint16_t type) {
  for (ZoneNode* n = FirstOfOwner(zone, owner, strlen(owner)); n;) {
    ZoneNode* next = n->owner_next;
    const ZoneRecord& s = n->record;
    if (type == kTypeANY ? s.Type != kTypeNS : s.Type == type) RemoveRecord(zone, n);
    n = next;
  }
}

// The new CNAME takes the place of the owner's old one. The old record is
// out of the list only while AddRecord runs (it would refuse the new one
// beside it) and goes back when AddRecord refuses the target, so a refused
// replacement never leaves the name without its alias.
void ReplaceCname(ZoneDatabase& zone, const char* owner, uint32_t ttl, const char* target) {
  ZoneNode* old = FirstOfOwner(zone, owner, strlen(owner));
  while (old && old->record.Type != kTypeCNAME) old = old->owner_next;
  if (old == nullptr) {
    AddRecord(zone, kTypeCNAME, owner, ttl, 0, 0, target, 0);
    return;
  }
  ZoneNode* previous = old->prev;
  UnlinkRecord(zone, old);
  if (AddRecord(zone, kTypeCNAME, owner, ttl, 0, 0, target, 0) == 0) {
    LinkRecordAfter(zone, previous, old);
  } else {
    // AddRecord appended the new record: move it from the tail.
    ZoneNode* added = ListTail(zone, ZoneList::kLive);
    UnlinkRecord(zone, added);
    LinkRecordAfter(zone, previous, added);
    free(old);
  }
}

void AddFromUpdate(EngineState& state, const uint8_t* message, size_t length, const UpdateRecord& r) {
  const uint8_t* rdata = message + r.rdata;
  char target[kNameBufferSize] = "";
  LockedZone locked = state.zone->Lock();
  ZoneDatabase& zone = *locked;
  ZoneNode* cname = FindRecord(zone, ZoneList::kLive, r.owner, kTypeCNAME);
  if (r.type == kTypeCNAME) {
    for (ZoneNode* n = zone.live; n; n = n->next) {
      if (n->record.Type != kTypeCNAME && OwnedBy(n->record, r.owner)) return;
    }
    DecodeTarget(message, length, r.rdata, target);
    ReplaceCname(zone, r.owner, r.ttl, target);
    CountEvent(state.statistics->Updates);
    return;
  }
  if (cname != nullptr) return;
  switch (r.type) {
    case kTypeA: {
      if (r.rdlength < 4) return;
      uint32_t address;
      memcpy(&address, rdata, 4);
      AddRecord(zone, kTypeA, r.owner, r.ttl, address, 0, nullptr, 0);
      break;
    }
    case kTypeMX:
      if (r.rdlength < 2) return;
      DecodeTarget(message, length, r.rdata + 2, target);
      AddRecord(zone, kTypeMX, r.owner, r.ttl, Get16(rdata), 0, target, 0);
      break;
    case kTypeSRV:
      if (r.rdlength < 6) return;
      DecodeTarget(message, length, r.rdata + 6, target);
      AddRecord(zone, kTypeSRV, r.owner, r.ttl, static_cast<uint32_t>(Get16(rdata)) << 16 | Get16(rdata + 2),
                Get16(rdata + 4), target, 0);
      break;
    default:
      return;
  }
  // Counted also when AddRecord refused a duplicate.
  CountEvent(state.statistics->Updates);
}

void ApplyUpdate(EngineState& state, const uint8_t* message, size_t length, const UpdateRecord& r) {
  GuardedZone& zone = *state.zone;
  switch (r.klass) {
    case kClassIN:
      AddFromUpdate(state, message, length, r);
      break;
    case kClassANY:
      if (r.type == kTypeSOA || r.type == kTypeNS) return;
      DeleteRecordSet(*zone.Lock(), r.owner, r.type);
      CountEvent(state.statistics->Updates);
      break;
    case kClassNONE: {
      if (r.type == kTypeSOA || r.type == kTypeNS) return;
      // Held over the removal's save, so the record found is the one removed.
      LockedZone locked = zone.Lock();
      uint64_t handle = FindByValue(*locked, message, length, r);
      if (handle != 0) {
        RemoveZoneRecord(zone, handle);
        CountEvent(state.statistics->Updates);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

int ProcessUpdate(EngineState& state, uint8_t* reply, uint8_t* request, int request_length) {
  GuardedZone& zone = *state.zone;
  const uint8_t* message = request;
  size_t length = static_cast<size_t>(request_length);
  auto answer = [&](int rcode) { return ErrorReply(state, rcode, reply, request, request_length); };

  // Zone section: one SOA question of class IN naming the local domain.
  if (Get16(message + kOffsetQdCount) != 1) return answer(kRcodeFormErr);
  char zone_text[kNameBufferSize] = "";
  size_t position = DecodeName(message, length, kDnsHeaderSize, zone_text, sizeof zone_text);
  if (position == kDnsHeaderSize || position > length || length - position < 4) return answer(kRcodeFormErr);
  if (Get16(message + position) != kTypeSOA || Get16(message + position + 2) != kClassIN) return answer(kRcodeFormErr);
  position += 4;
  const char* zone_name = zone_text[0] == '.' ? zone_text + 1 : zone_text;
  {
    LockedZone locked = zone.Lock();
    if (FindZone(*locked, zone_name) == nullptr || strcasecmp(zone_name, locked->header.Domain) != 0)
      return answer(kRcodeNotAuth);
  }

  unsigned prerequisites = Get16(message + kOffsetAnCount);
  unsigned updates = Get16(message + kOffsetNsCount);
  UpdateRecord r;
  for (unsigned i = 0; i < prerequisites; i++) {
    ReadResult read = ReadRecord(message, length, &position, &r);
    if (read == ReadResult::kEnd) break;
    if (read == ReadResult::kTruncated) return answer(kRcodeFormErr);
    LOG(1, "%s prequisite %s %u %s %s\n", r.owner, r.ttl, ClassName(r.klass), TypeName(r.type));
    int rcode = CheckPrerequisite(*zone.Lock(), message, length, r);
    if (rcode != kRcodeNoError) return answer(rcode);
  }
  LOG(2, "%s prequisites ok %u\n", updates);

  size_t update_start = position;
  for (unsigned i = 0; i < updates; i++) {
    ReadResult read = ReadRecord(message, length, &position, &r);
    if (read == ReadResult::kEnd) break;
    if (read == ReadResult::kTruncated) return answer(kRcodeFormErr);
    LOG(2, "%s prescan %s %u %s %s\n", r.owner, r.ttl, ClassName(r.klass), TypeName(r.type));
    int rcode = Prescan(*zone.Lock(), r);
    if (rcode != kRcodeNoError) return answer(rcode);
  }
  LOG(2, "%s prescan ok\n");

  if (updates == 0) return answer(kRcodeNoError);

  position = update_start;
  for (unsigned i = 0; i < updates; i++) {
    if (ReadRecord(message, length, &position, &r) != ReadResult::kRecord) break;
    LOG(1, "%s update %s %u %s %s\n", r.owner, r.ttl, ClassName(r.klass), TypeName(r.type));
    ApplyUpdate(state, message, length, r);
  }
  // The reply goes out after the save, so a change that did not reach the
  // file is never reported as done. It stays in memory (there is no
  // rollback) and the next save that succeeds writes it.
  if (!SaveZoneFile(zone, nullptr)) {
    LOG(1, "%s zone file not written, update answered SERVFAIL\n");
    return answer(kRcodeServFail);
  }
  return answer(kRcodeNoError);
}
