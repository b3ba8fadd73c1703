/*
 * Lists where the settings file, the zone file and the block lists would be read otherwise than
 * written. RunConfigCheck reads the settings into a document, CheckSettingsDocument turns that
 * into problems, and CheckDataFiles adds those of the data folder the same document names. One
 * static table drives the checks of single values: it holds a key's kind, range, fallback text and
 * the fate of an out-of-range number, so it has to stay in step with the code that uses the keys.
 * LogSettingsProblems runs the settings part alone and writes to the log.
 */
#include "server/service/settings_check.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "common/address.h"
#include "common/settings.h"
#include "common/system_info.h"
#include "common/tsig.h"
#include "platform/data_file.h"
#include "server/config/logging.h"
#include "server/engine/access_list.h"
#include "server/store/name_blocking.h"
#include "server/store/zone_file.h"
#include "server/zone/notify_targets.h"

namespace {

using K = SettingKind;
constexpr int64_t kU32 = 4294967295;

// Rows are name, kind, low, high, fallback, outside. A row that stops early takes the member
// defaults, so a number without a last column wraps at 32 bits. The 0, 0 in the address rows only
// fills the places before the fallback text: the checks here look at a range for numbers alone.
std::vector<KnownSetting> MakeTable() {
  std::vector<KnownSetting> t = {
      {"Log", K::kNumber, INT32_MIN, INT32_MAX, "1"},
      {"CreateLog", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"AccessControl", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"UseTLS", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"UseTCP", K::kNumber, INT32_MIN, INT32_MAX, "the value of \"UseTLS\""},
      {"ServerTTL", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"ClientTTL", K::kNumber, INT32_MIN, INT32_MAX, "-1"},
      {"CacheEntries", K::kNumber, INT32_MIN, INT32_MAX, "2048"},
      {"CacheA", K::kNumber, INT32_MIN, INT32_MAX, "32"},
      {"CacheAAAA", K::kNumber, INT32_MIN, INT32_MAX, "32"},
      {"CacheDump", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"Blocking", K::kNumber, INT32_MIN, INT32_MAX, "1"},
      {"BlockTTL", K::kNumber, INT32_MIN, INT32_MAX, "60"},
      {"BlockBeforeForward", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"CacheAddresses", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"ServeStale", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"NextOnServfail", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"ListenIPv6", K::kNumber, INT32_MIN, INT32_MAX, "1"},
      {"Threads", K::kNumber, 1, 16, "the number of CPUs the server may run on (at most 16)", OutOfRange::kClamped},
      {"AutoIf", K::kNumber, INT32_MIN, INT32_MAX, "1"},
      {"AutoDNS", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"Port", K::kNumber, 1, 65535, "53", OutOfRange::kRefused},
      {"DhcpDomainCname", K::kNumber, INT32_MIN, INT32_MAX, "1"},
      {"Routing", K::kNumber, INT32_MIN, INT32_MAX, "0"},
      {"NoRoute", K::kNumber, INT32_MIN, INT32_MAX, "1"},
      {"Serial", K::kNumber, 0, kU32, "0", OutOfRange::kUnsigned},
      {"Refresh", K::kNumber, 0, kU32, "36000", OutOfRange::kUnsigned},
      {"Retry", K::kNumber, 0, kU32, "7200", OutOfRange::kUnsigned},
      {"Expire", K::kNumber, 0, kU32, "72000", OutOfRange::kUnsigned},
      {"TTL", K::kNumber, 0, kU32, "3600", OutOfRange::kUnsigned},
      {"MetricsPort", K::kNumber, 0, 65535, "0 (metrics are not served)", OutOfRange::kFallback},
      {"WebPort", K::kNumber, 0, 65535, "0 (the web panel does not start)", OutOfRange::kFallback},
      {"WebSessionMinutes", K::kNumber, 1, 24 * 60, "30", OutOfRange::kFallback},
      {"Primary", K::kIPv4, 0, 0, "no primary server is used"},
      {"Gateway", K::kIPv4, 0, 0, "no gateway is set"},
      {"BlockIP", K::kIPv4, 0, 0, "blocked names are answered 0.0.0.0"},
      {"BlockIP6", K::kIPv6, 0, 0, "blocked names are answered ::"},
      {"MetricsAddress", K::kListenIp, 0, 0, "metrics are not served"},
      {"WebAddress", K::kListenIp, 0, 0, "the web panel does not start"},
      {"Notify", K::kNotify},
      {"PrimaryKey", K::kKeyName, 0, 0, "no transfer from the primary"},
      {"NotifyKey", K::kKeyName, 0, 0, "no NOTIFY is sent"},
      {"Include", K::kIPv4List},
      {"Domain", K::kText},
      {"Server", K::kText},
      {"Administrator", K::kText},
      {"AdminGroups", K::kText},
      {"Directory", K::kText},
      {"LogDir", K::kText},
      {"Path", K::kText},
      {"Used", K::kText},
      {"WebCertificate", K::kText},
      {"WebKey", K::kText},
      {"WebLanguage", K::kText},
  };
  // The forwarders' keys, built with their digit where they are read.
  static const char* const kDigits[] = {"1", "2", "3", "4"};
  // Static because KnownSetting::name is a bare pointer: the table goes on pointing into these
  // strings after the return. The array never grows and each string is set before its c_str() is
  // taken. For n = 2, slots 2, 6 and 10 hold "DNS3", "DNS-Port3" and "DNS-Name3".
  static std::string names[12];
  for (int n = 0; n < 4; n++) {
    names[n] = std::string("DNS") + kDigits[n];
    names[4 + n] = std::string("DNS-Port") + kDigits[n];
    names[8 + n] = std::string("DNS-Name") + kDigits[n];
    t.push_back({names[n].c_str(), K::kIp, 0, 0, "this server is not asked"});
    t.push_back({names[4 + n].c_str(), K::kNumber, 1, 65535, "53 (853 with \"UseTLS\" 1)", OutOfRange::kWraps16});
    t.push_back({names[8 + n].c_str(), K::kText});
  }
  return t;
}

// Sections our programs read from the machine file.
constexpr const char* kKnownSections[] = {"Quorin", "Access", "Keys", "WebLogins"};

// Space and tab only: a carriage return or another control byte counts as text.
bool Blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into s, so it must not outlive the text it was cut from.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares the sizes first, since a view has no terminator and strncasecmp needs a length that
// holds for both.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Names and values may hold any byte; shown as the log shows them, so no
// escape sequence reaches the terminal.
std::string Escaped(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte above 127 prints as 128 to 255 and not as a negative number.
  for (unsigned char c : text) {
    // The backslash and the quote are escaped too, so a quoted value has one clear end. The code
    // is decimal with three digits: an escape byte (27) comes out as \027.
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      char escape[8];
      snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Shown(std::string_view value) { return "\"" + Escaped(value) + "\""; }

std::string Range(const KnownSetting& k) { return std::to_string(k.low) + " to " + std::to_string(k.high); }

// What the programs make of the number read (the reader's own wrap to 32
// bits already done).
std::string Outcome(const KnownSetting& k, int read) {
  int64_t v = read;
  // Takes the same 32 bits as unsigned: a read of -1 becomes 4294967295.
  if (k.outside == OutOfRange::kUnsigned) v = static_cast<uint32_t>(read);
  // The number read can be inside the range although the one written was not: 4294967349 wraps to
  // 53, which is a valid "Port". That is why the cases below also have a text for inside.
  bool inside = v >= k.low && v <= k.high;
  switch (k.outside) {
    case OutOfRange::kRefused:
      if (inside) return std::to_string(v) + " is used";
      return std::to_string(v) + " is outside " + Range(k) + ": the server does not start";
    case OutOfRange::kFallback:
      if (inside) return std::to_string(v) + " is used";
      return std::to_string(v) + " is outside " + Range(k) + ": " + k.fallback + " is used";
    case OutOfRange::kWraps16:
      if (inside) return std::to_string(v) + " is used";
      // Keeps the low 16 bits: 65589 for "DNS-Port1" gives 65589 - 65536 = 53.
      return std::to_string(v) + " is outside " + Range(k) + ": " + std::to_string(static_cast<uint16_t>(v)) +
             " is used";
    case OutOfRange::kClamped:
      if (inside) return std::to_string(v) + " is used";
      // "Threads" 20 gives 16, and 0 gives 1.
      return std::to_string(v) + " is outside " + Range(k) + ": " + std::to_string(v < k.low ? k.low : k.high) +
             " is used";
    case OutOfRange::kWraps32:
    case OutOfRange::kUnsigned:
      break;
  }
  return std::to_string(v) + " is used";
}

// Why a number is not read as written; empty when it is.
std::string NumberProblem(const KnownSetting& k, std::string_view value) {
  std::string text(value);
  // Asks the reader itself what it makes of the text; the loop below works out the exact number to
  // compare with. The default 0 never reaches a message, because the cases without digits return
  // before `read` is used.
  int read = ParseSettingInt(text.c_str(), 0);
  // The reader skips leading blanks and stops at trailing ones: both read
  // as written.
  std::string_view t = Trim(value);
  if (t.empty()) return "empty: " + std::string(k.fallback) + " is used";
  size_t i = 0;
  bool negative = false;
  // Steps over one sign. A sign alone leaves i equal to `digits` and is reported below as not a
  // number.
  if (t[0] == '+' || t[0] == '-') negative = t[i++] == '-';
  size_t digits = i;
  uint64_t whole = 0;
  bool beyond = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
    whole = whole * 10 + static_cast<uint64_t>(t[i] - '0');
    // Stops the growth at 2^32. The next round computes at most 4294967296 * 10 + 9, which fits 64
    // bits, and is capped again, so any length of digits can be scanned.
    if (whole > static_cast<uint64_t>(kU32)) {
      beyond = true;
      whole = kU32 + 1;  // no further overflow
    }
  }
  if (i == digits) {
    return Shown(value) + " is not a number: " + std::string(k.fallback) + " is used";
  }
  // Text is left after the digits, as in "53x" or "5.5". This comes before the range tests because
  // the message must tell what the reader made of the whole text.
  if (i != t.size()) return Shown(value) + " is not a whole number: " + Outcome(k, read);
  if (beyond) return Shown(value) + " has more digits than 32 bits hold: it wraps, " + Outcome(k, read);
  // `whole` is at most 4294967295 here, so it fits a signed 64-bit number with either sign.
  int64_t exact = negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
  if (exact >= k.low && exact <= k.high) return "";
  // A signed setting given 3000000000 lands here: it is above 2147483647 and wraps to 3000000000 -
  // 4294967296 = -1294967296.
  if (k.outside == OutOfRange::kWraps32 || k.outside == OutOfRange::kUnsigned) {
    return Shown(value) + " is outside " + Range(k) + ": it wraps, " + Outcome(k, read);
  }
  return Outcome(k, read);
}

// Gives one text per problem and none for a good value; the two list kinds can give several. An
// empty value is fine for everything but a number, where NumberProblem reports it. `keys` must
// already hold the accepted entries of [Keys], or a valid key name would be reported as unknown.
std::vector<std::string> ValueProblems(const KnownSetting& k, std::string_view value, const TsigKeyTable& keys) {
  std::string text(value);
  switch (k.kind) {
    case K::kText:
      return {};
    case K::kNumber: {
      std::string why = NumberProblem(k, value);
      if (why.empty()) return {};
      return {why};
    }
    case K::kIPv4: {
      uint32_t address;
      // Read into 40 bytes: a longer text is not read at all.
      if (value.empty() || (value.size() < 40 && ParseIPv4(text.c_str(), &address))) return {};
      return {Shown(value) + " is not an IPv4 address: " + k.fallback};
    }
    case K::kIPv6: {
      uint8_t address[16];
      if (value.empty() || (value.size() < 40 && ParseIPv6(text.c_str(), address))) return {};
      return {Shown(value) + " is not an IPv6 address: " + k.fallback};
    }
    case K::kIp: {
      IpAddress address;
      if (value.empty() || (ParseIpAddress(text.c_str(), &address, true) && !IsUnspecified(address))) return {};
      return {Shown(value) + " is not an address: " + k.fallback};
    }
    case K::kListenIp: {
      IpAddress address;
      if (value.empty() || ParseIpAddress(text.c_str(), &address)) return {};
      return {Shown(value) + " is not an address: " + k.fallback};
    }
    case K::kNotify: {
      // Only the rejected items matter, so the parsed targets are dropped. Using the parser itself
      // keeps its rules on ports, repeats and the maximum in one place.
      std::vector<std::string> bad;
      (void)ParseNotifyTargets(text, &bad);
      std::vector<std::string> out;
      for (const std::string& item : bad) {
        out.push_back("item " + Shown(item) +
                      " left out: not an address with a port of 1 to 65535, a repeat, or beyond the first " +
                      std::to_string(kMaxNotifyTargets));
      }
      return out;
    }
    case K::kKeyName:
      if (Trim(value).empty() || FindTsigKey(keys, text) != nullptr) return {};
      return {Shown(value) + " names no key of [Keys]: " + k.fallback};
    case K::kIPv4List: {
      std::vector<std::string> out;
      size_t start = 0;
      while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        uint32_t address;
        if (!item.empty() && !ParseIPv4(item.c_str(), &address)) {
          out.push_back("item " + Shown(item) + " is not an IPv4 address: left out");
        }
        start = comma + 1;
      }
      return out;
    }
  }
  return {};
}

// One KEY=VALUE line from a known section. The key is trimmed, but the value is kept exactly as it
// stands after the "=", blanks included.
struct KeyLine {
  int line;
  std::string section;  // as written
  std::string key;
  std::string value;
};

}  // namespace

