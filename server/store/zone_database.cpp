/*
 * Keeps DNS records in two doubly linked lists, live and staging, each with an index by owner,
 * address, wildcard and handle, and with counts of the names below a suffix. New records go
 * through AddToList, which normalises and checks them, then LinkInto sets the list links and a
 * rank before IndexNode files the node. Removal runs the other way, index first and links second.
 * A reload fills staging and PromoteStaging swaps it in, handing back the replaced records for the
 * caller to free. Functions that take a ZoneDatabase do no locking themselves; ReplaceLiveList and
 * ResetZoneDatabase take the lock through GuardedZone.
 */
#include "server/store/zone_database.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

GuardedZone Zone;

size_t Address6Hash::operator()(const Address6& a) const noexcept {
  uint64_t high, low;
  memcpy(&high, a.data(), 8);
  memcpy(&low, a.data() + 8, 8);
  // Hosts of one network share the high half; mix both so the low half
  // spreads them over the buckets.
  uint64_t h = (high ^ (low * 0x9E3779B97F4A7C15u)) * 0xBF58476D1CE4E5B9u;
  // A multiplication carries differences only towards the high bits; the shift folds them back
  // into the low bits, which a table may use to choose the bucket.
  return static_cast<size_t>(h ^ (h >> 31));
}

// Changes only ASCII A to Z, whatever the locale, and leaves other bytes alone. The returned
// length saves callers a strlen.
int LowerName(char* name) {
  int n = 0;
  for (; name[n]; n++) {
    if (name[n] >= 'A' && name[n] <= 'Z') name[n] = static_cast<char>(name[n] - 'A' + 'a');
  }
  return n;
}

// Takes off one dot at most: "a." becomes "a", and "." becomes the empty string, so callers that
// need a name must check for that afterwards.
int StripTrailingDot(char* name) {
  size_t n = strlen(name);
  if (n == 0 || name[n - 1] != '.') return 0;
  name[n - 1] = '\0';
  return 1;
}

// name must be a buffer of 256 bytes. The result may have 255 characters plus the terminator: 3 +
// 1 + 11 = 15 fits, while 200 + 1 + 55 = 256 is refused and name stays as it was.
int AppendDomain(char* name, const char* domain) {
  size_t n = strlen(name);
  size_t d = strlen(domain);
  if (d == 0 || n + 1 + d >= 256) return 0;
  name[n] = '.';
  // d + 1 bytes, so the terminator comes along with the domain.
  memcpy(name + n + 1, domain, d + 1);
  return 1;
}

