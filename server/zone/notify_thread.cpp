/*
 * Sends a NOTIFY to each configured address after the zone changes and repeats it until it is
 * answered or the tries run out. One worker thread runs the loop in Run: it waits for zone signals
 * or replies, starts a round when one is due, and sends whatever is due in it. There is one round
 * at a time, touched by the worker alone, so it needs no lock; the zone itself is locked just long
 * enough to copy its header.
 */
#include "server/zone/notify_thread.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/dns_message.h"
#include "common/tsig.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"
#include "server/config/zone_signals.h"
#include "server/engine/notify_message.h"
#include "server/store/zone_database.h"
#include "server/zone/notify_targets.h"
#include "server/zone/zone_transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Changes this close together go out as one NOTIFY, and an address gets at
// most one per second: a burst of updates is one message, not one each.
constexpr Milliseconds kHoldOff(500);
constexpr Milliseconds kMinGap(1000);
constexpr int kIdleSliceMs = 250;  // how soon a stop is noticed
constexpr int kBusySliceMs = 100;  // ... and a serial check while replies are awaited

// The id stays the same for all tries of a round, so a late reply to an earlier try still matches.
// Once open is false the peer is neither sent to nor listened to.
struct Peer {
  NotifyTarget target;
  uint16_t id = 0;
  int tries = 0;
  Clock::time_point next;
  bool open = true;
  TsigSession session;  // of the last try, when the round is signed
};

// One NOTIFY to every address, about one serial.
struct Round {
  std::string domain;
  uint32_t serial = 0;
  std::vector<uint8_t> soa;  // the SOA record for the answer section
  std::vector<Peer> peers;
  int socket4 = -1, socket6 = -1;
  bool sign = false;  // "NotifyKey": every try signed, every reply verified
  TsigKey key;
};

// Has to be joined before the program ends: destroying a std::thread that is still joinable
// terminates the process.
std::thread Worker;

uint16_t RandomId() {
  uint16_t id = 0;
  // Without random bytes the low 16 bits of the clock serve as the id, so a round can still start.
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
  }
  return id;
}

const char* TargetText(const NotifyTarget& t, char* buffer) { return FormatIpAddress(t.address, buffer); }

// The descriptors go back to -1, so a second call closes nothing twice.
void CloseRound(Round& round) {
  if (round.socket4 >= 0) close(round.socket4);
  if (round.socket6 >= 0) close(round.socket6);
  round.socket4 = round.socket6 = -1;
  round.peers.clear();
}

bool RoundOpen(const Round& round) {
  return std::any_of(round.peers.begin(), round.peers.end(), [](const Peer& p) { return p.open; });
}

// The SOA record as the zone answers it (TTL: the refresh time).
std::vector<uint8_t> SoaRecord(const ZoneHeader& h) {
  size_t dl = strnlen(h.Domain, sizeof h.Domain), sl = strnlen(h.Server, sizeof h.Server),
         al = strnlen(h.Administrator, sizeof h.Administrator);
  // An empty result is no error: SendDue then sends the NOTIFY without an SOA record.
  if (!IsEncodableName(h.Server, sl) || !IsEncodableName(h.Administrator, al)) return {};
  // Each name takes its text length plus 2 at most (first length byte and closing zero). The 10
  // bytes are type, class, TTL and data length; the 20 are the five numbers at the end.
  std::vector<uint8_t> record(dl + 2 + 10 + sl + 2 + al + 2 + 20);
  uint8_t* p = EncodeName(record.data(), h.Domain, dl);
  p = Put16(p, kTypeSOA);
  p = Put16(p, kClassIN);
  p = Put32(p, h.Refresh);
  // The data length covers both names and the numbers: with names of 11 and 10 characters it is 13
  // + 12 + 20 = 45.
  p = Put16(p, static_cast<uint16_t>(sl + 2 + al + 2 + 20));
  p = EncodeName(p, h.Server, sl);
  p = EncodeName(p, h.Administrator, al);
  for (uint32_t v : {h.Serial, h.Refresh, h.Retry, h.Expire, h.TTL}) p = Put32(p, v);
  return record;
}

int OpenSocket(int family) {
  // Non-blocking, because ReadReplies reads until recvfrom fails; a blocking socket would hang the
  // worker there.
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s >= 0 && family == AF_INET6) {
    int one = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return s;
}

