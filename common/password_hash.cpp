/*
 * Derives scrypt hashes for new passwords and checks passwords against stored ones. Both
 * directions run through one wrapper around OpenSSL's scrypt. A stored hash carries its own salt
 * and cost numbers, so a check repeats the derivation from the text alone and compares the
 * results. No state is kept between calls, and any failure ends as an empty string or false.
 */
#include "common/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// 2^15 × 8 × 128 bytes = 32 MB of memory per check.
constexpr uint64_t kCostLog = 15, kBlockSize = 8, kParallel = 1;
constexpr size_t kSaltBytes = 16, kHashBytes = 32;
// The ceiling handed to OpenSSL for one derivation. The 32 MB of the constants above fit; a stored
// cost of 17 with block size 8 would need 128 MB, so scrypt refuses it and the check fails.
constexpr uint64_t kMaxMemory = 64ull << 20;

std::string Base64(const unsigned char* data, size_t length) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes. A
  // 16-byte salt gives 24 characters in a 25-byte buffer, and the resize drops the NUL.
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(length));
  text.resize(static_cast<size_t>(n));
  return text;
}

bool Unbase64(std::string_view text, std::vector<unsigned char>* data) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 128) return false;
  data->assign(text.size() / 4 * 3, 0);
  int n =
      EVP_DecodeBlock(data->data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes. For a 16-byte salt it reports 18, and
  // the two '=' take that back to 16.
  size_t pad = 0;
  if (text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  data->resize(static_cast<size_t>(n) - pad);
  return true;
}

bool Scrypt(std::string_view password, const std::vector<unsigned char>& salt, uint64_t n, uint64_t r, uint64_t p,
            unsigned char* out, size_t out_length) {
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, kMaxMemory, out,
                        out_length) == 1;
}

// Cuts the next field off the front of text: "8$1" gives "8" and leaves "1". Without a '$' the
// field is the whole rest and text becomes empty. An empty field fails.
bool ReadField(std::string_view* text, std::string_view* field) {
  size_t dollar = text->find('$');
  *field = text->substr(0, dollar);
  *text = dollar == std::string_view::npos ? std::string_view() : text->substr(dollar + 1);
  return !field->empty();
}

bool ReadSmallNumber(std::string_view text, uint64_t max, uint64_t* value) {
  // Three digits at most keep the sum far from overflow. Zero is refused below, and value is
  // written only on success.
  if (text.empty() || text.size() > 3) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > max) return false;
  *value = n;
  return true;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return "";
  if (!Scrypt(password, salt, uint64_t{1} << kCostLog, kBlockSize, kParallel, hash, sizeof hash)) return "";
  // The parameters go into the text, so hashes made earlier still verify after the constants are
  // changed.
  return "scrypt$" + std::to_string(kCostLog) + "$" + std::to_string(kBlockSize) + "$" + std::to_string(kParallel) +
         "$" + Base64(salt.data(), salt.size()) + "$" + Base64(hash, sizeof hash);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::string_view kind, cost, block, parallel, salt_text, hash_text;
  if (!ReadField(&stored, &kind) || kind != "scrypt" || !ReadField(&stored, &cost) || !ReadField(&stored, &block) ||
      !ReadField(&stored, &parallel) || !ReadField(&stored, &salt_text) || !ReadField(&stored, &hash_text) ||
      !stored.empty()) {
    return false;
  }
  uint64_t cost_log, r, p;
  // Bounded so a planted value cannot make a check take the machine.
  if (!ReadSmallNumber(cost, 20, &cost_log) || !ReadSmallNumber(block, 16, &r) || !ReadSmallNumber(parallel, 4, &p)) {
    return false;
  }
  std::vector<unsigned char> salt, expected;
  // The stored hash's own length decides how many bytes are derived below, hence its range of 16
  // to 64.
  if (!Unbase64(salt_text, &salt) || !Unbase64(hash_text, &expected) || expected.size() < 16 || expected.size() > 64) {
    return false;
  }
  std::vector<unsigned char> actual(expected.size());
  if (!Scrypt(password, salt, uint64_t{1} << cost_log, r, p, actual.data(), actual.size())) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // matched.
  return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}
