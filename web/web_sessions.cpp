/*
 * Keeps the table of open sessions and the record of failed logins by client. A login asks
 * LoginWaitSeconds first, reports its result with NoteLoginFailure or NoteLoginSuccess, and calls
 * OpenSession on success; FindSession later looks the session up and renews its idle time. The
 * table functions take the lock themselves and return copies, so callers hold nothing that points
 * into a table. Times are seconds passed in by the caller.
 */
#include "web/web_sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

std::string RandomHex(size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string random(bytes, '\0');
  // With poor random bytes the ids could be guessed, so the process stops rather than go on.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(bytes)) != 1) abort();
  std::string text;
  for (char c : random) {
    unsigned char u = static_cast<unsigned char>(c);
    // Two digits for each byte, high half first: 0xa7 becomes a7, so 32 bytes give 64 characters.
    text += kDigits[u >> 4];
    text += kDigits[u & 15];
  }
  return text;
}

WebSession OpenSession(Guarded<SessionTable>& table, const std::string& user, bool admin, int64_t now) {
  WebSession session{RandomHex(32), RandomHex(32), user, admin, now, now};
  auto locked = table.Lock();
  if (locked->sessions.size() >= kMaxSessions) {
    // Goes by last use, not by login time: the session idle the longest gives way, and the table
    // stays within kMaxSessions.
    auto oldest = std::min_element(locked->sessions.begin(), locked->sessions.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    locked->sessions.erase(oldest);
  }
  locked->sessions[session.id] = session;
  return session;
}

std::optional<WebSession> FindSession(Guarded<SessionTable>& table, const std::string& id, int64_t now,
                                      int64_t idle_seconds) {
  if (id.empty()) return std::nullopt;
  auto locked = table.Lock();
  auto it = locked->sessions.find(id);
  if (it == locked->sessions.end()) return std::nullopt;
  WebSession& session = it->second;
  // The idle limit itself is still good: with 1800, a session last used at 1000 lives at 2800 and
  // ends at 2801. A clock set back to before the last use ends it too, since its idle time can no
  // longer be told.
  if (now - session.last_used > idle_seconds || now - session.created > kSessionLifetimeSeconds ||
      now < session.last_used) {
    locked->sessions.erase(it);
    return std::nullopt;
  }
  // created is left alone, so steady use cannot stretch a session past kSessionLifetimeSeconds.
  session.last_used = now;
  return session;
}

void CloseSession(Guarded<SessionTable>& table, const std::string& id) { table.Lock()->sessions.erase(id); }

int64_t LoginWaitSeconds(Guarded<LoginThrottle>& throttle, const std::string& client, int64_t now) {
  auto locked = throttle.Lock();
  auto it = locked->by_client.find(client);
  if (it == locked->by_client.end() || it->second.count < kFreeLoginAttempts) return 0;
  // The fifth failure gives extra 0 and 2 s, the sixth 4 s, the ninth 32 s; from the tenth on 2 <<
  // 5 is 64, cut to 60. The cap on extra also keeps the shift small.
  int extra = std::min(it->second.count - kFreeLoginAttempts, 5);
  int64_t wait = std::min<int64_t>(int64_t{2} << extra, kMaxLoginWaitSeconds);
  int64_t until = it->second.last + wait;
  return until > now ? until - now : 0;
}

void NoteLoginFailure(Guarded<LoginThrottle>& throttle, const std::string& client, int64_t now) {
  auto locked = throttle.Lock();
  // Bounded: a flood of addresses forgets the quiet ones first.
  if (locked->by_client.size() >= 4096 && locked->by_client.find(client) == locked->by_client.end()) {
    for (auto it = locked->by_client.begin(); it != locked->by_client.end();) {
      // Entries quiet for longer than the longest wait hold nobody back, so they go first; erase
      // returns the next iterator, which keeps the loop valid.
      it = now - it->second.last > kMaxLoginWaitSeconds ? locked->by_client.erase(it) : std::next(it);
    }
    // If none was that old, the first in key order goes to make room.
    if (locked->by_client.size() >= 4096) locked->by_client.erase(locked->by_client.begin());
  }
  LoginFailures& f = locked->by_client[client];
  f.count++;
  f.last = now;
}

void NoteLoginSuccess(Guarded<LoginThrottle>& throttle, const std::string& client) {
  throttle.Lock()->by_client.erase(client);
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    size_t start = pos;
    while (start < end && header[start] == ' ') start++;
    // The first '=' splits name from value, so later ones stay in the value. The test against end
    // keeps a part without '=' from borrowing the next one's.
    size_t equals = header.find('=', start);
    if (equals != std::string::npos && equals < end && header.compare(start, equals - start, name) == 0 &&
        equals - start == name.size()) {
      return header.substr(equals + 1, end - equals - 1);
    }
    pos = end + 1;
  }
  return "";
}

bool SameSecret(const std::string& a, const std::string& b) {
  // Two empty texts do not match, so a missing token is not accepted.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
