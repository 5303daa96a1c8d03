// The data path of the built-in PPP engine: IP packets on a tun device, PPP in the engine, its
// frames as units on the TLS connection to the appliance, in one thread with one wait, the way the
// relay loop carries pppd's bytes. It acts on the same pending-signal flags and the same cancel
// handle, counts into gTxBytes and gRxBytes, and brings the link's network configuration up and
// down in-process (hooks.h) where pppd would run its hook scripts.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>

#include "core/client/relay_loop.h"  // RelayEnd
#include "core/ppp/config.h"

class SessionToken;
namespace ppp {
class TunDevice;
}

// The engine's settings for this host's links, as pppd gets them from the project's options file
// and the command line the client gives it: client role, the session's PPP mode, gSettings.mtu as
// MTU and MRU, IPV6CP with the session's IPv6 support; the LCP timers and limits that
// /etc/ppp/options and the peers file set (Debian's defaults where they set none, or are missing).
[[nodiscard]] ppp::PppConfig builtinPppConfig();

// Runs the tunnel over `tun`. `token` opens the tunnel and goes to the recurring EPC check. Returns
// when the link has ended, with the network configuration of the link undone on every path. The
// engine's end is reported as pppd's exit status would be (handleLinkEnd): a link that ends
// because the appliance's connection broke leaves no status, as a pppd ended by the driver does.
[[nodiscard]] RelayEnd tunRelayLoop(ppp::TunDevice& tun, const SessionToken& token, SSL* ssl);

// True when `packet` (an IP packet from the appliance) is an IPv4 UDP answer from port 53 with a
// non-zero DNS response code. In preferRemote mode such answers are not passed to the host, so its
// resolver moves on to the local DNS servers, as the pseudo-terminal relay does with pppd's frames.
// Fragments after the first and anything too short to hold the answer's flags are not such answers.
[[nodiscard]] bool isDnsErrorPacket(std::span<const uint8_t> packet);

namespace tun_relay_internal {

// How long a stopped link waits for the peer's Terminate-Ack before it ends anyway, adjustable for
// tests. The engine itself gives up after its own restarts (two requests three seconds apart).
struct Timing {
  int terminateWaitMs = 10000;
};
Timing& timing();

}  // namespace tun_relay_internal
