// The panel's TLS certificate: the files the settings name, else a
// self-signed one made at first start and kept in the data folder.
#pragma once
#include <string>

#include "web/web_settings.h"

struct WebCertificate {
  std::string certificate_path;
  std::string key_path;
  std::string fingerprint;  // SHA-256 of the certificate, hex pairs with ':'
  bool made = false;        // made by this start
};

// False with a reason when the named files cannot be read or a new pair
// cannot be written.
[[nodiscard]] bool PrepareCertificate(const WebSettings& settings, WebCertificate* out, std::string* error);
