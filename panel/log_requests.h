// The server's log files over the control socket (commands 41-46), for both
// panels. No Qt here; callers hold whatever keeps the one connection theirs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The files "dns*.log" of the server's log directory, directories left out,
// at most `limit` of them. found is false when the search gave no handle.
std::vector<std::string> ListServerLogFiles(bool* found, size_t limit = SIZE_MAX);

// A file of the server's log directory opened for reading (0: not opened),
// its lines one by one (line feed included; false at the end or when the
// socket fails) and the close, which the server needs to free the stream.
uint64_t OpenServerLog(const std::string& name);
bool ReadServerLogLine(uint64_t stream, std::string* line);
void CloseServerLog(uint64_t stream);
