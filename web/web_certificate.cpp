/*
 * Finds the TLS certificate and key for the panel, or makes a self-signed pair when the settings
 * name none and neither default file exists. PrepareCertificate settles the two paths first, then
 * reads the certificate, and turns to MakePair only if that read fails with nothing on disk.
 * MakePair builds and signs in memory before it writes, so a failed signature leaves the folder as
 * it was. The fingerprint is taken from the certificate as read from disk.
 */
#include "web/web_certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

// Carries the OpenSSL free function as a template argument, so the deleter has no state to set up
// and the early returns below release their objects. unique_ptr does not call it for a null
// pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;

Cert ReadCertificate(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  // A file that holds no PEM certificate gives null here, the same answer as one that does not
  // open, so PrepareCertificate looks at the disk itself to tell the cases apart.
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  return cert;
}

std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
  std::string text;
  // Room for a colon, two digits and the closing zero. SHA-256 gives 32 bytes, so the whole text
  // has 64 digits and 31 colons, 95 characters.
  char pair[4];
  for (unsigned int i = 0; i < length; i++) {
    snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    text += pair;
  }
  return text;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is ours to free whether or not it was added; -1 appends.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Written beside the target and renamed over it, so a stop halfway leaves
// no half file; the key is the owner's alone from its first byte.
template <typename Write>
bool WriteFileAtomically(const std::string& path, mode_t mode, Write write) {
  std::string temporary = path + ".new";
  // O_EXCL refuses an existing file, so a leftover from a stopped run must go first; creating it
  // anew is also what makes mode apply.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return false;
  }
  // fflush hands the stdio buffer to the kernel and fsync then puts it on disk; both must succeed
  // before the rename, or the final name could point at incomplete data.
  bool ok = write(f) && fflush(f) == 0 && fsync(fd) == 0;
  // fclose stands first so that the file is closed even when ok is already false.
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool MakePair(const WebSettings& settings, const std::string& cert_path, const std::string& key_path,
              std::string* error) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) {
    *error = "cannot make a key";
    return false;
  }
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  FILE* random = fopen("/dev/urandom", "r");
  bool have = random && fread(serial, 1, sizeof serial, random) == sizeof serial;
  if (random) fclose(random);
  if (!have) {
    *error = "cannot read random bytes";
    return false;
  }
  // With the top bit clear the number is positive and fits 16 bytes in DER; a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from an hour ago, so a browser whose clock runs a little behind accepts it at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  char host[256] = "localhost";
  // The last byte of host is left out and stays zero, so a name cut to fit is still terminated.
  gethostname(host, sizeof host - 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Veltrin web panel"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san = "DNS:localhost,DNS:" + std::string(host) + ",IP:127.0.0.1,IP:::1";
  if (settings.address != "127.0.0.1" && settings.address != "0.0.0.0" && settings.address != "::" &&
      settings.address.find_first_of(",% ") == std::string::npos && !settings.address.empty()) {
    san += ",IP:" + settings.address;
  }
  // The signature covers the extensions, so signing has to come last; the chain stops at the first
  // failure.
  if (!AddExtension(cert.get(), NID_subject_alt_name, san) ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    *error = "cannot sign the certificate";
    return false;
  }
  // The key goes first: a new certificate appears under its name only after its key is in place.
  if (!WriteFileAtomically(key_path, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      })) {
    *error = "cannot write " + key_path;
    return false;
  }
  if (!WriteFileAtomically(cert_path, 0644, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; })) {
    *error = "cannot write " + cert_path;
    return false;
  }
  return true;
}

}  // namespace

bool PrepareCertificate(const WebSettings& settings, WebCertificate* out, std::string* error) {
  // One setting alone is enough to count as named, so a half-filled pair is reported instead of
  // being replaced by the default files.
  bool named = !settings.certificate.empty() || !settings.key.empty();
  out->certificate_path = named ? settings.certificate : settings.data_dir + "web-panel.crt";
  out->key_path = named ? settings.key : settings.data_dir + "web-panel.key";
  out->made = false;
  if (named && (settings.certificate.empty() || settings.key.empty())) {
    *error = "WebCertificate and WebKey must be set together";
    return false;
  }
  Cert cert = ReadCertificate(out->certificate_path);
  if (!cert) {
    // A pair is made only if neither default file exists. A lone key or a certificate that does
    // not parse stops here, because MakePair would rename its files over them.
    if (named || access(out->key_path.c_str(), F_OK) == 0 || access(out->certificate_path.c_str(), F_OK) == 0) {
      // A file there that does not read is the administrator's to mend, not ours to replace.
      *error = "cannot read the certificate " + out->certificate_path;
      if (!named && access(out->certificate_path.c_str(), F_OK) != 0) {
        *error = "a key without its certificate: " + out->key_path;
      }
      return false;
    }
    if (!MakePair(settings, out->certificate_path, out->key_path, error)) return false;
    out->made = true;
    cert = ReadCertificate(out->certificate_path);
    if (!cert) {
      *error = "cannot read the certificate " + out->certificate_path;
      return false;
    }
  }
  out->fingerprint = Fingerprint(cert.get());
  return true;
}
