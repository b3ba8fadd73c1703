#include "server/zone/zone_transfer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "common/tsig.h"
#include "server/net/sockets.h"
#include "server/store/zone_database.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "server/store/zone_file.h"
#include "server/zone/transfer_count.h"

std::atomic<uint16_t> PrimaryPort{53};

namespace {

constexpr int kWaitMs = 2000;  // silence allowed per wait
constexpr auto kTransferTime = std::chrono::seconds(30);
constexpr size_t kMaxTransferBytes = 16u << 20;
constexpr int kStopPollMs = 250;  // how soon a stop is noticed

// The one running transfer; the thread is detached, so waiting goes through
// this record.
struct TransferState {
  std::mutex lock;
  std::condition_variable done;
  bool running = false;
  bool check_again = false;  // a NOTIFY came while it ran
  uint16_t next_id = 1234;
  // The primary's serial of the last transfer this process took: our own
  // zone's serial is one more once it is saved, so it cannot stand in.
  bool serial_known = false;
  uint32_t primary_serial = 0;
  uint32_t serial_primary = 0;  // whose serial, for which domain
  std::string serial_domain;
};
// Never destroyed: a transfer thread still ending at exit may touch it.
TransferState& Transfer = *new TransferState;

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so every early return of ZoneTransferThread closes the connection. Copying
// is barred because two owners would close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a connection closed
    // by the peer an error return instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly length bytes; false on silence of kWaitMs, the deadline,
// a stop, end of stream or an error.
bool ReceiveAll(int fd, uint8_t* data, size_t length, Clock::time_point deadline) {
  // Sums the waits that brought no data: eight empty polls of 250 ms reach kWaitMs and end the
  // read. Received bytes reset it, but the deadline stays fixed, so a slow trickle cannot go on
  // without end.
  int silent_ms = 0;
  while (length > 0) {
    if (StopFlag.load() != 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || silent_ms >= kWaitMs) return false;
    int wait =
        static_cast<int>(std::min<long long>({static_cast<long long>(left.count()), kStopPollMs, kWaitMs - silent_ms}));
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll; both count as the full wait.
    if (ready <= 0) {
      silent_ms += wait;
      continue;
    }
    ssize_t n = recv(fd, data, length, 0);
    if (n <= 0) return false;
    silent_ms = 0;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Values of the opening SOA, held until TakeOver hands them to SetZoneHeader.
struct Soa {
  std::string server, administrator;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, ttl = 0;
};

// A record parsed from a message but not yet in the zone. The meaning of value depends on type:
// the address for A, the preference for MX, priority and weight for SRV, else 0. data holds a
// target name or the 16 raw bytes of an AAAA address.
struct Staged {
  uint32_t type, ttl, value;
  uint16_t port;
  std::string owner, data;
  int data_length;  // 0: data is text
};

// Owner is the domain or a name below it (whole labels).
bool InDomain(const char* owner, const std::string& domain) {
  size_t n = strlen(owner), d = domain.size();
  if (n < d || strcasecmp(owner + n - d, domain.c_str()) != 0) return false;
  // For the domain "home.lan" (8 characters), "pc.home.lan" has a dot at index 11 - 8 - 1 = 2 and
  // belongs; "myhome.lan" has 'y' at index 1 and does not.
  return n == d || owner[n - d - 1] == '.';
}

// DecodeName writes ".a.b"; the zone keeps "a.b".
std::string Name(const uint8_t* message, size_t length, size_t* position) {
  char text[320];
  *position = DecodeName(message, length, *position, text, sizeof text);
  return std::string(text[0] == '.' ? text + 1 : text);
}

// What EncodeName takes: 1 to 255 characters in labels of 1 to 63.
bool EncodableDomain(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  // Characters since the last dot. ".a" and "a..b" fail at a dot that finds 0 here, "a." fails at
  // the final test.
  size_t label = 0;
  for (char c : name) {
    if (c != '.') {
      if (++label > 63) return false;
    } else if (label == 0) {
      return false;
    } else {
      label = 0;
    }
  }
  return label > 0;
}

// kMore: the message is used up and another must follow. kClosed: the closing SOA was reached.
// kBad: the whole transfer is given up.
enum class Parsed { kMore, kClosed, kBad };

// One message of the transfer; records go to `records`, the opening SOA to
// `soa` (`have_soa` tells whether it was seen).
Parsed ParseMessage(const uint8_t* m, size_t length, uint16_t id, const std::string& domain, bool* have_soa, Soa* soa,
                    std::vector<Staged>* records) {
  if (length < 12) return Parsed::kBad;
  uint16_t flags = Get16(m + 2);
  // The message must carry the query's id, have the response bit set and a response code of 0.
  if (Get16(m) != id || (flags & 0x8000) == 0 || (flags & 0x000F) != 0) return Parsed::kBad;
  uint16_t questions = Get16(m + 4), answers = Get16(m + 6);
  if (questions > 1) return Parsed::kBad;
  size_t p = 12;
  if (questions == 1) {
    std::string name = Name(m, length, &p);
    if (p + 4 > length) return Parsed::kBad;
    uint16_t type = Get16(m + p), klass = Get16(m + p + 2);
    p += 4;
    if (!*have_soa)  // once per transfer
      LOG(2, "%s response %s %s %s\n", name.c_str(), ClassName(klass), TypeName(type));
    if (klass != 1 || type != kTypeAXFR || strcasecmp(name.c_str(), domain.c_str()) != 0) return Parsed::kBad;
  }
  for (unsigned i = 0; i < answers; i++) {
    if (p >= length) return Parsed::kBad;
    std::string owner = Name(m, length, &p);
    if (p + 10 > length) return Parsed::kBad;
    uint16_t type = Get16(m + p), klass = Get16(m + p + 2);
    uint32_t ttl = Get32(m + p + 4);
    size_t rdlength = Get16(m + p + 8);
    size_t rdata = p + 10;
    if (rdata + rdlength > length) return Parsed::kBad;
    // Step to the next record before looking at the data, so that each continue below skips
    // exactly one record.
    p = rdata + rdlength;
    size_t q = rdata;
    if (!*have_soa) {
      // The transfer opens with the domain's SOA; anything else is not one.
      if (type != kTypeSOA || klass != 1 || strcasecmp(owner.c_str(), domain.c_str()) != 0) return Parsed::kBad;
      soa->server = Name(m, rdata + rdlength, &q);
      soa->administrator = Name(m, rdata + rdlength, &q);
      // The five 32-bit numbers after the two names take 20 bytes and must lie inside this
      // record's data.
      if (q + 20 > rdata + rdlength) return Parsed::kBad;
      soa->serial = Get32(m + q);
      soa->refresh = Get32(m + q + 4);
      soa->retry = Get32(m + q + 8);
      soa->expire = Get32(m + q + 12);
      soa->ttl = Get32(m + q + 16);
      *have_soa = true;
      continue;
    }
    // The second SOA closes the transfer; answers behind it in the same message are not read.
    if (type == kTypeSOA) return Parsed::kClosed;
    // Data outside the domain is not the primary's to give.
    if (klass != 1 || !InDomain(owner.c_str(), domain)) continue;
    Staged r{type, ttl, 0, 0, owner, "", 0};
    switch (type) {
      case kTypeA:
        // Data of the wrong size drops this record only; the transfer goes on.
        if (rdlength != 4) continue;
        memcpy(&r.value, m + rdata, 4);  // kept in network order
        break;
      case kTypeNS:
      case kTypeCNAME:
        r.data = Name(m, length, &q);
        break;
      case kTypeMX:
        if (rdlength < 3) continue;
        r.value = Get16(m + rdata);
        q += 2;
        r.data = Name(m, length, &q);
        break;
      case kTypeAAAA:
        if (rdlength != 16) continue;
        r.data.assign(reinterpret_cast<const char*>(m + rdata), 16);
        r.data_length = 16;
        break;
      case kTypeSRV:
        // Six bytes of numbers and at least one byte of name.
        if (rdlength < 7) continue;
        // Priority goes in the upper 16 bits, weight in the lower: priority 10 and weight 5 give
        // 655365.
        r.value = static_cast<uint32_t>(Get16(m + rdata)) << 16 | Get16(m + rdata + 2);
        r.port = Get16(m + rdata + 4);
        q += 6;
        r.data = Name(m, length, &q);
        break;
      // Other types are left out of the copy without failing the transfer.
      default:
        continue;
    }
    records->push_back(std::move(r));
  }
  return Parsed::kMore;
}

void DropStaging() { ClearRecordList(*Zone.Lock(), ZoneList::kStaging); }

// Makes the records live in place of the domain's old ones; records outside
// the domain stay behind them in their order. False (nothing changed) when
// the staging list is in use, the domain changed meanwhile or a stop came.
bool TakeOver(const std::string& domain, const Soa& soa, const std::vector<Staged>& records, uint32_t* count) {
  if (Zone.Lock()->staging != nullptr) return false;  // a zone file load is filling it
  // Staged record by record, so queries are not held up by a large zone.
  *count = 0;
  for (size_t i = 0; i < records.size(); i++) {
    const Staged& r = records[i];
    if (i % 1024 == 0 && StopFlag.load() != 0) {
      DropStaging();
      return false;
    }
    *count += static_cast<uint32_t>(AddStagedRecord(*Zone.Lock(), r.type, r.owner.c_str(), r.ttl, r.value, r.port,
                                                    r.type == kTypeA ? nullptr : r.data.c_str(), r.data_length));
  }
  LockedZone zone = Zone.Lock();
  if (strcasecmp(zone->header.Domain, domain.c_str()) != 0) {
    DropStaging();
    return false;
  }
  SetZoneHeader(*zone, domain.c_str(), soa.server.c_str(), soa.administrator.c_str(), soa.serial, soa.refresh,
                soa.retry, soa.expire, soa.ttl);
  ZoneNode* dropped = PromoteStaging(*zone, [&](const ZoneRecord& r) { return !InDomain(RecordOwner(&r), domain); });
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  zone->header.RefreshedAt = now;
  zone->header.RetryAt = now;
  FreeRecordList(dropped);
  return true;
}

// The SOA question for the domain, with the two-byte length in front.
size_t BuildSoaQuery(uint8_t* query, uint16_t id, const std::string& domain) {
  uint8_t* p = query + 2;
  memset(p, 0, 12);
  Put16(p, id);
  Put16(p + 4, 1);
  p = EncodeName(p + 12, domain.c_str(), domain.size());
  p = Put16(p, kTypeSOA);
  p = Put16(p, 1);
  size_t length = static_cast<size_t>(p - query);
  Put16(query, static_cast<uint16_t>(length - 2));
  return length;
}

uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }

// Signs the framed query with "PrimaryKey" when one is set; false when it
// does not fit.
bool SignQuery(uint8_t* query, size_t* length, size_t capacity, const TsigKey* key, TsigSession* session) {
  if (key == nullptr) return true;
  size_t n = TsigSignRequest(query + 2, *length - 2, capacity - 2, *key, Now(), session);
  if (n == 0) return false;
  Put16(query, static_cast<uint16_t>(n));
  *length = n + 2;
  return true;
}

// A reply of the primary must carry a good signature when a key is set.
bool ReplyVerifies(const uint8_t* m, size_t length, const TsigKey* key, TsigSession* session, uint32_t primary) {
  if (key == nullptr) return true;
  TsigSession check = *session;
  if (TsigVerifyReply(m, length, &check, Now()) != TsigReplyCheck::kSigned) {
    char text[kIPv4TextSize];
    LOG(1, "%s reply of the primary %s is not signed with key %s or does not verify: not taken\n",
        FormatIPv4(primary, text), key->name.c_str());
    return false;
  }
  *session = std::move(check);
  return true;
}

// Over UDP (two tries of two seconds), over TCP when the reply is
// truncated.
bool AskPrimarySerial(uint32_t primary, const std::string& domain, uint32_t* serial, const TsigKey* key) {
  uint16_t id;
  {
    std::lock_guard<std::mutex> guard(Transfer.lock);
    id = ++Transfer.next_id;
  }
  uint8_t query[2 + 12 + 258 + 4 + kTsigMaxRecord];
  size_t length = BuildSoaQuery(query, id, domain);
  TsigSession session;
  if (!SignQuery(query, &length, sizeof query, key, &session)) return false;
  sockaddr_storage to;
  socklen_t to_length = ToSockaddr(IpFromIPv4(primary), PrimaryPort.load(), &to);
  Socket u(socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (u.fd() < 0 || connect(u.fd(), reinterpret_cast<sockaddr*>(&to), to_length) != 0) return false;
  uint8_t reply[4096];
  bool truncated = false;
  for (int attempt = 0; attempt < 2 && !truncated; attempt++) {
    if (send(u.fd(), query + 2, length - 2, 0) < 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || StopFlag.load() != 0) break;
      pollfd fd = {u.fd(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, kStopPollMs))) <= 0) continue;
      ssize_t n = recv(u.fd(), reply, sizeof reply, 0);
      // Anything else on the socket (an old reply, a stray datagram) is passed over.
      if (n > 0 && ReadSoaSerial(reply, static_cast<size_t>(n), id, domain.c_str(), serial, &truncated)) {
        return ReplyVerifies(reply, static_cast<size_t>(n), key, &session, primary);
      }
      if (truncated) break;
    }
  }
  if (!truncated) return false;
  Socket t(OpenTcpConnection(primary, PrimaryPort.load()));
  if (t.fd() < 0 || !SendAll(t.fd(), query, length)) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  uint8_t prefix[2];
  if (!ReceiveAll(t.fd(), prefix, 2, deadline)) return false;
  std::vector<uint8_t> message(Get16(prefix));
  if (!ReceiveAll(t.fd(), message.data(), message.size(), deadline)) return false;
  return ReadSoaSerial(message.data(), message.size(), id, domain.c_str(), serial, &truncated) && !truncated &&
         ReplyVerifies(message.data(), message.size(), key, &session, primary);
}

}  // namespace

