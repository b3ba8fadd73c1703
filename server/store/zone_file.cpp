#include "server/store/zone_file.h"

#include "platform/atomic_file.h"
#include "platform/data_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/store/zone_database.h"
#include "server/config/zone_signals.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"

namespace {

constexpr size_t kMaxLineLength = 1023;
constexpr size_t kMaxNameLength = 255;

// One logical line. Each character carries a mark telling that it came
// behind a backslash: an escaped blank does not split words, and an escaped
// "$" or "@" has no special meaning.
struct LogicalLine {
  char text[kMaxLineLength];
  bool literal[kMaxLineLength];
  size_t length = 0;
  int number = 0;  // the file line its first character is on

  bool IsBlank(size_t i) const { return text[i] == ' ' && !literal[i]; }
  // End of the word starting at from (the next unescaped blank or end).
  size_t WordEnd(size_t from) const {
    while (from < length && !IsBlank(from)) from++;
    return from;
  }
  std::string Text(size_t begin, size_t end) const { return std::string(text + begin, end - begin); }
  bool IsDigit(size_t i) const { return i < length && text[i] >= '0' && text[i] <= '9'; }
  // Reads the run of digits at i (modulo 2^32); returns the position behind it.
  size_t Number(size_t i, uint32_t* value) const {
    *value = 0;
    for (; IsDigit(i); i++) *value = *value * 10 + static_cast<uint32_t>(text[i] - '0');
    return i;
  }
};

class ZoneFileReader {
 public:
  explicit ZoneFileReader(FILE* file) : file_(file) {}

  // False when the reading ends: the line would be empty at end of file.
  bool Next(LogicalLine* line) {
    line->length = 0;
    line->number = line_;
    bool blank = false;  // blanks seen since the last character kept
    bool comment = false;
    bool end_of_file = false;
    for (;;) {
      int c;
      bool literal = false;
      if (pushed_ >= 0) {
        c = pushed_;
        literal = pushed_literal_;
        pushed_ = -1;
      } else {
        c = Get();
        if (c == EOF) {
          end_of_file = true;
          break;
        }
        if (comment) {
          if (c != '\n') continue;
          comment = false;
          if (group_) {
            blank = true;
            continue;
          }
          break;
        }
        if (c == '\\') {
          c = Get();
          if (c == EOF) {
            end_of_file = true;
            break;
          }
          literal = true;
        } else if (c == ';') {
          comment = true;
          blank = true;
          continue;
        } else if (c == '(' || c == ')') {
          group_ = c == '(';
          blank = true;
          continue;
        } else if (c == ' ' || c == '\t') {
          blank = true;
          continue;
        } else if (c == '\n') {
          if (!group_) break;
          blank = true;
          continue;
        }
      }
      // The pending blank goes in front of the character, escaped or not,
      // so an escaped character never joins the word before it.
      if (blank) {
        if (!Keep(line, ' ', false)) {
          Push(c, literal);
          break;
        }
        blank = false;
      }
      if (!Keep(line, static_cast<char>(c), literal)) {
        Push(c, literal);
        break;
      }
    }
    // Only a line cut at the length limit can end in a kept blank.
    while (line->length > 0 && line->IsBlank(line->length - 1)) line->length--;
    return !(end_of_file && line->length == 0);
  }

 private:
  // CR is dropped everywhere, so DOS line ends read like Unix ones. NUL
  // bytes are dropped too: the names built from a line are C strings.
  int Get() {
    int c;
    do c = getc(file_);
    while (c == '\r' || c == '\0');
    if (c == '\n') line_++;
    return c;
  }
  bool Keep(LogicalLine* line, char c, bool literal) {
    if (line->length == kMaxLineLength) return false;
    if (line->length == 0) line->number = line_;
    line->text[line->length] = c;
    line->literal[line->length] = literal;
    line->length++;
    return true;
  }
  // The character that did not fit starts the next logical line.
  void Push(int c, bool literal) {
    pushed_ = c;
    pushed_literal_ = literal;
  }

  FILE* file_;
  bool group_ = false;  // one flag, not a nesting count
  int pushed_ = -1;
  bool pushed_literal_ = false;
  int line_ = 1;
};

// What AddStagedRecord can store: 1 to 255 characters in labels of 1 to 63.
// Checked before adding, so that a refusal of the database always means a
// duplicate or a CNAME conflict.
bool IsStorableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); i++) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
    } else {
      label++;
    }
  }
  return true;
}

