// The TLS client channel against TLS servers run by the test on loopback,
// with certificates made here: handshakes, certificate checks, the
// personal store, record and segment boundaries, and the forwarding paths.
#include "server/net/tls_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/net/request_context.h"
#include "server/net/contexts.h"
#include "server/net/request_io.h"
#include "server/net/upstream.h"
#include "server/config/configuration.h"
#include "server/config/logging.h"
#include "tests/support/test_support.h"

// Failures show a result as the log lines do.
void PrintTo(TlsResult result, std::ostream* out) { *out << std::hex << TlsLogNumber(result); }

namespace {

using Bytes = std::vector<uint8_t>;

// A key and its certificate.
struct Credential {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Credential() = default;
  // Each Credential owns one reference to its key and one to its certificate, so a copy would free
  // both twice. Tests pass plain pointers around instead.
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  ~Credential() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into a string before
  // BIO_free releases that buffer. KeyPem follows the same order.
  std::string Pem() const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(out);
    return text;
  }
  std::string KeyPem() const {
    BIO* out = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
    // without a prompt.
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(out);
    return text;
  }
};

enum class Kind { kCa, kServer, kClient };

struct Issue {
  Issue(std::string cn, Kind kind, std::string san = "", long from_days = -1, long to_days = 30)
      : cn(std::move(cn)), kind(kind), san(std::move(san)), from_days(from_days), to_days(to_days) {}
  std::string cn;
  Kind kind;
  std::string san;
  long from_days;
  long to_days;
};

// Without an issuer the certificate names itself as issuer and is signed with its own key, which
// makes a root. The issuer is needed only during the call, since names and identifiers are copied
// from it.
std::unique_ptr<Credential> Make(const Issue& what, const Credential* issuer) {
  // The counter is shared by all calls, so no two certificates of one issuer get the same serial
  // number.
  static std::atomic<long> serial{1};
  auto c = std::make_unique<Credential>();
  c->key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  c->cert = x;
  // The version field counts from zero, so 2 means X.509 version 3, the one that may carry the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Both ends are offsets in seconds from now. The expired certificate, with -10 and -1 days, gets
  // -864000 and -86400, so its validity ended a day ago.
  X509_gmtime_adj(X509_getm_notBefore(x), what.from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), what.to_days * 86400L);
  // This is the certificate's own name object, not a copy. Entries added through it land in the
  // certificate directly, with no call to set the subject afterwards.
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  };
  // Entries are appended in call order, and the tests compare formatted names literally, as in
  // C=DE, O=Veltrin Test, CN=dns.test. Changing the order or the values here breaks those strings.
  add("C", "DE");
  add("O", "Veltrin Test");
  add("CN", what.cn);
  // The issuer name is copied at this point, so a root's own subject must already be complete.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(x, c->key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context tells the extension code which certificates to take key identifiers from. The
  // public key has to be set before this is used, because the subject identifier is a hash of it.
  X509V3_set_ctx(&v3, issuer ? issuer->cert : x, x, nullptr, nullptr, 0);
  auto ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  ext(NID_subject_key_identifier, "hash");
  // keyid copies the subject key identifier out of the issuer's certificate. That works because
  // the line above gives one to every certificate made here, the CAs included.
  if (issuer) ext(NID_authority_key_identifier, "keyid");
  if (what.kind == Kind::kCa) {
    ext(NID_basic_constraints, "critical,CA:TRUE");
    ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ext(NID_basic_constraints, "CA:FALSE");
    ext(NID_key_usage, "critical,digitalSignature");
    // The extended key usage is what separates server from client certificates. The client
    // certificate test relies on it: server_use_only has the right issuer but must still not be
    // offered.
    ext(NID_ext_key_usage, what.kind == Kind::kServer ? "serverAuth" : "clientAuth");
  }
  if (!what.san.empty()) ext(NID_subject_alt_name, what.san);
  // The signature covers everything set so far, so it has to come last. Any change to the
  // certificate after this line would make it invalid.
  X509_sign(x, issuer ? issuer->key : c->key, EVP_sha256());
  return c;
}

// Every certificate the tests use, made once.
struct Pki {
  // Members are initialised in the order of declaration, so an issuer must stand above everything
  // it signs. Moving one down would hand Make a pointer that has not been set yet.
  std::unique_ptr<Credential> root = Make({"Veltrin Test Root", Kind::kCa}, nullptr);
  std::unique_ptr<Credential> intermediate = Make({"Veltrin Test Intermediate", Kind::kCa}, root.get());
  // dns.test and 127.0.0.1, below the intermediate.
  std::unique_ptr<Credential> server =
      Make({"dns.test", Kind::kServer, "DNS:dns.test,IP:127.0.0.1"}, intermediate.get());
  // The same names straight from the root: a shorter chain.
  std::unique_ptr<Credential> direct = Make({"direct.test", Kind::kServer, "DNS:dns.test,IP:127.0.0.1"}, root.get());
  // With no IP entry, this one matches by DNS name but not by address.
  std::unique_ptr<Credential> name_only = Make({"dns.test", Kind::kServer, "DNS:dns.test"}, root.get());
  std::unique_ptr<Credential> expired = Make({"dns.test", Kind::kServer, "DNS:dns.test", -10, -1}, root.get());
  // This root is not written to the anchors file in SetUp, so the chain below it is well formed
  // but leads to nothing the client trusts.
  std::unique_ptr<Credential> stranger_root = Make({"Stranger Root", Kind::kCa}, nullptr);
  std::unique_ptr<Credential> stranger =
      Make({"dns.test", Kind::kServer, "DNS:dns.test,IP:127.0.0.1"}, stranger_root.get());
  // Client side: two issuers, and a third certificate below an
  // intermediate of the first.
  std::unique_ptr<Credential> client_ca_a = Make({"Client CA A", Kind::kCa}, nullptr);
  std::unique_ptr<Credential> client_ca_b = Make({"Client CA B", Kind::kCa}, nullptr);
  std::unique_ptr<Credential> client_inter = Make({"Client Inter", Kind::kCa}, client_ca_a.get());
  std::unique_ptr<Credential> client_a = Make({"client a", Kind::kClient}, client_ca_a.get());
  std::unique_ptr<Credential> client_b = Make({"client b", Kind::kClient}, client_ca_b.get());
  std::unique_ptr<Credential> client_deep = Make({"client deep", Kind::kClient}, client_inter.get());
  // Issued by A but for servers only: not a client certificate.
  std::unique_ptr<Credential> server_use_only = Make({"server use", Kind::kServer}, client_ca_a.get());
};

