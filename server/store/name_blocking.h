// Name blocking: two lists of unwanted names, answered with a fixed block
// address instead of the real one.
//
// The domain list (domains.blk) holds plain domains, each blocking itself
// and every name below it, followed by wildcard patterns ("*", "+", "?").
// The control socket edits it and SaveDomainList writes it back. The hosts
// list (hosts.blk, sorted copy hosts-s.blk) holds plain names only, usually
// a large downloaded list; a name in it blocks that name and the names
// below it.
//
// Both lists of a BlockLists live in one record under its own lock, which
// every function here takes itself: never call them holding it. Lock order:
// the zone's lock, then the lists', the log last. No file is read or
// written while the lock is held.
//
// Entries are named by opaque 64-bit handles that stay valid while the
// entry exists; handles coming from clients are only compared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "server/store/store_lookups.h"

// List selector of RemoveBlockEntry and CopyBlockEntry; any other value
// picks the domain list.
constexpr int kHostsBlockList = 3;
// The longest text an entry holds (a name's limit).
constexpr int kMaxBlockText = 255;
// What CopyBlockEntry writes at most: handle, then the longest BlockEntry.
constexpr size_t kBlockEntryCopySize = 8 + kMaxBlockText + 16;

// True when the name begins with a text that fits the pattern ("*" any run
// of characters, a run of k "+" at most k characters, "?" one character;
// each literal run is taken at its leftmost place, without backtracking).
bool MatchPattern(const char* name, const char* pattern);

// A line of domains.blk or hosts.blk the loader leaves out (in whole or in
// part), and why.
struct BlockListSkip {
  int line;
  const char* why;
};
// Reads an open domains.blk (hosts false) or hosts.blk (hosts true) as the
// loaders do, keeping nothing.
std::vector<BlockListSkip> CheckBlockList(FILE* file, bool hosts);

struct BlockListParts;

class BlockLists final : public BlockLookups {
 public:
  BlockLists();
  // Joins the hosts loader.
  ~BlockLists();
  BlockLists(const BlockLists&) = delete;
  BlockLists& operator=(const BlockLists&) = delete;

  // When blocking is on and the name is blocked: writes one A or AAAA
  // record with the block address at *pos (if it ends before end), moves
  // *pos, increases *count and returns 1. Else 0 and nothing is written.
  int WriteBlockedAnswer(uint16_t type, const char* name, int length, uint8_t** pos, uint8_t* end,
                         uint32_t* count) override;

  // Lookups take lower-case dotted names without a trailing dot (and
  // without the leading dot DecodeName writes). They return the handle of
  // the entry that blocks the name, counted as a hit, or 0.
  // Config().settings.Blocking is not looked at: callers check it.
  uint64_t FindHost(const char* name, int length);
  // The plain domains first, then the patterns in list order.
  uint64_t FindDomain(const char* name, int length);
  // FindHost, else FindDomain.
  bool IsBlocked(const char* name, int length);

  // Replaces the domain list with domains.blk of the data folder (an empty
  // list when there is none). Called once at start, before queries.
  void LoadDomainList();
  // Replaces the hosts list with hosts-s.blk or hosts.blk, whichever is
  // current, and writes hosts-s.blk when the names had to be sorted. Parses
  // without the lock; the finished list is swapped in. Gives up when
  // StopFlag is set.
  void LoadHostsList();
  // LoadHostsList on a thread of its own, started at server start; lookups
  // see an empty hosts list until it is done. Join it before exit.
  void StartHostsLoader();
  void JoinHostsLoader();

  // Writes domains.blk when the domain list has changed since the last
  // save: the new file is complete and synced before it replaces the old
  // one, and the first save of a run keeps the previous file as
  // domains.old. Returns 1 when written, 0 when there was nothing to save,
  // -1 when writing failed (the old file and the change count stay).
  int SaveDomainList();

  // Control socket edits. AddDomainEntry: 1 when added, 0 when present,
  // covered (a "?" pattern an existing pattern matches) or not storable.
  int AddDomainEntry(const char* text);
  // Non-zero when the entry with this handle was removed. Removing from the
  // hosts list rewrites hosts-s.blk.
  int RemoveEntry(int list, uint64_t handle);
  // Removes the domain-list entry that blocks the name (which may be a
  // parent domain or a pattern). Non-zero when one was removed.
  int RemoveBlockedDomain(const char* name);

  // One step of a walk over a list for the control socket. cursor: nullptr
  // for the first entry, else the handle of the entry to copy. With
  // hits_only, entries with hit count 0 from there on are passed over.
  // Writes the entry's own handle (8 bytes) and its BlockEntry to out and
  // returns the bytes written (text length + 24); 0 when the list is empty,
  // the cursor is not in the list, no entry is left, or out is smaller than
  // that.
  size_t CopyEntry(int list, const uint64_t* cursor, bool hits_only, uint8_t* out, size_t size);

  // Joins the loader and empties both lists; the next save counts as the
  // first of a run.
  void Reset();

  // Entries now: the domain list (plain and patterns), the hosts list.
  size_t DomainCount();
  size_t HostCount();

 private:
  std::unique_ptr<BlockListParts> parts_;
};

// The process's block lists; the functions below act on them.
BlockLists& ProcessBlockLists();

inline int WriteBlockedAnswer(uint16_t type, const char* name, int length, uint8_t** pos, uint8_t* end,
                              uint32_t* count) {
  return ProcessBlockLists().WriteBlockedAnswer(type, name, length, pos, end, count);
}
inline uint64_t FindBlockedHost(const char* name, int length) { return ProcessBlockLists().FindHost(name, length); }
inline uint64_t FindBlockedDomain(const char* name, int length) { return ProcessBlockLists().FindDomain(name, length); }
inline bool IsBlockedName(const char* name, int length) { return ProcessBlockLists().IsBlocked(name, length); }
inline void LoadDomainList() { ProcessBlockLists().LoadDomainList(); }
inline void LoadHostsList() { ProcessBlockLists().LoadHostsList(); }
inline void StartHostsListLoader() { ProcessBlockLists().StartHostsLoader(); }
inline void JoinHostsListLoader() { ProcessBlockLists().JoinHostsLoader(); }
inline int SaveDomainList() { return ProcessBlockLists().SaveDomainList(); }
inline int AddDomainEntry(const char* text) { return ProcessBlockLists().AddDomainEntry(text); }
inline int RemoveBlockEntry(int list, uint64_t handle) { return ProcessBlockLists().RemoveEntry(list, handle); }
inline int RemoveBlockedDomain(const char* name) { return ProcessBlockLists().RemoveBlockedDomain(name); }
inline size_t CopyBlockEntry(int list, const uint64_t* cursor, bool hits_only, uint8_t* out, size_t size) {
  return ProcessBlockLists().CopyEntry(list, cursor, hits_only, out, size);
}
// For tests: Reset of the process's lists.
inline void ResetBlockLists() { ProcessBlockLists().Reset(); }
