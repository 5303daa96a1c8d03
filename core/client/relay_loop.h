// The tunnel's data path: after pppd has been started on the pseudo-terminal and a fresh TLS
// connection to the appliance has been accepted, mainLoop opens the tunnel on that connection and
// copies pppd's bytes to and from it, one thread, one wait on both descriptors. It is also where the
// pending-signal flags are acted on (signals.h), between waits.
#pragma once

#include <openssl/types.h>

#include <cstddef>

class SessionToken;

// How the tunnel ended; the rest of the outcome is left in gShouldDisconnect, gPppdExitStatus,
// g_pppd_pid and the client state.
enum class RelayEnd {
  // A stop request, pppd's own end or gShouldDisconnect: what was buffered has been sent and pppd
  // was waited for (and killed after the waits ran out).
  Orderly,
  // The link broke: a TLS error or close, a failed TLS write, an exceptional condition, a short
  // write to pppd, a failed wait, or a failed read from pppd (pppd has then been reaped when it was
  // ending). gShouldDisconnect is left as it was, so the front end may reconnect.
  LinkFailure,
  // The appliance answered the tunnel request with an HTTP status line. gShouldDisconnect is set.
  Refused,
  // No tunnel request could be formed from the session token (it cannot be decrypted or is too
  // long); another attempt would fail the same way. gShouldDisconnect is set.
  NoRequest,
};

// Runs the tunnel. `master` and `slave` are the pseudo-terminal pair whose slave pppd uses; the
// parent's copy of `slave` is closed here. `token` opens the tunnel and goes to the recurring EPC
// check. Returns when the link has ended.
[[nodiscard]] RelayEnd mainLoop(int master, int slave, const SessionToken& token, SSL* ssl);

// The longest unit made of pppd's bytes in async mode: an MTU-sized frame and its framing.
inline constexpr int kMaxPppdUnit = 1504;

// In async mode pppd's line carries one byte stream without frame boundaries, read in large blocks;
// each block is sent as consecutive units of at most kMaxPppdUnit bytes. Returns the length of the
// next unit of the `length` bytes at `data`: all of them when they fit, else up to and including
// the last 7E flag within kMaxPppdUnit bytes (so units end where pppd's frames do), else
// kMaxPppdUnit.
[[nodiscard]] int nextPppdUnitLength(const char* data, int length);

// Hands `length` bytes of pppd's line to onUnit(const char* unit, int length) as the appliance gets
// them: a sync-mode frame whole, an async-mode block cut by nextPppdUnitLength. Stops at the first
// unit onUnit answers false for, and returns false then.
template <class OnUnit>
bool forEachPppdUnit(const char* data, int length, bool sync, OnUnit&& onUnit) {
  for (int at = 0; at < length;) {
    const int unit = sync ? length - at : nextPppdUnitLength(data + at, length - at);
    if (!onUnit(data + at, unit)) return false;
    at += unit;
  }
  return true;
}

// True when `unit` (a unit as the appliance sent it to pppd) is an IPv4 UDP answer from port 53 with
// a non-zero DNS response code. In preferRemote mode such answers are not passed to pppd, so the
// host's resolver moves on to the local DNS servers. Anything that cannot be read as such an answer
// within `length` bytes (another protocol, a broken escape, a unit too short) is not one.
[[nodiscard]] bool isDnsErrorAnswer(const unsigned char* unit, int length);

// A TLS write to a connection the appliance has reset must fail with EPIPE rather than end the
// client. Installs a handler that does nothing for SIGPIPE when the signal still has its default
// action. A handler rather than SIG_IGN: an ignored signal stays ignored across exec, and pppd and the
// scripts the client starts must get the default action; a host process that already handles
// SIGPIPE (the Java VM) keeps its own handler.
void catchSigpipe();

namespace relay_internal {

// The waits of the relay loop's end, adjustable so tests need not wait a minute.
struct Timing {
  int pppdKillWaits = 60;      // waits for pppd after a stop request before SIGKILL
  int pppdWaitMs = 1000;       // length of one of those waits
  int lineErrorReapMs = 5000;  // how long a failed line waits for pppd's exit status
};
Timing& timing();

}  // namespace relay_internal
