// Who may log in: a local account (not root) with a password hash in the
// settings section [WebLogins], written by `nimbard -webpasswd NAME`.
// Administrators are the accounts the control socket treats as such (a
// group of "AdminGroups"); every other account gets view mode.
#pragma once
#include <string>

enum class WebRole { kRefused, kViewer, kAdmin };

// The role of a local account by the control socket's rule; kRefused for
// root and for a name that is no account.
WebRole AccountRole(const std::string& user);

// The role when the password matches the account's stored hash; kRefused
// otherwise (no such account, no hash, root, wrong password).
WebRole CheckLogin(const std::string& user, const std::string& password);
