// The local domain: its SOA header and the list of its records. Records
// keep the order they were added in; an index beside each list finds a
// name's records, the records of an address, a record by handle and the
// wildcard records without walking the list.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/shared_guarded.h"
#include "common/zone_header.h"
#include "server/config/logging.h"

// One record as it crosses the control socket: this 40-byte head, then the
// owner text with its NUL at offset 34 and the data behind it (text with
// NUL, or 16 AAAA bytes). A block is NameLength + DataLength + 40 bytes.
struct ZoneRecord {
  uint64_t Handle;  // names the record while it exists; never reused
  uint64_t Next;    // handle of the next record, 0 at the end
  uint32_t TTL;
  uint32_t Value;      // A: address (network order); MX: preference; SRV: priority<<16|weight
  uint16_t LocalFlag;  // owner lies in the local domain
  uint16_t Port;       // SRV port
  uint32_t Type;
  uint8_t DataLength;  // text length for NS/CNAME/MX/SRV, 16 for AAAA, 0 for A
  uint8_t NameLength;
};
static_assert(sizeof(ZoneRecord) == 40);
static_assert(offsetof(ZoneRecord, TTL) == 16);
static_assert(offsetof(ZoneRecord, LocalFlag) == 24);
static_assert(offsetof(ZoneRecord, Port) == 26);
static_assert(offsetof(ZoneRecord, Type) == 28);
static_assert(offsetof(ZoneRecord, DataLength) == 32);
static_assert(offsetof(ZoneRecord, NameLength) == 33);

constexpr size_t kZoneRecordOwnerOffset = 34;

inline char* RecordOwner(ZoneRecord* r) { return reinterpret_cast<char*>(r) + kZoneRecordOwnerOffset; }
inline const char* RecordOwner(const ZoneRecord* r) {
  return reinterpret_cast<const char*>(r) + kZoneRecordOwnerOffset;
}
inline char* RecordData(ZoneRecord* r) { return RecordOwner(r) + r->NameLength + 1; }
inline const char* RecordData(const ZoneRecord* r) { return RecordOwner(r) + r->NameLength + 1; }
inline size_t RecordBlockSize(const ZoneRecord* r) { return 40u + r->NameLength + r->DataLength; }

// List links in front of the wire block. Every chain keeps list order.
struct ZoneNode {
  ZoneNode* next;
  ZoneNode* prev;
  ZoneNode* owner_next;  // the next record with the same owner
  ZoneNode* owner_prev;  // for an owner's first record: its last one
  ZoneNode* wild_next;   // the next record whose owner starts with '*'
  ZoneNode* wild_prev;
  // A records with the same Value, or AAAA records with the same 16 bytes,
  // chained like an owner's records (for the first: its last one). Null
  // for other types.
  ZoneNode* address_next;
  ZoneNode* address_prev;
  uint64_t rank;      // grows along the list, so chains can be merged in order
  ZoneRecord record;  // followed by owner and data
};

// Owner texts compare as bytes; lookups by string_view never allocate.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Address6 = std::array<uint8_t, 16>;
struct Address6Hash {
  size_t operator()(const Address6& a) const noexcept;
};

// What one list holds besides its links. Only zone_database.cpp changes it.
struct ZoneListIndex {
  ZoneNode* tail = nullptr;
  size_t count = 0;
  // The first record of each owner; the key views that record's owner.
  std::unordered_map<std::string_view, ZoneNode*> owners;
  // The first A record of each address (network order) and the first AAAA
  // record of each 16 bytes: PTR answers.
  std::unordered_map<uint32_t, ZoneNode*> addresses;
  std::unordered_map<Address6, ZoneNode*, Address6Hash> addresses6;
  std::unordered_map<uint64_t, ZoneNode*> handles;
  ZoneNode* wild_first = nullptr;
  ZoneNode* wild_last = nullptr;
  // Each name with records below it (at a label boundary), counted by the
  // LocalFlag of those records: empty non-terminals.
  std::unordered_map<std::string, std::array<uint32_t, 2>, NameHash, std::equal_to<>> below;
};

// The zone's data. Only a GuardedZone makes one, so it is reached only
// through its lock: Lock() to change it (recursive: a save reloads the file
// under it), Read() to answer from it, shared with the other readers.
// Every function taking a const ZoneDatabase& only reads (no index filled
// on demand, nothing stamped or counted), so readers may run side by side.
struct ZoneDatabase {
  ZoneHeader header{};
  ZoneNode* live = nullptr;
  // Filled by one load or transfer at a time, record by record; whoever
  // finds it empty under the lock may fill it.
  ZoneNode* staging = nullptr;
  ZoneListIndex live_index;
  ZoneListIndex staging_index;
  char dhcp_domain[256] = {};
  int dhcp_domain_length = 0;
  bool domain_was_empty = false;  // the host's own domain was empty at start-up
  uint64_t next_handle = 0;

  ZoneDatabase(const ZoneDatabase&) = delete;
  ZoneDatabase& operator=(const ZoneDatabase&) = delete;

 private:
  friend class SharedGuarded<ZoneDatabase>;
  ZoneDatabase() = default;
};

using GuardedZone = SharedGuarded<ZoneDatabase>;
using LockedZone = GuardedZone::Locked;
using ReadZone = GuardedZone::Reader;