namespace {

bool EndsWith(const char* name, size_t n, const char* suffix, size_t s) {
  return n >= s && memcmp(name + n - s, suffix, s) == 0;
}

// Returns a reference to the head pointer itself, so callers can assign a new head through it.
ZoneNode*& ListHead(ZoneDatabase& zone, ZoneList list) { return list == ZoneList::kLive ? zone.live : zone.staging; }
ZoneListIndex& IndexOf(ZoneDatabase& zone, ZoneList list) {
  return list == ZoneList::kLive ? zone.live_index : zone.staging_index;
}

bool SameText(const ZoneRecord& r, const char* data, size_t length) {
  return r.DataLength == length && memcmp(RecordData(&r), data, length) == 0;
}

// The view points into the node's own memory and is valid only until the node is freed. This
// matters wherever it serves as a map key.
std::string_view OwnerView(const ZoneNode* n) { return {RecordOwner(&n->record), n->record.NameLength}; }
bool IsWildcard(const ZoneNode* n) { return n->record.NameLength > 0 && RecordOwner(&n->record)[0] == '*'; }

// Ranks leave room for records linked between two others; when there is
// none left the list is numbered again.
constexpr uint64_t kRankGap = uint64_t{1} << 20;

// Changes the numbers but not their order, so chains sorted by rank stay valid. The first record
// gets kRankGap rather than 0, which leaves room for inserts at the head.
void Renumber(ZoneNode* head) {
  uint64_t rank = 0;
  for (ZoneNode* n = head; n; n = n->next) n->rank = rank += kRankGap;
}

// Every name behind a dot of the owner has this record below it.
void CountBelow(ZoneListIndex& index, const ZoneRecord& r, bool add) {
  // A record of "a.b.example.com" counts under "b.example.com", "example.com" and "com", but not
  // under its own name. The counters are split by LocalFlag, so a record has to be taken out with
  // the same flag it was added with.
  const char* owner = RecordOwner(&r);
  size_t length = r.NameLength;
  size_t flag = r.LocalFlag ? 1 : 0;
  for (size_t i = 0; i < length; i++) {
    if (owner[i] != '.') continue;
    std::string_view suffix(owner + i + 1, length - i - 1);
    auto it = index.below.find(suffix);
    if (add) {
      if (it == index.below.end()) it = index.below.emplace(std::string(suffix), std::array<uint32_t, 2>{}).first;
      it->second[flag]++;
    } else if (it != index.below.end()) {
      it->second[flag]--;
      // An entry without records is dropped, so the map's size equals the number of suffixes in
      // use, which ZoneIndexMatches checks.
      if (it->second[0] == 0 && it->second[1] == 0) index.below.erase(it);
    }
  }
}

// A chain through the nodes by next/prev, in rank order; the first node's
// prev is the last. Each takes the chain's first (nullptr: empty) and
// returns it after the change.
using Link = ZoneNode* ZoneNode::*;

// The member pointers let one routine serve both the owner chains and the address chains. A single
// node is its own prev, while its next is nullptr: only prev runs in a circle.
ZoneNode* ChainIn(ZoneNode* first, ZoneNode* node, Link next, Link prev) {
  if (first == nullptr) {
    node->*next = nullptr;
    node->*prev = node;
    return node;
  }
  // A node ranked before the first becomes the new first and takes over the pointer to the last.
  // With this case gone, the backward walk below stops at first at the latest. For ranks 10, 20,
  // 30 and a new 25 it passes 30 and links behind 20.
  if (node->rank < first->rank) {
    node->*next = first;
    node->*prev = first->*prev;
    first->*prev = node;
    return node;
  }
  // Appends stop at the last record at once.
  ZoneNode* p = first->*prev;
  while (p->rank > node->rank) p = p->*prev;
  node->*next = p->*next;
  node->*prev = p;
  if (p->*next) {
    (p->*next)->*prev = node;
  } else {
    // The node is the new last one, and the first node's prev has to name it.
    first->*prev = node;
  }
  p->*next = node;
  return first;
}

// The node must be a member of this chain. The caller has to store the returned first, which
// differs from the old one when the first node itself is taken out.
ZoneNode* ChainOut(ZoneNode* first, ZoneNode* node, Link next, Link prev) {
  ZoneNode* following = node->*next;
  if (first == node) {
    // The next node becomes first and inherits the pointer to the last. If it is the only one
    // left, node's prev already is that node, so it ends up pointing to itself.
    if (following) following->*prev = node->*prev;
    first = following;
  } else {
    ZoneNode* p = node->*prev;
    p->*next = following;
    if (following) {
      following->*prev = p;
    } else {
      // The node was the last one, so its predecessor becomes the last that first points to.
      first->*prev = p;
    }
  }
  node->*next = node->*prev = nullptr;
  return first;
}

bool IsAddress4(const ZoneNode* n) { return n->record.Type == kTypeA; }
// The length test protects Address6Of, which copies a full address from the data. An AAAA record
// of another length stays out of the address index.
bool IsAddress6(const ZoneNode* n) { return n->record.Type == kTypeAAAA && n->record.DataLength == 16; }
Address6 Address6Of(const ZoneNode* n) {
  Address6 a;
  memcpy(a.data(), RecordData(&n->record), a.size());
  return a;
}

template <class Map>
void ChainAddress(Map& map, const typename Map::key_type& key, ZoneNode* node) {
  // One lookup both finds and creates the entry. A fresh one holds nullptr, which ChainIn takes as
  // an empty chain.
  auto [it, fresh] = map.try_emplace(key, nullptr);
  it->second = ChainIn(fresh ? nullptr : it->second, node, &ZoneNode::address_next, &ZoneNode::address_prev);
}

template <class Map>
void UnchainAddress(Map& map, const typename Map::key_type& key, ZoneNode* node) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second = ChainOut(it->second, node, &ZoneNode::address_next, &ZoneNode::address_prev);
  // No key may stay with an empty chain, since lookups hand out the entry as a record that was
  // found.
  if (it->second == nullptr) map.erase(it);
}

// The key of an owner's entry views the text of its first record.
void SetFirstOfOwner(ZoneListIndex& index, std::unordered_map<std::string_view, ZoneNode*>::iterator it,
                     ZoneNode* first) {
  // The key has to move to the new first record's text, because the old first may be freed next
  // and would leave the key dangling. Extracting the entry allows its key to be replaced without a
  // new allocation; the text is equal, so lookups give the same result.
  auto entry = index.owners.extract(it);
  entry.key() = OwnerView(first);
  entry.mapped() = first;
  index.owners.insert(std::move(entry));
}

