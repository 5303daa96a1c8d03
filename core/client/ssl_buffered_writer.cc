#include "core/client/ssl_buffered_writer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/client/frame_codec.h"
#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

namespace {

// The process-wide writer behind ssl_buffered_write and its siblings; used by one thread at a time.
SslBufferedWriter gTunnelWriter;

constexpr char kFlag = 0x7E;

bool sendRecords(SSL* ssl, const char* data, int length) {
  for (int done = 0; done < length;) {
    const int n = std::min(length - done, SslBufferedWriter::kRecordSize);
    if (!sslWriteAll(ssl, data + done, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool SslBufferedWriter::send(SSL* ssl, int length) {
  const bool sent = sendRecords(ssl, buffer_.data() + start_, length);
  start_ += length;
  if (!sent || start_ == end_) discard();
  return sent;
}

char* SslBufferedWriter::reserve(SSL* ssl, int length) {
  if (length < 0 || length > kCapacity) return nullptr;
  if (end_ + length > kCapacity) {
    const int held = end_ - start_;
    if (held + length <= kCapacity) {
      // What is held is less than a record (the full ones have left): moving it is cheaper than
      // sending it as a short record.
      std::memmove(buffer_.data(), buffer_.data() + start_, static_cast<size_t>(held));
      start_ = 0;
      end_ = held;
    } else if (!send(ssl, held)) {
      return nullptr;
    }
  }
  return buffer_.data() + end_;
}

int SslBufferedWriter::commit(SSL* ssl, int length) {
  end_ += std::clamp(length, 0, kCapacity - end_);
  while (end_ - start_ >= kRecordSize)
    if (!send(ssl, kRecordSize)) return -1;
  return length;
}

int SslBufferedWriter::write(SSL* ssl, const char* data, int length) {
  if (length < 0) return -1;
  if (length > kCapacity) {
    // Larger than the buffer can ever hold: it goes out on its own, behind what is buffered.
    if (flush(ssl) < 0 || !sendRecords(ssl, data, length)) return -1;
    return length;
  }
  char* out = reserve(ssl, length);
  if (!out) return -1;
  std::memcpy(out, data, static_cast<size_t>(length));
  return commit(ssl, length);
}

int SslBufferedWriter::writeUnit(SSL* ssl, bool escaped, const char* payload, int length) {
  if (length < 0) return -1;
  if (length <= kCapacity - kLengthPrefixSize &&
      (escaped ? escapedUnitCapacity(length) : length + kLengthPrefixSize) <= kCapacity) {
    char* out = reserve(ssl, escaped ? escapedUnitCapacity(length) : length + kLengthPrefixSize);
    if (!out) return -1;
    const int n = escaped ? encode_packet(payload, length, out) : encode_packet_simple(payload, length, out);
    return commit(ssl, n) < 0 ? -1 : n;
  }
  // A unit whose encoding may not fit the buffer: only a long sync-mode frame (frames merged by the
  // pseudo-terminal) gets here.
  if (!escaped) {
    const auto n = static_cast<uint32_t>(length);
    const char prefix[kLengthPrefixSize] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                            static_cast<char>(n >> 8), static_cast<char>(n)};
    if (write(ssl, prefix, kLengthPrefixSize) < 0 || write(ssl, payload, length) < 0) return -1;
    return length + kLengthPrefixSize;
  }
  // The body is escaped piece by piece between the unit's own two flags; each piece's flags are
  // dropped.
  if (write(ssl, &kFlag, 1) < 0) return -1;
  int total = 2;
  for (int at = 0; at < length; at += kRecordSize) {
    const int piece = std::min(kRecordSize, length - at);
    char* out = reserve(ssl, escapedUnitCapacity(piece));
    if (!out) return -1;
    const int body = encode_packet(payload + at, piece, out) - 2;
    std::memmove(out, out + 1, static_cast<size_t>(body));
    if (commit(ssl, body) < 0) return -1;
    total += body;
  }
  if (write(ssl, &kFlag, 1) < 0) return -1;
  return total;
}

int SslBufferedWriter::flush(SSL* ssl) {
  const int held = bufferedLength();
  if (held == 0) return 0;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:Writing %d bytes of data to server", "ssl_buffered_flush", held);
  return send(ssl, held) ? held : -1;
}

int ssl_buffered_write(SSL* ssl, const char* data, int length) { return gTunnelWriter.write(ssl, data, length); }

int ssl_buffered_flush(SSL* ssl) { return gTunnelWriter.flush(ssl); }

void ssl_buffered_reset() { gTunnelWriter.discard(); }

int ssl_buffered_length() { return gTunnelWriter.bufferedLength(); }
