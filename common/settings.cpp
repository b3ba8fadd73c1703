/*
 * Reads and writes named settings kept in a file per scope, with two per-thread modes for the
 * machine file. A snapshot serves reads from one parsed copy between Begin and End; a batch queues
 * writes until CommitSettingsBatch applies them in a single update. The modes are independent:
 * reads do not see queued edits, and an open snapshot does not show later writes. The unscoped and
 * int functions are thin layers over ReadSettingIn and WriteSettingIn, which check the names
 * first.
 */
#include "common/settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct PendingSettingEdit {
  std::string section, key;
  bool remove;
  std::string value;
};

// The machine-scope writes of this thread while a batch is open.
thread_local std::vector<PendingSettingEdit>* OpenBatch = nullptr;

// The machine file as read at BeginSettingsSnapshot, while one is open.
struct SettingsSnapshot {
  int error = 0;
  SettingsDocument doc;
};
thread_local SettingsSnapshot* OpenSnapshot = nullptr;
// Begin/End pairs nest: the outermost pair reads and frees the file.
thread_local int SnapshotDepth = 0;

// The document reads of scope go to: the open snapshot or a fresh reading.
const SettingsDocument* DocumentFor(SettingsScope scope, SettingsDocument* fresh) {
  if (scope == SettingsScope::kMachine && OpenSnapshot != nullptr) {
    // A snapshot that failed to load makes reads fall back to their defaults; the file is not
    // tried again until the outermost End.
    return OpenSnapshot->error == 0 ? &OpenSnapshot->doc : nullptr;
  }
  return LoadSettingsFile(SettingsFilePath(scope), fresh) ? fresh : nullptr;
}

int CopyOut(std::string_view text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

int ReadSettingIn(SettingsScope scope, const char* section, const char* key, const char* default_text, char* buffer,
                  int size) {
  std::string_view fallback = default_text ? default_text : "";
  if (!IsValidSettingName(section) || !IsValidSettingName(key)) return CopyOut(fallback, buffer, size);
  SettingsDocument fresh;
  const SettingsDocument* doc = DocumentFor(scope, &fresh);
  std::string_view value;
  // A value that does not fit whole gives the default rather than a cut text: with size 4, "abcd"
  // needs 5 bytes and is passed over. The default itself is cut to fit by CopyOut.
  if (doc == nullptr || !FindSettingValue(*doc, section, key, &value) || value.size() + 1 > static_cast<size_t>(size)) {
    return CopyOut(fallback, buffer, size);
  }
  return CopyOut(value, buffer, size);
}

int WriteSettingIn(SettingsScope scope, const char* section, const char* key, const char* text) {
  if (!IsValidSettingName(section) || !IsValidSettingName(key)) return 0;
  if (text != nullptr && !IsStorableSettingValue(text)) return 0;
  if (scope == SettingsScope::kMachine && OpenBatch != nullptr) {
    // 1 here only means queued; whether the file took the edit shows in the result of
    // CommitSettingsBatch.
    OpenBatch->push_back({section, key, text == nullptr, text ? text : ""});
    return 1;
  }
  bool ok = UpdateSettingsFile(SettingsFilePath(scope), [&](SettingsDocument* doc) {
    if (text == nullptr) return DeleteSettingValue(doc, section, key);
    SetSettingValue(doc, section, key, text);
    return true;
  });
  return ok ? 1 : 0;
}

int ReadSetting(const char* section, const char* key, const char* default_text, char* buffer, int size) {
  return ReadSettingIn(SettingsScope::kMachine, section, key, default_text, buffer, size);
}

int WriteSetting(const char* section, const char* key, const char* text) {
  return WriteSettingIn(SettingsScope::kMachine, section, key, text);
}

int ParseSettingInt(const char* text, int default_value) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return default_value;
  uint32_t v = 0;
  // Unsigned arithmetic wraps where int would overflow, which is undefined: "4294967297" gives 1.
  // Text behind the digits is ignored, so "12ab" gives 12.
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) v = 0u - v;
  return static_cast<int>(v);
}

int ReadSettingInt(const char* section, const char* key, int default_value) {
  char text[64];
  // A missing value, or one of 64 or more characters, arrives as "", which has no digit and so
  // yields default_value.
  ReadSetting(section, key, "", text, sizeof text);
  return ParseSettingInt(text, default_value);
}

int WriteSettingInt(const char* section, const char* key, int value, int default_value) {
  // The default is stored by removing the key, so the result is then that of the removal.
  if (value == default_value) return WriteSetting(section, key, nullptr);
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return WriteSetting(section, key, text);
}

int BeginSettingsSnapshot() {
  SnapshotDepth++;
  if (OpenSnapshot == nullptr) {
    OpenSnapshot = new SettingsSnapshot;
    OpenSnapshot->error = ReadSettingsFile(SettingsFilePath(SettingsScope::kMachine), &OpenSnapshot->doc);
  }
  return OpenSnapshot->error;
}

void EndSettingsSnapshot() {
  if (SnapshotDepth > 0 && --SnapshotDepth > 0) return;
  delete OpenSnapshot;
  OpenSnapshot = nullptr;
}

bool ReadSettingsSection(const char* section, std::vector<SettingsValue>* values) {
  values->clear();
  if (!IsValidSettingName(section)) return true;  // no such section can exist
  SettingsDocument fresh;
  const SettingsDocument* doc = DocumentFor(SettingsScope::kMachine, &fresh);
  if (doc == nullptr) return false;
  CollectSectionValues(*doc, section, values);
  return true;
}

void BeginSettingsBatch() {
  // Batches do not nest: a second Begin keeps the open queue and the first commit closes it.
  if (OpenBatch == nullptr) OpenBatch = new std::vector<PendingSettingEdit>;
}

int CommitSettingsBatch() {
  std::vector<PendingSettingEdit>* edits = OpenBatch;
  // Closed before the update, so the thread's later writes go straight to the file even when this
  // one fails.
  OpenBatch = nullptr;
  if (edits == nullptr) return 0;
  bool ok = UpdateSettingsFile(SettingsFilePath(SettingsScope::kMachine), [edits](SettingsDocument* doc) {
    for (const PendingSettingEdit& e : *edits) {
      if (e.remove)
        (void)DeleteSettingValue(doc, e.section, e.key);  // a value already gone is fine
      else
        SetSettingValue(doc, e.section, e.key, e.value);
    }
    return true;
  });
  delete edits;
  return ok ? 1 : 0;
}
