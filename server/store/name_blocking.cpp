#include "server/store/name_blocking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/block_entry.h"
#include "common/guarded.h"
#include "platform/atomic_file.h"
#include "platform/data_file.h"
#include "common/dns_message.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"

namespace {

// Lines of both files count up to this many characters.
constexpr size_t kMaxLine = 1023;

// ---- texts and their order ----

// Reversed-text order: compared from the last characters backwards as
// signed bytes; a suffix sorts before the longer name.
int CompareReversed(std::string_view a, std::string_view b) {
  size_t i = a.size();
  size_t j = b.size();
  while (i > 0 && j > 0) {
    int d = static_cast<signed char>(a[--i]) - static_cast<signed char>(b[--j]);
    if (d != 0) return d;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

bool IsPatternText(std::string_view text) { return text.find_first_of("*+?") != text.npos; }

// Domain entries lose a leading "*." (it means the same as the domain);
// all lose a trailing "." and upper case. Repeats are stripped too, so that
// a stored text reads back from the file as itself. Empty or over-long
// texts give false.
bool Normalise(std::string_view text, bool domain, std::string* out) {
  while (domain && text.size() >= 2 && text[0] == '*' && text[1] == '.') text.remove_prefix(2);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > static_cast<size_t>(kMaxBlockText)) return false;
  out->resize(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    (*out)[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return true;
}

// A token that is an address (hosts-file style lines) carries no name.
bool IsAddressText(std::string_view token) {
  if (token.size() >= kIPv6TextSize + 8) return false;
  char text[kIPv6TextSize + 8];
  memcpy(text, token.data(), token.size());
  text[token.size()] = '\0';
  uint32_t v4;
  uint8_t v6[16];
  return ParseIPv4(text, &v4) || ParseIPv6(text, v6);
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// The stored form of a domains.blk token or an added entry. Addresses
// (hosts-file style lines) and texts that domains.blk would read back
// differently give false.
bool DomainEntryText(std::string_view raw, std::string* out) {
  if (!Normalise(raw, true, out) || (*out)[0] == '#' || IsAddressText(*out)) return false;
  for (char c : *out) {
    if (IsSeparator(c)) return false;
  }
  return true;
}

// MatchPattern on texts that need not end in a NUL.
bool MatchText(std::string_view name, std::string_view pattern) {
  size_t i = 0;
  size_t p = 0;
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == '*' || c == '+') {
      size_t run = 1;
      if (c == '+') {
        while (p + run < pattern.size() && pattern[p + run] == '+') run++;
      }
      size_t r = p + run;
      size_t q = pattern.find_first_of("*+", r);
      if (q == pattern.npos) q = pattern.size();
      if (q == r) {
        p = r;
        continue;
      }
      // Leftmost place only: each literal run is searched once, so a
      // hostile pattern costs at most name length x pattern length.
      size_t at = name.find(pattern.substr(r, q - r), i);
      if (at == name.npos) return false;
      if (c == '+' && at - i > run) return false;
      i = at + (q - r);
      p = q;
      continue;
    }
    if (i >= name.size()) return false;
    if (c != '?' && c != name[i]) return false;
    i++;
    p++;
  }
  return true;
}

// ---- the lists ----

struct DomainEntry {
  uint64_t handle;
  uint32_t hits;
  std::string text;
};

// Names of a hosts list, each stored as a length byte, the text and a NUL.
// Written only while the list is built, then shared read-only (a writer of
// hosts-s.blk may still hold it after the list was replaced).
class NameArena {
 public:
  // The stored text; throws std::bad_alloc when memory runs out.
  const char* Add(std::string_view text) {
    size_t need = text.size() + 2;
    if (chunks_.empty() || used_ + need > size_) {
      // Small lists stay small; large ones grow by 1 MiB chunks.
      size_t next = chunks_.empty() ? kFirstChunk : std::min(size_ * 2, kChunk);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(next));
      size_ = next;
      used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    p[0] = static_cast<char>(text.size());
    memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '\0';
    used_ += need;
    return p + 1;
  }
  // Takes back the text Add returned last.
  void DropLast(const char* text) { used_ = static_cast<size_t>(text - 1 - chunks_.back().get()); }

 private:
  static constexpr size_t kFirstChunk = 4096;
  static constexpr size_t kChunk = 1 << 20;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t size_ = 0;  // of the last chunk
  size_t used_ = 0;
};

std::string_view ArenaText(const char* text) { return {text, static_cast<unsigned char>(text[-1])}; }

struct HostSlot {
  const char* text;  // in the list's arena
  uint32_t hits;
  uint32_t serial;  // grows with the position, so handles can be searched
};

// Hosts handles carry the top bit and the list's generation; domain handles
// count up from 1 below them. Neither is ever an address.
constexpr uint64_t kHostsHandleBit = uint64_t{1} << 63;
uint64_t HostHandle(uint64_t tag, const HostSlot& s) { return tag | s.serial; }

struct HostsList {
  std::shared_ptr<const NameArena> arena;
  std::vector<HostSlot> slots;  // reversed-text order, no duplicates
  uint64_t tag = 0;
};

// Reached only under its BlockLists' lock.
struct ListTable {
  std::vector<DomainEntry> plain;     // reversed-text order, no duplicates
  std::vector<DomainEntry> patterns;  // insertion order
  uint32_t changes = 0;               // edits not yet in domains.blk
  uint64_t next_handle = 1;
  uint64_t hosts_generation = 0;
  uint64_t hosts_version = 0;  // counts replacements and removals
  HostsList hosts;
  bool saved_once = false;  // a save of this run kept domains.old
};

}  // namespace

struct BlockListParts {
  Guarded<ListTable> lists;
  // Serialise writers of the same file; taken before the lists' lock, never
  // inside it.
  std::mutex domain_file;
  std::mutex hosts_file;
  // The loader thread; started and joined by the server's main thread.
  std::thread loader;
};

namespace {

std::string DataFile(const char* name) { return std::string(Config().paths.Directory) + name; }

// Exact place of text in a sorted run: index, or -1.
template <typename Run, typename KeyOf>
long FindExact(const Run& run, std::string_view text, KeyOf text_of) {
  size_t low = 0;
  size_t high = run.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int d = CompareReversed(text, text_of(run[mid]));
    if (d == 0) return static_cast<long>(mid);
    if (d < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return -1;
}

// The entry equal to the name or to a tail of it that starts after a ".",
// the longest such tail first. Every tail is searched on its own: one
// binary search towards the whole name can pass a parent by when siblings
// of the name sort between them.
template <typename Run, typename KeyOf>
long FindInPlainRun(const Run& run, std::string_view name, KeyOf text_of) {
  if (run.empty()) return -1;
  size_t start = 0;
  for (;;) {
    long at = FindExact(run, name.substr(start), text_of);
    if (at >= 0) return at;
    size_t dot = name.find('.', start);
    if (dot == name.npos) return -1;
    start = dot + 1;
  }
}

std::string_view DomainText(const DomainEntry& e) { return e.text; }
std::string_view SlotText(const HostSlot& s) { return ArenaText(s.text); }

bool ValidLookupName(const char* name, int length) { return name != nullptr && length > 0 && length <= kMaxBlockText; }

// With the lists' lock held.
uint64_t FindHostLocked(ListTable& lists, std::string_view name) {
  long at = FindInPlainRun(lists.hosts.slots, name, SlotText);
  if (at < 0) return 0;
  HostSlot& s = lists.hosts.slots[static_cast<size_t>(at)];
  s.hits++;
  return HostHandle(lists.hosts.tag, s);
}

DomainEntry* FindDomainLocked(ListTable& lists, std::string_view name) {
  long at = FindInPlainRun(lists.plain, name, DomainText);
  DomainEntry* found = at >= 0 ? &lists.plain[static_cast<size_t>(at)] : nullptr;
  for (size_t i = 0; found == nullptr && i < lists.patterns.size(); i++) {
    if (MatchText(name, lists.patterns[i].text)) found = &lists.patterns[i];
  }
  if (found) found->hits++;
  return found;
}

// A pattern whose only wildcard is "?" adds nothing when an existing pattern
// already matches its text.
bool PatternCovered(const std::vector<DomainEntry>& patterns, std::string_view text) {
  if (text.find_first_of("*+") != text.npos) return false;
  for (const DomainEntry& p : patterns) {
    if (MatchText(text, p.text)) return true;
  }
  return false;
}

// ---- files ----

// Reads a file a line at a time. A line keeps its first kMaxLine characters;
// the rest is passed over and does not become a line of its own.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}
  bool Next(std::string_view* line, bool* cut) {
    size_t n = 0;
    bool any = false;
    *cut = false;
    int c;
    while ((c = getc_unlocked(file_)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (n < kMaxLine) {
        buffer_[n++] = static_cast<char>(c);
      } else {
        *cut = true;
      }
    }
    *line = std::string_view(buffer_, n);
    return any;
  }

 private:
  FILE* file_;
  char buffer_[kMaxLine];
};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A list read from the data folder; a link or a file of another kind there
// is not read (logged), like a file that cannot be read.
File OpenForReading(const std::string& path) {
  FILE* f = OpenDataStream(path);
  if (f == nullptr && errno != ENOENT) {
    LOG(1, "%s %s not read: %s\n", path.c_str(), DataFileError(errno));
  }
  return File(f);
}

// The tokens of one domains.blk line: a token starting with "#" ends the
// line, and a token the line's cut runs into is dropped whole.
template <typename Add>
void DomainLineTokens(std::string_view line, bool cut, Add add) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSeparator(line[i])) i++;
    if (i == line.size() || line[i] == '#') return;
    size_t start = i;
    while (i < line.size() && !IsSeparator(line[i])) i++;
    if (cut && i == line.size()) return;
    add(line.substr(start, i - start));
  }
}

// The name of one hosts.blk line: the first token, or the token after a
// leading address. False for lines that hold none.
bool HostsLineName(std::string_view line, bool cut, std::string_view* name) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
  if (i == line.size() || line[i] == '#') return false;
  size_t start = i;
  while (i < line.size() && !IsSeparator(line[i])) i++;
  std::string_view first = line.substr(start, i - start);
  std::string_view rest = line.substr(i);
  if (rest.find_first_of(" \t") != rest.npos && IsAddressText(first)) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i < line.size() && line[i] == '#') return false;
    start = i;
    while (i < line.size() && !IsSeparator(line[i])) i++;
  }
  if (i == start || (cut && i == line.size())) return false;
  *name = line.substr(start, i - start);
  return true;
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes the lines to tmp, a new file with the mode the file it will
// replace gets (see ReplacementMode), and makes them durable. False (and no
// tmp left behind) when anything fails.
template <typename Lines>
bool WriteSyncedFile(const std::string& tmp, const std::string& target, Lines lines) {
  int fd = CreateFreshFile(tmp, ReplacementMode(target, 0644));
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = lines(f);
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool PutLine(FILE* f, std::string_view text) {
  return fwrite(text.data(), 1, text.size(), f) == text.size() && putc_unlocked('\n', f) != EOF;
}

// Keeps the current domains.blk as domains.old without ever taking it away:
// a hard link, or a copy where links are not possible.
void KeepOldDomainFile(const std::string& blk, const std::string& old) {
  unlink(old.c_str());
  if (link(blk.c_str(), old.c_str()) == 0 || errno == ENOENT) return;
  File in = OpenForReading(blk);
  if (!in) return;
  std::string tmp = old + ".tmp";
  bool ok = WriteSyncedFile(tmp, old, [&](FILE* out) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in.get())) > 0) {
      if (fwrite(buffer, 1, n, out) != n) return false;
    }
    return ferror(in.get()) == 0;
  });
  if (ok && rename(tmp.c_str(), old.c_str()) != 0) unlink(tmp.c_str());
}