// Adds a node that is already linked into the list, with its rank.
void IndexNode(ZoneListIndex& index, ZoneNode* node) {
  // For a new owner the entry already holds node, and ChainIn returns node as well, so the key is
  // moved only when node goes in front of an existing first record.
  auto [it, fresh] = index.owners.try_emplace(OwnerView(node), node);
  ZoneNode* first = ChainIn(fresh ? nullptr : it->second, node, &ZoneNode::owner_next, &ZoneNode::owner_prev);
  if (first != it->second) SetFirstOfOwner(index, it, first);
  node->address_next = node->address_prev = nullptr;
  if (IsAddress4(node)) ChainAddress(index.addresses, node->record.Value, node);
  if (IsAddress6(node)) ChainAddress(index.addresses6, Address6Of(node), node);
  node->wild_next = node->wild_prev = nullptr;
  if (IsWildcard(node)) {
    // The wildcard chain is not circular like the others: its last node is kept in wild_last and
    // the first node's wild_prev is nullptr. The search starts at the end, so an append finds its
    // place at once.
    ZoneNode* p = index.wild_last;
    while (p && p->rank > node->rank) p = p->wild_prev;
    node->wild_prev = p;
    node->wild_next = p ? p->wild_next : index.wild_first;
    if (node->wild_next) {
      node->wild_next->wild_prev = node;
    } else {
      index.wild_last = node;
    }
    if (p) {
      p->wild_next = node;
    } else {
      index.wild_first = node;
    }
  }
  index.handles.emplace(node->record.Handle, node);
  CountBelow(index, node->record, true);
  index.count++;
}

// The owner, Value, data, handle and LocalFlag must still be what they were when the node was
// indexed, as they are the keys used to find its entries. Change them only while the node is out
// of the index.
void UnindexNode(ZoneListIndex& index, ZoneNode* node) {
  auto it = index.owners.find(OwnerView(node));
  if (it != index.owners.end()) {
    ZoneNode* first = ChainOut(it->second, node, &ZoneNode::owner_next, &ZoneNode::owner_prev);
    if (first == nullptr) {
      index.owners.erase(it);
    } else if (first != it->second) {
      SetFirstOfOwner(index, it, first);
    }
  }
  if (IsAddress4(node)) UnchainAddress(index.addresses, node->record.Value, node);
  if (IsAddress6(node)) UnchainAddress(index.addresses6, Address6Of(node), node);
  if (IsWildcard(node)) {
    if (node->wild_prev) {
      node->wild_prev->wild_next = node->wild_next;
    } else {
      index.wild_first = node->wild_next;
    }
    if (node->wild_next) {
      node->wild_next->wild_prev = node->wild_prev;
    } else {
      index.wild_last = node->wild_prev;
    }
  }
  node->owner_next = node->owner_prev = node->wild_next = node->wild_prev = nullptr;
  node->address_next = node->address_prev = nullptr;
  index.handles.erase(node->record.Handle);
  CountBelow(index, node->record, false);
  index.count--;
}

// Mirrors the live list's first record as a handle in the header, with 0 for an empty list. It has
// to follow each change of the live head.
void SetListHead(ZoneDatabase& zone) { zone.header.RecordListHead = zone.live ? zone.live->record.Handle : 0; }

// Links the node behind previous (nullptr: at the head) and indexes it.
void LinkInto(ZoneDatabase& zone, ZoneList list, ZoneNode* previous, ZoneNode* node) {
  ZoneNode*& head = ListHead(zone, list);
  ZoneListIndex& index = IndexOf(zone, list);
  node->prev = previous;
  node->next = previous ? previous->next : head;
  // record.Next repeats the list link as a handle, so it is updated together with the next
  // pointer; 0 marks the end.
  node->record.Next = node->next ? node->next->record.Handle : 0;
  if (previous) {
    previous->next = node;
    previous->record.Next = node->record.Handle;
  } else {
    head = node;
  }
  if (node->next) {
    node->next->prev = node;
  } else {
    index.tail = node;
  }
  // An append adds kRankGap; an insert takes the middle, so between 1048576 and 2097152 the new
  // rank is 1572864. When the neighbours differ by less than 2 no number is free, and the whole
  // list, this node included, is numbered again.
  uint64_t low = previous ? previous->rank : 0;
  if (node->next == nullptr) {
    node->rank = low + kRankGap;
  } else if (node->next->rank - low >= 2) {
    node->rank = low + (node->next->rank - low) / 2;
  } else {
    Renumber(head);
  }
  // Comes after the rank is set, because the owner, address and wildcard chains are ordered by it.
  IndexNode(index, node);
  if (list == ZoneList::kLive) SetListHead(zone);
}

