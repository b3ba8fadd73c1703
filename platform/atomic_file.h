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
// the folder. The new file belongs to this process's user and gets mode,
// narrowed by the mode of a regular file of that same user it replaces (a
// mode tightened by hand stays); a file or link of anyone else there has no
// say in it. Root keeps the owner, group and mode narrowing of a regular file
// that belongs to root or to the folder's owner. On failure the old file
// stays and the temporary goes.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& path, std::string_view text, mode_t mode,
                                         const char* temp_template);

// The mode ReplaceFileAtomically gives a file that replaces path.
mode_t ReplacementMode(const std::string& path, mode_t mode);

// Creates path for writing as a new file of this process's user with
// exactly mode (umask aside): whatever had the name before (a planted file
// or link) is removed first, and the create never follows a link or opens
// an existing file. A descriptor, or -1 with errno.
int CreateFreshFile(const std::string& path, mode_t mode);

// The folder part of a path ("." when there is none).
std::string FolderOf(const std::string& path);