Pki& Certificates() {
  // Built on first use and kept until the process ends, so tests share one set of keys and may
  // hold plain pointers into it. Initialisation of a local static is thread-safe.
  static Pki* pki = new Pki;
  return *pki;
}

std::string Subject(const Credential& c) { return FormatCertificateName(X509_get_subject_name(c.cert)); }

// --- the server side --------------------------------------------------------

// Accepts connections on 127.0.0.1 and serves them one after the other.
class LoopbackServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket is listening before the constructor returns, so a client may connect at once; the
  // backlog holds it until the thread accepts.
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p = {listener_, POLLIN, 0};
        // The short wait lets the loop look at stop_ about every 50 ms. A plain blocking accept
        // would keep the destructor waiting for a connection that may not come.
        if (poll(&p, 1, 50) <= 0) continue;
        int s = accept(listener_, nullptr, nullptr);
        if (s < 0) continue;
        int one = 1;
        // Without this the kernel could hold back small writes and join them, which would undo the
        // segment sizes a test asks for.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // serve_ borrows the socket: the loop closes it afterwards, so a handler must not. The
        // next connection is accepted only when the handler has returned.
        serve_(s);
        close(s);
      }
    });
  }
  // join waits for a handler that is still running, and many handlers run until their client
  // leaves. Tests therefore declare the client after the server, so that it is destroyed first.
  // Once the destructor is done, variables the handler wrote can be read without a lock.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ServerSetup {
  ServerSetup(const Credential* leaf, std::vector<const Credential*> chain, int max_version = 0)
      : leaf(leaf), chain(std::move(chain)), max_version(max_version) {}
  // The credentials are borrowed and have to outlive the setup; those from Certificates do.
  const Credential* leaf;
  std::vector<const Credential*> chain;  // sent after the leaf
  int max_version;
  bool ask_client_certificate = false;
  std::vector<const Credential*> accepted_issuers;  // named in the request
  size_t segment = 0;                               // TCP pieces of this many bytes (0: whole)
  size_t cut_after = 0;                             // close after sending this many bytes (0: never)
};

// Returning 1 overrides each verification error, so the handshake goes on with whatever the client
// sent. The tests want to see which certificate was offered, not have the server judge it.
int AcceptAnyClient(int, X509_STORE_CTX*) { return 1; }

