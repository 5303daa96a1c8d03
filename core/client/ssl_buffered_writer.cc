#include "core/client/ssl_buffered_writer.h"

#include <openssl/ssl.h>

#include <cstring>

#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

namespace {

// The process-wide writer behind ssl_buffered_write and its siblings; used by one thread at a time.
SslBufferedWriter gTunnelWriter;

}  // namespace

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
