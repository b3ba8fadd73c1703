// DNS over TLS towards the external servers: the client side of one
// connection, driven through memory buffers so that every handshake step is
// "bytes in, bytes out, unused input kept".
#pragma once
#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Status codes of the channel. The numbers are the ones the log lines have
// always shown ("tls read failed %x").
using TlsStatus = uint32_t;
inline constexpr TlsStatus kTlsOk = 0;
inline constexpr TlsStatus kTlsContinueNeeded = 0x00090312;
inline constexpr TlsStatus kTlsContextExpired = 0x00090317;  // the server closed the channel
inline constexpr TlsStatus kTlsIncompleteCredentials = 0x00090320;  // a client certificate is asked for
inline constexpr TlsStatus kTlsIncompleteMessage = 0x80090318;  // more bytes are needed
inline constexpr TlsStatus kTlsInsufficientMemory = 0x80090300;
inline constexpr TlsStatus kTlsInvalidHandle = 0x80090301;  // no established channel
inline constexpr TlsStatus kTlsInternalError = 0x80090304;  // socket failure, time-out, allocation
inline constexpr TlsStatus kTlsNoCredentials = 0x8009030E;
inline constexpr TlsStatus kTlsWrongPrincipal = 0x80090322;  // no certificate, or nothing to check it against
inline constexpr TlsStatus kTlsIllegalMessage = 0x80090326;  // the peer broke the protocol
inline constexpr TlsStatus kTlsDecryptFailure = 0x80090330;
// Certificate check results.
inline constexpr TlsStatus kTlsCertExpired = 0x800B0101;
inline constexpr TlsStatus kTlsCertUntrustedRoot = 0x800B0109;
inline constexpr TlsStatus kTlsCertChaining = 0x800B010A;
inline constexpr TlsStatus kTlsCertNameMismatch = 0x800B010F;
inline constexpr TlsStatus kTlsCertWrongUsage = 0x800B0110;

// One upstream connection's TLS state, owned by whoever owns the connection
// (a TCP client's thread, or the upstream worker). credentials is set by
// AcquireCredentials, ssl while a channel exists.
struct TlsSession {
  SSL_CTX* credentials = nullptr;
  SSL* ssl = nullptr;          // owns incoming and outgoing
  BIO* incoming = nullptr;     // received bytes not yet consumed
  BIO* outgoing = nullptr;     // bytes the channel wants sent
  int socket = -1;
  bool choosing_certificate = false;
  // Every wait for the server ends after this long (the plain TCP paths
  // wait as long).
  int wait_milliseconds = 10000;
  // The chain of this connection's last handshake (see CertificateNames).
  std::vector<std::string> certificate_names;
};

struct TlsStreamSizes {
  size_t header;
  size_t maximum;  // the longest message one TlsSend takes
  size_t trailer;
};

// Room for any DNS message with its 2-byte length prefix.
constexpr size_t kTlsMaximumMessage = 2 + 65535;

// Allocates *session with client credentials: the default trust anchors
// (SSL_CERT_FILE / SSL_CERT_DIR or the system's), TLS 1.2 or later.
[[nodiscard]] TlsStatus AcquireCredentials(TlsSession** session);
// Ends the channel (best-effort close_notify), keeps the credentials.
void DeleteTlsContext(TlsSession* session);
// Frees everything; *session becomes nullptr.
void FreeCredentials(TlsSession** session);

// Handshake on a connected socket, then the certificate check: the chain
// must lead to a trust anchor and name server_name, or with an empty name
// the server's address (network order). kTlsOk: ready for messages.
[[nodiscard]] TlsStatus TlsConnect(TlsSession* session, int socket, const char* server_name,
                                   uint32_t server_address);
// Runs the token loop until the handshake ends. Without read_first the
// bytes already held are fed in before anything is received.
TlsStatus RunHandshake(TlsSession* session, bool read_first);
// Offers a certificate from the personal store ($VELTRIN_CERT_DIR, default
// /etc/veltrin/certs) whose chain leads to an issuer the server names; none
// fitting leaves the handshake without one.
void SelectClientCertificate(TlsSession* session);
TlsStatus VerifyServerCertificate(TlsSession* session, const char* server_name,
                                  uint32_t server_address);
// Keeps the server's chain names in the session and in the shared list.
void RecordCertificateChain(TlsSession* session);

TlsStatus QueryStreamSizes(const TlsSession* session, TlsStreamSizes* sizes);
// Sends the length bytes that sit in buffer after sizes.header bytes.
// Returns the send result, 0 when encryption fails.
ssize_t TlsSend(TlsSession* session, uint8_t* buffer, size_t length, const TlsStreamSizes& sizes);
// Reads one whole length-prefixed DNS message into buffer; *message and
// *length (prefix included) describe it. Messages may span records and a
// record may hold several; the rest waits in the channel for the next call.
// On failure *length counts the bytes of the message that had arrived.
TlsStatus TlsReceiveMessage(TlsSession* session, uint8_t* buffer, size_t capacity,
                            uint8_t** message, size_t* length);
// Takes what the socket holds without waiting and runs it through the
// channel (session tickets, key updates, renegotiation): kTlsOk when
// application data waits, kTlsIncompleteMessage when none does yet.
TlsStatus TlsPump(TlsSession* session);
// True when the channel holds input the socket will not signal again.
bool TlsHasBufferedInput(const TlsSession* session);

// The names of the last handshake's server chain, any thread: subject,
// issuer, then each further issuer, as "C=…, O=…, CN=…".
std::vector<std::string> CertificateNames();
// One certificate name in that form.
std::string FormatCertificateName(const X509_NAME* name);
