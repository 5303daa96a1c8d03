// The exit statuses pppd documents for the ways a link can end. The engine ends its links with the
// same numbers, so the client treats both kinds of link alike (which ends allow a reconnect and which
// stop the client).
#pragma once

namespace ppp {

enum PppdExit : int {
  kPppdExitOk = 0,                 // established, then ended at the peer's request
  kPppdExitUserRequest = 5,        // we were asked to stop
  kPppdExitNegotiationFailed = 10, // no network protocol came up
  kPppdExitPeerDead = 15,          // no answers to our Echo-Requests
  kPppdExitHangup = 16,            // the line below the link went away
  kPppdExitLoopback = 17,          // our own magic number kept coming back
};

}  // namespace ppp