bool SerialIsNewer(uint32_t candidate, uint32_t current) {
  uint32_t ahead = candidate - current;
  return ahead != 0 && ahead < 0x80000000u;
}

bool ReadSoaSerial(const uint8_t* m, size_t length, uint16_t id, const char* domain, uint32_t* serial,
                   bool* truncated) {
  *truncated = false;
  if (length < 12) return false;
  uint16_t flags = Get16(m + 2);
  // A reply (QR), a query (opcode 0), no error.
  if (Get16(m) != id || (flags & 0x8000) == 0 || (flags & 0x7800) != 0 || (flags & 0x000F) != 0) return false;
  if (Get16(m + 4) != 1) return false;
  size_t p = 12;
  std::string name = Name(m, length, &p);
  if (p + 4 > length || Get16(m + p) != kTypeSOA || Get16(m + p + 2) != 1 || strcasecmp(name.c_str(), domain) != 0) {
    return false;
  }
  p += 4;
  if (flags & 0x0200) {
    *truncated = true;
    return false;
  }
  uint16_t answers = Get16(m + 6);
  for (unsigned i = 0; i < answers; i++) {
    if (p >= length) return false;
    std::string owner = Name(m, length, &p);
    if (p + 10 > length) return false;
    uint16_t type = Get16(m + p), klass = Get16(m + p + 2);
    size_t rdlength = Get16(m + p + 8);
    size_t rdata = p + 10;
    if (rdata + rdlength > length) return false;
    p = rdata + rdlength;
    if (type != kTypeSOA || klass != 1 || strcasecmp(owner.c_str(), domain) != 0) continue;
    size_t q = rdata;
    Name(m, rdata + rdlength, &q);
    Name(m, rdata + rdlength, &q);
    if (q + 20 > rdata + rdlength) return false;
    *serial = Get32(m + q);
    return true;
  }
  return false;
}

