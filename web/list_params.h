// Request values of the cache, block list, statistics and service pages,
// read without HTTP so each rule can be tried alone.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A row's handle as the remove forms send it: decimal, not 0.
[[nodiscard]] bool ReadHandleParam(std::string_view text, uint64_t* handle);

// The "list" of a block-list remove form: "domain" or "hosts", as the
// record_rows view number.
[[nodiscard]] bool ReadBlockListParam(std::string_view text, int* view);

enum class BlockNameFault { kNone, kEmpty, kBadText, kTooLong, kAddress };
// What the Block Domain field may send to the server: the text with
// blanks around it dropped, a name or a wildcard pattern the server can
// store (no blanks or control characters, not an address, not a comment,
// at most 255 characters once a leading "*." and a final dot are gone).
BlockNameFault ReadBlockNameField(std::string_view text, std::string* name);

// The count of automatic refreshes the statistics page has made; a
// missing or broken one starts again at 0.
int ReadRefreshCount(std::string_view text);

// The verb of a service result notice: "start" or "stop", else empty.
std::string_view ReadServiceVerb(std::string_view text);
