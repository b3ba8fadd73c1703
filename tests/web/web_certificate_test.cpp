/*
 * Checks PrepareCertificate against real files in a temporary folder. The first call makes a key
 * and certificate, a second one loads them, and files that are present but unusable give an error.
 * The openssl program reads the result, so the tests need it installed.
 */
#include "web/web_certificate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/e2e/server_process.h"
#include "tests/support/test_support.h"

namespace {

TEST(WebCertificate, MadeOnceInTheDataFolderWithAPrivateKey) {
  TempDir dir;
  WebSettings settings;
  settings.data_dir = dir.path() + "/";
  settings.address = "192.168.1.2";
  WebCertificate first, second;
  std::string error;
  ASSERT_TRUE(PrepareCertificate(settings, &first, &error)) << error;
  EXPECT_TRUE(first.made);
  EXPECT_EQ(first.certificate_path, dir.File("web-panel.crt"));
  struct stat st;
  ASSERT_EQ(stat(first.key_path.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fingerprint is the one openssl reads from the file, with the LAN
  // address in the names a browser checks.
  CommandResult x509 =
      RunCommandLine("openssl x509 -noout -fingerprint -sha256 -ext subjectAltName -in " + first.certificate_path);
  EXPECT_NE(x509.output.find(first.fingerprint), std::string::npos) << x509.output;
  EXPECT_NE(x509.output.find("IP Address:192.168.1.2"), std::string::npos) << x509.output;
  EXPECT_NE(x509.output.find("IP Address:127.0.0.1"), std::string::npos) << x509.output;
  // Same settings and folder: an equal fingerprint shows that the pair was loaded and not made
  // anew.
  ASSERT_TRUE(PrepareCertificate(settings, &second, &error)) << error;
  EXPECT_FALSE(second.made);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
}

TEST(WebCertificate, FilesThatAreThereButDoNotReadAreNeverReplaced) {
  TempDir dir;
  WebSettings settings;
  settings.data_dir = dir.path() + "/";
  WebCertificate out;
  std::string error;
  // Only the key exists, and it does not parse. Making a new pair would overwrite it, so the call
  // must fail.
  WriteTextFile(dir.File("web-panel.key"), "the administrator's key\n");
  EXPECT_FALSE(PrepareCertificate(settings, &out, &error));
  EXPECT_NE(error.find("web-panel.key"), std::string::npos) << error;
  EXPECT_EQ(ReadTextFile(dir.File("web-panel.key")), "the administrator's key\n");

  settings.certificate = dir.File("named.crt");
  EXPECT_FALSE(PrepareCertificate(settings, &out, &error)) << "a certificate without its key";
  // Now both paths are named but neither file exists. That is an error, not a reason to create
  // them.
  settings.key = dir.File("named.key");
  EXPECT_FALSE(PrepareCertificate(settings, &out, &error)) << "named files that are missing";
  EXPECT_NE(error.find("named.crt"), std::string::npos) << error;
}

}  // namespace
