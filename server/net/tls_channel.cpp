/*
 * Runs a TLS client over a socket through two memory BIOs: ReceiveInput feeds received bytes to
 * OpenSSL, Flush sends what it produced, and a Deadline bounds the waits. NewTlsClient comes
 * first, then TlsConnect, which shakes hands, records the chain's names and checks the certificate
 * before the session is used for messages. When OpenSSL pauses for a client certificate,
 * SelectClientCertificate runs and the same call is repeated, also while sending or receiving. A
 * session has no lock of its own; the process-wide LastChain has one.
 */
#include "server/net/tls_channel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/address.h"
#include "common/dns_message.h"
#include "server/config/logging.h"

namespace {

// The last handshake's chain names; handshakes on several threads replace
// it whole, so a reader never sees half of one.
class CertificateNameList {
 public:
  void Replace(std::vector<std::string> names) {
    std::lock_guard<std::mutex> guard(lock_);
    names_ = std::move(names);
  }
  // Returns a copy made under the lock, so the caller can walk it while another thread replaces
  // the list.
  std::vector<std::string> Copy() const {
    std::lock_guard<std::mutex> guard(lock_);
    return names_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> names_;
};
CertificateNameList LastChain;

// The list has the room of the panel's 16 KiB buffer: NUL-terminated texts
// and an empty one at the end.
constexpr size_t kNameListSize = 16384;
// Longest text kept for one name, in bytes without the NUL.
constexpr size_t kNameTextMaximum = 1023;

constexpr size_t kChunkSize = 16384;

// One operation's time limit: every wait inside it shares the same end.
class Deadline {
 public:
  // Uses the steady clock, so setting the system time neither shortens nor stretches a wait.
  explicit Deadline(int milliseconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
  // Stops at 0 because poll takes a negative time-out as "wait for ever"; at 0 it still reports a
  // socket that is ready now.
  int Remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// >0 ready, 0 time-out, <0 error.
int WaitFor(int socket, short events, const Deadline& deadline) {
  for (;;) {
    pollfd fd = {socket, events, 0};
    int r = poll(&fd, 1, deadline.Remaining());
    // A signal restarts the wait with the time that is left, not with the full limit.
    if (r < 0 && errno == EINTR) continue;
    // POLLHUP and POLLERR count as ready, so that the send or recv that follows reports what
    // happened.
    if (r > 0 && (fd.revents & (events | POLLHUP | POLLERR)) == 0) continue;
    return r;
  }
}

// Sends what the channel produced. Returns the bytes sent, -1 when the
// socket fails or the time runs out (errno tells which).
ssize_t Flush(TlsSession* session, const Deadline& deadline) {
  ssize_t total = 0;
  uint8_t chunk[kChunkSize];
  // Goes on until the outgoing BIO is empty. A chunk taken from the BIO exists only in this
  // buffer, so the inner loop has to send it completely or fail: half a record would break the
  // stream for the server.
  while (BIO_ctrl_pending(session->outgoing) > 0) {
    int n = BIO_read(session->outgoing, chunk, sizeof chunk);
    if (n <= 0) break;
    for (int done = 0; done < n;) {
      // MSG_DONTWAIT leaves the waiting to WaitFor, which knows the deadline; MSG_NOSIGNAL turns a
      // closed connection into an error instead of a SIGPIPE that would end the process.
      ssize_t sent = send(session->socket, chunk + done, static_cast<size_t>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<int>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int ready = WaitFor(session->socket, POLLOUT, deadline);
        if (ready > 0) continue;
        if (ready == 0) errno = ETIMEDOUT;
      }
      return -1;
    }
    total += n;
  }
  return total;
}

// Moves received bytes into the channel. Returns the count, 0 when the
// server closed, -1 on failure or when the time runs out.
ssize_t ReceiveInput(TlsSession* session, const Deadline& deadline) {
  uint8_t chunk[kChunkSize];
  // Takes in at most one chunk per call. That need not be a whole TLS record; OpenSSL then asks
  // for more and the caller comes back.
  for (;;) {
    int ready = WaitFor(session->socket, POLLIN, deadline);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    ssize_t n = recv(session->socket, chunk, sizeof chunk, MSG_DONTWAIT);
    // poll can report a socket ready that has nothing to read by the time of the recv; that leads
    // back to the wait, under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return n;
    if (BIO_write(session->incoming, chunk, static_cast<int>(n)) != static_cast<int>(n)) return -1;
    return n;
  }
}

// Must follow the failed OpenSSL call directly, on the same thread and with the error queue
// cleared before that call, because SSL_get_error also looks at the queue.
TlsResult ErrorResult(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return TlsResult::kWantRead;
    // Comes from ChooseCertificateCallback returning -1: the handshake is paused, not failed.
    case SSL_ERROR_WANT_X509_LOOKUP:
      return TlsResult::kWantClientCertificate;
    case SSL_ERROR_ZERO_RETURN:
      return TlsResult::kClosedByPeer;
    case SSL_ERROR_SSL: {
      // Peeks, so the error stays queued; a record that cannot be decrypted is told apart from
      // other protocol errors.
      unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_SSL && (ERR_GET_REASON(error) == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ||
                                                ERR_GET_REASON(error) == SSL_R_DECRYPTION_FAILED)) {
        return TlsResult::kDecryptionFailed;
      }
      return TlsResult::kProtocolError;
    }
    default:
      return TlsResult::kSyscallError;
  }
}

// One handshake step through the memory BIOs: OpenSSL consumes what the
// read BIO holds, what it writes goes out on the socket. kSentWantRead /
// kWantRead: more input is needed.
TlsResult HandshakeStep(TlsSession* session, const Deadline& deadline) {
  // An older error left in this thread's queue could make SSL_get_error report a failure that this
  // step did not have.
  ERR_clear_error();
  int r = SSL_do_handshake(session->ssl);
  TlsResult status = r == 1 ? TlsResult::kOk : ErrorResult(session->ssl, r);
  // Sent even after an error: it may be the alert that tells the server why.
  ssize_t sent = Flush(session, deadline);
  if (status == TlsResult::kWantRead && sent > 0) status = TlsResult::kSentWantRead;
  // A failed send replaces only a result that would let the handshake go on or succeed; an error
  // OpenSSL found itself is kept, being the more telling one.
  if (sent < 0 && (status == TlsResult::kOk || status == TlsResult::kSentWantRead || status == TlsResult::kWantRead)) {
    return TlsResult::kSyscallError;
  }
  return status;
}

// The client certificate is chosen outside OpenSSL's call: the first call
// stops the handshake (kWantClientCertificate), the retry goes on with
// whatever SelectClientCertificate set.
int ChooseCertificateCallback(SSL*, void* argument) {
  auto* session = static_cast<TlsSession*>(argument);
  // The flag alternates: the first call sets it and pauses, the retry clears it and continues. A
  // later certificate request on the same connection therefore pauses again. Returning 1 with no
  // certificate set is valid and lets the handshake go on without one.
  if (!session->choosing_certificate) {
    session->choosing_certificate = true;
    return -1;
  }
  session->choosing_certificate = false;
  return 1;
}

bool IsAddressLiteral(const std::string& name) {
  uint8_t address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// "dns.example." names the same server as "dns.example".
std::string HostName(const char* server_name) {
  std::string name = server_name ? server_name : "";
  // A lone "." is kept as it is, and a null name becomes the empty string, which callers treat as
  // "no name given".
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

std::string CertificateFolder() {
  const char* folder = getenv("VELTRIN_CERT_DIR");
  // A variable that is set but empty counts as not set.
  return folder && *folder ? folder : "/etc/veltrin/certs";
}

// A personal certificate: one PEM file with the certificate first, any
// intermediates after it, and its private key.
struct PersonalCertificate {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;
  PersonalCertificate() = default;
  PersonalCertificate(const PersonalCertificate&) = delete;
  PersonalCertificate& operator=(const PersonalCertificate&) = delete;
  ~PersonalCertificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

// Never prompts for a pass phrase: encrypted keys are skipped.
int NoPassPhrase(char*, int, int, void*) { return -1; }

bool LoadPersonalCertificate(const std::string& path, PersonalCertificate* out) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) return false;
  out->chain = sk_X509_new_null();
  // Reads certificates until none is left, passing over other PEM blocks such as the key. The
  // first becomes the certificate itself, the later ones its chain; one that cannot be stored is
  // freed here, as nobody else owns it.
  while (X509* certificate = PEM_read_bio_X509(file, nullptr, NoPassPhrase, nullptr)) {
    if (out->certificate == nullptr) {
      out->certificate = certificate;
    } else if (out->chain == nullptr || sk_X509_push(out->chain, certificate) == 0) {
      X509_free(certificate);
    }
  }
  BIO_free(file);
  // The loop above has read to the end of the file, so it is opened again to find the key wherever
  // it stands.
  file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) return false;
  out->key = PEM_read_bio_PrivateKey(file, nullptr, NoPassPhrase, nullptr);
  BIO_free(file);
  // The certificate loop ends by failing to find another one, which leaves an error queued even
  // for a good file.
  ERR_clear_error();
  // The key must belong to the certificate, the certificate must be usable for a TLS client, and
  // its end date must lie ahead.
  return out->certificate != nullptr && out->key != nullptr && out->chain != nullptr &&
         X509_check_private_key(out->certificate, out->key) == 1 &&
         X509_check_purpose(out->certificate, X509_PURPOSE_SSL_CLIENT, 0) == 1 &&
         X509_cmp_current_time(X509_get0_notAfter(out->certificate)) > 0;
}

// Some certificate of the chain was issued by a name the server accepts; a
// server that names no issuer accepts any.
bool LeadsToIssuer(const PersonalCertificate& candidate, const STACK_OF(X509_NAME) * issuers) {
  int count = issuers ? sk_X509_NAME_num(issuers) : 0;
  if (count == 0) return true;
  // Compares issuer names only, no signatures. Checking the intermediates too lets a certificate
  // match when the server names a root further up.
  auto named = [&](const X509* certificate) {
    for (int i = 0; i < count; i++) {
      if (X509_NAME_cmp(X509_get_issuer_name(certificate), sk_X509_NAME_value(issuers, i)) == 0) {
        return true;
      }
    }
    return false;
  };
  if (named(candidate.certificate)) return true;
  for (int i = 0; i < sk_X509_num(candidate.chain); i++) {
    if (named(sk_X509_value(candidate.chain, i))) return true;
  }
  return false;
}

// Makes one attribute value unambiguous inside a comma-separated name. Control bytes, NUL
// included, become '?', so the text can be kept NUL-terminated. An empty value becomes "", and a
// "b" becomes "a ""b""" with the inner quotes doubled.
std::string QuotedValue(const std::string& value) {
  std::string clean;
  for (unsigned char c : value) clean += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  bool quote = clean.empty() || clean.front() == ' ' || clean.back() == ' ' ||
               clean.find_first_of(",+=\"<>#;") != std::string::npos;
  if (!quote) return clean;
  std::string out = "\"";
  for (char c : clean) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Sorts OpenSSL's verification errors into the few results the log tells apart; an error not
// listed counts as an invalid chain.
TlsResult VerifyError(int error) {
  switch (error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsResult::kCertNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsResult::kCertExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return TlsResult::kCertUntrusted;
    case X509_V_ERR_INVALID_PURPOSE:
      return TlsResult::kCertWrongPurpose;
    default:
      return TlsResult::kCertChainInvalid;
  }
}

}  // namespace

// Gives each result its fixed log number. The switch has no default, so a compiler that checks
// enum switches can point out a new result without a number; a value matching no case gets the
// number of kSyscallError.
uint32_t TlsLogNumber(TlsResult result) {
  switch (result) {
    case TlsResult::kOk:
      return 0;
    case TlsResult::kSentWantRead:
      return 0x00090312;
    case TlsResult::kClosedByPeer:
      return 0x00090317;
    case TlsResult::kWantClientCertificate:
      return 0x00090320;
    case TlsResult::kWantRead:
      return 0x80090318;
    case TlsResult::kOutOfMemory:
      return 0x80090300;
    case TlsResult::kNoConnection:
      return 0x80090301;
    case TlsResult::kSyscallError:
      return 0x80090304;
    case TlsResult::kNoContext:
      return 0x8009030E;
    case TlsResult::kCertNameUncheckable:
      return 0x80090322;
    case TlsResult::kProtocolError:
      return 0x80090326;
    case TlsResult::kDecryptionFailed:
      return 0x80090330;
    case TlsResult::kCertExpired:
      return 0x800B0101;
    case TlsResult::kCertUntrusted:
      return 0x800B0109;
    case TlsResult::kCertChainInvalid:
      return 0x800B010A;
    case TlsResult::kCertNameMismatch:
      return 0x800B010F;
    case TlsResult::kCertWrongPurpose:
      return 0x800B0110;
  }
  return 0x80090304;
}

// On failure *session stays null and nothing is left allocated. On success the session holds only
// the context; the connection itself is made by TlsConnect.
TlsResult NewTlsClient(TlsSession** session) {
  *session = nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return TlsResult::kNoContext;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The chain and name are checked once the handshake is done
  // (VerifyServerCertificate), so a refusal can be logged with its reason.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Loads the system's trusted roots into the context's store, which VerifyServerCertificate uses
  // later. A failure is not reported here: without roots the check refuses the server.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  auto* created = new (std::nothrow) TlsSession;
  if (created == nullptr) {
    SSL_CTX_free(ctx);
    return TlsResult::kOutOfMemory;
  }
  created->ctx = ctx;
  *session = created;
  return TlsResult::kOk;
}

// Drops the connection but keeps the context, so the session can connect again. Calling it twice
// does no harm.
void EndTlsConnection(TlsSession* session) {
  if (session == nullptr || session->ssl == nullptr) return;
  // Frees both BIOs as well, since SSL_set_bio handed them over; the pointers below are therefore
  // just cleared. The socket is not closed here.
  SSL_free(session->ssl);
  session->ssl = nullptr;
  session->incoming = nullptr;
  session->outgoing = nullptr;
  session->socket = -1;
  session->choosing_certificate = false;
}

void FreeTlsClient(TlsSession** session) {
  if (*session == nullptr) return;
  EndTlsConnection(*session);
  SSL_CTX_free((*session)->ctx);
  delete *session;
  *session = nullptr;
}

// Makes a new connection on a socket that is already connected. Any result other than kOk leaves
// the session without a connection, but ready for another try.
TlsResult TlsConnect(TlsSession* session, int socket, const char* server_name, const IpAddress& server_address) {
  if (session == nullptr || session->ctx == nullptr) return TlsResult::kNoContext;
  EndTlsConnection(session);
  session->certificate_names.clear();
  session->ssl = SSL_new(session->ctx);
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(BIO_s_mem());
  if (session->ssl == nullptr || incoming == nullptr || outgoing == nullptr) {
    // Until SSL_set_bio the BIOs belong to this function, so it has to free them itself; BIO_free
    // accepts null.
    BIO_free(incoming);
    BIO_free(outgoing);
    EndTlsConnection(session);
    return TlsResult::kSyscallError;
  }
  // An empty buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(incoming, -1);
  BIO_set_mem_eof_return(outgoing, -1);
  SSL_set_bio(session->ssl, incoming, outgoing);
  session->incoming = incoming;
  session->outgoing = outgoing;
  session->socket = socket;
  SSL_set_connect_state(session->ssl);
  // Passing the session lets the callback find its choosing_certificate flag.
  SSL_set_cert_cb(session->ssl, ChooseCertificateCallback, session);
  std::string host = HostName(server_name);
  // The server name extension carries host names only, so an address literal is not sent.
  if (!host.empty() && !IsAddressLiteral(host)) SSL_set_tlsext_host_name(session->ssl, host.c_str());

  // This limit covers sending the ClientHello; RunHandshake starts one of its own, so connecting
  // may take up to about twice wait_milliseconds.
  Deadline deadline(session->wait_milliseconds);
  TlsResult status = HandshakeStep(session, deadline);  // the ClientHello
  if (status == TlsResult::kSentWantRead) status = RunHandshake(session, true);
  // Without a certificate there is nothing to check, so a completed handshake is refused all the
  // same.
  if (status == TlsResult::kOk && SSL_get0_peer_certificate(session->ssl) == nullptr) {
    status = TlsResult::kCertNameUncheckable;
  }
  if (status == TlsResult::kOk) {
    // Recorded before the check, so the names of a refused certificate can be looked up too.
    RecordCertificateChain(session);
    status = VerifyServerCertificate(session, server_name, server_address);
  }
  if (status != TlsResult::kOk) EndTlsConnection(session);
  return status;
}

// Repeats handshake steps until one succeeds or fails, reading input between them. With read_first
// false the first step works on what the incoming BIO already holds, and reading starts with the
// second.
TlsResult RunHandshake(TlsSession* session, bool read_first) {
  if (session == nullptr || session->ssl == nullptr) return TlsResult::kNoConnection;
  Deadline deadline(session->wait_milliseconds);
  bool may_read = read_first;
  // This starting value only gets the loop going; it is returned unchanged if the server closes
  // before the first step.
  TlsResult status = TlsResult::kSentWantRead;
  while (status == TlsResult::kSentWantRead || status == TlsResult::kWantRead ||
         status == TlsResult::kWantClientCertificate) {
    // After a certificate choice the same input is given again.
    if (status != TlsResult::kWantClientCertificate) {
      if (may_read) {
        ssize_t n = ReceiveInput(session, deadline);
        if (n < 0) return TlsResult::kSyscallError;
        if (n == 0) break;  // closed mid-handshake: the result is not kOk
      }
      may_read = true;
    }
    status = HandshakeStep(session, deadline);
    // The next pass skips reading: OpenSSL already has the server's messages, and waiting for more
    // could last until the time-out.
    if (status == TlsResult::kWantClientCertificate) SelectClientCertificate(session);
  }
  return status;
}

// Looks through the certificate folder for one the server would accept and sets it on the
// connection. With no folder or no fitting file it sets nothing, and the retried handshake goes on
// without a client certificate.
void SelectClientCertificate(TlsSession* session) {
  if (session == nullptr || session->ssl == nullptr) return;
  // The list belongs to the connection and is not freed here.
  const STACK_OF(X509_NAME)* issuers = SSL_get_client_CA_list(session->ssl);
  std::string folder = CertificateFolder();
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> files;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = folder + "/" + entry->d_name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is taken as well.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  closedir(directory);
  // readdir gives no fixed order; sorting makes the choice repeatable. Of 10.pem and 20.pem the
  // second is tried first, but 9.pem comes before both, since names compare byte by byte.
  std::sort(files.begin(), files.end());
  // The last fitting certificate in name order wins.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    PersonalCertificate candidate;
    if (!LoadPersonalCertificate(*it, &candidate) || !LeadsToIssuer(candidate, issuers)) continue;
    // The connection takes its own references, so the candidate can free its objects at the end of
    // this pass.
    if (SSL_use_certificate(session->ssl, candidate.certificate) != 1 ||
        SSL_use_PrivateKey(session->ssl, candidate.key) != 1) {
      ERR_clear_error();
      continue;
    }
    // Removes intermediates set by an earlier choice, which would otherwise be sent along with the
    // new certificate.
    SSL_clear_chain_certs(session->ssl);
    for (int i = 0; i < sk_X509_num(candidate.chain); i++) {
      SSL_add1_chain_cert(session->ssl, sk_X509_value(candidate.chain, i));
    }
    ERR_clear_error();
    return;
  }
}

// Checks the server's certificate against the trusted roots and against the configured name or,
// without one, the address connected to. The handshake itself accepts any certificate, so this
// result decides whether the connection may be used.
TlsResult VerifyServerCertificate(TlsSession* session, const char* server_name, const IpAddress& server_address) {
  if (session == nullptr || session->ssl == nullptr) return TlsResult::kCertNameUncheckable;
  X509* certificate = SSL_get0_peer_certificate(session->ssl);
  std::string host = HostName(server_name);
  // With neither a name nor an address the certificate could belong to anyone, so it is refused
  // before the chain is looked at.
  if (certificate == nullptr || (host.empty() && IsUnspecified(server_address))) {
    return TlsResult::kCertNameUncheckable;
  }
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  if (check == nullptr) return TlsResult::kOutOfMemory;
  // This is the result if the check cannot even be set up.
  TlsResult status = TlsResult::kCertChainInvalid;
  int error = X509_V_OK;
  // The certificates the server sent only help to build the path; trust comes from the context's
  // store alone.
  if (X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(session->ctx), certificate,
                          SSL_get_peer_cert_chain(session->ssl)) == 1 &&
      X509_STORE_CTX_set_default(check, "ssl_server") == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    bool named;
    if (host.empty()) {
      // No name to check: the certificate must name the address we reached.
      // An IPv4 server is matched as the 4-byte entry, not its mapped form.
      bool v4 = IsIPv4(server_address);
      named = X509_VERIFY_PARAM_set1_ip(param, server_address.bytes + (v4 ? 12 : 0), v4 ? 4 : 16) == 1;
    } else if (IsAddressLiteral(host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
      // A certificate for *.example still matches dns.example, but one for d*.example does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    }
    // If the expected name could not be set, verification would pass without comparing it, so the
    // chain is not checked at all.
    if (!named) {
      status = TlsResult::kCertNameUncheckable;
    } else if (X509_verify_cert(check) == 1) {
      status = TlsResult::kOk;
    } else {
      // Read before the context is freed; the log line below needs it.
      error = X509_STORE_CTX_get_error(check);
      status = VerifyError(error);
    }
  }
  X509_STORE_CTX_free(check);
  ERR_clear_error();
  if (status != TlsResult::kOk) {
    char text[kIpTextSize];
    LOG(2, "%s %s tls certificate refused: %s\n", FormatIpAddress(server_address, text),
        error != X509_V_OK ? X509_verify_cert_error_string(error) : "no name to check");
  }
  return status;
}

// Writes a name as "CN=dns.example, C=XX", in the order its entries have in the certificate. A
// null name gives an empty text.
std::string FormatCertificateName(const X509_NAME* name) {
  std::string out;
  for (int i = 0; name != nullptr && i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    int nid = OBJ_obj2nid(object);
    char key[80];
    // A known attribute gets its short name, an unknown one its dotted number.
    if (nid != NID_undef) {
      snprintf(key, sizeof key, "%s", OBJ_nid2sn(nid));
    } else {
      OBJ_obj2txt(key, sizeof key, object, 1);
    }
    unsigned char* utf8 = nullptr;
    // On failure the length is negative and utf8 stays null; the value is then shown as empty
    // quotes, and OPENSSL_free accepts the null.
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::string value = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) : "";
    OPENSSL_free(utf8);
    if (!out.empty()) out += ", ";
    out += key;
    out += '=';
    out += QuotedValue(value);
  }
  if (out.size() > kNameTextMaximum) out.resize(kNameTextMaximum);
  return out;
}

// Collects subject and issuer of the server's certificate, then the issuers above it as far as the
// sent certificates reach. The result goes to the session and replaces LastChain.
void RecordCertificateChain(TlsSession* session) {
  std::vector<std::string> names;
  size_t left = kNameListSize - 1;  // the closing empty text
  auto append = [&](const X509_NAME* name) {
    std::string text = FormatCertificateName(name);
    // Counts each text with its NUL: a name of 100 bytes brings left from 16383 to 16282. A name
    // that does not fit is left out, though a shorter one after it may still be added.
    if (text.size() + 16 < left) {
      left -= text.size() + 1;
      names.push_back(std::move(text));
    }
  };
  X509* current = SSL_get0_peer_certificate(session->ssl);
  if (current != nullptr) {
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(session->ssl);
    append(X509_get_subject_name(current));
    append(X509_get_issuer_name(current));
    // Up the certificates the server sent; a root sent along adds nothing,
    // its name is already the last issuer.
    for (int depth = 0; depth < sk_X509_num(sent); depth++) {
      X509* issuer = nullptr;
      for (int i = 0; i < sk_X509_num(sent) && issuer == nullptr; i++) {
        X509* c = sk_X509_value(sent, i);
        // Skips current itself, since a self-signed certificate would otherwise be found as its
        // own issuer.
        if (c != current && X509_check_issued(c, current) == X509_V_OK) issuer = c;
      }
      if (issuer == nullptr || X509_check_issued(issuer, issuer) == X509_V_OK) break;
      append(X509_get_issuer_name(issuer));
      current = issuer;
    }
  }
  ERR_clear_error();
  session->certificate_names = names;
  LastChain.Replace(std::move(names));
}

std::vector<std::string> CertificateNames() { return LastChain.Copy(); }

TlsResult ReadTlsRecordSizes(const TlsSession* session, TlsRecordSizes* sizes) {
  if (session == nullptr || session->ssl == nullptr) return TlsResult::kNoConnection;
  // The channel cuts a message into records itself, so one send takes any
  // DNS message.
  *sizes = {SSL3_RT_HEADER_LENGTH, kTlsMaximumMessage, SSL3_RT_MAX_ENCRYPTED_OVERHEAD};
  return TlsResult::kOk;
}

// Encrypts one message and sends it. The message starts sizes.header bytes into the buffer, so the
// caller leaves that much room in front. Returns 0 when nothing was sent or TLS failed, -1 when
// the socket failed, otherwise the encrypted bytes of the last flush, which is not the message
// length.
ssize_t TlsSend(TlsSession* session, uint8_t* buffer, size_t length, const TlsRecordSizes& sizes) {
  if (session == nullptr || session->ssl == nullptr || length == 0 || length > sizes.maximum) {
    return 0;
  }
  Deadline deadline(session->wait_milliseconds);
  for (;;) {
    ERR_clear_error();
    // A retry must pass the same data and length as the call that was interrupted, so neither
    // changes inside the loop.
    int r = SSL_write(session->ssl, buffer + sizes.header, static_cast<int>(length));
    if (r > 0) break;
    // A renegotiation the server started may need its answer first.
    TlsResult status = ErrorResult(session->ssl, r);
    if (Flush(session, deadline) < 0) return -1;
    if (status == TlsResult::kWantClientCertificate) {
      SelectClientCertificate(session);
    } else if (status != TlsResult::kWantRead || ReceiveInput(session, deadline) <= 0) {
      return 0;
    }
  }
  return Flush(session, deadline);
}

// Reads one DNS message with its two-byte length prefix. It never asks OpenSSL for more than this
// message, so the start of the next one stays in the channel for a later call. *message is set
// only on success.
TlsResult TlsReceiveMessage(TlsSession* session, uint8_t* buffer, size_t capacity, uint8_t** message, size_t* length) {
  *length = 0;
  if (session == nullptr || session->ssl == nullptr) return TlsResult::kNoConnection;
  if (capacity < 2) return TlsResult::kSyscallError;
  Deadline deadline(session->wait_milliseconds);
  size_t held = 0;
  size_t wanted = 2;
  while (held < wanted) {
    ERR_clear_error();
    int n = SSL_read(session->ssl, buffer + held, static_cast<int>(wanted - held));
    TlsResult status = n > 0 ? TlsResult::kOk : ErrorResult(session->ssl, n);
    // Answers to key updates and renegotiations go out at once.
    if (Flush(session, deadline) < 0) return TlsResult::kSyscallError;
    if (n > 0) {
      held += static_cast<size_t>(n);
      *length = held;
      if (wanted == 2 && held == 2) {
        // The prefix sets the real goal: 0x001D means 29 bytes, so 31 are wanted in all. A prefix
        // of 0 leaves wanted at 2 and ends the loop.
        wanted = 2 + Get16(buffer);
        if (wanted > capacity) return TlsResult::kSyscallError;
      }
    } else if (status == TlsResult::kWantRead) {
      if (ReceiveInput(session, deadline) <= 0) return TlsResult::kSyscallError;
    } else if (status == TlsResult::kWantClientCertificate) {
      SelectClientCertificate(session);
    } else {
      return status;
    }
  }
  *message = buffer;
  *length = wanted;
  return TlsResult::kOk;
}

// Takes in what the socket has right now without waiting for more, and lets OpenSSL process it.
// kOk means message data can be read, kWantRead that none is complete yet.
TlsResult TlsPump(TlsSession* session) {
  if (session == nullptr || session->ssl == nullptr) return TlsResult::kNoConnection;
  bool closed = false;
  uint8_t chunk[kChunkSize];
  for (;;) {
    ssize_t n = recv(session->socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return TlsResult::kSyscallError;
    // Not returned at once, because data that came before the close may still be waiting in the
    // BIO.
    if (n == 0) closed = true;
    if (n <= 0) break;
    if (BIO_write(session->incoming, chunk, static_cast<int>(n)) != static_cast<int>(n)) {
      return TlsResult::kSyscallError;
    }
  }
  Deadline deadline(session->wait_milliseconds);
  for (;;) {
    uint8_t byte;
    ERR_clear_error();
    // Peeking makes OpenSSL work through the records, key updates included, but leaves the message
    // byte for TlsReceiveMessage.
    int n = SSL_peek(session->ssl, &byte, 1);
    TlsResult status = n > 0 ? TlsResult::kOk : ErrorResult(session->ssl, n);
    if (Flush(session, deadline) < 0) return TlsResult::kSyscallError;
    if (status == TlsResult::kWantClientCertificate) {
      SelectClientCertificate(session);
      continue;
    }
    // OpenSSL needs more input and none can come, so waiting on this connection would be
    // pointless.
    if (status == TlsResult::kWantRead && closed) return TlsResult::kSyscallError;
    return status;
  }
}

// Bytes already taken from the socket no longer make poll report it readable, so a caller should
// ask here before waiting. True does not promise a whole message: the BIO may hold just part of a
// record.
bool TlsHasBufferedInput(const TlsSession* session) {
  return session != nullptr && session->ssl != nullptr &&
         (SSL_pending(session->ssl) > 0 || BIO_ctrl_pending(session->incoming) > 0);
}
