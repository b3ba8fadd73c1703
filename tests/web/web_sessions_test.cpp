/*
 * Checks login sessions, the wait after failed logins, cookie parsing, secret comparison and
 * password hashes. The session and login functions take their table and the time in seconds as
 * arguments, so the tests move the clock without sleeping. A successful FindSession counts as a
 * use: it renews the idle time and the session's place in the eviction order, so the order of
 * lookups matters.
 */
#include "web/web_sessions.h"

#include <gtest/gtest.h>

#include "common/password_hash.h"

namespace {

TEST(WebSessions, ExpireWhenIdleOrTooOldAndCloseOnLogout) {
  Guarded<SessionTable> table;
  WebSession s = OpenSession(table, "alice", true, 1000);
  EXPECT_EQ(s.id.size(), 64u);
  EXPECT_EQ(s.csrf.size(), 64u);
  EXPECT_NE(s.id, s.csrf);
  ASSERT_TRUE(FindSession(table, s.id, 1100, 600));
  EXPECT_TRUE(FindSession(table, s.id, 1100 + 600, 600));  // use renews the idle time
  // The idle limit is inclusive: a gap of 600 seconds passed above, 601 fails.
  EXPECT_FALSE(FindSession(table, s.id, 1100 + 600 + 601, 600));
  // The last use was at 1700, so a lookup dated 1100 is not idle; it fails because the lookup
  // before it dropped the session.
  EXPECT_FALSE(FindSession(table, s.id, 1100, 600)) << "an expired session is gone for good";
  WebSession old = OpenSession(table, "bob", false, 0);
  // Steps of 500 stay under the idle limit of 600, and the last gap is at most 501, so age alone
  // ends this session.
  for (int64_t t = 500; t < kSessionLifetimeSeconds; t += 500) ASSERT_TRUE(FindSession(table, old.id, t, 600));
  EXPECT_FALSE(FindSession(table, old.id, kSessionLifetimeSeconds + 1, 600));
  WebSession c = OpenSession(table, "carol", false, 0);
  CloseSession(table, c.id);
  EXPECT_FALSE(FindSession(table, c.id, 1, 600));
  EXPECT_FALSE(FindSession(table, "", 1, 600));
}

TEST(WebSessions, FullTableDropsTheLeastRecentlyUsed) {
  Guarded<SessionTable> table;
  WebSession first = OpenSession(table, "u", false, 0);
  WebSession second = OpenSession(table, "u", false, 1);
  // This use at time 2 makes the first session newer than the second, which was last used at 1 and
  // is now the one to drop.
  ASSERT_TRUE(FindSession(table, first.id, 2, 600));
  // Two sessions exist already and the loop opens kMaxSessions - 1 more, which is one above the
  // limit and forces one eviction.
  for (size_t i = 2; i < kMaxSessions + 1; i++) OpenSession(table, "u", false, 3);
  EXPECT_LE(table.Lock()->sessions.size(), kMaxSessions);
  EXPECT_TRUE(FindSession(table, first.id, 4, 600));
  EXPECT_FALSE(FindSession(table, second.id, 4, 600));
}

TEST(WebSessions, FailedLoginsWaitLongerAfterFive) {
  Guarded<LoginThrottle> throttle;
  // The wait is read before each failure is noted, so the last free attempt is covered too.
  for (int i = 0; i < kFreeLoginAttempts; i++) {
    EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.1", 100), 0) << i;
    NoteLoginFailure(throttle, "192.0.2.1", 100);
  }
  EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.1", 100), 2);
  EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.2", 100), 0) << "counted per client address";
  // The wait of 2 seconds runs from the failure at 100 and is over at 102. The count outlives it,
  // so the next failure doubles the wait to 4.
  EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.1", 102), 0);
  NoteLoginFailure(throttle, "192.0.2.1", 102);
  EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.1", 102), 4);
  for (int i = 0; i < 20; i++) NoteLoginFailure(throttle, "192.0.2.1", 200);
  EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.1", 200), kMaxLoginWaitSeconds);
  NoteLoginSuccess(throttle, "192.0.2.1");
  EXPECT_EQ(LoginWaitSeconds(throttle, "192.0.2.1", 200), 0);
}

TEST(WebSessions, CookieHeaderAndSecretComparison) {
  EXPECT_EQ(CookieValue("a=1; veltrin_session=abc; b=2", "veltrin_session"), "abc");
  EXPECT_EQ(CookieValue("veltrin_session=abc", "veltrin_session"), "abc");
  EXPECT_EQ(CookieValue("xveltrin_session=abc", "veltrin_session"), "");
  EXPECT_EQ(CookieValue("veltrin_sessionx=abc", "veltrin_session"), "");
  EXPECT_EQ(CookieValue("", "veltrin_session"), "");
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  // CookieValue gives an empty string for a missing cookie, so two empty secrets must not count as
  // equal.
  EXPECT_FALSE(SameSecret("", ""));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
}

TEST(PasswordHash, VerifiesOnlyTheRightPasswordAndWellFormedHashes) {
  std::string hash = HashPassword("correct horse");
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  ASSERT_EQ(hash.rfind("scrypt$15$8$1$", 0), 0u) << hash;
  EXPECT_NE(hash, HashPassword("correct horse")) << "salted";
  EXPECT_TRUE(VerifyPassword("correct horse", hash));
  EXPECT_FALSE(VerifyPassword("correct horsE", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  const char* malformed[] = {"",
                             "scrypt",
                             "plain-text-password",
                             "scrypt$15$8$1$$",
                             "scrypt$99$8$1$AAAA$AAAA",
                             "scrypt$15$8$1$AAAA$AAAA$extra",
                             "md5$15$8$1$AAAA$AAAAAAAAAAAAAAAAAAAAAAAA"};
  for (const char* text : malformed) EXPECT_FALSE(VerifyPassword("", text)) << text;
}

}  // namespace
