// The appliance's side of a tunnel, shared by both data paths (pppd on a pseudo-terminal, and the
// built-in PPP engine on a tun device): the connection's socket settings, reads that never wait
// inside OpenSSL, and the appliance's refusal of the tunnel.
#pragma once

#include <openssl/types.h>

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