// Drops the previous round, answered or not, and prepares a new one from the current header. Each
// early return leaves the round without peers, which the loop treats as idle. Nothing is sent
// here; SendDue does that.
void StartRound(Round& round, const std::vector<NotifyTarget>& targets) {
  CloseRound(round);
  ZoneHeader header;
  // The lock is a temporary that ends with this statement, so the zone is not held during the
  // logging and socket calls below.
  memcpy(&header, &Zone.Lock()->header, sizeof header);
  round.domain.assign(header.Domain, strnlen(header.Domain, sizeof header.Domain));
  if (!IsEncodableName(round.domain.c_str(), round.domain.size())) return;
  round.serial = header.Serial;
  round.soa = SoaRecord(header);
  // A peer that asks for a signed NOTIFY refuses an unsigned one: with a key
  // named but missing, nothing is sent.
  const char* key_name = Config().keys.NotifyKey;
  round.sign = key_name[0] != '\0';
  if (round.sign) {
    const TsigKey* key = FindTsigKey(ConfiguredKeys(Config()), key_name);
    if (key == nullptr) {
      LOG(1, "%s key %s of \"NotifyKey\" is not in [Keys]: no notify for %s serial %u sent\n", key_name,
          round.domain.c_str(), round.serial);
      return;
    }
    // A copy, since the loop refreshes the configuration while later tries of this round still
    // have to be signed.
    round.key = *key;
  }
  Clock::time_point now = Clock::now();
  for (const NotifyTarget& t : targets) {
    // One socket per address family, opened for the first target that needs it and shared by the
    // others.
    int& s = IsIPv4(t.address) ? round.socket4 : round.socket6;
    if (s < 0) s = OpenSocket(IsIPv4(t.address) ? AF_INET : AF_INET6);
    Peer peer;
    peer.target = t;
    peer.id = RandomId();
    // This time is usually a little later than the one the loop passes to SendDue, so the first
    // try goes out in the next pass, which then does not wait.
    peer.next = now;
    round.peers.push_back(peer);
  }
}

void SendDue(Round& round, Clock::time_point now) {
  for (Peer& peer : round.peers) {
    if (!peer.open || peer.next > now) continue;
    char text[kIpTextSize];
    // Checked when the next try would be due, so the last try also gets its full kNotifyRetryMs to
    // be answered.
    if (peer.tries == kNotifyTries) {
      LOG(1, "%s notify for %s serial %u to %s port %u not answered after %d tries: given up\n", round.domain.c_str(),
          round.serial, TargetText(peer.target, text), static_cast<unsigned>(peer.target.port), kNotifyTries);
      peer.open = false;
      continue;
    }
    uint8_t message[512 + kTsigMaxRecord];
    // The message is built into the first 512 bytes; the remainder is kept free for the signature
    // record.
    size_t room = sizeof message - kTsigMaxRecord;
    size_t length = BuildNotify(message, room, peer.id, round.domain.c_str(), round.soa.data(), round.soa.size());
    // If it cannot be built with the SOA record, it goes out without one.
    if (length == 0) length = BuildNotify(message, room, peer.id, round.domain.c_str(), nullptr, 0);
    if (round.sign) {
      // Each try is signed afresh with the current time and overwrites the session, so a reply is
      // verified against the last try.
      length = TsigSignRequest(message, length, sizeof message, round.key, static_cast<uint64_t>(time(nullptr)),
                               &peer.session);
      if (length == 0) {
        peer.open = false;
        continue;
      }
    }
    sockaddr_storage to;
    socklen_t to_length = ToSockaddr(peer.target.address, peer.target.port, &to);
    int s = IsIPv4(peer.target.address) ? round.socket4 : round.socket6;
    // Counted before sending: a failed send, or a missing socket, uses up a try too and waits as
    // long for the next one. An unreachable peer is thus given up in the end.
    peer.tries++;
    peer.next = now + Milliseconds(kNotifyRetryMs);
    if (s < 0 || sendto(s, message, length, 0, reinterpret_cast<sockaddr*>(&to), to_length) < 0) {
      LOG(2, "%s notify for %s to %s port %u not sent: %s\n", round.domain.c_str(), TargetText(peer.target, text),
          static_cast<unsigned>(peer.target.port), strerror(errno));
      continue;
    }
    LOG(2, "%s notify for %s serial %u sent to %s port %u (try %d)\n", round.domain.c_str(), round.serial,
        TargetText(peer.target, text), static_cast<unsigned>(peer.target.port), peer.tries);
  }
}

