// One entry of a name block list as it crosses the control socket
// (little-endian, host byte order on x86-64): the handle of the next entry,
// the hit count and the text with its NUL. An entry whose text has n
// characters is sent as n + 16 bytes; the bytes behind the NUL are zero.
#pragma once
#include <cstddef>
#include <cstdint>

struct BlockEntry {
  uint64_t Next;  // handle of the next entry, 0 at the end
  uint32_t Hits;  // lookups this entry answered since the server started
  char Text[4];   // lower-case name or pattern; runs on past the struct
};
static_assert(sizeof(BlockEntry) == 16);
static_assert(offsetof(BlockEntry, Next) == 0);
static_assert(offsetof(BlockEntry, Hits) == 8);
static_assert(offsetof(BlockEntry, Text) == 12);

constexpr size_t BlockEntrySize(size_t text_length) { return text_length + 16; }
