#include "core/session/tls_channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/fd_io.h"
#include "core/base/front_end.h"
#include "core/base/user_files.h"
#include "core/base/ossl_ptr.h"
#include "core/base/unique_fd.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/session/ciphers.h"

namespace {

// Generated at build time from core/session/builtin_ca.pem.
constexpr char kBuiltinRootCert[] =
#include "builtin_ca.inc"
    ;
static_assert(sizeof kBuiltinRootCert - 1 == kBuiltinRootCertSize,
              "the built-in root certificate must be exactly 1984 bytes of PEM");

// OpenSSL's error queue, as ERR_print_errors_fp would print it, to the front end's error stream.
void showTlsErrors() {
  ERR_print_errors_cb(
      [](const char* text, size_t length, void*) {
        frontEnd().showError(std::string_view(text, length));
        return 1;
      },
      nullptr);
}

short eventsFor(TlsIo io) { return io == TlsIo::WantWrite ? POLLOUT : POLLIN; }

// The deadline a connection carries, in its ex_data slot (freed with the connection).
int deadlineSlot() {
  static const int slot = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Deadline*>(ptr); });
  return slot;
}

// One wait on the connection's socket within its deadline.
WaitResult waitOnConnection(SSL* conn, TlsIo io) {
  return waitFor(SSL_get_fd(conn), eventsFor(io), connectionDeadline(conn), connectionCancel());
}

// Connects the non-blocking socket `fd` by `deadline`: Ready, Cancelled, TimedOut, or Failed with
// errno set.
WaitResult connectSocket(int fd, const SocketAddress& target, Deadline deadline) {
  if (connect(fd, target.get(), target.length) == 0) return WaitResult::Ready;
  if (errno != EINPROGRESS) return WaitResult::Failed;
  const WaitResult waited = waitFor(fd, POLLOUT, deadline, connectionCancel());
  if (waited != WaitResult::Ready) return waited;
  int err = 0;
  socklen_t length = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return WaitResult::Failed;
  if (err == 0) return WaitResult::Ready;
  errno = err;
  return WaitResult::Failed;
}

// One TLS handshake on a non-blocking connection, within the connection's deadline: Ready when it
// completed, Cancelled, TimedOut, or Failed.
WaitResult handshakeTls(SSL* ssl) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_connect(ssl);
    if (ret == 1) return WaitResult::Ready;
    const TlsIo io = classifyTlsIo(ssl, ret);
    if (io != TlsIo::WantRead && io != TlsIo::WantWrite) return WaitResult::Failed;
    const WaitResult waited = waitOnConnection(ssl, io);
    if (waited == WaitResult::Ready) continue;
    return waited == WaitResult::Cancelled || waited == WaitResult::TimedOut ? waited : WaitResult::Failed;
  }
}

// A socket connected to one of `addresses`, tried in order, each within `bound`; closed when none
// answered (the last failure told to the user) or the attempt was cancelled.
UniqueFd connectFirst(const std::vector<SocketAddress>& addresses, std::chrono::seconds bound,
                      const char* destination) {
  bool noSocket = false;
  int lastError = 0;
  bool timedOut = false;
  for (const SocketAddress& target : addresses) {
    // Close-on-exec: the pppd child and the scripts the client starts must not inherit the stream.
    // Non-blocking from the start: every wait on the connection (connect, handshake, answers) is one
    // the attempt's cancel handle can end.
    UniqueFd sock(socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    WaitResult result = WaitResult::Failed;
    if (sock) result = connectSocket(sock.get(), target, Deadline::after(bound));
    if (result == WaitResult::Ready) return sock;
    if (result == WaitResult::Cancelled) {
      CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s:connection to %s cancelled", "get_ssl_conn", destination);
      return {};
    }
    noSocket = !sock;
    timedOut = result == WaitResult::TimedOut;
    lastError = timedOut ? ETIMEDOUT : errno;
    // Only the last failure is the user's concern: an earlier address may fail where a later works.
    CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s:%s %s: %s", "get_ssl_conn", noSocket ? "socket for" : "connect to",
          addressText(target).c_str(), strerror(lastError));
  }
  if (timedOut) {
    reportNoResponse();
  } else {
    errno = lastError;
    cvperror(noSocket ? "ERROR: socket" : "ERROR: connect");
  }
  return {};
}

constexpr const char* kCaBundleSubdir = ".corvantisCerts/PUB_CERT";
constexpr mode_t kCaBundleDirMode = 0755;
constexpr mode_t kCaBundleMode = 0644;
// What the shell reported when the system-wide bundle could not be appended ("cat" ending with 1).
constexpr long kAppendFailedStatus = 1 << 8;
constexpr size_t kMaxBundleSize = 16 << 20;