struct LoadState {
  GuardedZone* zone;
  ZoneLoadMode mode;
  std::string origin;
  std::string owner;  // resolved owner of the last record line with one
  bool has_owner = false;
  // What a record without a TTL of its own takes: the last $TTL once there
  // is one, before that the TTL of the record before it.
  uint32_t ttl;
  bool soa_seen = false;
  bool ttl_directive_seen = false;
  uint32_t count = 0;
  // Why the last line was skipped or ended the load; null when it was read.
  const char* why = nullptr;
};

enum class LineResult { kNext, kStop };

// The loader goes on past a skipped line; the check reports why.
LineResult Skip(LoadState* state, const char* why) {
  state->why = why;
  return LineResult::kNext;
}

LineResult Stop(LoadState* state, const char* why) {
  state->why = why;
  return LineResult::kStop;
}

// A target: "@" is the origin, a trailing dot makes it absolute, anything
// else is relative to the origin when there is one.
bool QualifyTarget(const LogicalLine& line, size_t begin, const LoadState& state, std::string* target) {
  if (begin >= line.length) return false;
  *target = line.Text(begin, line.length);
  if (*target == "@" && !line.literal[begin]) {
    if (state.origin.empty()) return false;
    *target = state.origin;
  } else if (target->back() == '.') {
    target->pop_back();
  } else if (!state.origin.empty()) {
    *target += "." + state.origin;
  }
  return IsStorableName(*target);
}

LineResult ApplySoa(const LogicalLine& line, size_t data, LoadState* state) {
  if (state->owner.size() > kMaxNameLength) return Skip(state, "the SOA owner name is longer than 255 characters");
  size_t end1 = line.WordEnd(data);
  std::string first = line.Text(data, end1);
  size_t start2 = end1 < line.length ? end1 + 1 : end1;
  size_t end2 = line.WordEnd(start2);
  std::string second = line.Text(start2, end2);
  size_t numbers = end2 < line.length ? end2 + 1 : end2;
  for (std::string* word : {&first, &second}) {
    if (!word->empty() && word->back() == '.') word->pop_back();
  }
  std::string server = first;
  std::string administrator = second;
  size_t at = first.find('@');
  if (at != std::string::npos) {
    server = first.substr(at + 1);
    administrator = first;
  }
  uint32_t soa[5] = {0, 0, 0, 0, 0};
  size_t p = numbers;
  const char* numbers_why = nullptr;
  for (int i = 0; i < 5 && numbers_why == nullptr; i++) {
    if (!line.IsDigit(p)) {
      numbers_why = "the SOA record does not end in five numbers: serial, refresh, retry, expire and TTL are 0";
      break;
    }
    p = line.Number(p, &soa[i]);
    if (i < 4) {
      if (p >= line.length || !line.IsBlank(p)) {
        numbers_why = "the SOA record does not end in five numbers: serial, refresh, retry, expire and TTL are 0";
        break;
      }
      p++;
    }
  }
  if (numbers_why != nullptr) memset(soa, 0, sizeof soa);
  if (SetZoneHeader(*state->zone->Lock(), state->owner.c_str(), server.c_str(), administrator.c_str(), soa[0], soa[1],
                    soa[2], soa[3], soa[4]) == 0) {
    return Stop(state, "the SOA record's names are not valid: the rest of the file is not read");
  }
  // Read, with zeros: not a skip, but worth a line of the check.
  state->why = numbers_why;
  state->soa_seen = true;
  if (!state->ttl_directive_seen) state->ttl = soa[4];
  return LineResult::kNext;
}

