#include "core/client/tunnel_tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

namespace {

constexpr std::chrono::milliseconds kWriteRoomWait{2000};
constexpr std::string_view kRefusalStart = "HTTP/";
constexpr const char* kSessionExpired = "Connection failed: Session is invalid or expired";

}  // namespace

TunnelRequestSend openTunnel(SSL* ssl, const SessionToken& token) {
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL,
            gSettings.pppFrameEncoded != 0 ? "Using old PPP frame encoding mechanism"
                                           : "Using new PPP frame encoding mechanism");
  const TunnelRequestSend sent = sendTunnelRequest(ssl, token);
  switch (sent) {
    case TunnelRequestSend::Sent:
      break;
    case TunnelRequestSend::NotComposed:
      // The same token would fail every later attempt the same way.
      gShouldDisconnect.store(true);
      break;
    case TunnelRequestSend::NotSent:
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:the tunnel request could not be sent", "mainLoop");
      break;
  }
  return sent;
}

void announceTunnel() {
  const bool chosenByServer =
      gSettings.pppMode != 0 && gClientCapabilities.syncSupported && gClientCapabilities.asyncSupported;
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Using PPP %s mode%s ", isPppSyncEnabled() ? "sync" : "async",
            chosenByServer ? " (chosen by server)" : "");
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Connecting tunnel...");
}

void prepareTunnelSocket(SSL* ssl) {
  const int sock = SSL_get_fd(ssl);
  // PPP frames are small and often wait for an answer (LCP, TCP acknowledgements inside the
  // tunnel): without this the kernel holds them back for up to a round trip to coalesce segments,
  // which stalls interactive traffic and caps bulk throughput.
  int one = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    cvperror("setsockopt: unable to set TCP_NODELAY");
  // A TLS read must never wait inside OpenSSL while the local side has data: on a non-blocking
  // socket a record that has not fully arrived, and a record without application data (a TLS 1.3
  // session ticket or key update), hand control back to the wait on both descriptors.
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) cvperror("fcntl: unable to set O_NONBLOCK");
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
}

void acknowledgeAtOnce(SSL* ssl) {
  const int one = 1;
  // Only speed depends on it: a socket that refuses (not TCP) is simply left as it is.
  (void)setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

TunnelRead readTunnel(SSL* ssl, char* buffer, int size, int* length) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl, buffer, size);
    if (n > 0) {
      *length = n;
      CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:Read %d bytes from server", "mainLoop", n);
      return TunnelRead::Data;
    }
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:SSL read  %d\n", "mainLoop", n);
    switch (classifyTlsIo(ssl, n)) {
      case TlsIo::Data:
      case TlsIo::WantRead:
        // No application data yet: a record still arriving, or one that only carried TLS's own
        // business. Back to the wait, where the local side's data is not kept waiting.
        return TunnelRead::NoData;
      case TlsIo::WantWrite: {
        pollfd out{SSL_get_fd(ssl), POLLOUT, 0};
        // A cancel request is acted on at the next wait for input.
        if (waitForAny(std::span(&out, 1), Deadline::after(kWriteRoomWait), connectionCancel()) ==
            WaitResult::Cancelled)
          return TunnelRead::NoData;
        continue;
      }
      case TlsIo::Syscall:
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TunnelRead::NoData;
        cvperror("SSL_read SYSCALL");
        return TunnelRead::Broken;
      case TlsIo::Eof:
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_read SYSCALL: %s", "the connection ended without a TLS close");
        return TunnelRead::Broken;
      case TlsIo::Closed:
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_read ZERO RETURN");
        return TunnelRead::Broken;
      case TlsIo::Failed:
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_read ERRORSSL");
        CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "mainLoop", tlsErrorText().c_str());
        ERR_clear_error();
        return TunnelRead::Broken;
    }
  }
}

bool isTunnelRefusal(const char* data, int length) {
  return length >= static_cast<int>(kRefusalStart.size()) &&
         memcmp(data, kRefusalStart.data(), kRefusalStart.size()) == 0;
}

void reportTunnelRefusal(const char* data, int length) {
  char line[512];
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), sizeof line - 1);
  memcpy(line, data, n);
  line[n] = '\0';
  int code = 0;
  char reason[129] = "";
  (void)sscanf(line, "%*s %d %128[^\r\n]", &code, reason);
  if (code == 407) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: %s", kSessionExpired);
    frontEnd().notifyAuthFailure(kSessionExpired);
    return;
  }
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Connection failed: %s (%d)", reason, code);
  char notice[192];
  snprintf(notice, sizeof notice, "Connection failed: %s (%d)", reason, code);
  frontEnd().notifyAuthFailure(notice);
}
