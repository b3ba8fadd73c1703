#include "cli/rivlet_commands.h"

#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/address.h"
#include "common/block_entry.h"
#include "common/cache_entry.h"
#include "common/control_message.h"
#include "common/reverse_name.h"
#include "common/server_settings.h"
#include "common/settings.h"
#include "platform/control_socket.h"

namespace rivlet {

Connection::Connection(std::string path) : path_(std::move(path)) {}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

long Connection::Transact(ControlMessage* message, size_t length) {
  if (fd_ < 0) {
    fd_ = ConnectControlSocket(path_);
    if (fd_ < 0) return -1;
  }
  long n = ControlTransact(fd_, message, length, sizeof *message);
  if (n < 0) {
    close(fd_);
    fd_ = -1;
    return -1;
  }
  if (n < 4 || message->Code != kControlOk) return 0;
  return n;
}

namespace {

constexpr char kUsageShort[] =
    "Usage:\n"
    "  rivlet print [cache]\n";
constexpr char kUsageAdministrator[] =
    " for Administrators:\n"
    "  rivlet add    <name>   <ttl> A     <ip-address>\n"
    "  rivlet add    <domain> <ttl> NS    <server>\n"
    "  rivlet add    <alias>  <ttl> CNAME <name>\n"
    "  rivlet add    <name>   <ttl> MX    <preference> <server>\n"
    "  rivlet add    <name>   <ttl> AAAA  <ip6-address>\n"
    "  rivlet remove <name>   <type>\n"
    "  \n"
    "      <name>, <server> == full name including domain\n";

constexpr size_t kServerNameSize = 128;
// No name the server stores is longer (its length is one byte on the wire),
// and this keeps every request well inside one message.
constexpr size_t kMaxNameLength = 255;

constexpr uint32_t kTypeA = 1;
constexpr uint32_t kTypeNS = 2;
constexpr uint32_t kTypeCNAME = 5;
constexpr uint32_t kTypePTR = 12;
constexpr uint32_t kTypeMX = 15;
constexpr uint32_t kTypeAAAA = 28;
constexpr uint32_t kTypeSRV = 33;

bool IsWord(const std::string& word, const char* expected) { return strcasecmp(word.c_str(), expected) == 0; }

// Decimal digits only, no sign or blanks, at most `max`.
bool ParseNumber(const std::string& word, uint32_t max, uint32_t* value) {
  if (word.empty() || word.size() > 10) return false;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

void Put32(ControlMessage* m, size_t offset, uint32_t v) { memcpy(reinterpret_cast<uint8_t*>(m) + offset, &v, 4); }

uint64_t Get64(const ControlMessage* m, size_t offset) {
  uint64_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(m) + offset, 8);
  return v;
}

// Text of at most `limit` bytes that stops at its NUL.
std::string BoundedText(const char* text, size_t limit) { return std::string(text, strnlen(text, limit)); }

// Names and data come from the server, which took them from the wire and
// from files: any byte may be in them. Shown as DNS presentation text
// (\DDD for bytes that are not printable ASCII, \\ for a backslash), so no
// control sequence reaches the terminal.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      char escape[5];
      snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out;
}

// One zone record or cache entry as a listing line, or "" for a record that
// is not listed. Both cross the socket in one layout; in a zone record the
// expiry field holds the TTL, the key the value and the auxiliary field the
// port.
std::string FormatRecordLine(const CacheEntry& head, const char* block, bool cache, uint32_t now) {
  std::string owner_column;
  const char* data_at = block + kCacheEntryOwnerOffset + head.NameLength + 1;
  switch (head.Type) {
    case kTypeA:
    case kTypeNS:
    case kTypeCNAME:
    case kTypeMX:
    case kTypeAAAA:
    case kTypeSRV:
      owner_column = Printable(BoundedText(block + kCacheEntryOwnerOffset, head.NameLength)) + ".";
      break;
    case kTypePTR: {
      char text[kIp6ReverseNameSize + 1];
      if (head.DataLength == 16) {
        // An IPv6 address: its 16 bytes are the entry's data.
        uint8_t address[16];
        memcpy(address, data_at, 16);
        FormatIp6ReverseName(address, text);
        strcat(text, ".");
      } else {
        uint8_t a[4];
        memcpy(a, &head.Key, 4);
        snprintf(text, sizeof text, "%u.%u.%u.%u.in-addr.arpa.", a[3], a[2], a[1], a[0]);
      }
      owner_column = text;
      break;
    }
    default:
      return "";
  }
  uint32_t ttl = head.Expiry;
  if (cache) {
    if (head.Expiry <= now) return "";  // the server drops it as well
    ttl = head.Expiry - now;
  }
  char line[100];
  int n = snprintf(line, sizeof line, "%-31.31s\t%u\t", owner_column.c_str(), ttl);
  std::string out(line, static_cast<size_t>(n));
  std::string data = head.Type == kTypeAAAA ? std::string() : Printable(BoundedText(data_at, head.DataLength));
  switch (head.Type) {
    case kTypeA: {
      char text[kIPv4TextSize];
      out += "A     ";
      out += FormatIPv4(head.Key, text);
      out += "\t";
      break;
    }
    case kTypeNS:
      out += "NS    " + data + ".\t";
      break;
    case kTypeCNAME:
      out += "CNAME " + data + ".\t";
      break;
    case kTypeMX:
      snprintf(line, sizeof line, "MX    %u   ", head.Key);
      out += line + data + ".\t";
      break;
    case kTypeAAAA: {
      uint8_t address[16];
      memcpy(address, data_at, 16);
      char text[kIPv6TextSize];
      out += "AAAA  ";
      out += FormatIPv6(address, text);
      out += ".\t";
      break;
    }
    case kTypeSRV:
      snprintf(line, sizeof line, "SRV   %u %u %u   ", head.Key >> 16, head.Key & 0xFFFF, head.Aux);
      out += line + data + ".\t";
      break;
    default:  // PTR: the owner column says it all
      break;
  }
  return out + "\n";
}

class Session {
 public:
  Session(std::ostream& out, const Clock& clock) : out_(out), clock_(clock), connection_(ControlSocketPath()) {}

