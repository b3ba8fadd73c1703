/*
 * Decides who may log in and with which role. CheckLogin verifies the password against the stored
 * hash, then leaves the role to AccountRole, which looks the account up in the system.
 */
#include "web/web_accounts.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

#include "common/password_hash.h"
#include "common/settings.h"
#include "common/system_info.h"

WebRole AccountRole(const std::string& user) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name can return 0 with found left null, so both are tested.
  if (user.empty() || getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return WebRole::kRefused;
  }
  // Tested by number, so another name with uid 0 is refused too.
  if (found->pw_uid == 0) return WebRole::kRefused;
  PeerToken token = {};
  token.uid = found->pw_uid;
  token.gid = found->pw_gid;
  int count = static_cast<int>(sizeof token.groups / sizeof token.groups[0]);
  // If the groups do not fit, none of them count.
  if (getgrouplist(found->pw_name, found->pw_gid, token.groups, &count) < 0) count = 0;
  token.group_count = count;
  return IsAdminToken(&token) ? WebRole::kAdmin : WebRole::kViewer;
}

WebRole CheckLogin(const std::string& user, const std::string& password) {
  char stored[512];
  bool has_hash =
      IsValidSettingName(user.c_str()) && ReadSetting("WebLogins", user.c_str(), "", stored, sizeof stored) > 0;
  // A name without a hash costs the same time as a wrong password, so the
  // answer time does not tell which names have logins.
  bool match = VerifyPassword(
      password,
      has_hash ? stored : "scrypt$15$8$1$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  if (!has_hash || !match) return WebRole::kRefused;
  return AccountRole(user);
}
