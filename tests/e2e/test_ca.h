// A certificate authority made with the openssl tool for TLS tests, and the
// certificates it signs.
#pragma once
#include <string>

#include "tests/support/test_support.h"

// Runs "openssl ARGS" quietly; true when it succeeded.
bool Openssl(const std::string& args);

// A CA, and certificates it signs: <name>.pem/<name>.key with the SANs given.
class TestCa {
 public:
  explicit TestCa(const TempDir& dir, const std::string& name = "ca");
  bool ok() const { return ok_; }
  std::string pem() const { return dir_.File(name_ + ".pem"); }
  // A certificate for server use (client use with client), CN cn, the SANs
  // as openssl writes them ("DNS:dns.test,IP:::1"; empty: none).
  bool Issue(const std::string& cert, const std::string& cn, const std::string& san, bool client = false);

 private:
  const TempDir& dir_;
  std::string name_;
  bool ok_ = false;
};
