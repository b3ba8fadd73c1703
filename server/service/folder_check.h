// A warning at start when the data or log folder lets other users add,
// rename or remove files: they could plant files the server reads, or
// links and files it would write through. The server then still runs
// (it reads no links and creates its files afresh), but an administrator
// should know.
#pragma once
#include <string>

// Why users other than this process's own and root can change the entries
// of folder, or "" when they cannot (also for a missing folder). The folder
// is taken as resolved, and every folder above it counts too: one that lets
// others rename its entries (writable by group or others and not sticky, or
// owned by another user) lets them swap the folder below. A sticky folder
// itself is still exposed: others can add names the server has not made yet.
std::string FolderExposure(const std::string& folder);

// Logs (level 1) a warning for the data folder and the log folder of the
// loaded settings when FolderExposure finds them exposed; one line when
// they are the same folder. Returns the number of lines.
int WarnAboutExposedFolders();
