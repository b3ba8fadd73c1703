/*
 * Runs the openssl tool to make a short-lived root and certificates signed by it, handing keys,
 * requests and certificates from step to step as files in one folder.
 */
#include "tests/e2e/test_ca.h"

#include "tests/e2e/server_process.h"

bool Openssl(const std::string& args) { return RunCommandLine("openssl " + args + " >/dev/null 2>&1", 30).status == 0; }

TestCa::TestCa(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
  ok_ = Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                dir.File(name + ".key") + " -out " + dir.File(name + ".pem") + " -subj '/C=DE/O=Test/CN=" + name +
                " root'");
}

bool TestCa::Issue(const std::string& cert, const std::string& cn, const std::string& san, bool client) {
  std::string ext = dir_.File(cert + ".ext");
  WriteTextFile(ext, (san.empty() ? "" : "subjectAltName=" + san + "\n") +
                         std::string(client ? "extendedKeyUsage=clientAuth\n" : "extendedKeyUsage=serverAuth\n"));
  // Signing reads the request the first command writes, so the order matters, and && skips it when
  // that command fails. -CAcreateserial makes the CA's serial number file if there is none yet.
  return Openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir_.File(cert + ".key") +
                 " -out " + dir_.File(cert + ".csr") + " -subj '/C=DE/O=Test/CN=" + cn + "'") &&
         Openssl("x509 -req -days 2 -in " + dir_.File(cert + ".csr") + " -CA " + pem() + " -CAkey " +
                 dir_.File(name_ + ".key") + " -CAcreateserial -out " + dir_.File(cert + ".pem") + " -extfile " + ext);
}
