// Coalescing of the tunnel's TLS writes.
//
// pppd hands over small frames. Sending each as its own TLS record would cost a record header, a MAC
// and often a TCP segment per frame, so the relay loop encodes its units straight into this buffer
// and the buffer goes to TLS in whole records: each time a full record's worth (16 KiB) is buffered,
// and the rest whenever the relay loop finds no input ready. While traffic flows, many frames share
// one record, and a record leaves as soon as it is full, while its bytes are still in the cache.
#pragma once

#include <openssl/types.h>

#include <array>

class SslBufferedWriter {
 public:
  static constexpr int kCapacity = 65536;
  // The most handed to TLS in one write: one record of TLS's largest size. Larger writes gain
  // nothing (TLS cuts them into records anyway) but hold back the first record until all are ready.
  static constexpr int kRecordSize = 16384;

  // Appends `length` bytes. Returns `length`, or -1 when a send failed (the tunnel is then broken
  // and what was buffered is dropped). Data larger than the buffer goes out on its own.
  int write(SSL* ssl, const char* data, int length);
  // Encodes one unit of `length` payload bytes into the buffer, escaped or length-prefixed (see
  // frame_codec.h), with no copy in between. Returns the unit's encoded length, or -1 when a send
  // failed.
  int writeUnit(SSL* ssl, bool escaped, const char* payload, int length);
  // Sends what is buffered and empties the buffer. Returns the bytes sent (0 when there was
  // nothing), or -1 when a TLS write failed.
  int flush(SSL* ssl);
  // Forgets what is buffered, e.g. when a tunnel ended without a flush.
  void discard() noexcept { start_ = end_ = 0; }
  [[nodiscard]] int bufferedLength() const noexcept { return end_ - start_; }

  // Room for `length` bytes (at most kCapacity) after what is buffered, for a caller that writes
  // them in place; makes room first when needed. Null when a send failed. commit() then appends the
  // bytes written there (at most `length`) and sends every full record; it returns -1 when a send
  // failed.
  [[nodiscard]] char* reserve(SSL* ssl, int length);
  int commit(SSL* ssl, int length);

 private:
  // Sends [start_, start_ + length) in writes of at most one record.
  bool send(SSL* ssl, int length);

  // Buffered bytes not yet sent are [start_, end_): full records leave from the front, so
  // what is left behind them is moved to the start only when room runs out.
  int start_ = 0;
  int end_ = 0;
  std::array<char, kCapacity> buffer_;
};

// A process-wide writer for callers that keep no writer of their own (the relay loop has its own).
int ssl_buffered_write(SSL* ssl, const char* data, int length);
int ssl_buffered_flush(SSL* ssl);
// Drops what the process-wide writer holds; a tunnel that ended without a flush must not hand its
// frames to the next one.
void ssl_buffered_reset();
[[nodiscard]] int ssl_buffered_length();
