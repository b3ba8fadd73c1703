// The settings store: one INI-style text file per scope. The machine file
// ($VELTRIN_CONFIG, default /etc/veltrin/quorin.conf) is shared by the
// server, the command-line client and the panel; the per-user file
// ($VELTRIN_USER_CONFIG, default $XDG_CONFIG_HOME/veltrin/quorin.conf) holds
// the panel's own values.
//
// Section and key names compare without regard to case and keep the case in
// which they were written. Every write is read-modify-write under an advisory
// lock and replaces the file atomically, so concurrent writers neither lose
// each other's values nor leave a torn file.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class SettingsScope { kMachine, kUser };

// The parsed file: its lines as they stand, so comments, order and unknown
// keys survive a write.
struct SettingsDocument {
  std::vector<std::string> lines;
};

// Files larger than this are treated as unreadable rather than read whole.
constexpr size_t kMaxSettingsFileSize = 1 << 20;

// Letters, digits, '_', '-', '.', at most 255 characters, not "." or "..".
[[nodiscard]] bool IsValidSettingName(const char* name);

// A value that would break the line structure cannot be stored.
[[nodiscard]] bool IsStorableSettingValue(std::string_view value);

void ParseSettingsDocument(std::string_view text, SettingsDocument* doc);
std::string SerializeSettingsDocument(const SettingsDocument& doc);

// The value of the first matching key of any matching section.
[[nodiscard]] bool FindSettingValue(const SettingsDocument& doc, std::string_view section, std::string_view key,
                                    std::string_view* value);
// Every key of the sections named `section`, once each, in file order, with
// the value FindSettingValue gives it: one pass over the document.
struct SettingsValue {
  std::string key;
  std::string value;
};
void CollectSectionValues(const SettingsDocument& doc, std::string_view section, std::vector<SettingsValue>* values);
// Replaces the first match (dropping later duplicates) or adds the key to the
// section, creating the section at the end when needed.
void SetSettingValue(SettingsDocument* doc, std::string_view section, std::string_view key, std::string_view value);
// Removes every match; false when the section or the key is missing.
[[nodiscard]] bool DeleteSettingValue(SettingsDocument* doc, std::string_view section, std::string_view key);

std::string SettingsFilePath(SettingsScope scope);

// Reads the file of the scope; a missing file is an empty document. 0, or
// why the file that is there cannot be read: EFBIG when it is larger than
// kMaxSettingsFileSize, EINVAL when it is not a regular file, else the errno
// of the failed open or read. The document is empty then.
[[nodiscard]] int ReadSettingsFile(const std::string& path, SettingsDocument* doc);
// The same as a flag: false when the file exists but cannot be read.
[[nodiscard]] bool LoadSettingsFile(const std::string& path, SettingsDocument* doc);

// How long a writer waits for another holder of the settings lock.
constexpr int kSettingsLockWaitMs = 2000;

// Locks `<path>.lock`, a file only its owner can open (created 0600, never
// through a link). It is trusted when its mode has no group or other bits
// and it belongs to this user or to the owner of its folder (root creating
// it in another user's folder gives it to that user); any other is replaced,
// since any reader may hold a flock, and so is one this user cannot open in
// its own folder. Waits at most kSettingsLockWaitMs. The descriptor
// (closing it unlocks), or -1 with errno: EWOULDBLOCK when another process
// held the lock throughout.
[[nodiscard]] int LockSettingsFile(const std::string& path);

// Under the file's lock: reads it, lets edit change the document, and when
// edit returns true and the text changed, replaces the file atomically.
// Returns edit's result, or false when the file could not be locked, read or
// written (the old file then stays as it was; errno is EWOULDBLOCK when the
// lock was held elsewhere).
[[nodiscard]] bool UpdateSettingsFile(const std::string& path, const std::function<bool(SettingsDocument*)>& edit);
