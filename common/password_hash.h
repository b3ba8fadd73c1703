// Password hashes for the web panel's logins: scrypt through OpenSSL, kept
// as "scrypt$N$r$p$salt$hash" (salt and hash in base64), so the settings
// file never holds a password.
#pragma once
#include <string>
#include <string_view>

// A new hash with a random salt; empty when OpenSSL fails.
std::string HashPassword(std::string_view password);
// True when the password gives the stored hash; false for a text that is no
// hash of this form.
bool VerifyPassword(std::string_view password, std::string_view stored);