const char* TextOf(const char* text) { return text; }
const char* TextOf(const HostSlot& slot) { return slot.text; }

// Writes the names (arena texts or hosts slots) to hosts-s.blk, replacing
// it whole. With the hosts file's lock held.
template <typename Names>
void WriteHostsCopy(const Names& names) {
  std::string path = DataFile("hosts-s.blk");
  std::string tmp = DataFile("hosts-s.tmp");
  bool ok = WriteSyncedFile(tmp, path, [&](FILE* f) {
    for (const auto& name : names) {
      if (!PutLine(f, ArenaText(TextOf(name)))) return false;
    }
    return true;
  });
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    ok = false;
  }
  if (ok) SyncFolder(Config().paths.Directory);
}

// Writes hosts-s.blk from the current hosts list. The name pointers are
// copied out in short turns under the lock (the arena they point into is
// shared, not copied), so lookups never wait for a whole large list; a
// change between turns starts the copy again.
void WriteSortedHostsFile(BlockListParts& parts) {
  std::lock_guard<std::mutex> file_guard(parts.hosts_file);
  constexpr size_t kTurn = 16384;
  std::shared_ptr<const NameArena> arena;
  std::vector<const char*> names;
  uint64_t version = 0;
  for (bool done = false; !done;) {
    auto locked = parts.lists.Lock();
    ListTable& lists = *locked;
    const std::vector<HostSlot>& slots = lists.hosts.slots;
    if (names.empty() || version != lists.hosts_version) {
      names.clear();
      names.reserve(slots.size());
      arena = lists.hosts.arena;
      version = lists.hosts_version;
    }
    size_t end = std::min(slots.size(), names.size() + kTurn);
    for (size_t i = names.size(); i < end; i++) names.push_back(slots[i].text);
    done = names.size() == slots.size();
  }
  WriteHostsCopy(names);
}