  int Run(const std::vector<std::string>& args) {
    char server[kServerNameSize];
    ReadSetting("Quorin", "Server", "", server, sizeof server);
    server_ = server;

    ControlMessage m{};
    m.Code = kCmdReadSettings;
    long r = connection_.Transact(&m, kControlHeaderSize);
    if (r < 0) {
      out_ << "Service not active\n";
      return 0;
    }
    // Without the settings the server would not give us, the write
    // commands are not offered.
    restricted_ = r < static_cast<long>(kControlHeaderSize + sizeof(ServerSettings));

    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
      if (IsWord(word, "add")) return Add(rest);
      if (IsWord(word, "remove")) return Remove(rest);
      if (IsWord(word, "print")) return Print(rest);
      if (IsWord(word, "setdefault")) return SetDefault();
      if (IsWord(word, "gateway")) return Gateway(rest);
      if (IsWord(word, "-gateway")) return RemoveGateway();
      if (rest.empty()) return Usage();
      // A server name. Only the local socket is ever used; the name is
      // kept for "setdefault".
      server_ = word.substr(0, kServerNameSize - 1);
      server_given_ = true;
    }
    return Usage();
  }

 private:
  int Usage() {
    out_ << kUsageShort;
    if (!restricted_) out_ << kUsageAdministrator;
    return 0;
  }

  int Add(const std::vector<std::string>& w) {
    if (restricted_) return Usage();
    if (w.size() < 4) return 0;
    const std::string& name = w[0];
    uint32_t ttl, type, key = 0, value = 0;
    if (!ParseNumber(w[1], UINT32_MAX, &ttl)) return Usage();
    std::string text;  // text data: sent with its NUL
    uint8_t address6[16];
    bool binary = false;  // 16 AAAA bytes instead of text
    const std::string& kind = w[2];
    if (IsWord(kind, "A")) {
      type = kTypeA;
      if (!ParseIPv4(w[3].c_str(), &key)) return Usage();
    } else if (IsWord(kind, "NS") || IsWord(kind, "CNAME")) {
      type = IsWord(kind, "NS") ? kTypeNS : kTypeCNAME;
      text = w[3];
    } else if (IsWord(kind, "MX")) {
      type = kTypeMX;
      // Preferences, priorities, weights and ports are 16-bit fields of the
      // record; a larger number would be stored as a different one.
      if (w.size() < 5 || !ParseNumber(w[3], 0xFFFF, &key)) return Usage();
      text = w[4];
    } else if (IsWord(kind, "AAAA")) {
      type = kTypeAAAA;
      if (!ParseIPv6(w[3].c_str(), address6)) return Usage();
      binary = true;
    } else if (IsWord(kind, "SRV")) {
      type = kTypeSRV;
      uint32_t priority, weight;
      if (w.size() < 7 || !ParseNumber(w[3], 0xFFFF, &priority) || !ParseNumber(w[4], 0xFFFF, &weight) ||
          !ParseNumber(w[5], 0xFFFF, &value))
        return Usage();
      key = priority << 16 | weight;
      text = w[6];
    } else {
      return Usage();
    }
    if (name.size() > kMaxNameLength || text.size() > kMaxNameLength) return Usage();

    ControlMessage m{};
    m.Code = kCmdAddRecord;
    m.Size = type;
    Put32(&m, 8, ttl);
    Put32(&m, 12, key);
    Put32(&m, 16, value);
    Put32(&m, 20, static_cast<uint32_t>(name.size()));
    Put32(&m, 24, binary ? 16 : 0);
    uint8_t* p = reinterpret_cast<uint8_t*>(&m) + 28;
    memcpy(p, name.c_str(), name.size() + 1);
    p += name.size() + 1;
    if (binary) {
      memcpy(p, address6, 16);
      p += 16;
    } else {
      memcpy(p, text.c_str(), text.size() + 1);  // an A record sends its empty text
      p += text.size() + 1;
    }
    long r = connection_.Transact(&m, static_cast<size_t>(p - reinterpret_cast<uint8_t*>(&m)));
    return Report(r, name, " added\n");
  }

