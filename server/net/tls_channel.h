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

#include "common/address.h"

// What a channel operation came to, in OpenSSL's terms.
enum class TlsResult {
  kOk,
  kSentWantRead,           // our handshake flight went out, the server's reply is needed
  kClosedByPeer,           // close_notify
  kWantClientCertificate,  // the server asks for a client certificate
  kWantRead,               // more bytes are needed
  kOutOfMemory,
  kNoConnection,         // no SSL object: no established connection
  kSyscallError,         // socket failure, time-out, allocation
  kNoContext,            // no SSL_CTX
  kCertNameUncheckable,  // no server certificate, or no name or address to check it against
  kProtocolError,        // the server broke the protocol
  kDecryptionFailed,
  // Certificate verification results.
  kCertExpired,    // expired or not yet valid
  kCertUntrusted,  // no trusted issuer found
  kCertChainInvalid,
  kCertNameMismatch,  // hostname or IP address
  kCertWrongPurpose,
};

// The number a log line shows for a result. The numbers are kept because
// the log lines have always shown them ("tls read failed %x").
uint32_t TlsLogNumber(TlsResult result);

// One upstream connection's TLS state, owned by whoever owns the connection
// (a TCP client's thread, or the upstream worker). ctx is set by
// NewTlsClient, ssl while a connection exists.
struct TlsSession {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;       // owns incoming and outgoing
  BIO* incoming = nullptr;  // received bytes not yet consumed
  BIO* outgoing = nullptr;  // bytes the channel wants sent
  int socket = -1;
  bool choosing_certificate = false;
  // Every wait for the server ends after this long (the plain TCP paths
  // wait as long).
  int wait_milliseconds = 10000;
  // The chain of this connection's last handshake (see CertificateNames).
  std::vector<std::string> certificate_names;
};

// Room a send needs around the message: a TLS record header in front, the
// encryption overhead behind.
struct TlsRecordSizes {
  size_t header;
  size_t maximum;  // the longest message one TlsSend takes
  size_t trailer;
};

// Room for any DNS message with its 2-byte length prefix.
constexpr size_t kTlsMaximumMessage = 2 + 65535;

// Allocates *session with a client SSL_CTX: the default trust anchors
// (SSL_CERT_FILE / SSL_CERT_DIR or the system's), TLS 1.2 or later.
[[nodiscard]] TlsResult NewTlsClient(TlsSession** session);
// Ends the connection's SSL object, keeps the SSL_CTX.
void EndTlsConnection(TlsSession* session);
// Frees everything; *session becomes nullptr.
void FreeTlsClient(TlsSession** session);

// Handshake on a connected socket, then the certificate check: the chain
// must lead to a trust anchor and name server_name, or with an empty name
// the server's address (an iPAddress entry of 4 bytes for IPv4, 16 for
// IPv6). kOk: ready for messages.
[[nodiscard]] TlsResult TlsConnect(TlsSession* session, int socket, const char* server_name,
                                   const IpAddress& server_address);
// Drives the handshake through the memory BIOs until it ends. Without
// read_first the bytes already held are fed in before anything is received.
TlsResult RunHandshake(TlsSession* session, bool read_first);
// Offers a certificate from the personal store ($VELTRIN_CERT_DIR, default
// /etc/veltrin/certs) whose chain leads to an issuer the server names; none
// fitting leaves the handshake without one.
void SelectClientCertificate(TlsSession* session);
TlsResult VerifyServerCertificate(TlsSession* session, const char* server_name, const IpAddress& server_address);
// Keeps the server's chain names in the session and in the shared list.
void RecordCertificateChain(TlsSession* session);

TlsResult ReadTlsRecordSizes(const TlsSession* session, TlsRecordSizes* sizes);
// Sends the length bytes that sit in buffer after sizes.header bytes.
// Returns the send result, 0 when encryption fails.
ssize_t TlsSend(TlsSession* session, uint8_t* buffer, size_t length, const TlsRecordSizes& sizes);
// Reads one whole length-prefixed DNS message into buffer; *message and
// *length (prefix included) describe it. Messages may span records and a
// record may hold several; the rest waits in the channel for the next call.
// On failure *length counts the bytes of the message that had arrived.
TlsResult TlsReceiveMessage(TlsSession* session, uint8_t* buffer, size_t capacity, uint8_t** message, size_t* length);
// Takes what the socket holds without waiting and runs it through the
// channel (session tickets, key updates, renegotiation): kOk when
// application data waits, kWantRead when none does yet.
TlsResult TlsPump(TlsSession* session);
// True when the channel holds input the socket will not signal again.
bool TlsHasBufferedInput(const TlsSession* session);

// The names of the last handshake's server chain, any thread: subject,
// issuer, then each further issuer, as "C=…, O=…, CN=…".
std::vector<std::string> CertificateNames();
// One certificate name in that form.
std::string FormatCertificateName(const X509_NAME* name);