void UnlinkFrom(ZoneDatabase& zone, ZoneList list, ZoneNode* node) {
  ZoneListIndex& index = IndexOf(zone, list);
  // Done first, while the node is whole; the index reads its owner and data. The node is not freed
  // here and still belongs to the caller.
  UnindexNode(index, node);
  if (node->prev) {
    node->prev->next = node->next;
    node->prev->record.Next = node->record.Next;
  } else {
    ListHead(zone, list) = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    index.tail = node->prev;
  }
  node->next = node->prev = nullptr;
  node->record.Next = 0;
  if (list == ZoneList::kLive) SetListHead(zone);
}

ZoneNode* FirstOf(ZoneDatabase& zone, ZoneList list, std::string_view owner) {
  const ZoneListIndex& index = IndexOf(zone, list);
  auto it = index.owners.find(owner);
  return it == index.owners.end() ? nullptr : it->second;
}

// Takes data in three forms: nullptr for none, length 0 for a terminated name that is normalised
// like the owner, and a positive length for raw bytes stored unchanged. Returns 1 when the record
// was added and 0 when it was refused or memory ran out.
int AddToList(ZoneDatabase& zone, ZoneList list, uint32_t type, const char* owner, uint32_t ttl, uint32_t value,
              uint16_t port, const char* data, int data_length) {
  char name[256];
  // Looks at 256 bytes at most, so an overlong owner is refused without reading on for its end.
  size_t owner_length = strnlen(owner, 256);
  if (owner_length > 255) return 0;
  memcpy(name, owner, owner_length + 1);
  StripTrailingDot(name);
  size_t name_length = static_cast<size_t>(LowerName(name));
  if (!IsEncodableName(name, name_length)) return 0;

  char text[256];
  size_t length = 0;
  const char* stored = nullptr;
  if (data != nullptr && data_length == 0) {
    size_t n = strnlen(data, 256);
    if (n > 255) return 0;
    memcpy(text, data, n + 1);
    // A trailing dot would encode as an extra empty label behind the name.
    StripTrailingDot(text);
    length = static_cast<size_t>(LowerName(text));
    if (!IsEncodableName(text, length)) return 0;
    stored = text;
  } else if (data != nullptr) {
    if (data_length < 0 || data_length > 255) return 0;
    length = static_cast<size_t>(data_length);
    stored = data;
  }
  // The zone's default is copied into the record now; a later change of the header's TTL does not
  // reach it.
  if (ttl == 0) ttl = zone.header.TTL;

  // Only records of the same owner can refuse this one.
  for (ZoneNode* n = FirstOf(zone, list, std::string_view(name, name_length)); n; n = n->owner_next) {
    const ZoneRecord& r = n->record;
    // A CNAME must be its owner's only record: it is refused when the owner has any record, and
    // other types are refused once the owner has a CNAME.
    if (type == kTypeCNAME || r.Type == kTypeCNAME) return 0;
    if (r.Type != type) continue;
    switch (type) {
      case kTypeA:
        // A repeated record is refused and the existing one keeps its TTL. The same address under
        // a different owner is accepted.
        if (r.Value == value) return 0;
        break;
      case kTypeNS:
        if (SameText(r, stored, length)) return 0;
        break;
      case kTypeMX:
      case kTypeSRV:  // the port is not compared
        if (r.Value == value && SameText(r, stored, length)) return 0;
        break;
      case kTypeAAAA:
        if (SameText(r, stored, length)) return 0;
        break;
      default:
        break;
    }
  }
  size_t block = 40 + name_length + length;
  // The owner and data texts lie in the same block as the node. It comes from malloc, so it must
  // be released with free, never delete.
  auto* node = static_cast<ZoneNode*>(malloc(offsetof(ZoneNode, record) + block));
  if (node == nullptr) return 0;
  memset(node, 0, offsetof(ZoneNode, record) + block);
  ZoneRecord& r = node->record;
  // Both lists draw from one counter, so a staged record can move into the live list without its
  // handle meeting an equal one.
  r.Handle = ++zone.next_handle;
  r.TTL = ttl;
  r.Value = value;
  // ClassifyName returns 0, 1 or 3; the lowest bit alone tells whether the name is local, so 1 and
  // 3 both give 1.
  r.LocalFlag = static_cast<uint16_t>(ClassifyName(zone, name) & 1);
  r.Port = port;
  r.Type = type;
  r.DataLength = static_cast<uint8_t>(length);
  r.NameLength = static_cast<uint8_t>(name_length);
  memcpy(RecordOwner(&r), name, name_length + 1);
  if (length) memcpy(RecordData(&r), stored, length);
  LinkInto(zone, list, IndexOf(zone, list).tail, node);
  return 1;
}

}  // namespace