// The bundle's directory, made when missing. Under sudo this is the user's home: every step is taken
// without following links and whatever is made belongs to the user.
struct BundleDir {
  UserDir home;
  UniqueFd dir;
};
std::optional<BundleDir> openBundleDir(bool create) {
  std::optional<UserDir> home = openHomeDir();
  if (!home) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:no home directory of the user for the CA bundle", __func__);
    return std::nullopt;
  }
  UniqueFd dir = openOwnedSubdir(*home, kCaBundleSubdir, create, kCaBundleDirMode);
  if (!dir) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot use %s/%s: %s", __func__, home->path.c_str(), kCaBundleSubdir,
          strerror(errno));
    return std::nullopt;
  }
  return BundleDir{std::move(*home), std::move(dir)};
}

// Appends the system-wide bundle (a file of the system, not of the user) to the new bundle. The
// bundle is optional: without one there is nothing to append, and nothing went wrong.
bool appendSystemBundle(int bundle) {
  UniqueFd system(open(kSystemCaBundle, O_RDONLY | O_CLOEXEC));
  if (!system) return errno == ENOENT;
  char block[8192];
  for (;;) {
    const ssize_t n = read(system.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (writeFully(bundle, block, static_cast<size_t>(n)) != 0) return false;
  }
}

// An existing bundle whose first line is not a certificate line gets the built-in certificate
// written right after that line.
void patchBundle(int fd, const std::string& path) {
  std::string head;
  char block[512];
  ssize_t n;
  while ((n = pread(fd, block, sizeof block, static_cast<off_t>(head.size()))) > 0) {
    head.append(block, static_cast<size_t>(n));
    if (head.find('\n') != std::string::npos) break;
  }
  if (head.empty()) return;
  const size_t eol = head.find('\n');
  const std::string_view firstLine = std::string_view(head).substr(0, eol == std::string::npos ? head.size() : eol + 1);
  if (firstLine.find("BEGIN CERTIFICATE") != std::string_view::npos) return;
  const off_t at = static_cast<off_t>(firstLine.size());
  if (pwrite(fd, kBuiltinRootCert, kBuiltinRootCertSize, at) != static_cast<ssize_t>(kBuiltinRootCertSize))
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot write the CA bundle %s: %s", __func__, path.c_str(), strerror(errno));
}

void freeInfoStack(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), CDeleter<freeInfoStack>>;

// The bundle's certificates and revocation lists put into the context's store, as the file loader
// of OpenSSL does, but read through the descriptor of a file that belongs to the user. False when
// nothing could be loaded.
bool loadBundle(SSL_CTX* ctx) {
  std::optional<BundleDir> where = openBundleDir(false);
  if (!where) return false;
  UniqueFd fd = openOwnedFile(where->dir.get(), kCaBundleName, O_RDONLY, where->home.owner);
  if (!fd) return false;
  std::string pem;
  char block[8192];
  for (ssize_t n; (n = read(fd.get(), block, sizeof block)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || pem.size() + static_cast<size_t>(n) > kMaxBundleSize) return false;
    pem.append(block, static_cast<size_t>(n));
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!infos) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++loaded;
    if (info->crl && X509_STORE_add_crl(store, info->crl) == 1) ++loaded;
  }
  return loaded > 0;
}

}  // namespace

std::chrono::seconds exchangeTimeout() { return std::chrono::seconds(std::max(gSessionTimeout, 1)); }

void setConnectionDeadline(SSL* conn, Deadline deadline) {
  if (!conn) return;
  if (auto* held = static_cast<Deadline*>(SSL_get_ex_data(conn, deadlineSlot()))) {
    *held = deadline;
  } else if (!deadline.isNever()) {
    auto* fresh = new Deadline(deadline);
    if (SSL_set_ex_data(conn, deadlineSlot(), fresh) != 1) delete fresh;
  }
}

Deadline connectionDeadline(const SSL* conn) {
  const auto* held = conn ? static_cast<const Deadline*>(SSL_get_ex_data(conn, deadlineSlot())) : nullptr;
  return held ? *held : Deadline::never();
}

void reportNoResponse() {
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", "no response from remote site for authentication request\n");
}

bool waitForConnection(SSL* conn, TlsIo io, const char* caller) {
  switch (waitOnConnection(conn, io)) {
    case WaitResult::Ready:
      return true;
    case WaitResult::Cancelled:
      CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s:cancelled", caller);
      return false;
    case WaitResult::TimedOut:
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:no progress within the exchange's time-out", caller);
      reportNoResponse();
      return false;
    default:
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:poll: %s (%d)", caller, std::strerror(errno), errno);
      return false;
  }
}

