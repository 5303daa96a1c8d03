// Coalescing of the tunnel's TLS writes.
//
// pppd hands over one small frame per read. Sending each as its own TLS record would cost a record
// header, a MAC and often a TCP segment per frame, so the relay loop appends the encoded units here
// and flushes whenever it finds no input ready: while traffic flows, many frames share one record.
#pragma once

#include <openssl/types.h>

#include <array>

class SslBufferedWriter {
 public:
  static constexpr int kCapacity = 65536;
  // A buffered write stays below 64 KiB.
  static constexpr int kFlushThreshold = 65530;

  // Appends `length` bytes; when they would take the buffer past kFlushThreshold, what is buffered
  // is sent first. Returns `length`, or -1 when that send failed (the tunnel is then broken and the
  // data is dropped).
  int write(SSL* ssl, const char* data, int length);
  // Sends what is buffered with one TLS write and empties the buffer. Returns the bytes sent (0 when
  // there was nothing), or -1 when the TLS write failed.
  int flush(SSL* ssl);
  // Forgets what is buffered, e.g. when a tunnel ended without a flush.
  void discard() noexcept { bufferedLength_ = 0; }
  [[nodiscard]] int bufferedLength() const noexcept { return bufferedLength_; }

 private:
  int send(SSL* ssl);

  int bufferedLength_ = 0;
  std::array<char, kCapacity> buffer_;
};

// A process-wide writer for callers that keep no writer of their own (the relay loop has its own).
int ssl_buffered_write(SSL* ssl, const char* data, int length);
int ssl_buffered_flush(SSL* ssl);
// Drops what the process-wide writer holds; a tunnel that ended without a flush must not hand its
// frames to the next one.
void ssl_buffered_reset();
[[nodiscard]] int ssl_buffered_length();