// Returns 1 for a name that matches the zone's domain or, when no domain is set, has no dot. A
// match with the DHCP domain, if that setting is on, gives 3 when domain_was_empty is set and
// otherwise 1. The rest is 0. The comparison is by bytes, so name must be in lower case.
int ClassifyName(const ZoneDatabase& zone, const char* name) {
  size_t n = strlen(name);
  size_t L = static_cast<size_t>(zone.header.DomainLength);
  if (L > 0) {
    if (EndsWith(name, n, zone.header.Domain, L)) return 1;
  } else if (strchr(name, '.') == nullptr) {
    return 1;
  }
  size_t D = static_cast<size_t>(zone.dhcp_domain_length);
  if (Config().settings.DhcpDomainCname && D > 0 && EndsWith(name, n, zone.dhcp_domain, D)) {
    return zone.domain_was_empty ? 3 : 1;
  }
  return 0;
}

const ZoneHeader* FindZone(const ZoneDatabase& zone, const char* name) {
  if (zone.header.Domain[0] == '\0') return nullptr;
  for (const char* p = name;;) {
    if (strcasecmp(p, zone.header.Domain) == 0) return &zone.header;
    const char* dot = strchr(p, '.');
    if (dot == nullptr) return nullptr;
    p = dot + 1;
  }
}

int AddRecord(ZoneDatabase& zone, uint32_t type, const char* owner, uint32_t ttl, uint32_t value, uint16_t port,
              const char* data, int data_length) {
  return AddToList(zone, ZoneList::kLive, type, owner, ttl, value, port, data, data_length);
}

int AddStagedRecord(ZoneDatabase& zone, uint32_t type, const char* owner, uint32_t ttl, uint32_t value, uint16_t port,
                    const char* data, int data_length) {
  return AddToList(zone, ZoneList::kStaging, type, owner, ttl, value, port, data, data_length);
}

// owner has to be in the stored form, lower case without a trailing dot, because the index
// compares bytes. kTypeANY gives the owner's first record in list order.
const ZoneNode* FindRecord(const ZoneDatabase& zone, ZoneList list, const char* owner, uint32_t type) {
  const ZoneListIndex& index = list == ZoneList::kLive ? zone.live_index : zone.staging_index;
  auto it = index.owners.find(std::string_view(owner));
  for (const ZoneNode* n = it == index.owners.end() ? nullptr : it->second; n; n = n->owner_next) {
    if (type == kTypeANY || n->record.Type == type) return n;
  }
  return nullptr;
}

// Gives the start of the owner's chain; the caller follows owner_next for the other records of
// that name.
const ZoneNode* FirstOfOwner(const ZoneDatabase& zone, const char* name, size_t n) {
  auto it = zone.live_index.owners.find(std::string_view(name, n));
  return it == zone.live_index.owners.end() ? nullptr : it->second;
}

const ZoneNode* FirstWildcard(const ZoneDatabase& zone) { return zone.live_index.wild_first; }

const ZoneNode* FindHandle(const ZoneDatabase& zone, uint64_t handle) {
  auto it = zone.live_index.handles.find(handle);
  return it == zone.live_index.handles.end() ? nullptr : it->second;
}

bool HasRecordsBelow(const ZoneDatabase& zone, const char* name, size_t n, int local) {
  auto it = zone.live_index.below.find(std::string_view(name, n));
  // The range of local is tested before it is used as an array index; another value gives false.
  // Records of the name itself do not count, only those further down.
  return it != zone.live_index.below.end() && (local == 0 || local == 1) && it->second[local] > 0;
}

ZoneNode* ListTail(ZoneDatabase& zone, ZoneList list) { return IndexOf(zone, list).tail; }

// Several records may share an address; this is the first in list order, and address_next leads to
// the others.
const ZoneNode* FindAddressRecord(const ZoneDatabase& zone, uint32_t address) {
  auto it = zone.live_index.addresses.find(address);
  return it == zone.live_index.addresses.end() ? nullptr : it->second;
}

const ZoneNode* FindAddress6Record(const ZoneDatabase& zone, const uint8_t address[16]) {
  Address6 key;
  memcpy(key.data(), address, key.size());
  auto it = zone.live_index.addresses6.find(key);
  return it == zone.live_index.addresses6.end() ? nullptr : it->second;
}