bool IsNewer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

void PublishHosts(BlockListParts& parts, HostsList&& list) {
  HostsList old;
  {
    auto locked = parts.lists.Lock();
    ListTable& lists = *locked;
    list.tag = kHostsHandleBit | (++lists.hosts_generation & 0x7FFFFFFF) << 32;
    old = std::move(lists.hosts);
    lists.hosts = std::move(list);
    lists.hosts_version++;
  }
  // `old` is freed here, outside the lock.
}

// Reads the names of a hosts file in file order into list. Returns whether
// they came sorted; stops early when memory runs out or the server stops.
bool ReadHostsNames(FILE* f, NameArena* arena, std::vector<HostSlot>* slots) {
  LineReader reader(f);
  std::string_view line;
  bool cut;
  bool sorted = true;
  std::string text;
  std::string_view previous;
  unsigned long lines = 0;
  try {
    while (reader.Next(&line, &cut)) {
      if ((++lines & 0xFFFF) == 0 && StopFlag.load(std::memory_order_relaxed)) break;
      std::string_view raw;
      if (!HostsLineName(line, cut, &raw) || !Normalise(raw, false, &text)) continue;
      if (slots->size() >= 0xFFFFFFFEu) break;
      if (!previous.empty()) {
        int d = CompareReversed(text, previous);
        if (d == 0) continue;
        if (d < 0) sorted = false;
      }
      const char* stored = arena->Add(text);
      try {
        slots->push_back(HostSlot{stored, 0, 0});
      } catch (const std::bad_alloc&) {
        arena->DropLast(stored);
        throw;
      }
      previous = ArenaText(stored);
    }
  } catch (const std::bad_alloc&) {
    // Keep what was read.
  }
  return sorted;
}

}  // namespace

