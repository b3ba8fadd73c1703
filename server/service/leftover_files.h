// Temporary files of saves that never reached their rename (the server was
// killed in the middle of one): removed at start, before anything is saved.
#pragma once
#include <string>
#include <string_view>

// The folders the server saves into through temporary files.
struct SaveFolders {
  std::string data;           // "Directory" (empty: the working folder)
  std::string settings_file;  // the machine settings file; its folder holds its temporaries
};

// ".zone-" or ".cache-" and six mkstemp characters, or one of the fixed
// temporaries of the block lists.
[[nodiscard]] bool IsDataLeftoverName(std::string_view name);
// "<settings file name>." and six mkstemp characters, except six lower-case
// letters or six digits.
[[nodiscard]] bool IsSettingsLeftoverName(std::string_view name, std::string_view settings_name);

// Removes the regular files named like leftovers (symbolic links, folders
// and every other name stay), each logged at level 2. The settings folder is
// swept under the settings file's lock, so a write under way elsewhere keeps
// its temporary. Returns the number removed.
int RemoveLeftoverFiles(const SaveFolders& folders);

// The same for the data folder of the loaded settings and the settings file.
void RemoveLeftoverFilesAtStart();