// A TLS server on one accepted socket, driven through memory BIOs so the
// test decides how bytes are cut into records and segments.
class ServerChannel {
 public:
  ServerChannel(int socket, const ServerSetup& setup) : socket_(socket), setup_(setup) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // OpenSSL refuses to resume sessions on a server that verifies clients unless a session id
    // context is set. The value is arbitrary, and 4 is its length.
    SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>("test"), 4);
    // A renegotiation is a full handshake, so it can ask for a certificate.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // The minimum is TLS 1.2, so a maximum of TLS1_2_VERSION pins the version exactly. Zero leaves
    // OpenSSL's own maximum in place.
    if (setup.max_version) SSL_CTX_set_max_proto_version(ctx_, setup.max_version);
    SSL_CTX_use_certificate(ctx_, setup.leaf->cert);
    SSL_CTX_use_PrivateKey(ctx_, setup.leaf->key);
    // The add1 form takes a reference of its own, so the Credential still owns its certificate and
    // SSL_CTX_free drops only the extra reference.
    for (const Credential* c : setup.chain) SSL_CTX_add1_chain_cert(ctx_, c->cert);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty memory BIO now reports retry instead of end of file. SSL_get_error then returns
    // SSL_ERROR_WANT_READ, the sign on which the loops below go and fetch more bytes from the
    // socket.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    // Ownership of both BIOs passes to ssl_, and SSL_free releases them. in_ and out_ are only
    // borrowed from here on.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
    if (setup.ask_client_certificate) AskForClientCertificate();
  }
  ~ServerChannel() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Takes effect with the next handshake: the constructor calls it for the first one, or a test
  // calls it just before Renegotiate.
  void AskForClientCertificate() {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const Credential* c : setup_.accepted_issuers) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c->cert)));
    }
    // The list takes over the stack and the names in it, which is why each name is duplicated
    // rather than borrowed from its certificate.
    SSL_set_client_CA_list(ssl_, names);
    // SSL_VERIFY_PEER alone asks for a certificate but does not insist on one. A client with
    // nothing fitting still completes the handshake, and ClientSubject then returns an empty
    // string.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, AcceptAnyClient);
  }

  bool Handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      // Output is sent after each step, even a failed one, so that an alert reaches the client. It
      // also has to go out before Feed waits, as the client answers only what it has received.
      bool flushed = Flush();
      if (r == 1) return true;  // even when the client has left already
      if (!flushed) return false;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Feed()) return false;
    }
  }

  // The subject of the certificate the client offered, "" for none.
  std::string ClientSubject() {
    // The get0 form adds no reference, so the certificate must not be freed here.
    X509* c = SSL_get0_peer_certificate(ssl_);
    return c ? FormatCertificateName(X509_get_subject_name(c)) : "";
  }

  // One length-prefixed message, without its prefix.
  Bytes ReadMessage() {
    Bytes m(2);
    if (!ReadExactly(m.data(), 2)) return {};
    // The prefix is big-endian: 0x00 0x22 gives 34, so the buffer grows to 36 bytes and keeps the
    // two already read. A prefix of zero yields an empty result, which callers cannot tell from a
    // failure and treat as the end.
    m.resize(2 + (m[0] << 8 | m[1]));
    if (!ReadExactly(m.data() + 2, m.size() - 2)) return {};
    return Bytes(m.begin() + 2, m.end());
  }

  // One TLS record holding these bytes.
  bool WriteRecord(const Bytes& bytes) {
    // Up to 16384 bytes go into a single record, which covers the small messages here. The output
    // is a memory BIO that grows, so the write does not wait for the client.
    int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    return Flush() && r == static_cast<int>(bytes.size());
  }

  // For TLS 1.2 and below, since TLS 1.3 has no renegotiation and SSL_renegotiate fails there. The
  // first handshake call only sends the request; the client's answer is processed by the loop.
  bool Renegotiate() {
    if (SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1 || !Flush()) return false;
    while (SSL_renegotiate_pending(ssl_)) {
      uint8_t byte;
      // Peeking makes OpenSSL process incoming handshake records but leaves application data in
      // place for a later ReadMessage.
      int r = SSL_peek(ssl_, &byte, 1);
      if (!Flush()) return false;
      // The peek can finish the handshake and still find no data, so the pending state is checked
      // again before Feed. Without that, this side would wait for a client that is itself waiting
      // for the reply, until Feed's five seconds ran out.
      if (r > 0 || !SSL_renegotiate_pending(ssl_)) break;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Feed()) return false;
    }
    return true;
  }

  // One record holding these bytes, its last byte (part of the MAC or tag)
  // altered on the way.
  bool WriteAlteredRecord(const Bytes& bytes) {
    // The record stays in out_ because Flush is not called, so it can be changed before sending.
    // Earlier reads and writes have flushed, so out_ holds just this record. Segmenting and
    // cut_after do not apply on this path.
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
      return false;
    }
    Bytes wire(BIO_ctrl_pending(out_));
    if (wire.empty() || BIO_read(out_, wire.data(), static_cast<int>(wire.size())) != static_cast<int>(wire.size())) {
      return false;
    }
    // Flipping one bit leaves the length unchanged. The client therefore receives a complete
    // record and fails on its integrity check, not on missing bytes.
    wire.back() ^= 0x01;
    return send(socket_, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
  }

  // This only schedules the update, which goes out ahead of the data in the next write. The client
  // thus meets it while waiting for a reply. TLS 1.3 only; REQUESTED asks the client to change its
  // sending keys as well.
  bool RequestKeyUpdate() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

  void SendCloseNotify() {
    // One call sends close_notify and does not wait for the client's own.
    SSL_shutdown(ssl_);
    Flush();
  }

  // When not zero this takes precedence over the setup's value, so a test can start cutting in the
  // middle of a connection.
  size_t segment = 0;

 private:
  bool ReadExactly(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      int r = SSL_read(ssl_, p + done, static_cast<int>(n - done));
      // Reading can produce output too, such as the answer to a key update or handshake messages,
      // so it is sent before waiting for more input.
      if (!Flush()) return false;
      if (r > 0) {
        done += static_cast<size_t>(r);
      } else if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Feed()) {
        return false;
      }
    }
    return true;
  }

  bool Feed() {
    pollfd p = {socket_, POLLIN, 0};
    // The limit keeps a handler from hanging when its client goes quiet. A timeout, a close and an
    // error all come back as false, which ends the caller's loop.
    if (poll(&p, 1, 5000) <= 0) return false;
    uint8_t chunk[16384];
    ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    BIO_write(in_, chunk, static_cast<int>(n));
    return true;
  }

  bool Flush() {
    uint8_t chunk[32768];
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, chunk, sizeof chunk);
      size_t piece = segment ? segment : setup_.segment;
      for (int done = 0; done < n;) {
        // The last piece is whatever remains: 20 bytes with a piece of 7 go out as 7, 7 and 6.
        size_t size = piece ? std::min(piece, static_cast<size_t>(n - done)) : static_cast<size_t>(n - done);
        // sent_ counts over the whole connection, so the cut can fall in any flight. With
        // cut_after at 300 and 1000 bytes waiting as the first output, exactly 300 are sent and
        // the connection is shut down in both directions.
        if (setup_.cut_after && sent_ + size >= setup_.cut_after) {
          send(socket_, chunk + done, setup_.cut_after - sent_, MSG_NOSIGNAL);
          shutdown(socket_, SHUT_RDWR);
          return false;
        }
        if (send(socket_, chunk + done, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
        sent_ += size;
        done += static_cast<int>(size);
        // The pause gives each piece time to arrive alone, so the client's reads see partial
        // records.
        if (piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

  int socket_;
  ServerSetup setup_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  size_t sent_ = 0;
};

// --- DNS messages -------------------------------------------------------------

Bytes Query(uint16_t id, const std::string& name) {
  // A DNS header of twelve bytes: the id in network order, flags with only recursion desired set,
  // a question count of one and three zero counts.
  Bytes m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

Bytes Framed(const Bytes& m) {
  // Sized first: growing a two-byte vector trips a false -Warray-bounds in g++ 12.
  Bytes f(m.size() + 2);
  // High byte first, as DNS over TCP requires: 34 bytes get the prefix 0x00 0x22. Two bytes can
  // express at most 65535.
  f[0] = static_cast<uint8_t>(m.size() >> 8);
  f[1] = static_cast<uint8_t>(m.size());
  std::copy(m.begin(), m.end(), f.begin() + 2);
  return f;
}

// The query turned into its (empty) answer: same id and question.
Bytes AnswerTo(Bytes query) {
  // The top bit of the third byte marks a response, so 0x01 becomes 0x81. Everything else stays as
  // it was, which lets tests compute the expected reply from the query.
  if (query.size() >= 3) query[2] |= 0x80;
  return query;
}

// --- the client side ------------------------------------------------------------

int ConnectTo(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

struct Client {
  int socket = -1;
  TlsSession* tls = nullptr;
  ~Client() {
    FreeTlsClient(&tls);
    if (socket >= 0) close(socket);
  }
  TlsResult Connect(uint16_t port, const char* name, int wait_ms = 3000) {
    socket = ConnectTo(port);
    if (socket < 0 || NewTlsClient(&tls) != TlsResult::kOk) return TlsResult::kSyscallError;
    tls->wait_milliseconds = wait_ms;
    return TlsConnect(tls, socket, name, IpFromIPv4(htonl(INADDR_LOOPBACK)));
  }
  ssize_t Send(const Bytes& message) {
    Bytes framed = Framed(message);
    TlsRecordSizes sizes;
    if (ReadTlsRecordSizes(tls, &sizes) != TlsResult::kOk) return -1;
    Bytes buffer(sizes.header + sizes.maximum + sizes.trailer);
    memcpy(buffer.data() + sizes.header, framed.data(), framed.size());
    return TlsSend(tls, buffer.data(), framed.size(), sizes);
  }
  // The message without its prefix; empty on failure (status in *status).
  Bytes Receive(TlsResult* status = nullptr) {
    Bytes buffer(kTlsMaximumMessage);
    uint8_t* message = nullptr;
    size_t length = 0;
    TlsResult s = TlsReceiveMessage(tls, buffer.data(), buffer.size(), &message, &length);
    if (status) *status = s;
    if (s != TlsResult::kOk) return {};
    EXPECT_EQ(length, 2u + (message[0] << 8 | message[1]));
    return Bytes(message + 2, message + length);
  }
};

class TlsChannelTest : public ::testing::Test {
 protected:
  Pki& pki = Certificates();
  TempDir dir;
  std::unique_ptr<ScopedEnv> cert_file, cert_dir, store;
  void SetUp() override {
    // Only the test root is an anchor. A server below the intermediate must therefore send the
    // intermediate along, and the stranger's chain cannot be completed.
    WriteTextFile(dir.File("anchors.pem"), pki.root->Pem());
    RunCommand("mkdir -p '" + dir.File("no-anchors") + "' '" + dir.File("store") + "'");
    cert_file = std::make_unique<ScopedEnv>("SSL_CERT_FILE", dir.File("anchors.pem"));
    // An empty directory keeps certificates installed on the machine from being trusted, which
    // could otherwise change a result.
    cert_dir = std::make_unique<ScopedEnv>("SSL_CERT_DIR", dir.File("no-anchors"));
    store = std::make_unique<ScopedEnv>("VELTRIN_CERT_DIR", dir.File("store"));
  }
  // Certificates are written in the given order, leaf first and its intermediates after it,
  // followed by the key. A null key leaves a file with certificates only.
  void Store(const std::string& file, const std::vector<const Credential*>& certs, const Credential* key) {
    std::string text;
    for (const Credential* c : certs) text += c->Pem();
    if (key) text += key->KeyPem();
    WriteTextFile(dir.File("store/" + file), text);
  }
};

// --- handshake and messages ---------------------------------------------------------

TEST_F(TlsChannelTest, HandshakeAndRoundTripsForEachVersionAndSegmentation) {
  struct Case {
    // The value is the server's maximum. Pieces of 7 bytes split even the first record: its 5-byte
    // header arrives with just 2 bytes of the body.
    int version;
    size_t segment;
  } cases[] = {{TLS1_2_VERSION, 0}, {TLS1_3_VERSION, 0}, {TLS1_2_VERSION, 7}, {TLS1_3_VERSION, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " segment " + std::to_string(c.segment));
    std::vector<Bytes> seen;
    ServerSetup setup{pki.server.get(), {pki.intermediate.get()}, c.version};
    setup.segment = c.segment;  // every record, handshake ones too, arrives in pieces
    {
      LoopbackServer server([&](int s) {
        ServerChannel channel(s, setup);
        if (!channel.Handshake()) return;
        // An empty message means that the client has left, which ends the loop and lets the
        // server's destructor finish.
        for (Bytes q; !(q = channel.ReadMessage()).empty();) {
          seen.push_back(q);
          channel.WriteRecord(Framed(AnswerTo(q)));
        }
      });
      Client client;
      ASSERT_EQ(client.Connect(server.port(), "dns.test"), TlsResult::kOk);
      for (uint16_t id : {0x1111, 0x2222}) {
        Bytes q = Query(id, "www.example.test");
        ASSERT_GT(client.Send(q), 0);
        EXPECT_EQ(client.Receive(), AnswerTo(q));
      }
    }
    EXPECT_EQ(seen, (std::vector<Bytes>{Query(0x1111, "www.example.test"), Query(0x2222, "www.example.test")}));
  }
}

TEST_F(TlsChannelTest, MessagesAreJoinedAcrossRecordsAndSplitWithinOne) {
  Bytes a = Query(1, "first.example.test"), b = Query(2, "second.example.test"), c = Query(3, "third.example.test");
  LoopbackServer server([&](int s) {
    ServerChannel channel(s, {pki.server.get(), {pki.intermediate.get()}});
    if (!channel.Handshake()) return;
    Bytes fa = Framed(a), fb = Framed(b);
    // The prefix and half of a; the rest of a with all of b; then c in
    // 7-byte TCP segments.
    channel.WriteRecord(Bytes(fa.begin(), fa.begin() + 9));
    // The first 9 bytes were the prefix and 7 bytes of a. With a at 36 bytes its frame has 38, so
    // 29 remain, followed by the 39 bytes of b's frame.
    Bytes rest(fa.begin() + 9, fa.end());
    rest.insert(rest.end(), fb.begin(), fb.end());
    // The pause makes it likely that the client reads the first record alone and has to wait for
    // the rest of the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel.WriteRecord(rest);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel.segment = 7;
    channel.WriteRecord(Framed(c));
    channel.ReadMessage();  // until the client leaves
  });
  Client client;
  ASSERT_EQ(client.Connect(server.port(), "dns.test"), TlsResult::kOk);
  EXPECT_EQ(client.Receive(), a);
  // Decrypting the second record yields the end of a and the whole of b. Code that waits on the
  // socket must ask this first, or it may sleep while a finished message is already in memory.
  EXPECT_TRUE(TlsHasBufferedInput(client.tls)) << "b waits in the channel, not on the socket";
  EXPECT_EQ(client.Receive(), b);
  EXPECT_EQ(client.Receive(), c);
}

TEST_F(TlsChannelTest, RenegotiationAndKeyUpdatesDuringAReply) {
  Store("a.pem", {pki.client_a.get()}, pki.client_a.get());
  struct Case {
    const char* what;
    int version;
  } cases[] = {{"renegotiation asking for a client certificate", TLS1_2_VERSION},
               {"key update requested", TLS1_3_VERSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string client_subject;
    int answered = 0;
    ServerSetup setup{pki.server.get(), {pki.intermediate.get()}, c.version};
    // Only the accepted issuers are set here, not ask_client_certificate. The first handshake asks
    // for nothing, so a subject seen later must come from the renegotiation.
    setup.accepted_issuers = {pki.client_ca_a.get()};
    {
      LoopbackServer server([&](int s) {
        ServerChannel channel(s, setup);
        if (!channel.Handshake()) return;
        Bytes q = channel.ReadMessage();
        if (c.version == TLS1_2_VERSION) {
          channel.AskForClientCertificate();
          // The client has sent its query and is waiting in Receive, so it has to carry out the
          // whole renegotiation from inside that call.
          if (!channel.Renegotiate()) return;
          client_subject = channel.ClientSubject();
        } else if (!channel.RequestKeyUpdate()) {
          return;
        }
        channel.WriteRecord(Framed(AnswerTo(q)));
        answered++;
        // The channel still works both ways afterwards.
        Bytes q2 = channel.ReadMessage();
        if (!q2.empty() && channel.WriteRecord(Framed(AnswerTo(q2)))) answered++;
      });
      Client client;
      ASSERT_EQ(client.Connect(server.port(), "dns.test"), TlsResult::kOk);
      Bytes q = Query(7, "renegotiate.example.test");
      ASSERT_GT(client.Send(q), 0);
      EXPECT_EQ(client.Receive(), AnswerTo(q));
      Bytes q2 = Query(8, "after.example.test");
      ASSERT_GT(client.Send(q2), 0);
      EXPECT_EQ(client.Receive(), AnswerTo(q2));
    }
    EXPECT_EQ(answered, 2);
    if (c.version == TLS1_2_VERSION) {
      EXPECT_EQ(client_subject, Subject(*pki.client_a));
    }
  }
}

// --- certificates ---------------------------------------------------------------------

TEST_F(TlsChannelTest, CertificateNamesListTheLastHandshakesChain) {
  const std::string root = "C=DE, O=Veltrin Test, CN=Veltrin Test Root";
  const std::string inter = "C=DE, O=Veltrin Test, CN=Veltrin Test Intermediate";
  struct Case {
    const char* what;
    ServerSetup setup;
    std::vector<std::string> names;
  } cases[] = {
      {"leaf and intermediate",
       {pki.server.get(), {pki.intermediate.get()}},
       {"C=DE, O=Veltrin Test, CN=dns.test", inter, root}},
      {"a shorter chain replaces it whole", {pki.direct.get(), {}}, {"C=DE, O=Veltrin Test, CN=direct.test", root}},
      {"a root sent along adds no name twice",
       {pki.server.get(), {pki.intermediate.get(), pki.root.get()}},
       {"C=DE, O=Veltrin Test, CN=dns.test", inter, root}},
  };
  // The order of the cases matters. The two-name chain runs after a three-name one, so names left
  // over from the earlier handshake would show up in the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server([&](int s) {
      ServerChannel channel(s, c.setup);
      channel.Handshake();
    });
    Client client;
    ASSERT_EQ(client.Connect(server.port(), "dns.test"), TlsResult::kOk);
    EXPECT_EQ(client.tls->certificate_names, c.names);
    // The free function reports the last handshake of the process, so it has to agree with the
    // list kept in this session.
    EXPECT_EQ(CertificateNames(), c.names);
  }
}

TEST_F(TlsChannelTest, NamesAreQuotedAndCleanedForTheLog) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Acme, \"Inc\""), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("a\nb"), -1, -1, 0);
  // A value with a comma or a quote is put in quotes and its inner quotes are doubled, so Acme,
  // "Inc" becomes "Acme, ""Inc""". The line break turns into a question mark, so a name cannot
  // split a log line.
  EXPECT_EQ(FormatCertificateName(name), "O=\"Acme, \"\"Inc\"\"\", CN=a?b");
  X509_NAME_free(name);
}