// Built on the first call and kept until the program ends, so pointers into the table, such as
// those from FindKnownSetting, stay valid.
const std::vector<KnownSetting>& KnownSettings() {
  static const std::vector<KnownSetting> table = MakeTable();
  return table;
}

// Ignores case, so "port" finds "Port".
const KnownSetting* FindKnownSetting(std::string_view key) {
  for (const KnownSetting& k : KnownSettings()) {
    if (Same(k.name, key)) return &k;
  }
  return nullptr;
}

// Escapes the file name and the key here but copies the text as it is: whoever builds a problem
// must pass bytes from a file through Shown or Escaped first.
std::string FormatProblem(const ConfigProblem& p) {
  std::string out = Escaped(p.file);
  if (p.line > 0) out += ":" + std::to_string(p.line);
  out += ": ";
  if (!p.key.empty()) out += Escaped(p.key) + ": ";
  return out + p.text;
}

// Works in stages that build on each other: split the lines, keep the first of each key, then
// check [Keys], [Access] and [Quorin]. Entries of [WebLogins] are checked for repeats only.
// Problems are collected stage by stage and sorted by line at the end.
std::vector<ConfigProblem> CheckSettingsDocument(const std::string& path, const SettingsDocument& doc) {
  std::vector<ConfigProblem> problems;
  // `logged` true marks what a loader reports by itself, which LogSettingsProblems then leaves
  // out.
  auto add = [&](int line, std::string key, std::string text, bool logged = false) {
    problems.push_back(ConfigProblem{path, line, std::move(key), std::move(text), logged});
  };
  // One pass for the lines; the checks that need the whole file follow.
  std::vector<KeyLine> lines;
  std::string section;
  bool known_section = false;
  bool in_section = false;
  for (size_t i = 0; i < doc.lines.size(); i++) {
    int number = static_cast<int>(i) + 1;
    std::string_view raw = doc.lines[i];
    std::string_view t = Trim(raw);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      size_t close = t.find(']');
      // A broken section line changes no state: the keys after it still count for the section
      // before it.
      if (close == std::string_view::npos) {
        add(number, "", "a section line without its \"]\": ignored");
        continue;
      }
      section = std::string(Trim(t.substr(1, close - 1)));
      in_section = true;
      known_section = false;
      for (const char* known : kKnownSections) known_section = known_section || Same(known, section);
      if (!known_section)
        add(number, "", "section [" + Escaped(section) + "] is not used by this server or its panels");
      continue;
    }
    // Splits the raw line, not the trimmed one, to keep the value's own blanks: "Port = 53" gives
    // the key "Port" and the value " 53". A missing "=" and an empty key both end in the message
    // below.
    size_t eq = raw.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : Trim(raw.substr(0, eq));
    if (key.empty()) {
      add(number, "", "not a section, a KEY=VALUE line or a comment: ignored");
      continue;
    }
    if (!in_section) {
      add(number, std::string(key), "before any section: ignored");
      continue;
    }
    // The unknown section has been reported once; its keys are not reported one by one.
    if (!known_section) continue;
    lines.push_back(KeyLine{number, section, std::string(key), std::string(raw.substr(eq + 1))});
  }

  // The first of a key counts, in whichever block of its section.
  std::map<std::string, int> first;  // section/key in lower case -> line
  // Points into `lines`, which must not grow from here on, or the pointers would dangle.
  std::vector<const KeyLine*> counted;
  for (const KeyLine& l : lines) {
    std::string id = l.section + "/" + l.key;
    for (char& c : id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto [at, added] = first.emplace(id, l.line);
    if (added) {
      counted.push_back(&l);
    } else {
      add(l.line, l.key, "given again: the value on line " + std::to_string(at->second) + " counts");
    }
  }

  // [Keys] first: "PrimaryKey" and "NotifyKey" name its entries. Secrets are
  // never shown, not even in part.
  TsigKeyTable keys;
  for (const KeyLine* l : counted) {
    if (!Same(l->section, "Keys")) continue;
    TsigKey key;
    if (!ParseTsigKey(l->key, l->value, &key)) {
      add(l->line, l->key, "not understood (NAME=hmac-sha256:BASE64 or hmac-sha512:BASE64): left out", true);
    } else if (FindTsigKey(keys, key.name) != nullptr) {
      // Compares the name as parsed, so this can catch repeats that the comparison of the written
      // keys let through.
      add(l->line, l->key, "names a key already given: the first one counts", true);
    } else {
      keys.push_back(std::move(key));
    }
  }

  // [Access]: entries 0, 1, 2, ... up to the first missing or empty one.
  std::map<int, const KeyLine*> entries;
  for (const KeyLine* l : counted) {
    if (!Same(l->section, "Access")) continue;
    const std::string& k = l->key;
    // Under ten digits keeps std::stoi below from overflowing, as 999999999 fits an int. A leading
    // zero is refused, so "1" and "01" cannot both stand for entry 1.
    bool number = !k.empty() && k.size() < 10 && k.find_first_not_of("0123456789") == std::string::npos &&
                  (k == "0" || k[0] != '0');
    if (!number) {
      add(l->line, k, "not an entry number (0, 1, 2, ...): ignored");
      continue;
    }
    entries.emplace(std::stoi(k), l);
  }
  int next = 0;
  std::string end;  // why the list ended, once it has
  // The map runs in number order, whatever the order in the file. With entries 0, 1, 3 and 4, next
  // is 2 when 3 comes up: the list ends with "entry 2 is missing", and both 3 and 4 are reported.
  for (const auto& [n, l] : entries) {
    if (end.empty() && n != next) end = "entry " + std::to_string(next) + " is missing";
    if (!end.empty()) {
      add(l->line, l->key, "comes after the end of the list (" + end + "): ignored");
      continue;
    }
    next++;
    if (l->value.empty()) {
      end = "entry " + l->key + " is empty";  // meant so: an empty entry ends the list
    } else if (l->value.size() > 255) {
      end = "entry " + l->key + " is too long";
      add(l->line, l->key, "longer than 255 characters: the list ends here", true);
    } else if (AccessRule rule; !ParseAccessRule(l->value.c_str(), &rule)) {
      // A rule that cannot be read does not end the list: `end` stays empty and the next entry is
      // checked as usual.
      add(l->line, l->key, Shown(l->value) + " not understood: it grants nothing", true);
    }
  }

  for (const KeyLine* l : counted) {
    if (!Same(l->section, "Quorin")) continue;
    const KnownSetting* k = FindKnownSetting(l->key);
    if (k == nullptr) {
      add(l->line, l->key, "not a setting of this server or its panels: ignored");
      continue;
    }
    // A value can bring several problems, as a list with two bad items does; each becomes a line
    // of its own.
    for (std::string& why : ValueProblems(*k, l->value, keys)) add(l->line, l->key, std::move(why));
  }

  // Stable, so several problems of one line stay in the order they were found.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
  return problems;
}

