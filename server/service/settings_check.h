// "nimbard -t": what in the settings file, the zone file and the block lists
// the server would read otherwise than written, or not at all.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_store.h"

// How a key of [Quorin] is read.
enum class SettingKind {
  kText,
  kNumber,    // decimal, within low..high
  kIPv4,      // dotted IPv4
  kIp,        // IPv4 or IPv6 (a link-local one with its interface), not 0.0.0.0 or ::
  kListenIp,  // IPv4 or IPv6 to listen on (0.0.0.0 and :: too)
  kIPv6,
  kIPv4List,  // comma-separated IPv4 addresses
  kNotify,    // the "Notify" list
  kKeyName,   // a name of [Keys]
};

// What an out-of-range number turns into.
enum class OutOfRange {
  kWraps32,   // read modulo 2^32 as a signed number
  kFallback,  // the default is used
  kWraps16,   // cut to 16 bits
  kRefused,   // the server does not start
  kUnsigned,  // read modulo 2^32
  kClamped,   // the nearer end of the range is used
};

struct KnownSetting {
  const char* name;
  SettingKind kind;
  int64_t low = INT32_MIN;
  int64_t high = INT32_MAX;
  const char* fallback = "";  // what a value not read gives, as text
  OutOfRange outside = OutOfRange::kWraps32;
};

// Every key of [Quorin] any of the programs reads from the machine file;
// null for one none reads.
const KnownSetting* FindKnownSetting(std::string_view key);
const std::vector<KnownSetting>& KnownSettings();

struct ConfigProblem {
  std::string file;
  int line = 0;     // 0: the file as a whole
  std::string key;  // empty for a line without one
  std::string text;
  // The loaders log it themselves ([Access], [Keys]); not repeated at start.
  bool logged_by_loader = false;
};

// "FILE:LINE: KEY: text", "FILE:LINE: text" or "FILE: text".
std::string FormatProblem(const ConfigProblem& problem);

// The settings file's problems, in line order.
std::vector<ConfigProblem> CheckSettingsDocument(const std::string& path, const SettingsDocument& doc);

// The data folder the document names, with its final "/".
std::string DataFolderOf(const SettingsDocument& doc);

// name.db, domains.blk and hosts.blk of folder: the lines their loaders skip.
std::vector<ConfigProblem> CheckDataFiles(const std::string& folder);

// The whole check of the file (null: $VELTRIN_CONFIG or the default),
// printed to standard output. 0 when nothing is wrong, 1 when something is,
// 2 when the settings file cannot be read.
int RunConfigCheck(const char* file);

// At start, with the log open: one warning line per problem of the
// settings file that no loader reports itself.
void LogSettingsProblems();
