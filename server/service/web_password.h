// `nimbard -webpasswd NAME`: stores the web panel's password hash of a local
// account in the settings section [WebLogins].
#pragma once

// Reads the password from the terminal (twice, without echo) or one line
// from standard input, and returns the exit code.
int SetWebPassword(const char* user);