// The record text from position text on: type word, blank, data.
LineResult ApplyRecord(const LogicalLine& line, size_t text, uint32_t ttl, LoadState* state) {
  size_t type_end = line.WordEnd(text);
  if (type_end + 1 >= line.length) return Skip(state, "no record data");
  std::string type = line.Text(text, type_end);
  size_t data = type_end + 1;

  if (strcasecmp(type.c_str(), "SOA") == 0) {
    if (state->mode == ZoneLoadMode::kReload) return Skip(state, "an SOA record is read only at start");
    if (state->soa_seen) return Stop(state, "a second SOA record: the rest of the file is not read");
    return ApplySoa(line, data, state);
  }
  if (state->mode == ZoneLoadMode::kStartup && !state->soa_seen) return Skip(state, "a record before the SOA record");
  if (!IsStorableName(state->owner))
    return Skip(state, "the owner is not a valid name (labels of 1 to 63 characters, 255 in all)");

  uint32_t code = 0;
  uint32_t key = 0;
  uint16_t port = 0;
  std::string target;
  uint8_t address6[16];
  const char* payload = nullptr;
  int payload_length = 0;
  if (strcasecmp(type.c_str(), "A") == 0) {
    code = kTypeA;
    if (ParseIPv4(line.Text(data, line.length).c_str(), &key) == 0 || key == 0)
      return Skip(state, "the A record's data is not an IPv4 address");
  } else if (strcasecmp(type.c_str(), "NS") == 0 || strcasecmp(type.c_str(), "CNAME") == 0) {
    code = strcasecmp(type.c_str(), "NS") == 0 ? kTypeNS : kTypeCNAME;
    if (!QualifyTarget(line, data, *state, &target)) return Skip(state, "the target is not a valid name");
    payload = target.c_str();
  } else if (strcasecmp(type.c_str(), "MX") == 0) {
    code = kTypeMX;
    if (!line.IsDigit(data)) return Skip(state, "the MX preference is not a number");
    uint32_t preference;
    line.Number(data, &preference);
    size_t word_end = line.WordEnd(data);
    if (word_end >= line.length) return Skip(state, "the MX record has no target");
    if (!QualifyTarget(line, word_end + 1, *state, &target)) return Skip(state, "the target is not a valid name");
    key = preference & 0xFFFF;  // the preference is 16 bits on the wire
    payload = target.c_str();
  } else if (strcasecmp(type.c_str(), "AAAA") == 0) {
    code = kTypeAAAA;
    if (ParseIPv6(line.Text(data, line.length).c_str(), address6) == 0)
      return Skip(state, "the AAAA record's data is not an IPv6 address");
    payload = reinterpret_cast<const char*>(address6);
    payload_length = 16;
  } else if (strcasecmp(type.c_str(), "SRV") == 0) {
    code = kTypeSRV;
    uint32_t numbers[3];
    size_t p = data;
    for (uint32_t& n : numbers) {
      if (!line.IsDigit(p)) return Skip(state, "the SRV priority, weight and port must be numbers");
      line.Number(p, &n);
      p = line.WordEnd(p);
      if (p >= line.length) return Skip(state, "the SRV record has no target");
      p++;
    }
    if (!QualifyTarget(line, p, *state, &target)) return Skip(state, "the target is not a valid name");
    key = numbers[0] * 65536u + numbers[1] % 65536u;
    port = static_cast<uint16_t>(numbers[2] % 65536u);
    payload = target.c_str();
  } else {
    return Skip(state, "a record type this server does not keep (A, AAAA, CNAME, MX, NS, SRV, SOA)");
  }
  if (AddStagedRecord(*state->zone->Lock(), code, state->owner.c_str(), ttl, key, port, payload, payload_length) == 0) {
    return Stop(state, "a duplicate record or a CNAME beside other data: the rest of the file is not read");
  }
  state->count++;
  return LineResult::kNext;
}