uint32_t ZoneTransferThread(const char* domain_text, bool check_serial) {
  std::string domain(domain_text);
  Zone.Lock()->header.RefreshedAt = 0;
  uint32_t primary = Config().settings.Primary;
  if (primary == 0 || !EncodableDomain(domain)) return 0;
  // "PrimaryKey": the SOA query and the transfer signed, every reply checked.
  std::optional<TsigKey> key;
  const char* key_name = Config().keys.PrimaryKey;
  if (key_name[0] != '\0') {
    const TsigKey* found = FindTsigKey(ConfiguredKeys(Config()), key_name);
    if (found == nullptr) {
      LOG(1, "%s key %s of \"PrimaryKey\" is not in [Keys]: no transfer from the primary\n", key_name);
      return 0;
    }
    key = *found;
  }
  const TsigKey* signing = key ? &*key : nullptr;
  bool serial_known;
  uint32_t last_serial;
  {
    std::lock_guard<std::mutex> guard(Transfer.lock);
    // Another primary or domain since: its serial says nothing here.
    serial_known = Transfer.serial_known && Transfer.serial_primary == primary &&
                   strcasecmp(Transfer.serial_domain.c_str(), domain.c_str()) == 0;
    last_serial = Transfer.primary_serial;
  }
  if (check_serial && serial_known) {
    uint32_t serial = 0;
    char text[kIPv4TextSize];
    if (!AskPrimarySerial(primary, domain, &serial, signing)) {
      // RefreshedAt stays 0: the next attempt comes after Retry.
      LOG(1, "%s SOA query for %s to the primary %s failed\n", domain.c_str(), FormatIPv4(primary, text));
      return 0;
    }
    if (!SerialIsNewer(serial, last_serial)) {
      LOG(2, "%s serial %u of %s at the primary is not newer: no transfer\n", serial, domain.c_str());
      uint64_t now = static_cast<uint64_t>(time(nullptr));
      LockedZone zone = Zone.Lock();
      zone->header.RefreshedAt = now;
      zone->header.RetryAt = now;
      return 0;
    }
  }
  Socket s(OpenTcpConnection(primary, PrimaryPort.load()));
  if (s.fd() < 0) return 0;

  uint16_t id;
  {
    std::lock_guard<std::mutex> guard(Transfer.lock);
    id = ++Transfer.next_id;
  }
  uint8_t query[2 + 12 + 258 + 4 + kTsigMaxRecord] = {};
  uint8_t* p = query + 2;
  Put16(p, id);
  Put16(p + 4, 1);  // one question; flags and other counts stay 0
  p = EncodeName(p + 12, domain.c_str(), domain.size());
  p = Put16(p, kTypeAXFR);
  p = Put16(p, 1);
  size_t length = static_cast<size_t>(p - query);
  Put16(query, static_cast<uint16_t>(length - 2));
  TsigSession session;
  if (!SignQuery(query, &length, sizeof query, signing, &session)) return 0;
  if (!SendAll(s.fd(), query, length)) return 0;

  auto deadline = Clock::now() + kTransferTime;
  size_t total = 0;
  bool have_soa = false;
  Soa soa;
  std::vector<Staged> records;
  std::vector<uint8_t> message;
  for (;;) {
    uint8_t prefix[2];
    if (!ReceiveAll(s.fd(), prefix, 2, deadline)) return 0;
    size_t size = Get16(prefix);
    total += 2 + size;
    if (total > kMaxTransferBytes) return 0;
    message.resize(size);
    if (!ReceiveAll(s.fd(), message.data(), size, deadline)) return 0;
    // Unsigned messages between signed ones are allowed (RFC 8945 5.3.1);
    // the last one must be signed.
    TsigReplyCheck check = TsigReplyCheck::kSigned;
    if (signing != nullptr) check = TsigVerifyReply(message.data(), size, &session, Now());
    if (check == TsigReplyCheck::kFailed) {
      char text[kIPv4TextSize];
      LOG(1, "%s transfer from the primary %s is not signed with key %s or does not verify: nothing taken\n",
          FormatIPv4(primary, text), signing->name.c_str());
      return 0;
    }
    Parsed result = ParseMessage(message.data(), size, id, domain, &have_soa, &soa, &records);
    if (result == Parsed::kBad) return 0;
    if (result == Parsed::kClosed) {
      if (check != TsigReplyCheck::kSigned) {
        char text[kIPv4TextSize];
        LOG(1, "%s transfer from the primary %s ends unsigned: nothing taken\n", FormatIPv4(primary, text));
        return 0;
      }
      break;
    }
  }
  if (StopFlag.load() != 0) return 0;

  uint32_t count = 0;
  if (!TakeOver(domain, soa, records, &count)) return 0;
  {
    std::lock_guard<std::mutex> guard(Transfer.lock);
    Transfer.serial_known = true;
    Transfer.primary_serial = soa.serial;
    Transfer.serial_primary = primary;
    Transfer.serial_domain = domain;
  }
  if (LogMode.load() >= 2) {
    LockedZone zone = Zone.Lock();
    LockedLog log = LockLog();
    char text[kIPv4TextSize];
    fprintf(log.stream(), "Loaded database from Primary Server %s\n", FormatIPv4(primary, text));
    DumpZone(*zone, log);
  }
  SaveZoneFile(Zone, nullptr);
  return count;
}