std::string_view builtinRootCertificate() { return {kBuiltinRootCert, kBuiltinRootCertSize}; }

std::string defaultCipherList() {
  std::string list;
  for (const char* name : cipherCmds) {
    if (!name) break;
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

std::string caBundlePath() {
  const char* home = getenv("HOME");
  if (!home) return {};
  std::string path = std::string(home) + "/" + kCaBundleDir + "/PUB_CERT/" + kCaBundleName;
  if (path.size() >= kCaBundlePathSize) return {};
  return path;
}

TlsIo classifyTlsIo(const SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_NONE:
      return ret > 0 ? TlsIo::Data : TlsIo::WantRead;
    case SSL_ERROR_WANT_READ:
      return TlsIo::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsIo::Closed;
    case SSL_ERROR_SYSCALL:
      return errno == 0 ? TlsIo::Eof : TlsIo::Syscall;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return TlsIo::Eof;
      return TlsIo::Failed;
    default:
      return TlsIo::Failed;
  }
}

std::string tlsErrorText() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return strerror(errno);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

SSL_CTX* sslInit(const char* cipherList) {
  OPENSSL_init_ssl(0, nullptr);
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    showTlsErrors();
    return nullptr;
  }
  // Names this OpenSSL no longer offers (RC4, triple DES, fixed ECDH) are skipped by the library;
  // a list with no usable name at all leaves OpenSSL's own default in place.
  std::string defaults = defaultCipherList();
  if (SSL_CTX_set_cipher_list(ctx.get(), cipherList ? cipherList : defaults.c_str()) != 1)
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:cipher list \"%s\" not usable; the library default stays", __func__,
          cipherList ? cipherList : defaults.c_str());
  ERR_clear_error();

  std::string path = caBundlePath();
  (void)verifyRootCAFile(0);
  if (path.empty() || !loadBundle(ctx.get())) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "failed load trusted CA root certificate from path [%s]", path.c_str());
    ctx.reset();
    showTlsErrors();
    return nullptr;
  }
  // The appliance's certificate may also come from a CA the host trusts (the system store,
  // SSL_CERT_FILE and SSL_CERT_DIR); without one, only the bundle is trusted.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:the system's trust store is not usable: %s", __func__,
          tlsErrorText().c_str());
  ERR_clear_error();
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // Older protocols are refused by name, whatever security level the host's configuration sets.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:cannot require TLS 1.2: %s", __func__, tlsErrorText().c_str());
    showTlsErrors();
    return nullptr;
  }
  return ctx.release();
}

SSL* get_ssl_conn(SSL_CTX* ctx, const char* destination) {
  if (!ctx) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s", "get_ssl_conn called with null SSL context");
    return nullptr;
  }
  if (!destination || !*destination) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "get_ssl_conn called with %s destination", destination ? "empty" : "null");
    return nullptr;
  }
  std::optional<Destination> dest = splitDestination(destination);
  if (!dest) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Invalid IPv6 address: %s", destination);
    return nullptr;
  }
  // A cut host would name another machine; refuse it instead.
  if (dest->host.size() > kMaxDestinationHost) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:host name longer than %zu characters", __func__, kMaxDestinationHost);
    return nullptr;
  }
  CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:port = \"%s\"", __func__, __LINE__, dest->port.c_str());
  CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:tmpAddr = \"%s\"", __func__, __LINE__, dest->host.c_str());

  const Resolution found = resolveDestination(*dest);
  if (found.status != 0) {
    CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:getaddrinfo = %d (%s)", __func__, __LINE__, found.status,
          gai_strerror(found.status));
    return nullptr;
  }
  if (found.addresses.empty()) {
    CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:no IPv4 or IPv6 address", __func__, __LINE__);
    return nullptr;
  }
  const std::chrono::seconds bound = exchangeTimeout();
  UniqueFd sock = connectFirst(found.addresses, bound, destination);
  if (!sock) return nullptr;

  SslConnPtr conn(SSL_new(ctx));
  BIO* bio = conn ? BIO_new_socket(sock.get(), BIO_CLOSE) : nullptr;
  if (!bio) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:cannot create the TLS connection: %s", __func__, tlsErrorText().c_str());
    ERR_clear_error();
    return nullptr;
  }
  (void)sock.release();  // the BIO owns the descriptor now
  SSL_set_bio(conn.get(), bio, bio);

  setConnectionDeadline(conn.get(), Deadline::after(bound));
  for (int attempt = 0;; ++attempt) {
    const WaitResult handshake = handshakeTls(conn.get());
    if (handshake == WaitResult::Ready) break;
    ERR_clear_error();
    if (handshake == WaitResult::Cancelled) {
      CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s:handshake with %s cancelled", __func__, destination);
      return nullptr;
    }
    // A peer that took the connection but does not answer would not answer a second try either.
    if (handshake == WaitResult::TimedOut) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:no handshake with %s within %lld s", __func__, destination,
            static_cast<long long>(bound.count()));
      reportNoResponse();
      return nullptr;
    }
    cvperror("ERROR: SSL_connect");
    if (attempt > 0) return nullptr;
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Retrying...");
  }
  // The exchange that uses the connection bounds its own answer; the tunnel has no bound.
  setConnectionDeadline(conn.get(), Deadline::never());
  return conn.release();
}

