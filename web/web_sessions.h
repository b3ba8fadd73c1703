// Logins that are in force, and the throttle of failed ones. Both tables
// are reached only under their own lock; ids and tokens are random.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/guarded.h"

struct WebSession {
  std::string id;    // the cookie value: 32 random bytes as hex
  std::string csrf;  // the token every change must carry: 32 random bytes as hex
  std::string user;
  bool admin = false;  // false: view mode, no change is accepted
  int64_t created = 0;
  int64_t last_used = 0;
};

struct SessionTable {
  std::map<std::string, WebSession> sessions;
};

struct LoginFailures {
  int count = 0;
  int64_t last = 0;
};
struct LoginThrottle {
  std::map<std::string, LoginFailures> by_client;
};

constexpr int kFreeLoginAttempts = 5;
constexpr int64_t kMaxLoginWaitSeconds = 60;
// A session ends after idle_seconds without use, and 12 hours after login.
constexpr int64_t kSessionLifetimeSeconds = 12 * 3600;
constexpr size_t kMaxSessions = 256;

std::string RandomHex(size_t bytes);

// A new session; the oldest is dropped when the table is full.
WebSession OpenSession(Guarded<SessionTable>& table, const std::string& user, bool admin, int64_t now);
// The session of that id, its use time renewed; none when unknown or expired
// (an expired one is removed).
std::optional<WebSession> FindSession(Guarded<SessionTable>& table, const std::string& id, int64_t now,
                                      int64_t idle_seconds);
void CloseSession(Guarded<SessionTable>& table, const std::string& id);

// Seconds the client must still wait before its next login attempt: 0 while
// it has had fewer than kFreeLoginAttempts failures in a row, then 2, 4, 8 …
// up to kMaxLoginWaitSeconds from its last failure.
int64_t LoginWaitSeconds(Guarded<LoginThrottle>& throttle, const std::string& client, int64_t now);
void NoteLoginFailure(Guarded<LoginThrottle>& throttle, const std::string& client, int64_t now);
void NoteLoginSuccess(Guarded<LoginThrottle>& throttle, const std::string& client);

// The value of the named cookie in a Cookie header; empty when absent.
std::string CookieValue(const std::string& header, const std::string& name);

// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);