LineResult ApplyLine(const LogicalLine& line, LoadState* state) {
  if (line.length == 0) return LineResult::kNext;
  size_t rest;
  bool relative_only = false;
  std::string field;
  bool has_field = !line.IsBlank(0);
  if (has_field) {
    size_t field_end = line.WordEnd(0);
    field = line.Text(0, field_end);
    rest = field_end < line.length ? field_end + 1 : field_end;
    if (field[0] == '$' && !line.literal[0]) {
      std::string argument = line.Text(rest, line.length);
      if (field == "$ORIGIN") {
        if (!argument.empty() && argument.back() == '.') argument.pop_back();
        if (argument.size() > kMaxNameLength) return Skip(state, "the $ORIGIN name is longer than 255 characters");
        state->origin = argument;
        return LineResult::kNext;
      }
      if (field == "$TTL") {
        if (!line.IsDigit(rest)) return Skip(state, "$TTL without a number");
        line.Number(rest, &state->ttl);
        state->ttl_directive_seen = true;
        return LineResult::kNext;
      }
      relative_only = true;  // another "$" word is an owner name
    }
  } else {
    rest = 1;
  }

  if (has_field) {
    state->has_owner = false;
    if (field == "@" && !line.literal[0]) {
      if (state->origin.empty()) return Skip(state, "\"@\" before any $ORIGIN");
      state->owner = state->origin;
    } else if (field.back() == '.' && !relative_only) {
      state->owner = field.substr(0, field.size() - 1);
    } else {
      if (state->origin.empty()) return Skip(state, "a relative owner name before any $ORIGIN");
      state->owner = field + "." + state->origin;
      if (state->owner.size() > kMaxNameLength) return Skip(state, "the owner name is longer than 255 characters");
    }
    state->has_owner = true;
  } else if (!state->has_owner) {
    return Skip(state, "no owner name: the line starts with a blank and no record before it has one");
  }

  if (rest >= line.length) return Skip(state, "an owner name without a record");
  size_t word_end = line.WordEnd(rest);
  if (word_end - rest == 2 && strncasecmp(line.text + rest, "IN", 2) == 0) {
    if (word_end + 1 >= line.length) return Skip(state, "no record type after IN");
    rest = word_end + 1;
  }
  uint32_t ttl = state->ttl;
  if (line.IsDigit(rest)) {
    size_t digits_end = line.Number(rest, &ttl);
    if (digits_end + 1 >= line.length || !line.IsBlank(digits_end)) return Skip(state, "no record type after the TTL");
    // Without a $TTL line a record's own TTL carries on to the records
    // after it; once there is one, they take the directive's value.
    if (!state->ttl_directive_seen) state->ttl = ttl;
    rest = digits_end + 1;
  }
  return ApplyRecord(line, rest, ttl, state);
}

// --- writer ---

// Characters that would change how the reader splits the line get a
// backslash, so no name (they may come from dynamic updates) can end a line
// early or pose as a directive.
std::string Escape(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '(' || c == ')' || c == '\\' || (c == '$' && i == 0)) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// A name relative to the domain where the reader will put it back: only a
// suffix behind a "." counts, "myhome.lan" does not lie in "home.lan".
std::string WrittenName(const std::string& name, const std::string& domain) {
  size_t n = name.size();
  size_t d = domain.size();
  if (d > 0) {
    if (n == d && strcasecmp(name.c_str(), domain.c_str()) == 0) return "@ ";
    if (n > d + 1 && strcasecmp(name.c_str() + n - d, domain.c_str()) == 0 && name[n - d - 1] == '.') {
      std::string relative = name.substr(0, n - d - 1);
      return relative == "@" ? "\\@" : Escape(relative);
    }
  }
  return Escape(name) + ".";
}

void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out->append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

std::string RecordOwnerText(const ZoneRecord& r) {
  return std::string(RecordOwner(&r), strnlen(RecordOwner(&r), r.NameLength));
}
std::string RecordDataText(const ZoneRecord& r) {
  return std::string(RecordData(&r), strnlen(RecordData(&r), r.DataLength));
}

struct SoaValues {
  std::string domain;  // for $ORIGIN
  std::string server;
  std::string administrator;
  uint32_t serial, refresh, retry, expire, ttl;
};