std::vector<BlockListSkip> CheckBlockList(FILE* file, bool hosts) {
  static constexpr const char* kLong = "longer than 1023 characters: the name the cut runs into is left out";
  static constexpr const char* kLongName = "a name longer than 255 characters is left out";
  std::vector<BlockListSkip> skipped;
  LineReader reader(file);
  std::string_view line;
  bool cut;
  std::string text;
  for (int number = 1; reader.Next(&line, &cut); number++) {
    const char* why = nullptr;
    if (hosts) {
      std::string_view raw;
      if (!HostsLineName(line, false, &raw)) continue;
      if (cut && raw.end() == line.end()) {
        why = kLong;
      } else if (!Normalise(raw, false, &text)) {
        why = kLongName;
      }
    } else {
      DomainLineTokens(line, false, [&](std::string_view token) {
        if (why != nullptr) return;
        // Addresses of hosts-file style lines are meant to be dropped.
        if (cut && token.end() == line.end()) {
          why = kLong;
        } else if (!Normalise(token, true, &text) && token.find_first_not_of("*.") != token.npos) {
          why = kLongName;
        }
      });
    }
    if (why != nullptr) skipped.push_back(BlockListSkip{number, why});
  }
  return skipped;
}

bool MatchPattern(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return false;
  return MatchText(name, pattern);
}