TEST_F(TlsChannelTest, ServerCertificateChecks) {
  struct Case {
    const char* what;
    const Credential* leaf;
    const char* name;
    TlsResult expected;
  } cases[] = {
      {"the configured name", pki.server.get(), "dns.test", TlsResult::kOk},
      {"names compare without case, trailing dot", pki.server.get(), "DNS.Test.", TlsResult::kOk},
      {"a certificate for another name", pki.server.get(), "other.test", TlsResult::kCertNameMismatch},
      {"empty name: the address is in the certificate", pki.server.get(), "", TlsResult::kOk},
      {"empty name: only a DNS name in the certificate", pki.name_only.get(), "", TlsResult::kCertNameMismatch},
      {"an address as the name", pki.server.get(), "127.0.0.1", TlsResult::kOk},
      {"an address as the name, not in the certificate", pki.name_only.get(), "127.0.0.1",
       TlsResult::kCertNameMismatch},
      {"an untrusted chain", pki.stranger.get(), "dns.test", TlsResult::kCertUntrusted},
      {"an expired certificate", pki.expired.get(), "dns.test", TlsResult::kCertExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerSetup setup{c.leaf, {}};
    // The other certificates are signed directly by a root, so they need nothing sent along.
    if (c.leaf == pki.server.get()) setup.chain = {pki.intermediate.get()};
    LoopbackServer server([&](int s) {
      ServerChannel channel(s, setup);
      // The result is ignored because in the failing cases the client ends the handshake on its
      // side, and that side is what is checked.
      channel.Handshake();
    });
    Client client;
    EXPECT_EQ(client.Connect(server.port(), c.name), c.expected);
    if (c.expected != TlsResult::kOk) {
      EXPECT_EQ(client.tls->ssl, nullptr) << "no usable channel is left";
    }
  }
}

TEST_F(TlsChannelTest, ClientCertificateComesFromThePersonalStore) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // a, b, deep, server-use
    std::vector<const Credential*> issuers;
    std::string offered;
  } cases[] = {
      {"the one whose issuer is named", {"a", "b"}, {pki.client_ca_b.get()}, Subject(*pki.client_b)},
      {"the other one", {"a", "b"}, {pki.client_ca_a.get()}, Subject(*pki.client_a)},
      {"a chain that leads to the named issuer", {"b", "deep"}, {pki.client_ca_a.get()}, Subject(*pki.client_deep)},
      {"none fits: no certificate", {"b"}, {pki.client_ca_a.get()}, ""},
      {"not for client use: no certificate", {"server-use"}, {pki.client_ca_a.get()}, ""},
      {"an empty store", {}, {pki.client_ca_a.get()}, ""},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " version " + std::to_string(version));
      // Files from the previous case would otherwise still be found. The asterisk stands outside
      // the quotes so that the shell expands it.
      RunCommand("rm -f '" + dir.File("store") + "'/*");
      for (const std::string& f : c.files) {
        if (f == "a") Store("a.pem", {pki.client_a.get()}, pki.client_a.get());
        if (f == "b") Store("b.pem", {pki.client_b.get()}, pki.client_b.get());
        // The file carries the intermediate because the server names only CA A. The leaf's direct
        // issuer is Client Inter, so the link to A can be found only through that certificate.
        if (f == "deep") Store("deep.pem", {pki.client_deep.get(), pki.client_inter.get()}, pki.client_deep.get());
        if (f == "server-use") Store("s.pem", {pki.server_use_only.get()}, pki.server_use_only.get());
      }
      // Tells a handshake that failed on the server, which leaves this text, from one that
      // succeeded without a certificate, which gives an empty string.
      std::string offered = "unset";
      ServerSetup setup{pki.server.get(), {pki.intermediate.get()}, version};
      setup.ask_client_certificate = true;
      setup.accepted_issuers = c.issuers;
      {
        LoopbackServer server([&](int s) {
          ServerChannel channel(s, setup);
          if (channel.Handshake()) offered = channel.ClientSubject();
        });
        Client client;
        EXPECT_EQ(client.Connect(server.port(), "dns.test"), TlsResult::kOk) << "no fitting certificate is no failure";
      }
      // Compared only after the server thread has been joined. In TLS 1.3 the client finishes
      // before the server has processed its certificate, so a check right after Connect would be
      // too early.
      EXPECT_EQ(offered, c.offered);
    }
  }
}