// Sets the SOA values and returns 0, with the header untouched, when no domain is left. Flags of
// records already stored are not worked out again here; PromoteStaging does that for staged ones.
int SetZoneHeader(ZoneDatabase& zone, const char* domain, const char* server, const char* administrator,
                  uint32_t serial, uint32_t refresh, uint32_t retry, uint32_t expire, uint32_t ttl) {
  if (domain == nullptr || domain[0] == '\0') return 0;
  ZoneHeader& h = zone.header;
  // Copies first: the arguments may point into the header itself.
  char d[256], s[256], a[256];
  snprintf(d, sizeof d, "%s", domain);
  snprintf(s, sizeof s, "%s", server ? server : "");
  snprintf(a, sizeof a, "%s", administrator ? administrator : "");
  // Names are compared byte by byte in lower case; a trailing dot from a
  // hand-written setting would encode as an empty label.
  StripTrailingDot(d);
  StripTrailingDot(s);
  StripTrailingDot(a);
  LowerName(d);
  // A domain of "." is empty after the dot is taken off. The check stands before the first write,
  // so the old header survives.
  if (d[0] == '\0') return 0;
  memcpy(h.Domain, d, sizeof d);
  h.DomainLength = static_cast<int32_t>(strlen(h.Domain));
  // An empty server would become ".domain", which cannot be encoded.
  if (s[0] == '\0' || strcasecmp(s, d) == 0) {
    if (gethostname(h.Server, sizeof h.Server) != 0) h.Server[0] = '\0';
    // gethostname need not terminate a name it had to cut, so the last byte is set by hand.
    h.Server[sizeof h.Server - 1] = '\0';
  } else {
    memcpy(h.Server, s, sizeof s);
  }
  // A short server name is completed with the domain: "ns1" becomes "ns1.example.com". This must
  // come before the administrator, who is completed with the finished server name: "postmaster"
  // becomes "postmaster.ns1.example.com".
  if (strchr(h.Server, '.') == nullptr) AppendDomain(h.Server, h.Domain);
  if (a[0] == '\0') snprintf(a, sizeof a, "postmaster");
  memcpy(h.Administrator, a, sizeof a);
  if (strchr(h.Administrator, '.') == nullptr) AppendDomain(h.Administrator, h.Server);
  // Zero means no change: the previous number stays, such as the defaults from ClearZone.
  if (serial) h.Serial = serial;
  if (refresh) h.Refresh = refresh;
  if (retry) h.Retry = retry;
  if (expire) h.Expire = expire;
  if (ttl) h.TTL = ttl;
  return 1;
}

// Taking the LockedLog by reference makes the caller hold the log, so the lines of one dump stay
// together.
void DumpZone(const ZoneDatabase& zone, const LockedLog& log) {
  const ZoneHeader& h = zone.header;
  FILE* f = log.stream();
  fprintf(f, "%s.\tSOA\t%s.\t%s.", LogText(h.Domain).c_str(), LogText(h.Server).c_str(),
          LogText(h.Administrator).c_str());
  fprintf(f, " %u %u %u %u %u\n", h.Serial, h.Refresh, h.Retry, h.Expire, h.TTL);
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    const ZoneRecord& r = n->record;
    // Names from a transfer, the zone file or the hosts file: escaped like
    // every log line.
    std::string owner_text = LogText(RecordOwner(&r));
    // A and AAAA records carry no text as data; they are formatted from their binary address
    // below.
    std::string data_text = r.Type == kTypeA || r.Type == kTypeAAAA ? "" : LogText(RecordData(&r));
    const char* owner = owner_text.c_str();
    const char* data = data_text.c_str();
    switch (r.Type) {
      case kTypeA: {
        char text[kIPv4TextSize];
        fprintf(f, "%s %s %u A\t%s\n", log.stamp(), owner, r.TTL, FormatIPv4(r.Value, text));
        break;
      }
      case kTypeNS:
        fprintf(f, "%s %s %u NS\t%s\n", log.stamp(), owner, r.TTL, data);
        break;
      case kTypeCNAME:
        fprintf(f, "%s %s %u CNAME\t%s\n", log.stamp(), owner, r.TTL, data);
        break;
      case kTypeMX:
        fprintf(f, "%s %s %u MX\t%u\t%s\n", log.stamp(), owner, r.TTL, r.Value & 0xFFFF, data);
        break;
      case kTypeAAAA: {
        // The formatter reads 16 bytes, so a record with less data must not reach it.
        if (r.DataLength != 16) break;
        char text[kIPv6TextSize];
        fprintf(f, "%s %s %u AAAA\t%s\n", log.stamp(), owner, r.TTL,
                FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r)), text));
        break;
      }
      case kTypeSRV:
        // Value packs two numbers, the priority above and the weight below: 0x000A0005 prints as
        // 10 and 5, followed by the port.
        fprintf(f, "%s %s %u SRV\t%u\t%u\t%u\t%s\n", log.stamp(), owner, r.TTL, r.Value >> 16, r.Value & 0xFFFF, r.Port,
                data);
        break;
      default:
        break;
    }
  }
}

