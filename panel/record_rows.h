// The rows of the main window's list: the local database, the answer
// cache and the two block lists as the server walks them, one record per
// control transaction. No Qt here; the window copies rows into its list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/server_settings.h"

enum ListView : int { kViewDatabase = 0, kViewCache = 1, kViewDomainBlocks = 2, kViewHostBlocks = 3 };

struct ListRow {
  uint64_t handle = 0;
  std::string name, type, resource, ttl;  // the four columns
};

// Row texts of a database (cache = false) or cache record copy of `length`
// bytes. False when the record is not shown: a type the view leaves out,
// an expired cache entry, or a copy that does not hold what it claims.
[[nodiscard]] bool FormatRecordRow(const uint8_t* copy, size_t length, bool cache, uint32_t now, ListRow* row);

// Row texts of a block entry copy (own handle, next handle, count, name).
[[nodiscard]] bool FormatBlockRow(const uint8_t* copy, size_t length, int view, ListRow* row);

// Walks the view on the server. The rows read before a refused or failed
// request are kept, except in the domain block list, which then has none.
// Returns -1 when the socket failed, else 0.
int FillRows(int view, const ServerSettings& settings, uint32_t now, std::vector<ListRow>* rows);

// Compares two rows by a column (0 Name, 1 Type, 2 Resource, 3 TTL),
// fetching both records from the server; equal when a fetch fails.
int CompareRows(int view, int column, uint64_t a, uint64_t b);

// Sends the remove request of the view for one row: the reply as
// SendCommand gives it (-1 socket failure, 0 refused, >0 removed).
int RemoveRow(int view, uint64_t handle);
