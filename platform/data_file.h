// Opening the server's data files. Their folders may be writable by other
// users, who could plant a link to a file they cannot read themselves, or a
// FIFO that blocks the reader: a data file is read only when the name itself
// is a regular file.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

// A descriptor for reading path when it is a regular file (its stat in *st
// when given), or -1 with errno: EINVAL for anything else, ELOOP for a
// symbolic link unless follow_links. Never waits on a FIFO.
int OpenRegularFile(const std::string& path, bool follow_links, struct stat* st = nullptr);

// The same for data files, whose links are never followed.
int OpenDataFile(const std::string& path);
// The same as a stream; nullptr with errno.
FILE* OpenDataStream(const std::string& path);

// Words for a log line about why a data file was not read (errno of the
// calls above). Missing files (ENOENT) are normal and need no line.
const char* DataFileError(int error);