// Follows next alone and touches no index, so the nodes must already be detached or, as in
// ClearRecordList, the index replaced right after.
void FreeRecordList(ZoneNode* first) {
  while (first) {
    ZoneNode* next = first->next;
    free(first);
    first = next;
  }
}

// The node stays allocated and belongs to the caller, who links it again with LinkRecordAfter or
// frees it.
void UnlinkRecord(ZoneDatabase& zone, ZoneNode* node) { UnlinkFrom(zone, ZoneList::kLive, node); }

void LinkRecordAfter(ZoneDatabase& zone, ZoneNode* previous, ZoneNode* node) {
  LinkInto(zone, ZoneList::kLive, previous, node);
}

void RemoveRecord(ZoneDatabase& zone, ZoneNode* node) {
  UnlinkFrom(zone, ZoneList::kLive, node);
  free(node);
}

void ClearRecordList(ZoneDatabase& zone, ZoneList list) {
  ZoneNode*& head = ListHead(zone, list);
  FreeRecordList(head);
  head = nullptr;
  // The owner keys view text that was just freed, so the index is replaced as a whole before
  // anything can look up in it.
  IndexOf(zone, list) = ZoneListIndex{};
  if (list == ZoneList::kLive) SetListHead(zone);
}

ZoneNode* PromoteStaging(ZoneDatabase& zone, const std::function<bool(const ZoneRecord&)>& keep) {
  ZoneListIndex& fresh = zone.staging_index;
  for (ZoneNode* n = zone.staging; n; n = n->next) {
    // The domain may have changed since the record was staged, so its flag is worked out again. On
    // a change the record leaves the counts under the old flag and returns under the new one;
    // otherwise the counters would drift.
    auto flag = static_cast<uint16_t>(ClassifyName(zone, RecordOwner(&n->record)) & 1);
    if (flag == n->record.LocalFlag) continue;
    CountBelow(fresh, n->record, false);
    n->record.LocalFlag = flag;
    CountBelow(fresh, n->record, true);
  }
  ZoneNode* old = zone.live;
  ZoneListIndex old_index = std::move(zone.live_index);
  zone.live = zone.staging;
  zone.live_index = std::move(fresh);
  zone.staging = nullptr;
  // A moved-from index has no defined content, so staging gets a fresh empty one.
  zone.staging_index = ZoneListIndex{};
  ZoneNode* dropped = nullptr;
  while (old) {
    // Read before the node is linked elsewhere, since both branches overwrite next.
    ZoneNode* next = old->next;
    // An empty keep drops every old record. Those kept go behind the new ones in their old order,
    // and LinkInto gives them new ranks and chains.
    if (keep && keep(old->record)) {
      LinkInto(zone, ZoneList::kLive, zone.live_index.tail, old);
    } else {
      // The dropped nodes are joined by next only, in reverse order, and their other links are
      // stale. They are fit for FreeRecordList and nothing else.
      old->next = dropped;
      dropped = old;
    }
    old = next;
  }
  SetListHead(zone);
  return dropped;
}

namespace {

// The chain from nodes' first by next/prev holds exactly these, in order.
bool ChainIs(const std::vector<const ZoneNode*>& nodes, Link next, Link prev) {
  if (nodes.front()->*prev != nodes.back()) return false;
  const ZoneNode* chain = nodes.front();
  for (size_t i = 0; i < nodes.size(); i++, chain = chain->*next) {
    // A chain that ends early is nullptr here and fails the first comparison, so it is never
    // followed.
    if (chain != nodes[i] || (i > 0 && chain->*prev != nodes[i - 1])) return false;
  }
  return chain == nullptr;
}

// Each key's entry is the first of its nodes and chains the rest.
template <class Map, class Found>
bool AddressesMatch(const Map& index, const Found& found) {
  // Equal sizes plus a match for each found key rule out surplus entries in the index.
  if (index.size() != found.size()) return false;
  for (const auto& [key, nodes] : found) {
    auto it = index.find(key);
    if (it == index.end() || it->second != nodes.front()) return false;
    if (!ChainIs(nodes, &ZoneNode::address_next, &ZoneNode::address_prev)) return false;
  }
  return true;
}

}  // namespace