BlockLists::BlockLists() : parts_(std::make_unique<BlockListParts>()) {}

BlockLists::~BlockLists() { JoinHostsLoader(); }

BlockLists& ProcessBlockLists() {
  // Never destroyed: threads may still ask it while the process exits.
  static BlockLists* lists = new BlockLists;
  return *lists;
}

uint64_t BlockLists::FindHost(const char* name, int length) {
  if (!ValidLookupName(name, length)) return 0;
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  return FindHostLocked(lists, std::string_view(name, static_cast<size_t>(length)));
}

uint64_t BlockLists::FindDomain(const char* name, int length) {
  if (!ValidLookupName(name, length)) return 0;
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  DomainEntry* e = FindDomainLocked(lists, std::string_view(name, static_cast<size_t>(length)));
  return e ? e->handle : 0;
}

bool BlockLists::IsBlocked(const char* name, int length) {
  return FindHost(name, length) != 0 || FindDomain(name, length) != 0;
}

namespace {

// Labels of 1 to 63 characters, at most 253 in all: what EncodeName takes.
bool IsEncodable(const char* name, int length) {
  if (length <= 0 || length > 253) return false;
  int run = 0;
  for (int i = 0; i < length; i++) {
    if (name[i] == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (++run > 63) {
      return false;
    }
  }
  return run > 0;
}

}  // namespace

int BlockLists::WriteBlockedAnswer(uint16_t type, const char* name, int length, uint8_t** pos, uint8_t* end,
                                   uint32_t* count) {
  if (Config().settings.Blocking == 0) return 0;
  if (type != kTypeA && type != kTypeAAAA) return 0;
  if (!IsBlocked(name, length)) return 0;
  size_t rdlength = type == kTypeA ? 4 : 16;
  size_t need = static_cast<size_t>(length) + 2 + 10 + rdlength;
  uint32_t ttl = static_cast<uint32_t>(Config().block.TTL);
  // A record must end before the limit, not on it.
  if (IsEncodable(name, length) && *pos<end&& static_cast<size_t>(end - *pos)> need) {
    uint8_t* p = EncodeName(*pos, name, static_cast<size_t>(length));
    p = Put16(p, type);
    p = Put16(p, kClassIN);
    p = Put32(p, ttl);
    p = Put16(p, static_cast<uint16_t>(rdlength));
    if (type == kTypeA) {
      memcpy(p, &Config().block.Address, 4);
    } else {
      memcpy(p, Config().block.Address6, 16);
    }
    *pos = p + rdlength;
    ++*count;
  }
  if (type == kTypeA) {
    LOG(1, "%s %.*s %u IN A blocked\n", length, name, ttl);
  } else {
    LOG(1, "%s %.*s %u IN AAAA blocked\n", length, name, ttl);
  }
  return 1;
}

void BlockLists::LoadDomainList() {
  std::string path = DataFile("domains.blk");
  std::vector<DomainEntry> plain;
  std::vector<DomainEntry> patterns;
  File f = OpenForReading(path);
  bool opened = f != nullptr;
  if (opened) {
    LOG(2, "%s loading blocklist: %s\n", path.c_str());
    LineReader reader(f.get());
    std::string_view line;
    bool cut;
    std::string text;
    while (reader.Next(&line, &cut)) {
      DomainLineTokens(line, cut, [&](std::string_view token) {
        if (!DomainEntryText(token, &text)) return;
        if (!IsPatternText(text)) {
          plain.push_back(DomainEntry{0, 0, text});
        } else if (!PatternCovered(patterns, text)) {
          patterns.push_back(DomainEntry{0, 0, text});
        }
      });
    }
    f.reset();
    std::sort(plain.begin(), plain.end(),
              [](const DomainEntry& a, const DomainEntry& b) { return CompareReversed(a.text, b.text) < 0; });
    auto same = [](const DomainEntry& a, const DomainEntry& b) { return a.text == b.text; };
    plain.erase(std::unique(plain.begin(), plain.end(), same), plain.end());
  }
  size_t total = plain.size() + patterns.size();
  {
    auto locked = parts_->lists.Lock();
    ListTable& lists = *locked;
    for (DomainEntry& e : plain) e.handle = lists.next_handle++;
    for (DomainEntry& e : patterns) e.handle = lists.next_handle++;
    lists.plain.swap(plain);
    lists.patterns.swap(patterns);
    lists.changes = 0;
  }
  if (opened) LOG(2, "%s loaded blocklist with %u entries\n", static_cast<unsigned>(total));
}

void BlockLists::LoadHostsList() {
  std::string master = DataFile("hosts.blk");
  std::string sorted_copy = DataFile("hosts-s.blk");
  // Both are opened before their times are compared, so the file read is
  // the one whose time was seen.
  File f = OpenForReading(master);
  struct stat master_stat;
  if (!f || fstat(fileno(f.get()), &master_stat) != 0) {
    PublishHosts(*parts_, HostsList{});
    return;
  }
  const std::string* path = &master;
  File copy = OpenForReading(sorted_copy);
  struct stat copy_stat;
  if (copy && fstat(fileno(copy.get()), &copy_stat) == 0 && IsNewer(copy_stat, master_stat)) {
    f = std::move(copy);
    path = &sorted_copy;
  }
  copy.reset();
  LOG(2, "%s loading blocklist: %s\n", path->c_str());
  auto arena = std::make_shared<NameArena>();
  HostsList list;
  bool sorted = true;
  try {
    sorted = ReadHostsNames(f.get(), arena.get(), &list.slots);
  } catch (const std::bad_alloc&) {
    // Keep what was read.
  }
  f.reset();
  if (StopFlag.load()) return;
  auto less = [](const HostSlot& a, const HostSlot& b) {
    return CompareReversed(ArenaText(a.text), ArenaText(b.text)) < 0;
  };
  auto same = [](const HostSlot& a, const HostSlot& b) { return ArenaText(a.text) == ArenaText(b.text); };
  if (!sorted) {
    std::sort(list.slots.begin(), list.slots.end(), less);
    list.slots.erase(std::unique(list.slots.begin(), list.slots.end(), same), list.slots.end());
  }
  for (size_t i = 0; i < list.slots.size(); i++) {
    list.slots[i].serial = static_cast<uint32_t>(i + 1);
  }
  list.arena = std::move(arena);
  size_t count = list.slots.size();
  {
    // Sorted now: the next start reads the copy as long as hosts.blk is
    // older. It is written from the private list, before the list is
    // shared, so no lookup waits for it.
    std::lock_guard<std::mutex> file_guard(parts_->hosts_file);
    if (!sorted) WriteHostsCopy(list.slots);
    PublishHosts(*parts_, std::move(list));
  }
  LOG(1, "%s loaded blocklist with %u entries\n", static_cast<unsigned>(count));
}

void BlockLists::StartHostsLoader() {
  if (parts_->loader.joinable()) return;
  try {
    parts_->loader = std::thread([this] { LoadHostsList(); });
  } catch (const std::system_error&) {
    ReportServiceError("Unable to start LoadHostsList");
  }
}

void BlockLists::JoinHostsLoader() {
  if (parts_->loader.joinable()) parts_->loader.join();
}

int BlockLists::SaveDomainList() {
  std::lock_guard<std::mutex> file_guard(parts_->domain_file);
  std::vector<std::string> texts;
  uint32_t changes;
  bool first;
  {
    auto locked = parts_->lists.Lock();
    ListTable& lists = *locked;
    changes = lists.changes;
    if (changes == 0) return 0;
    first = !lists.saved_once;
    texts.reserve(lists.plain.size() + lists.patterns.size());
    for (const DomainEntry& e : lists.plain) texts.push_back(e.text);
    for (const DomainEntry& e : lists.patterns) texts.push_back(e.text);
  }
  std::string blk = DataFile("domains.blk");
  std::string tmp = DataFile("domains.tmp");
  bool ok = WriteSyncedFile(tmp, blk, [&](FILE* f) {
    for (const std::string& t : texts) {
      if (!PutLine(f, t)) return false;
    }
    return true;
  });
  if (!ok) return -1;
  // domains.blk is replaced in one step, so it is whole at every moment.
  if (first) KeepOldDomainFile(blk, DataFile("domains.old"));
  if (rename(tmp.c_str(), blk.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  SyncFolder(Config().paths.Directory);
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  // Edits made while writing stay counted for the next save.
  lists.changes = lists.changes > changes ? lists.changes - changes : 0;
  lists.saved_once = true;
  return 1;
}

int BlockLists::AddDomainEntry(const char* text) {
  if (text == nullptr) return 0;
  std::string_view raw(text, strnlen(text, kMaxLine + 1));
  std::string entry;
  if (raw.size() > kMaxLine || !DomainEntryText(raw, &entry)) return 0;
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  if (IsPatternText(entry)) {
    if (PatternCovered(lists.patterns, entry)) return 0;
    lists.patterns.push_back(DomainEntry{lists.next_handle++, 0, std::move(entry)});
  } else {
    auto at =
        std::lower_bound(lists.plain.begin(), lists.plain.end(), entry,
                         [](const DomainEntry& e, const std::string& t) { return CompareReversed(e.text, t) < 0; });
    if (at != lists.plain.end() && at->text == entry) return 0;
    lists.plain.insert(at, DomainEntry{lists.next_handle++, 0, std::move(entry)});
  }
  lists.changes++;
  return 1;
}

namespace {

// With the lists' lock held.
bool RemoveDomainLocked(ListTable& lists, uint64_t handle) {
  for (auto* run : {&lists.plain, &lists.patterns}) {
    for (auto it = run->begin(); it != run->end(); ++it) {
      if (it->handle == handle) {
        run->erase(it);
        lists.changes++;
        return true;
      }
    }
  }
  return false;
}

// Position of the hosts entry with this handle, or -1.
long FindHostHandle(ListTable& lists, uint64_t handle) {
  const HostsList& h = lists.hosts;
  if (h.slots.empty() || (handle & ~uint64_t{0xFFFFFFFF}) != h.tag) return -1;
  auto serial = static_cast<uint32_t>(handle);
  auto at = std::lower_bound(h.slots.begin(), h.slots.end(), serial,
                             [](const HostSlot& s, uint32_t v) { return s.serial < v; });
  if (at == h.slots.end() || at->serial != serial) return -1;
  return at - h.slots.begin();
}

}  // namespace

int BlockLists::RemoveEntry(int list, uint64_t handle) {
  if (handle == 0) return 0;
  if (list != kHostsBlockList) {
    auto locked = parts_->lists.Lock();
    ListTable& lists = *locked;
    return RemoveDomainLocked(lists, handle) ? 1 : 0;
  }
  {
    auto locked = parts_->lists.Lock();
    ListTable& lists = *locked;
    long at = FindHostHandle(lists, handle);
    if (at < 0) return 0;
    lists.hosts.slots.erase(lists.hosts.slots.begin() + at);
    lists.hosts_version++;
  }
  // Also when the list is now empty: else the removed names return at the
  // next start.
  WriteSortedHostsFile(*parts_);
  return 1;
}

int BlockLists::RemoveBlockedDomain(const char* name) {
  if (name == nullptr) return 0;
  std::string_view text(name, strnlen(name, kMaxBlockText + 2));
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > static_cast<size_t>(kMaxBlockText)) return 0;
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  DomainEntry* e = FindDomainLocked(lists, text);
  return e && RemoveDomainLocked(lists, e->handle) ? 1 : 0;
}

size_t BlockLists::CopyEntry(int list, const uint64_t* cursor, bool hits_only, uint8_t* out, size_t size) {
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  uint64_t handle;
  uint64_t next;
  uint32_t hits;
  std::string_view text;
  if (list == kHostsBlockList) {
    const HostsList& h = lists.hosts;
    long at = cursor ? FindHostHandle(lists, *cursor) : (h.slots.empty() ? -1 : 0);
    if (at < 0) return 0;
    size_t i = static_cast<size_t>(at);
    while (hits_only && i < h.slots.size() && h.slots[i].hits == 0) i++;
    if (i == h.slots.size()) return 0;
    handle = HostHandle(h.tag, h.slots[i]);
    next = i + 1 < h.slots.size() ? HostHandle(h.tag, h.slots[i + 1]) : 0;
    hits = h.slots[i].hits;
    text = ArenaText(h.slots[i].text);
  } else {
    // One walk over both runs: the plain entries, then the patterns.
    size_t total = lists.plain.size() + lists.patterns.size();
    auto entry = [&lists](size_t k) -> const DomainEntry& {
      return k < lists.plain.size() ? lists.plain[k] : lists.patterns[k - lists.plain.size()];
    };
    size_t i = 0;
    if (cursor) {
      while (i < total && entry(i).handle != *cursor) i++;
    }
    while (hits_only && i < total && entry(i).hits == 0) i++;
    if (i >= total) return 0;
    handle = entry(i).handle;
    next = i + 1 < total ? entry(i + 1).handle : 0;
    hits = entry(i).hits;
    text = entry(i).text;
  }
  size_t bytes = 8 + BlockEntrySize(text.size());
  if (out == nullptr || size < bytes) return 0;
  memset(out, 0, bytes);
  memcpy(out, &handle, 8);
  BlockEntry head{};
  head.Next = next;
  head.Hits = hits;
  memcpy(out + 8, &head, offsetof(BlockEntry, Text));
  memcpy(out + 8 + offsetof(BlockEntry, Text), text.data(), text.size());
  return bytes;
}

void BlockLists::Reset() {
  JoinHostsLoader();
  auto locked = parts_->lists.Lock();
  ListTable& lists = *locked;
  lists.plain.clear();
  lists.patterns.clear();
  lists.changes = 0;
  lists.hosts = HostsList{};
  lists.hosts_version++;
  lists.saved_once = false;
}

size_t BlockLists::DomainCount() {
  auto lists = parts_->lists.Lock();
  return lists->plain.size() + lists->patterns.size();
}

size_t BlockLists::HostCount() { return parts_->lists.Lock()->hosts.slots.size(); }