  int Remove(const std::vector<std::string>& w) {
    if (restricted_) return Usage();
    if (w.size() < 2) return 0;
    static constexpr std::pair<const char*, uint32_t> kTypes[] = {
        {"A", kTypeA}, {"NS", kTypeNS}, {"CNAME", kTypeCNAME}, {"MX", kTypeMX}, {"SRV", kTypeSRV}};
    uint32_t type = 0;
    for (const auto& [word, code] : kTypes)
      if (IsWord(w[1], word)) type = code;
    if (type == 0 || w[0].size() > kMaxNameLength) return Usage();
    ControlMessage m{};
    m.Code = kCmdRemoveRecords;
    m.Size = type;
    memcpy(m.Payload, w[0].c_str(), w[0].size() + 1);
    long r = connection_.Transact(&m, kControlHeaderSize + w[0].size() + 1);
    return Report(r, w[0], " removed\n");
  }

  int Report(long result, const std::string& name, const char* done) {
    if (result > 0)
      out_ << name << done;
    else
      out_ << "operation failed\n";
    return static_cast<int>(result);
  }

  int Print(const std::vector<std::string>& w) {
    uint32_t command = kCmdWalkZone;
    if (!w.empty()) {
      if (IsWord(w[0], "cache"))
        command = kCmdWalkCache;
      else if (IsWord(w[0], "block"))
        command = kCmdWalkDomainList;
      else
        return Usage();
    }
    const uint32_t now = static_cast<uint32_t>(clock_());
    ControlMessage m{};
    m.Code = command;
    m.Size = 0;
    size_t length = kControlHeaderSize;
    for (;;) {
      long r = connection_.Transact(&m, length);
      if (r < 0) return 0;
      // Everything below reads only the r bytes received.
      size_t payload = r > static_cast<long>(kControlHeaderSize) ? static_cast<size_t>(r) - kControlHeaderSize : 0;
      const char* p = reinterpret_cast<const char*>(m.Payload);
      if (command == kCmdWalkDomainList) {
        // The entry's own handle, then the entry.
        if (payload < 8 + sizeof(BlockEntry)) return 1;
        BlockEntry entry;
        memcpy(&entry, p + 8, sizeof entry);
        std::string text =
            Printable(BoundedText(p + 8 + offsetof(BlockEntry, Text), payload - 8 - offsetof(BlockEntry, Text)));
        if (text.size() < 31) text.resize(31, ' ');
        out_ << text << '\t' << entry.Hits << '\n';
      } else {
        if (payload < sizeof(CacheEntry)) return 1;
        CacheEntry head;
        memcpy(&head, p, sizeof head);
        // A record that claims more than was received is passed over.
        if (CacheEntrySize(&head) <= payload) out_ << FormatRecordLine(head, p, command == kCmdWalkCache, now);
      }
      uint64_t next = Get64(&m, 16);
      if (next == 0) return 1;
      m.Code = command;
      m.Size = 8;
      memcpy(m.Payload, &next, 8);
      length = kControlHeaderSize + 8;
    }
  }

  int SetDefault() {
    // Deleting a setting that is not there fails; nothing to report then.
    WriteSetting("Quorin", "Server", server_given_ ? server_.c_str() : nullptr);
    return 1;
  }

  int Gateway(const std::vector<std::string>& w) {
    ControlMessage m{};
    m.Code = kCmdRestoreGateway;
    size_t length = kControlHeaderSize;
    if (!w.empty()) {
      uint32_t address;
      // The server takes address 0 as "remove the gateway", so a mistyped
      // address must not be sent as 0.
      if (!ParseIPv4(w[0].c_str(), &address)) return Usage();
      m.Size = 4;
      memcpy(m.Payload, &address, 4);
      length += 4;
    }
    connection_.Transact(&m, length);
    return 1;
  }

  int RemoveGateway() {
    ControlMessage m{};
    m.Code = kCmdRemoveGateway;
    connection_.Transact(&m, kControlHeaderSize);
    return 1;
  }

  std::ostream& out_;
  const Clock& clock_;
  Connection connection_;
  bool restricted_ = false;
  std::string server_;
  bool server_given_ = false;
};

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, const Clock& clock) {
  if (args.empty()) {
    out << kUsageShort << kUsageAdministrator;
    return 0;
  }
  Session session(out, clock);
  return session.Run(args);
}

}  // namespace rivlet