// Walks the list, builds from it what the index should hold, and compares the two. It changes
// nothing and returns false at the first difference.
bool ZoneIndexMatches(const ZoneDatabase& zone, ZoneList list) {
  const ZoneNode* head = list == ZoneList::kLive ? zone.live : zone.staging;
  const ZoneListIndex& index = list == ZoneList::kLive ? zone.live_index : zone.staging_index;
  if (list == ZoneList::kLive && zone.header.RecordListHead != (head ? head->record.Handle : 0)) return false;
  std::map<std::string_view, std::vector<const ZoneNode*>> owners;
  std::map<uint32_t, std::vector<const ZoneNode*>> addresses;
  std::map<Address6, std::vector<const ZoneNode*>> addresses6;
  std::vector<const ZoneNode*> wildcards;
  std::map<std::string, std::array<uint32_t, 2>, std::less<>> below;
  const ZoneNode* previous = nullptr;
  size_t count = 0;
  for (const ZoneNode* n = head; n; previous = n, n = n->next) {
    count++;
    // Ranks must rise strictly; two equal ones would leave the order within the chains undefined.
    if (n->prev != previous || (previous && previous->rank >= n->rank)) return false;
    if (n->record.Next != (n->next ? n->next->record.Handle : 0)) return false;
    auto h = index.handles.find(n->record.Handle);
    if (h == index.handles.end() || h->second != n) return false;
    owners[OwnerView(n)].push_back(n);
    if (IsWildcard(n)) wildcards.push_back(n);
    if (IsAddress4(n)) {
      addresses[n->record.Value].push_back(n);
    } else if (IsAddress6(n)) {
      addresses6[Address6Of(n)].push_back(n);
    } else if (n->address_next || n->address_prev) {
      return false;
    }
    const char* owner = RecordOwner(&n->record);
    for (size_t i = 0; i < n->record.NameLength; i++) {
      if (owner[i] == '.') below[std::string(owner + i + 1, n->record.NameLength - i - 1)][n->record.LocalFlag & 1]++;
    }
  }
  if (index.tail != previous || index.count != count || index.handles.size() != count) return false;
  if (index.owners.size() != owners.size()) return false;
  for (const auto& [owner, nodes] : owners) {
    auto it = index.owners.find(owner);
    // Equal text is not enough: the key must point into the first node's own memory, or it would
    // dangle once another node is freed.
    if (it == index.owners.end() || it->second != nodes.front() ||
        it->first.data() != RecordOwner(&nodes.front()->record))
      return false;
    if (!ChainIs(nodes, &ZoneNode::owner_next, &ZoneNode::owner_prev)) return false;
  }
  if (!AddressesMatch(index.addresses, addresses) || !AddressesMatch(index.addresses6, addresses6)) return false;
  const ZoneNode* wild = index.wild_first;
  for (size_t i = 0; i < wildcards.size(); i++, wild = wild->wild_next) {
    if (wild != wildcards[i] || wild->wild_prev != (i ? wildcards[i - 1] : nullptr)) return false;
  }
  if (wild != nullptr || index.wild_last != (wildcards.empty() ? nullptr : wildcards.back())) return false;
  if (index.below.size() != below.size()) return false;
  for (const auto& [name, counts] : below) {
    auto it = index.below.find(std::string_view(name));
    if (it == index.below.end() || it->second != counts) return false;
  }
  return true;
}

// Works in two locked steps. The old records are out of reach after the first, so they are freed
// without the lock and a long list does not hold up other users of the zone. The list may change
// before the second lock, and the dump then shows the later state.
void ReplaceLiveList(GuardedZone& holder, const char* heading) {
  ZoneNode* old;
  {
    LockedZone zone = holder.Lock();
    old = PromoteStaging(*zone, nullptr);
  }
  FreeRecordList(old);
  LockedZone zone = holder.Lock();
  if (LogMode.load(std::memory_order_relaxed) >= 2) {
    // The log is locked while the zone is held; code that needs both has to keep this order to
    // avoid a deadlock.
    LockedLog log = LockLog();
    if (heading) fprintf(log.stream(), "%s", heading);
    DumpZone(*zone, log);
  }
  zone->header.LoadedAt = static_cast<uint64_t>(time(nullptr));
}

void ClearZone(ZoneDatabase& zone) {
  ClearRecordList(zone, ZoneList::kLive);
  ClearRecordList(zone, ZoneList::kStaging);
  // Handles stay unique across clears.
  zone.header = ZoneHeader{};
  memset(zone.dhcp_domain, 0, sizeof zone.dhcp_domain);
  zone.dhcp_domain_length = 0;
  zone.domain_was_empty = false;
  // In seconds: 10 hours, 2 hours, 20 hours and 1 hour. SetZoneHeader keeps them where it is given
  // 0, and AddToList uses the TTL for records that come without one.
  zone.header.Refresh = 36000;
  zone.header.Retry = 7200;
  zone.header.Expire = 72000;
  zone.header.TTL = 3600;
}

// The temporary lock lives until the end of the full statement, so it covers the entire ClearZone
// call.
void ResetZoneDatabase() { ClearZone(*Zone.Lock()); }
