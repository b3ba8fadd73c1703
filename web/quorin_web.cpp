// quorin-web: the panel in a browser. A program of its own beside the
// server: it reaches the server only through the control socket, so it can
// do nothing the socket does not allow, and a fault in it never stops DNS.
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "web/web_certificate.h"
#include "web/web_pages.h"

namespace {

// Lets the signal handler, which cannot be passed an object, reach the server that is a local of
// main. Null except while main is serving.
httplib::SSLServer* Running = nullptr;

void StopOnSignal(int) {
  // Stopping makes listen_after_bind return, so main ends in the normal way.
  if (Running) Running->stop();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf(
          "usage: %s\nServes the web panel on \"WebAddress\" port \"WebPort\" of the settings file "
          "($VELTRIN_CONFIG).\n",
          argv[0]);
      return 0;
    }
  }
  // Writing to a connection the browser has closed would otherwise end the process; now the write
  // just fails.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  WebState state;
  state.settings = ReadWebSettings(&error);
  // Failure is reported through the text, so error must still be empty at this point.
  if (!error.empty()) {
    fprintf(stderr, "web panel: settings file cannot be read: %s\n", error.c_str());
    return 1;
  }
  // Port 0 switches the panel off on purpose, so the exit code is 0 and not 1 as for the failures
  // around it.
  if (state.settings.port == 0) {
    fprintf(stderr, "web panel: off (WebPort is 0)\n");
    return 0;
  }
  WebCertificate certificate;
  if (!PrepareCertificate(state.settings, &certificate, &error)) {
    fprintf(stderr, "web panel: %s\n", error.c_str());
    return 1;
  }
  if (certificate.made) {
    fprintf(stderr, "web panel: certificate %s made, SHA-256 fingerprint %s\n", certificate.certificate_path.c_str(),
            certificate.fingerprint.c_str());
  }
  httplib::SSLServer server(certificate.certificate_path.c_str(), certificate.key_path.c_str());
  // Has to come before ssl_context is used below.
  if (!server.is_valid()) {
    fprintf(stderr, "web panel: the certificate %s or its key %s cannot be used\n",
            certificate.certificate_path.c_str(), certificate.key_path.c_str());
    return 1;
  }
  SSL_CTX_set_min_proto_version(server.ssl_context(), TLS1_2_VERSION);
  // 65536 bytes for a request body.
  server.set_payload_max_length(64 * 1024);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_max_count(100);
  // Sent with the responses of every page. The policy allows inline styles but only scripts loaded
  // from this server, so an inline script added to a page would not run.
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; img-src 'self'; form-action 'self'; "
       "frame-ancestors 'none'; base-uri 'none'"},
  });
  AddLoginPages(server, state);
  WebApp app(server, state);
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.status = 303;
    response.set_header("Location", "/records");
  });
  AddRecordPages(app);
  AddCachePages(app);
  AddBlockPages(app);
  AddDomainPages(app);
  AddPreferencesPages(app);
  AddAccessPages(app);
  AddLogPages(app);
  AddStatisticsPages(app);
  AddServicePages(app);
  // Binding apart from listening lets a port that cannot be used be reported before the serving
  // line is printed.
  if (!server.bind_to_port(state.settings.address.c_str(), state.settings.port)) {
    fprintf(stderr, "web panel: cannot listen on %s port %d: %s\n", state.settings.address.c_str(), state.settings.port,
            strerror(errno));
    return 1;
  }
  // Set before the handlers are installed; the other way round, a signal in between would find
  // null and be lost.
  Running = &server;
  struct sigaction sa = {};
  sa.sa_handler = StopOnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  fprintf(stderr, "web panel: serving https://%s:%d/ (certificate SHA-256 %s)\n", state.settings.address.c_str(),
          state.settings.port, certificate.fingerprint.c_str());
  server.listen_after_bind();
  // The server is destroyed when main returns, so a late signal must no longer find it.
  Running = nullptr;
  return 0;
}