// A reply counts only from the address and port its NOTIFY went to.
void ReadReplies(Round& round, int s) {
  // Empties the socket, ending when recvfrom has nothing more or fails.
  for (;;) {
    uint8_t reply[4096];
    sockaddr_storage from;
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(s, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;
    IpAddress address;
    uint16_t port;
    if (!FromSockaddr(reinterpret_cast<sockaddr*>(&from), from_length, &address, &port)) continue;
    for (Peer& peer : round.peers) {
      if (!peer.open || peer.target.port != port || !SameIp(peer.target.address, address)) continue;
      int rcode = ReadNotifyReply(reply, static_cast<size_t>(n), peer.id, round.domain.c_str());
      // Not a reply to this peer's NOTIFY; the peer stays open and its tries go on.
      if (rcode < 0) continue;
      char text[kIpTextSize];
      // Only a reply signed with our key ends the tries of a signed round.
      if (round.sign && TsigVerifyReply(reply, static_cast<size_t>(n), &peer.session,
                                        static_cast<uint64_t>(time(nullptr))) != TsigReplyCheck::kSigned) {
        LOG(1, "%s reply of %s port %u to the notify for %s is not signed with key %s or does not verify: not taken\n",
            TargetText(peer.target, text), static_cast<unsigned>(port), round.domain.c_str(), round.key.name.c_str());
        continue;
      }
      // Any accepted reply ends the tries, even one with an error rcode, which is just logged.
      peer.open = false;
      if (rcode == kRcodeNoError) {
        LOG(2, "%s notify for %s serial %u answered by %s port %u\n", round.domain.c_str(), round.serial,
            TargetText(peer.target, text), static_cast<unsigned>(port));
      } else {
        LOG(1, "%s notify for %s serial %u answered by %s port %u with rcode %d\n", round.domain.c_str(), round.serial,
            TargetText(peer.target, text), static_cast<unsigned>(port), rcode);
      }
    }
  }
}

// With no socket open, poll gets no descriptors and simply sleeps for the given time, which paces
// the retries.
void WaitForReplies(Round& round, int milliseconds) {
  pollfd fds[2];
  nfds_t count = 0;
  for (int s : {round.socket4, round.socket6}) {
    if (s >= 0) fds[count++] = {s, POLLIN, 0};
  }
  if (poll(fds, count, milliseconds) <= 0) return;
  for (nfds_t i = 0; i < count; i++) {
    if (fds[i].revents & POLLIN) ReadReplies(round, fds[i].fd);
  }
}

void Run() {
  std::string seen;
  std::vector<NotifyTarget> targets;
  bool due = false;  // a round is to start at due_at
  // Set back by kMinGap so that the first change waits for kHoldOff alone.
  Clock::time_point due_at, last_start = Clock::now() - kMinGap;
  Round round;
  while (StopFlag.load() == 0) {
    RefreshConfig();
    std::string text(Config().notify.text, strnlen(Config().notify.text, sizeof Config().notify.text));
    // Parsed again only when the text differs, so a bad item is logged once per change of the
    // setting and not in every pass.
    if (text != seen) {
      std::vector<std::string> bad;
      targets = ParseNotifyTargets(text, &bad);
      for (const std::string& item : bad) {
        LOG(1, "%s setting \"Notify\": \"%s\" is not an address to notify: left out\n", item.c_str());
      }
      seen = text;
    }
    Clock::time_point now = Clock::now();
    bool busy = RoundOpen(round);
    Clock::time_point wake = now + Milliseconds(busy ? kBusySliceMs : kIdleSliceMs);
    if (due) wake = std::min(wake, due_at);
    for (const Peer& peer : round.peers) {
      if (peer.open) wake = std::min(wake, peer.next);
    }
    // A time already past gives 0; a negative value would make poll wait without limit.
    int wait = static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<Milliseconds>(wake - now).count()));
    unsigned signals;
    if (busy) {
      WaitForReplies(round, wait);
      // The waiting was done on the sockets, so signals are just collected here without waiting
      // again.
      signals = TakeZoneSignals(0);
    } else {
      if (round.socket4 >= 0 || round.socket6 >= 0) CloseRound(round);
      signals = TakeZoneSignals(wait);
    }
    if (StopFlag.load() != 0) break;
    now = Clock::now();
    if (signals & kSignalSerialCheck) CheckSerialSoon(static_cast<uint64_t>(time(nullptr)));
    // While a round is due, further changes join it and do not push it back.
    if ((signals & kSignalZoneChanged) && !targets.empty() && !due) {
      due = true;
      // A change at 0 ms starts a round at 500. Another at 600 gives the later of 1100 and 1500,
      // so the next round starts at 1500.
      due_at = std::max(now + kHoldOff, last_start + kMinGap);
    }
    if (due && now >= due_at) {
      // A newer serial takes the place of what was still unanswered.
      due = false;
      last_start = now;
      StartRound(round, targets);
    }
    // Runs in every pass, for first tries, repeats and giving up alike.
    SendDue(round, now);
  }
  CloseRound(round);
}

}  // namespace

bool StartNotifyThread() {
  try {
    Worker = std::thread(Run);
  } catch (const std::system_error&) {
    LOG(1, "%s notify thread not started\n");
    return false;
  }
  return true;
}

void JoinNotifyThread() {
  // Returns once Run has seen StopFlag, which therefore must be set before. Does nothing if the
  // thread never started.
  if (Worker.joinable()) Worker.join();
}