bool ZoneTransferDue(uint64_t now) {
  // Asked at every pass of the main loop: without a primary the zone's lock,
  // which every question takes, is left alone.
  if (Config().settings.Primary == 0) return false;
  LockedZone zone = Zone.Lock();
  const ZoneHeader& h = zone->header;
  return h.RefreshedAt + h.Refresh < now && h.RetryAt < now;
}

bool StartZoneTransfer(uint64_t now, bool check_serial) {
  {
    std::lock_guard<std::mutex> guard(Transfer.lock);
    if (Transfer.running) return false;
    Transfer.running = true;
  }
  std::string domain;
  {
    LockedZone zone = Zone.Lock();
    const ZoneHeader& h = zone->header;
    domain.assign(h.Domain, strnlen(h.Domain, sizeof h.Domain));
    zone->header.RetryAt = now + h.Retry;
  }
  try {
    std::thread([domain, check_serial] {
      std::string name = domain;
      for (bool check = check_serial;; check = true) {
        CountTransferIn(ZoneTransferThread(name.c_str(), check));
        {
          std::lock_guard<std::mutex> guard(Transfer.lock);
          if (!Transfer.check_again || StopFlag.load() != 0) {
            Transfer.check_again = false;
            Transfer.running = false;
            Transfer.done.notify_all();
            return;
          }
          Transfer.check_again = false;
        }
        LockedZone zone = Zone.Lock();
        name.assign(zone->header.Domain, strnlen(zone->header.Domain, sizeof zone->header.Domain));
      }
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(Transfer.lock);
    Transfer.running = false;
    return false;
  }
  return true;
}

void CheckSerialSoon(uint64_t now) {
  // Twice at most: a transfer may end between the look and the start.
  for (int attempt = 0; attempt < 2; attempt++) {
    {
      std::lock_guard<std::mutex> guard(Transfer.lock);
      if (Transfer.running) {
        Transfer.check_again = true;
        return;
      }
    }
    if (StartZoneTransfer(now, true)) return;
  }
}

bool WaitForZoneTransfer(int milliseconds) {
  std::unique_lock<std::mutex> guard(Transfer.lock);
  // The predicate is tested before waiting, so a transfer that has already ended returns true at
  // once, and a spurious wake-up does not end the wait.
  return Transfer.done.wait_for(guard, std::chrono::milliseconds(milliseconds), [] { return !Transfer.running; });
}
