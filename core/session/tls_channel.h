// The TLS channel to the appliance: the client context, one fresh connection per exchange, the
// reader that fills a buffer from a connection, and the per-user CA bundle the context trusts.
//
// The context never fails a handshake because of the server's certificate (no verify mode is set);
// the certificate is judged after the handshake from the chain-verification result, so the user can
// be asked about an untrusted appliance.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
#include "core/session/resolver.h"

// Sent as the user agent in every request of the system.
inline constexpr const char* kCvUserAgent = "Quenzor Corvantis for Linux 10.0.807";

// The per-user CA bundle: "$HOME/.corvantisCerts/PUB_CERT/ca-bundle.crt", built from the built-in
// root certificate followed by the system-wide bundle.
inline constexpr const char* kCaBundleDir = ".corvantisCerts";
inline constexpr const char* kCaBundleName = "ca-bundle.crt";
inline constexpr const char* kSystemCaBundle = "/usr/share/corvantis/ca-bundle.crt";
inline constexpr size_t kCaBundlePathSize = 256;
inline constexpr size_t kBuiltinRootCertSize = 1984;

// A client context for one connection attempt: TLS 1.2 at least, the cipher list `cipherList` (the
// default list when null), the per-user CA bundle and the system's default store as trusted
// locations (the bundle made first when missing), the compatibility workarounds and automatic
// retry. Null on failure (OpenSSL's error queue goes to standard error). The caller frees it with
// SSL_CTX_free.
SSL_CTX* sslInit(const char* cipherList);

// A new TCP and TLS connection to `destination` ("host", "host:port", "[v6]", "[v6]:port" or a bare
// IPv6 literal; port 443 by default) whose handshake has completed, or null. Every IPv4 and IPv6
// address of the name is tried in the resolver's order until one connects, each for at most
// exchangeTimeout(); the handshake is bounded the same way and a failed one (not a timed-out one) is
// retried once. A time-out is told to the user as no response. The socket is non-blocking: its
// readers and writers wait through waitForConnection, so the attempt's cancel handle ends every wait
// on it, the connect and the handshake included. The connection is returned without a deadline
// (setConnectionDeadline). The caller releases it (SslConnPtr), which also closes the socket.
SSL* get_ssl_conn(SSL_CTX* ctx, const char* destination);

// How long connecting, the handshake and each answer may take: gSessionTimeout seconds (at least one).
[[nodiscard]] std::chrono::seconds exchangeTimeout();

// The bound of every wait on `conn` (its readers and writers, through waitForConnection): once it
// has passed they give up, telling the user there was no response. A connection from get_ssl_conn
// has none, and the tunnel keeps it so; an exchange sets one for its answer (httpReqSend,
// awaitAnswer).
void setConnectionDeadline(SSL* conn, Deadline deadline);
[[nodiscard]] Deadline connectionDeadline(const SSL* conn);

// Tells the user that the appliance gave no answer in time.
void reportNoResponse();

// Fills `buffer` with up to `size` bytes (not terminated). Returns `size` when full; the bytes read
// so far when the peer closed the TLS session or the TCP connection; 0 after any other TLS error
// (what was read is dropped); -1 for a null connection. Call again while it returns `size`.
int cv_ssl_read(SSL* conn, char* buffer, unsigned size);

// Makes sure the per-user CA bundle exists; `reset` non-zero deletes it first so it is rebuilt.
// Returns, when the file was created, 0 after appending the system-wide bundle (or when there is
// none: it is optional) or the status a failed shell copy would give (1 << 8) when that bundle could
// not be read; -1 when there is no bundle path (caBundlePath), no home directory of the user, or the
// file could not be created or written (a partly written file is removed so the next call rebuilds
// it); else 0. The bundle lives below the home directory of the user the client acts for and is
// reached without following links.
long verifyRootCAFile(int reset);

// The built-in root certificate: one PEM certificate, kBuiltinRootCertSize bytes.
std::string_view builtinRootCertificate();
// The names of the cipher table joined with ":" in table order.
std::string defaultCipherList();
// The bundle path for the current HOME; empty when HOME is not set or the path would not fit the
// kCaBundlePathSize-byte limit (a cut path would name another file).
std::string caBundlePath();

// How one SSL_read, SSL_write or SSL_connect ended; every reader and writer of the system classifies
// through here so the OpenSSL 3 form of an abrupt close (an error with "unexpected eof") and the
// older form (a system-call error without errno) are the same outcome.
enum class TlsIo {
  Data,       // bytes were transferred
  WantRead,   // nothing consumed; read again
  WantWrite,  // nothing consumed; the other direction must make progress first
  Closed,     // the peer closed the TLS session (close_notify)
  Eof,        // the TCP connection ended without a TLS close
  Syscall,    // a system-call error; errno tells which
  Failed,     // any other TLS error
};
// `ret` is the result of the OpenSSL call on `ssl`; classify right after it. Clear the error queue
// (ERR_clear_error) and errno before the call, so stale values cannot change the outcome.
[[nodiscard]] TlsIo classifyTlsIo(const SSL* ssl, int ret);
// OpenSSL's text for the first error on the queue, or the system error text when the queue is empty.
[[nodiscard]] std::string tlsErrorText();

// Waits until the connection's socket can make the progress that `io` (WantRead or WantWrite) asks
// for. False when the attempt's cancel handle was requested, the connection's deadline passed (told
// to the user as no response) or the wait failed (logged for `caller`).
[[nodiscard]] bool waitForConnection(SSL* conn, TlsIo io, const char* caller);

// Writes all `length` bytes to TLS, waiting on the socket when the TLS layer asks to. Failures are
// logged; false when not everything could be written.
[[nodiscard]] bool sslWriteAll(SSL* ssl, const char* data, int length);