// --- servers that misbehave ------------------------------------------------------------

TEST_F(TlsChannelTest, BrokenServersFailWithinTheBoundedWait) {
  // Reads the client's first bytes before acting. Closing a TCP socket with unread data resets the
  // connection, so without the read the plain close case would test something else. The handler is
  // captured by value because the returned function outlives this call.
  auto hello_then = [](std::function<void(int)> after) {
    return [after](int s) {
      uint8_t hello[4096];
      pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 3000) > 0 && recv(s, hello, sizeof hello, 0) > 0) after(s);
    };
  };
  auto wait_for_close = [](int s) {
    uint8_t b[512];
    pollfd p = {s, POLLIN, 0};
    // Reads and discards until the client closes, or until 3 seconds pass without input.
    while (poll(&p, 1, 3000) > 0 && recv(s, b, sizeof b, 0) > 0) {
    }
  };
  struct Case {
    const char* what;
    std::function<void(int)> serve;
    int at_least_ms;
  } cases[] = {
      {"closes after the client hello", hello_then([](int) {}), 0},
      {"answers with garbage", hello_then([&](int s) {
         std::string junk(200, 'x');
         send(s, junk.data(), junk.size(), MSG_NOSIGNAL);
         wait_for_close(s);
       }),
       0},
      {"closes in the middle of its first flight",
       [&](int s) {
         ServerSetup setup{pki.server.get(), {pki.intermediate.get()}};
         // The first flight carries two certificates and is longer than 300 bytes, so the
         // connection ends inside it.
         setup.cut_after = 300;
         ServerChannel channel(s, setup);
         channel.Handshake();
       },
       0},
      {"never answers", hello_then(wait_for_close), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.serve);
    Client client;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(client.Connect(server.port(), "dns.test", 500), TlsResult::kOk);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Only the silent server has a lower bound: the client must use up its full 500 ms there and
    // not give up early.
    EXPECT_GE(ms.count(), c.at_least_ms);
    // This limit is below the 3 seconds the silent server stays, so passing shows that the
    // client's own wait ended the attempt and not a close from the other side.
    EXPECT_LT(ms.count(), 2500);
    EXPECT_EQ(client.tls->ssl, nullptr);
  }
}