// Caller holds the zone's lock. Names are made relative to relative_to.
std::string FormatZone(const ZoneDatabase& zone, const SoaValues& soa, const std::string& relative_to) {
  std::string out = "$ORIGIN " + Escape(soa.domain) + ".\n";
  // Readers differ on what a record without a TTL gets when there is no
  // $TTL (the SOA minimum, the record before, a fixed default); with it they
  // all give it the zone TTL.
  Append(&out, "$TTL %u\n", soa.ttl);
  // The server answers the SOA with its refresh time as TTL; the line says
  // so for other readers (this one keeps no SOA TTL).
  Append(&out, "@\t%u\tSOA\t", soa.refresh);
  out += Escape(soa.server) + ".\t" + Escape(soa.administrator) + ".";
  Append(&out, " %u %u %u %u %u\n", soa.serial, soa.refresh, soa.retry, soa.expire, soa.ttl);
  // Readers that carry a record's TTL on to the next (older versions of
  // this server) get the zone TTL stated after a line with another one.
  bool carry = soa.refresh != soa.ttl;
  auto write = [&](const ZoneRecord& r) {
    std::string owner = WrittenName(RecordOwnerText(r), relative_to);
    std::string part;
    switch (r.Type) {
      case kTypeA: {
        char text[kIPv4TextSize];
        part = std::string("A\t") + FormatIPv4(r.Value, text) + "\n";
        break;
      }
      case kTypeNS:
        part = "NS\t" + WrittenName(RecordDataText(r), relative_to) + "\n";
        break;
      case kTypeCNAME:
        part = "CNAME\t" + WrittenName(RecordDataText(r), relative_to) + "\n";
        break;
      case kTypeMX:
        Append(&part, "MX\t%u\t", r.Value & 0xFFFF);
        part += WrittenName(RecordDataText(r), relative_to) + "\n";
        break;
      case kTypeAAAA: {
        if (r.DataLength != 16) return;
        char text[kIPv6TextSize];
        part = std::string("AAAA\t") + FormatIPv6(reinterpret_cast<const uint8_t*>(RecordData(&r)), text) + "\n";
        break;
      }
      case kTypeSRV:
        Append(&part, "SRV\t%u\t%u\t%u\t", r.Value >> 16, r.Value & 0xFFFF, r.Port);
        part += WrittenName(RecordDataText(r), relative_to) + "\n";
        break;
      default:
        return;
    }
    out += owner + "\t";
    if (r.TTL != soa.ttl) {
      Append(&out, "%u\t", r.TTL);
      carry = true;
    } else if (carry) {
      Append(&out, "%u\t", r.TTL);
      carry = false;
    }
    out += part;
  };
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    if (n->record.Type == kTypeNS) write(n->record);
  }
  for (const ZoneNode* n = zone.live; n; n = n->next) {
    if (n->record.Type != kTypeNS) write(n->record);
  }
  return out;
}