int cv_ssl_read(SSL* conn, char* buffer, unsigned size) {
  if (!conn) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Invalid SSL handle");
    return -1;
  }
  unsigned placed = 0;
  while (placed < size) {
    ERR_clear_error();
    errno = 0;
    unsigned room = size - placed;
    int n = SSL_read(conn, buffer + placed, room > INT_MAX ? INT_MAX : static_cast<int>(room));
    switch (classifyTlsIo(conn, n)) {
      case TlsIo::Data:
        placed += static_cast<unsigned>(n);
        CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:SSL Read returns %d bytes", __func__, n);
        break;
      case TlsIo::WantRead:
        CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "Looping to get more data");
        // A cancelled read is no complete answer: what was read is dropped.
        if (!waitForConnection(conn, TlsIo::WantRead, __func__)) return 0;
        break;
      case TlsIo::Eof:
      case TlsIo::Syscall:
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL Error - Premature close (%s)", strerror(errno));
        return static_cast<int>(placed);
      case TlsIo::Closed:
        if (errno != 0)
          CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:SSL Error - Zero return (%s)", __func__, strerror(errno));
        else
          CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:SSL Read Complete (%d bytes total)", __func__,
                static_cast<int>(placed));
        return static_cast<int>(placed);
      case TlsIo::WantWrite:
        if (!waitForConnection(conn, TlsIo::WantWrite, __func__)) return 0;
        break;
      case TlsIo::Failed:
        CVLOG(CVLOG_ERROR, CVLOG_TRAFFIC, "SSL Error - Unknown (%s)", tlsErrorText().c_str());
        ERR_clear_error();
        return 0;
    }
  }
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:%s: Exhausted buffer", __FILE_NAME__, __func__);
  return static_cast<int>(size);
}

bool sslWriteAll(SSL* ssl, const char* data, int length) {
  int done = 0;
  while (done < length) {
    ERR_clear_error();
    errno = 0;
    // With partial writes enabled on the connection a write may take only part; otherwise it is all
    // or nothing. A retry after WANT_* must repeat the same bytes, which data + done does.
    const int n = SSL_write(ssl, data + done, length - done);
    if (n > 0) {
      done += n;
      continue;
    }
    const TlsIo io = classifyTlsIo(ssl, n);
    switch (io) {
      case TlsIo::WantRead:
      case TlsIo::WantWrite:
        break;
      case TlsIo::Syscall:
        if (errno == EINTR) continue;
        [[fallthrough]];
      default:
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_write failed: %s", tlsErrorText().c_str());
        return false;
    }
    // Only a non-blocking socket gets here; wait until it can make progress.
    if (SSL_get_fd(ssl) < 0) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_write cannot complete: %d of %d bytes written", done, length);
      return false;
    }
    if (!waitForConnection(ssl, io, "SSL_write")) return false;
  }
  return true;
}

long verifyRootCAFile(int reset) {
  std::string path = caBundlePath();
  if (path.empty()) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:no usable CA bundle path (HOME unset or too long)", __func__);
    return -1;
  }
  std::optional<BundleDir> where = openBundleDir(true);
  if (!where) return -1;
  if (reset) (void)unlinkat(where->dir.get(), kCaBundleName, 0);
  bool created = false;
  UniqueFd fd = openOwnedFile(where->dir.get(), kCaBundleName, O_RDWR | O_CREAT, where->home.owner, kCaBundleMode,
                              &created);
  if (!fd) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot use the CA bundle %s: %s", __func__, path.c_str(), strerror(errno));
    return -1;
  }
  if (!created) {
    patchBundle(fd.get(), path);
    return 0;
  }
  // A file that could not be written whole is removed: left behind, it would start with a
  // certificate line and never be repaired.
  if (writeFully(fd.get(), kBuiltinRootCert, kBuiltinRootCertSize) != 0) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot write the CA bundle %s: %s", __func__, path.c_str(), strerror(errno));
    (void)unlinkat(where->dir.get(), kCaBundleName, 0);
    return -1;
  }
  return appendSystemBundle(fd.get()) ? 0 : kAppendFailedStatus;
}