TEST_F(TlsChannelTest, ReceiveFailsCleanlyWhenTheServerLeavesOrGoesSilent) {
  struct Case {
    const char* what;
    int then;  // 0 close_notify, 1 plain close, 2 silence
    TlsResult expected;
  } cases[] = {{"closes the channel", 0, TlsResult::kClosedByPeer},
               {"drops the connection", 1, TlsResult::kSyscallError},
               {"goes silent", 2, TlsResult::kSyscallError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server([&](int s) {
      ServerChannel channel(s, {pki.server.get(), {pki.intermediate.get()}});
      if (!channel.Handshake()) return;
      channel.ReadMessage();
      // With 1, neither branch runs: the handler returns and the socket is closed without a
      // close_notify. The client has to tell that apart from an orderly end, as the expected
      // results show.
      if (c.then == 0) channel.SendCloseNotify();
      if (c.then == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    Client client;
    ASSERT_EQ(client.Connect(server.port(), "dns.test", 500), TlsResult::kOk);
    ASSERT_GT(client.Send(Query(9, "gone.test")), 0);
    TlsResult status = TlsResult::kOk;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Receive(&status).empty());
    EXPECT_EQ(status, c.expected);
    // Shorter than the server's 1500 ms of silence, so the client must have stopped after its own
    // 500 ms and not because the connection was closed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  }
}

// --- the forwarding paths over TLS ----------------------------------------------------------

class UpstreamTlsTest : public TlsChannelTest {
 protected:
  void SetUp() override {
    TlsChannelTest::SetUp();
    ResetLogging();
    ResetConfiguration();
    ResetServerIndex();
    EditConfig([&](ServerConfig& config) {
      config.settings.UseTLS = 1;
      config.settings.UseTCP = 1;
    });
  }
  void TearDown() override {
    ResetLogging();
    ResetConfiguration();
    ResetServerIndex();
  }
  void AddServer(uint16_t port, const char* name) {
    int k = Config().settings.DnsCount;
    EditConfig([&](ServerConfig& config) {
      config.settings.DnsCount = k + 1;
      config.settings.DnsAddr[k] = htonl(INADDR_LOOPBACK);
      config.upstream.address[k] = IpFromIPv4(htonl(INADDR_LOOPBACK));
      config.settings.DnsPort[k] = port;
      config.settings.DnsTlsPort[k] = port;
      snprintf(config.settings.DnsName[k], sizeof config.settings.DnsName[k], "%s", name);
    });
  }
  static RequestContext* Context(int client_socket, const Bytes& query) {
    auto* context = static_cast<RequestContext*>(calloc(1, sizeof(RequestContext)));
    context->client_socket = client_socket;
    context->upstream_socket = -1;
    Bytes framed = Framed(query);
    context->held = static_cast<uint8_t*>(malloc(framed.size()));
    memcpy(context->held, framed.data(), framed.size());
    context->held_length = static_cast<uint32_t>(framed.size());
    return context;
  }
  // An answering server with the good certificate, and one for another name.
  std::function<void(int)> Answering() {
    return [this](int s) {
      ServerChannel channel(s, {pki.server.get(), {pki.intermediate.get()}});
      if (!channel.Handshake()) return;
      for (Bytes q; !(q = channel.ReadMessage()).empty();) channel.WriteRecord(Framed(AnswerTo(q)));
    };
  }
  std::function<void(int)> WrongName() {
    return [this](int s) {
      ServerChannel channel(s, {pki.name_only.get(), {}});
      channel.Handshake();
    };
  }
};

TEST_F(UpstreamTlsTest, TcpClientRequestFailsOverPastABadCertificateAndRelaysTheReply) {
  LoopbackServer wrong(WrongName());
  LoopbackServer good(Answering());
  // The refused server comes first, so reaching the second one requires going on after a failed
  // handshake.
  AddServer(wrong.port(), "other.test");
  AddServer(good.port(), "dns.test");
  int pair[2];
  // The pair takes the place of a client's TCP connection: the context writes replies to pair[0]
  // and the test reads them from pair[1].
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  LogMode.store(2);
  OpenLog(dir.path().c_str());
  testing::internal::CaptureStdout();
  RequestContext* context = Context(pair[0], Query(0x5151, "relay.example.test"));
  ASSERT_GT(ForwardTcpRequest(context), 0);
  EXPECT_EQ(context->tls_established, 1);
  EXPECT_EQ(context->server_tls_port, good.port());
  // As the client thread does: relay when the upstream side has input.
  Bytes reply;
  // Input on the upstream socket may be just session tickets, which wake the relay without
  // producing a reply. Several rounds are allowed for that, with a limit so that a missing reply
  // ends the test.
  for (int round = 0; round < 10 && reply.empty(); round++) {
    pollfd p = {context->upstream_socket, POLLIN, 0};
    // A record already decrypted no longer shows on the socket, so polling is skipped when the
    // channel holds data.
    if (!TlsHasBufferedInput(context->tls)) {
      ASSERT_GT(poll(&p, 1, 3000), 0);
    }
    ASSERT_GT(RelayTcpReply(context), 0);
    pollfd c = {pair[1], POLLIN, 0};
    // A zero timeout only looks whether this round delivered something; if not, the next round
    // goes on.
    if (poll(&c, 1, 0) > 0) {
      uint8_t buffer[512];
      ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
      reply.assign(buffer, buffer + std::max<ssize_t>(n, 0));
    }
  }
  // Pending log lines have to be written out before the capture ends, or they would be missing
  // from the text compared below.
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, Framed(AnswerTo(Query(0x5151, "relay.example.test")))) << "the client's own id";
  // The line shows the configured name of the server that was refused, not the name in its
  // certificate.
  EXPECT_NE(log.find(" 127.0.0.1 tls handshake failed other.test\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Cert: C=DE, O=Veltrin Test, CN=dns.test\n"), std::string::npos) << log;
  // The dashes show the depth in the chain: none for the leaf, one for the intermediate and two
  // for the root.
  EXPECT_NE(log.find(" Cert: -C=DE, O=Veltrin Test, CN=Veltrin Test Intermediate\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Cert: --C=DE, O=Veltrin Test, CN=Veltrin Test Root\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" tcp request forwarded len "), std::string::npos) << log;
  FreeTlsClient(&context->tls);
  close(context->upstream_socket);
  FreeContext(context);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(UpstreamTlsTest, AnAlteredReplyIsLoggedWithItsResultNumber) {
  LoopbackServer server([this](int s) {
    ServerChannel channel(s, {pki.server.get(), {pki.intermediate.get()}});
    if (!channel.Handshake()) return;
    Bytes query = channel.ReadMessage();
    if (query.empty() || !channel.WriteAlteredRecord(Framed(AnswerTo(query)))) return;
    // Open until the client leaves, so the failure is not taken for a close.
    uint8_t b[512];
    pollfd p = {s, POLLIN, 0};
    while (poll(&p, 1, 3000) > 0 && recv(s, b, sizeof b, 0) > 0) {
    }
  });
  AddServer(server.port(), "dns.test");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  LogMode.store(2);
  OpenLog(dir.path().c_str());
  testing::internal::CaptureStdout();
  RequestContext* context = Context(pair[0], Query(0x5252, "altered.example.test"));
  ASSERT_GT(ForwardTcpRequest(context), 0);
  // Session tickets may wake the relay before the reply does.
  int relayed = 1;
  // A positive result means that the connection goes on, perhaps after nothing but tickets. The
  // loop ends at the first result of zero, which the altered record must cause.
  for (int round = 0; round < 10 && relayed > 0; round++) {
    pollfd p = {context->upstream_socket, POLLIN, 0};
    if (!TlsHasBufferedInput(context->tls)) {
      ASSERT_GT(poll(&p, 1, 3000), 0);
    }
    relayed = RelayTcpReply(context);
  }
  EXPECT_EQ(relayed, 0);
  FlushLog();
  std::string log = testing::internal::GetCapturedStdout();
  // The number is the hexadecimal form of the receive result. Finding this exact one shows that
  // the changed record was recognised as such and not reported as a lost connection.
  EXPECT_NE(log.find(" tls read failed 80090330\n"), std::string::npos) << log;
  close(context->upstream_socket);
  FreeContext(context);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(UpstreamTlsTest, WorkerSendsTheReplyWithoutPrefixAndKeepsTheChannel) {
  LoopbackServer good(Answering());
  AddServer(good.port(), "dns.test");
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv = {3, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  WorkerState state;
  TlsSession* first = nullptr;
  for (uint16_t id : {0x0a0a, 0x0b0b}) {
    RequestContext* context = Context(udp, Query(id, "worker.example.test"));
    context->client_address.v4 = a;
    ForwardUdpRequestOverTcp(context, &state);
    FreeContext(context);
    uint8_t buffer[512];
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(buffer, buffer + n), AnswerTo(Query(id, "worker.example.test")));
    EXPECT_EQ(state.tls_established, 1);
    ASSERT_NE(state.tls, nullptr);
    if (first == nullptr) first = state.tls;
    EXPECT_EQ(state.tls, first) << "the second request reuses the channel";
  }
  CloseWorkerConnection(&state);
  EXPECT_EQ(state.tls, nullptr);
  EXPECT_EQ(state.connection, -1);
  close(udp);
  close(client);
}

}  // namespace
