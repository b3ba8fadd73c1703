// Settings operations over the machine settings file. Integers are stored as
// decimal text, and a setting equal to its default is deleted rather than
// stored. Reads never fail: a missing value, an unreadable file, a bad name
// or a value too long for the buffer all give the default.
#pragma once
#include <vector>

#include "platform/settings_store.h"

// Copies the value (or the default, cut to the buffer) into buffer and
// returns its length. A value needs length + 1 <= size to be taken.
int ReadSetting(const char* section, const char* key, const char* default_text, char* buffer, int size);

// The value when it begins with a signed decimal number (leading blanks are
// skipped, digits beyond 32 bits wrap), else the default.
int ReadSettingInt(const char* section, const char* key, int default_value);

// text: set the value. nullptr: delete it, which fails (0) when the section
// or the value is missing. Returns 1 on success, 0 on failure or when the
// section or key name is not a valid name; nothing is written then.
int WriteSetting(const char* section, const char* key, const char* text);

// Writes "%d" of value, or deletes the value when it equals the default.
int WriteSettingInt(const char* section, const char* key, int value, int default_value);

// The same operations on another file of the store (the panel's per-user
// values).
int ReadSettingIn(SettingsScope scope, const char* section, const char* key, const char* default_text, char* buffer,
                  int size);
int WriteSettingIn(SettingsScope scope, const char* section, const char* key, const char* text);

// Between these two calls the machine-scope writes of this thread are
// collected and then stored in one replacement of the file, so a record of
// many values is on disk whole or not at all. Returns 1 when stored.
void BeginSettingsBatch();
int CommitSettingsBatch();

// Between these two calls the machine-scope reads of this thread come from
// one reading of the file, so a record of many values is read at once and
// from one version of the file. Returns 0, or why the file cannot be read
// (as ReadSettingsFile); reads give their defaults then. Pairs nest: an
// inner pair reads from the outer one's reading.
int BeginSettingsSnapshot();
void EndSettingsSnapshot();

// Every value of a machine-scope section in one read (of the snapshot when
// one is open). False when the file cannot be read; values is empty then.
[[nodiscard]] bool ReadSettingsSection(const char* section, std::vector<SettingsValue>* values);

// "12abc" gives 12; "abc", "" and "-" give the default.
int ParseSettingInt(const char* text, int default_value);