// Falls back to the directory ModuleDirectory gives when "Directory" is missing or empty. If that
// fails too, the result is an empty string, and the data files are then looked for in the current
// directory.
std::string DataFolderOf(const SettingsDocument& doc) {
  std::string_view value;
  std::string folder;
  if (FindSettingValue(doc, "Quorin", "Directory", &value) && !value.empty()) {
    folder = std::string(value);
  } else {
    char own[4096];
    int n = ModuleDirectory(own, sizeof own);
    folder.assign(own, static_cast<size_t>(n > 0 ? n : 0));
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::vector<ConfigProblem> CheckDataFiles(const std::string& folder) {
  std::vector<ConfigProblem> problems;
  struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
  };
  auto open = [&](const std::string& path) {
    // As the loaders open them: never through a link.
    std::unique_ptr<FILE, FileCloser> f(OpenDataStream(path));
    if (!f && errno != ENOENT)
      problems.push_back(ConfigProblem{path, 0, "", std::string("not read: ") + DataFileError(errno)});
    return f;
  };
  std::string zone = folder + "name.db";
  if (auto f = open(zone)) {
    for (const ZoneFileSkip& s : CheckZoneFile(f.get())) problems.push_back(ConfigProblem{zone, s.line, "", s.why});
  }
  // The flag picks the file and also tells CheckBlockList which of the two formats to expect.
  for (bool hosts : {false, true}) {
    std::string path = folder + (hosts ? "hosts.blk" : "domains.blk");
    if (auto f = open(path)) {
      for (const BlockListSkip& s : CheckBlockList(f.get(), hosts))
        problems.push_back(ConfigProblem{path, s.line, "", s.why});
    }
  }
  return problems;
}

int RunConfigCheck(const char* file) {
  std::string path = file != nullptr ? file : SettingsFilePath(SettingsScope::kMachine);
  // A file named on the command line must be there; the default may be
  // missing (every default).
  struct stat st;
  if (file != nullptr && stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "nimbard: settings file %s cannot be read: %s\n", path.c_str(), strerror(errno));
    return 2;
  }
  SettingsDocument doc;
  int error = ReadSettingsFile(path, &doc);
  if (error != 0) {
    // These two codes get words of their own, since the system's text for them would not tell the
    // user what is wrong with the file.
    const char* why = error == EFBIG ? "larger than 1 MiB" : error == EINVAL ? "not a regular file" : strerror(error);
    fprintf(stderr, "nimbard: settings file %s cannot be read: %s\n", path.c_str(), why);
    return 2;
  }
  std::vector<ConfigProblem> problems = CheckSettingsDocument(path, doc);
  std::vector<ConfigProblem> data = CheckDataFiles(DataFolderOf(doc));
  // Settings problems come first, in line order, then those of the data files.
  problems.insert(problems.end(), data.begin(), data.end());
  for (const ConfigProblem& p : problems) printf("%s\n", FormatProblem(p).c_str());
  fflush(stdout);
  return problems.empty() ? 0 : 1;
}

void LogSettingsProblems() {
  std::string path = SettingsFilePath(SettingsScope::kMachine);
  SettingsDocument doc;
  if (ReadSettingsFile(path, &doc) != 0) return;  // the start has said so already
  for (const ConfigProblem& p : CheckSettingsDocument(path, doc)) {
    if (!p.logged_by_loader) LOG(1, "%s warning: %s\n", FormatProblem(p).c_str());
  }
}