// A bounded copy of a 256-byte text field of a header from the control
// socket, which need not be terminated; one trailing dot dropped.
std::string HeaderText(const char (&field)[256]) {
  std::string text(field, strnlen(field, sizeof field - 1));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string ZoneFilePath(const char* domain) {
  // One fixed name, so the SOA line inside restores the domain at start.
  // The domain must still be one a zone can have.
  size_t n = strnlen(domain, 256);
  if (n == 0 || n > 253 || strchr(domain, '/') != nullptr) return "";
  for (size_t i = 0, label = 0; i <= n; i++) {
    if (i == n || domain[i] == '.') {
      if (label == 0 || label > 63) return "";
      label = 0;
    } else {
      label++;
    }
  }
  std::string folder(Config().paths.Directory, strnlen(Config().paths.Directory, sizeof Config().paths.Directory));
  return folder + "name.db";
}

uint32_t LoadZoneFile(GuardedZone& zone, ZoneLoadMode mode) {
  std::string path = ZoneFilePath(zone.Lock()->header.Domain);
  if (path.empty()) return 0;
  FILE* file = OpenDataStream(path);
  if (file == nullptr) {
    if (errno != ENOENT) LOG(1, "%s %s not read: %s\n", path.c_str(), DataFileError(errno));
    return 0;
  }
  bool busy;
  uint32_t ttl;
  {
    LockedZone locked = zone.Lock();
    busy = locked->staging != nullptr;  // a transfer is filling it
    ttl = locked->header.TTL;
  }
  if (busy) {
    fclose(file);
    return 0;
  }
  LoadState state;
  state.zone = &zone;
  state.mode = mode;
  state.ttl = ttl;
  ZoneFileReader reader(file);
  LogicalLine line;
  while (reader.Next(&line)) {
    if (ApplyLine(line, &state) == LineResult::kStop) break;
  }
  fclose(file);
  ReplaceLiveList(zone, "Loaded database:\n");
  // A file edited by hand and loaded again is a change too.
  if (mode == ZoneLoadMode::kReload) RaiseZoneSignal(kSignalZoneChanged);
  return state.count;
}

std::vector<ZoneFileSkip> CheckZoneFile(FILE* file) {
  // A zone of its own: the check reads the file as the start-up load does
  // and leaves the server's zone alone.
  GuardedZone scratch;
  LoadState state;
  state.zone = &scratch;
  state.mode = ZoneLoadMode::kStartup;
  state.ttl = scratch.Lock()->header.TTL;
  std::vector<ZoneFileSkip> skipped;
  ZoneFileReader reader(file);
  LogicalLine line;
  while (reader.Next(&line)) {
    state.why = nullptr;
    LineResult result = ApplyLine(line, &state);
    if (state.why != nullptr) skipped.push_back(ZoneFileSkip{line.number, state.why});
    if (result == LineResult::kStop) break;
  }
  // A zone frees its records only when cleared.
  ClearZone(*scratch.Lock());
  return skipped;
}

int SaveZoneFile(GuardedZone& holder, const ZoneHeader* header) {
  // Held to the end: the reload below runs under it too.
  LockedZone locked = holder.Lock();
  ZoneDatabase& zone = *locked;
  const ZoneHeader& live = zone.header;
  std::string current(live.Domain, strnlen(live.Domain, sizeof live.Domain));
  SoaValues soa{current,
                HeaderText(live.Server),
                HeaderText(live.Administrator),
                live.Serial + 1,
                live.Refresh,
                live.Retry,
                live.Expire,
                live.TTL};
  if (header != nullptr) {
    soa.domain = HeaderText(header->Domain);
    // Names compare byte for byte in lower case.
    for (char& c : soa.domain) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The reload would find no origin for the relative names.
    if (soa.domain.empty()) return 0;
    soa.server = HeaderText(header->Server);
    soa.administrator = HeaderText(header->Administrator);
    soa.serial = header->Serial;
    soa.refresh = header->Refresh;
    soa.retry = header->Retry;
    soa.expire = header->Expire;
    soa.ttl = header->TTL;
  }
  // The file of the domain it names in its $ORIGIN line, which the reload
  // below reads.
  std::string path = ZoneFilePath(soa.domain.c_str());
  if (path.empty()) return 0;
  if (!ReplaceFileAtomically(path, FormatZone(zone, soa, current), 0644, ".zone-XXXXXX")) return 0;

  ZoneHeader& h = zone.header;
  h.Serial = soa.serial;
  // Every change of the zone ends in a save with a new serial.
  RaiseZoneSignal(kSignalZoneChanged);
  if (header == nullptr) return 1;
  snprintf(h.Server, sizeof h.Server, "%s", soa.server.c_str());
  snprintf(h.Administrator, sizeof h.Administrator, "%s", soa.administrator.c_str());
  h.Refresh = soa.refresh;
  h.Retry = soa.retry;
  h.Expire = soa.expire;
  h.TTL = soa.ttl;
  snprintf(h.Domain, sizeof h.Domain, "%s", soa.domain.c_str());
  h.DomainLength = static_cast<int32_t>(soa.domain.size());
  LoadZoneFile(holder, ZoneLoadMode::kReload);
  return 1;
}

int RemoveZoneRecord(GuardedZone& holder, uint64_t handle) {
  int found = 0;
  {
    LockedZone locked = holder.Lock();
    ZoneDatabase& zone = *locked;
    if (ZoneNode* n = FindHandle(zone, handle)) {
      RemoveRecord(zone, n);
      found = 1;
    }
  }
  SaveZoneFile(holder, nullptr);
  return found;
}

int RemoveZoneRecords(GuardedZone& zone, uint32_t type, const char* name) {
  size_t length = strnlen(name, kMaxNameLength + 2);
  if (length > kMaxNameLength + 1) return 0;  // no stored name is that long
  std::string owner(name, length);
  if (!owner.empty() && owner.back() == '.') owner.pop_back();
  int removed = 0;
  for (;;) {
    uint64_t handle;
    {
      LockedZone locked = zone.Lock();
      ZoneNode* n = FindRecord(*locked, ZoneList::kLive, owner.c_str(), type);
      if (n == nullptr) break;
      handle = n->record.Handle;
    }
    removed += RemoveZoneRecord(zone, handle);
  }
  return removed;
}
