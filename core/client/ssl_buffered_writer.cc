#include "core/client/ssl_buffered_writer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

namespace {

SslBufferedWriter gTunnelWriter;

}  // namespace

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
    short events = 0;
    switch (classifyTlsIo(ssl, n)) {
      case TlsIo::WantRead:
        events = POLLIN;
        break;
      case TlsIo::WantWrite:
        events = POLLOUT;
        break;
      case TlsIo::Syscall:
        if (errno == EINTR) continue;
        [[fallthrough]];
      default:
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_write failed: %s", tlsErrorText().c_str());
        return false;
    }
    // Only a non-blocking socket gets here; wait until it can make progress.
    const int fd = SSL_get_fd(ssl);
    if (fd < 0) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_write cannot complete: %d of %d bytes written", done, length);
      return false;
    }
    pollfd waitFor{fd, events, 0};
    if (poll(&waitFor, 1, -1) < 0 && errno != EINTR) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "SSL_write poll: %s (%d)", std::strerror(errno), errno);
      return false;
    }
  }
  return true;
}

int SslBufferedWriter::send(SSL* ssl) {
  const int length = bufferedLength_;
  bufferedLength_ = 0;
  if (length == 0) return 0;
  return sslWriteAll(ssl, buffer_.data(), length) ? length : -1;
}

int SslBufferedWriter::write(SSL* ssl, const char* data, int length) {
  if (length < 0) return -1;
  if (bufferedLength_ + length > kFlushThreshold && send(ssl) < 0) return -1;
  if (length > kCapacity) {
    // Larger than the buffer can ever hold: it goes out on its own.
    return sslWriteAll(ssl, data, length) ? length : -1;
  }
  std::memcpy(buffer_.data() + bufferedLength_, data, static_cast<size_t>(length));
  bufferedLength_ += length;
  return length;
}

int SslBufferedWriter::flush(SSL* ssl) {
  if (bufferedLength_ == 0) return 0;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:Writing %d bytes of data to server", "ssl_buffered_flush", bufferedLength_);
  return send(ssl);
}

int ssl_buffered_write(SSL* ssl, const char* data, int length) { return gTunnelWriter.write(ssl, data, length); }

int ssl_buffered_flush(SSL* ssl) { return gTunnelWriter.flush(ssl); }

void ssl_buffered_reset() { gTunnelWriter.discard(); }

int ssl_buffered_length() { return gTunnelWriter.bufferedLength(); }
