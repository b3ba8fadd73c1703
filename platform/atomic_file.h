// Replacing a file so that a crash or a full disk never leaves half of it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Writes all bytes, retrying short writes and EINTR.
[[nodiscard]] bool WriteAllBytes(int fd, const char* data, size_t size);

// Writes text to a temporary file beside path (named by temp_template, a
// file name ending in "XXXXXX"), syncs it, renames it over path and syncs
// the folder. An existing file keeps its mode (and owner, when root); a new
// one gets new_mode. On failure the old file stays and the temporary goes.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& path, std::string_view text,
                                         mode_t new_mode, const char* temp_template);

// The folder part of a path ("." when there is none).
std::string FolderOf(const std::string& path);