// The process's zone, for the code that fills and saves it; the engine
// answers from the one it is handed.
extern GuardedZone Zone;

enum class ZoneList { kLive, kStaging };

// Name helpers, in place on NUL-terminated text.
int LowerName(char* name);
int StripTrailingDot(char* name);
// Appends "." and the domain unless the domain is empty or the result would
// reach 256 characters (then 0 and nothing changes).
int AppendDomain(char* name, const char* domain);

// Bit 0: the name lies in the local domain; bit 1: it is a DHCP-domain name
// answered through an alias. Plain suffix tests.
int ClassifyName(const ZoneDatabase& zone, const char* name);
// The header when the name is the local domain or below it.
const ZoneHeader* FindZone(const ZoneDatabase& zone, const char* name);
inline ZoneHeader* FindZone(ZoneDatabase& zone, const char* name) {
  return const_cast<ZoneHeader*>(FindZone(std::as_const(zone), name));
}

// 1 added, 0 refused (duplicate, CNAME conflict, over-long name or data).
// data may be null; data_length 0 means NUL-terminated text.
int AddRecord(ZoneDatabase& zone, uint32_t type, const char* owner, uint32_t ttl, uint32_t value, uint16_t port,
              const char* data, int data_length);
int AddStagedRecord(ZoneDatabase& zone, uint32_t type, const char* owner, uint32_t ttl, uint32_t value, uint16_t port,
                    const char* data, int data_length);

// First record of the list with this owner and type (255 = any).
const ZoneNode* FindRecord(const ZoneDatabase& zone, ZoneList list, const char* owner, uint32_t type);
inline ZoneNode* FindRecord(ZoneDatabase& zone, ZoneList list, const char* owner, uint32_t type) {
  return const_cast<ZoneNode*>(FindRecord(std::as_const(zone), list, owner, type));
}
// The first live record owned by exactly this name (then owner_next), the
// first live wildcard record (then wild_next), the live record with this
// handle; nullptr when there is none.
const ZoneNode* FirstOfOwner(const ZoneDatabase& zone, const char* name, size_t n);
const ZoneNode* FirstWildcard(const ZoneDatabase& zone);
const ZoneNode* FindHandle(const ZoneDatabase& zone, uint64_t handle);
inline ZoneNode* FirstOfOwner(ZoneDatabase& zone, const char* name, size_t n) {
  return const_cast<ZoneNode*>(FirstOfOwner(std::as_const(zone), name, n));
}
inline ZoneNode* FirstWildcard(ZoneDatabase& zone) { return const_cast<ZoneNode*>(FirstWildcard(std::as_const(zone))); }
inline ZoneNode* FindHandle(ZoneDatabase& zone, uint64_t handle) {
  return const_cast<ZoneNode*>(FindHandle(std::as_const(zone), handle));
}
// Some live record with this LocalFlag lies below the name ("a.name").
bool HasRecordsBelow(const ZoneDatabase& zone, const char* name, size_t n, int local);
// The last record of the list.
ZoneNode* ListTail(ZoneDatabase& zone, ZoneList list);
// First A record of the live list with this address (network order).
const ZoneNode* FindAddressRecord(const ZoneDatabase& zone, uint32_t address);
// First AAAA record of the live list with these 16 bytes.
const ZoneNode* FindAddress6Record(const ZoneDatabase& zone, const uint8_t address[16]);

int SetZoneHeader(ZoneDatabase& zone, const char* domain, const char* server, const char* administrator,
                  uint32_t serial, uint32_t refresh, uint32_t retry, uint32_t expire, uint32_t ttl);

// Writes the zone to the log; the caller takes the log's lock after the zone's.
void DumpZone(const ZoneDatabase& zone, const LockedLog& log);

// Frees a chain of nodes no list holds any more.
void FreeRecordList(ZoneNode* first);

// Surgery on the live list, keeping index, Next handles and RecordListHead
// in step. UnlinkRecord leaves the node allocated (for LinkRecordAfter or
// free); previous nullptr links at the head.
void UnlinkRecord(ZoneDatabase& zone, ZoneNode* node);
void LinkRecordAfter(ZoneDatabase& zone, ZoneNode* previous, ZoneNode* node);
void RemoveRecord(ZoneDatabase& zone, ZoneNode* node);  // unlink and free
// Frees every record of the list and empties its index.
void ClearRecordList(ZoneDatabase& zone, ZoneList list);
// The staging list becomes the live list, each LocalFlag recomputed; the
// old live records for which keep() holds follow it in their order. Returns
// the others, chained by next, for the caller to free (with
// FreeRecordList, outside the lock if it likes).
ZoneNode* PromoteStaging(ZoneDatabase& zone, const std::function<bool(const ZoneRecord&)>& keep);

// For tests: the index, the links, ranks and handles agree with the list.
bool ZoneIndexMatches(const ZoneDatabase& zone, ZoneList list);

// Makes the staging list live (recomputing each LocalFlag), frees the old
// list outside the lock, logs heading and the zone when LogMode >= 2,
// stamps the load time. Takes the lock itself.
void ReplaceLiveList(GuardedZone& zone, const char* heading);

// Empty lists and a zeroed header with the usual SOA defaults: a fresh zone
// starts from this.
void ClearZone(ZoneDatabase& zone);
// For tests: ClearZone of the process's zone.
void ResetZoneDatabase();
