// The appliance's side of a tunnel, shared by both data paths (pppd on a pseudo-terminal, and the
// built-in PPP engine on a tun device): the connection's socket settings, reads that never wait
// inside OpenSSL, and the appliance's refusal of the tunnel.
#pragma once

#include <openssl/types.h>

#include "core/client/frame_codec.h"
#include "core/client/settings.h"
#include "core/session/tunnel_request.h"

class SessionToken;

// Sends the tunnel-opening request for this session (telling the user which unit encoding the
// appliance chose). When no request can be formed from the token, gShouldDisconnect is set:
// another attempt would fail the same way.
[[nodiscard]] TunnelRequestSend openTunnel(SSL* ssl, const SessionToken& token);

// "Using PPP sync mode (chosen by server) " and "Connecting tunnel...", once the tunnel is open.
void announceTunnel();

// TCP_NODELAY, a non-blocking socket and no automatic retries inside OpenSSL, so that one wait can
// watch the connection and the local side together. Failures are reported and the tunnel goes on.
void prepareTunnelSocket(SSL* ssl);

// Has the kernel acknowledge what arrives on the connection at once rather than on its delayed-ACK
// timer. A sender with Nagle's algorithm on (the default for a server socket) holds the short tail
// of a write (the end of a TLS record, often) until its earlier short segment is acknowledged, so
// a delayed acknowledgement stalls the whole down-link for the timer's length, again and again.
// The kernel falls back to delaying by itself, so a relay asks again after every pass of reads that
// brought data.
void acknowledgeAtOnce(SSL* ssl);

enum class TunnelRead {
  Data,    // *length bytes of application data are in the buffer
  NoData,  // nothing to take now (a record still arriving, or TLS's own business); wait again
  Broken,  // the connection failed or the appliance closed it (logged)
};
// One TLS read of at most `size` bytes into `buffer`, classified and logged as the relay loop
// has always done.
[[nodiscard]] TunnelRead readTunnel(SSL* ssl, char* buffer, int size, int* length);

// The appliance answers a tunnel request it refuses with an HTTP status line instead of PPP: true
// when `data` (the first data read from the tunnel) starts so.
[[nodiscard]] bool isTunnelRefusal(const char* data, int length);
// Tells the user (and the front end) why the appliance refused: the session expired (407) or the
// status and reason it gave.
void reportTunnelRefusal(const char* data, int length);

// The appliance's units as a relay reads them: one TLS read into the caller's buffer, the refusal
// check on the first data, gRxBytes, and the session's unit decoder (its state kept across reads).
// A relay either takes a chunk's units all at once (read), or one at a time as its local side can
// take them (readChunk, then nextUnit until it gives 0; the chunk stays in the network buffer until
// then). The buffers are the caller's and must outlive the reader.
class TunnelUnitReader {
 public:
  enum class Read {
    Units,    // the read's units are ready (possibly none: a unit may span reads)
    NoData,   // nothing to read now
    Broken,   // the connection failed, or the caller's onUnit gave up
    Refused,  // the appliance refused the tunnel (reported; gShouldDisconnect is set)
  };

  TunnelUnitReader(SSL* ssl, char* network, int networkSize, char* reassembly)
      : ssl_(ssl), network_(network), networkSize_(networkSize), reassembly_(reassembly) {}

  // One TLS read; on Units its units come from nextUnit. Only after the last of them may the next
  // chunk be read.
  [[nodiscard]] Read readChunk() {
    int n = 0;
    switch (readTunnel(ssl_, network_, networkSize_, &n)) {
      case TunnelRead::Data:
        break;
      case TunnelRead::NoData:
        return Read::NoData;
      case TunnelRead::Broken:
        return Read::Broken;
    }
    // Only the first data can be the tunnel request's answer; later the same bytes are PPP data.
    if (firstRead_ && isTunnelRefusal(network_, n)) {
      reportTunnelRefusal(network_, n);
      gShouldDisconnect.store(true);
      return Read::Refused;
    }
    firstRead_ = false;
    gRxBytes.fetch_add(n);
    decoder_.resumeOffset = 0;
    chunkLength_ = n;
    return Read::Units;
  }

  // The next unit of the chunk: its length, with *unit pointing at it in one of the buffers (valid
  // until the next call; it may be written to), or 0 once the chunk is used up.
  [[nodiscard]] int nextUnit(char** unit) {
    if (chunkLength_ == 0) return 0;
    const int length = decode_(network_, chunkLength_, reassembly_, &decoder_.partialLength, &decoder_.resumeOffset,
                               &decoder_.escapePending, &decoder_.recordLength, unit);
    if (length == 0) chunkLength_ = 0;
    return length;
  }
  // Units of the last chunk are still to come from nextUnit.
  [[nodiscard]] bool chunkPending() const { return chunkLength_ > 0; }

  // readChunk, then onUnit(char* unit, int length) for every unit, while it answers true.
  template <class OnUnit>
  [[nodiscard]] Read read(OnUnit&& onUnit) {
    const Read result = readChunk();
    if (result != Read::Units) return result;
    char* unit = nullptr;
    while (const int length = nextUnit(&unit)) {
      if (!onUnit(unit, length)) {
        chunkLength_ = 0;
        return Read::Broken;
      }
    }
    return Read::Units;
  }

 private:
  using DecodeFn = int (*)(const char*, int, char*, int*, int*, int*, int*, char**);

  SSL* const ssl_;
  char* const network_;
  const int networkSize_;
  char* const reassembly_;
  const DecodeFn decode_ = gSettings.pppFrameEncoded != 0 ? decode_packet : decode_packet_simple;
  FrameDecoderState decoder_;
  int chunkLength_ = 0;
  bool firstRead_ = true;
};
