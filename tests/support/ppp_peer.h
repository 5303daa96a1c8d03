// The appliance's side of the tunnel with a PPP peer of its own: the built-in engine in the server
// role, with a tun interface in the appliance's network namespace. It assigns the client its
// address, routes what arrives to that namespace's networks, and so makes the tunnel a real IP link
// on a kernel without PPP.
//
//   auto peer = std::make_shared<cvtest::PppPeerLog>();
//   cvtest::PppPeerPlan plan;
//   plan.expectedRequest = cvtest::tunnelRequestText("token123", /*sync=*/false, cvtest::Framing::Escaped);
//   appliance.add(cvtest::pppPeerExchange(plan, peer));
//   ... peer->waitLinkUp() ... ping through the tunnel ... peer->endStatus() ...
//
// The units are read and written with the client's own codec (frame_codec.h), encoded straight into
// the peer's output buffer, so that as the benchmark's appliance the peer costs little beside the
// client; the test appliance's other exchanges (tunnel_peer.h) keep a codec written apart from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/test_appliance.h"
#include "tests/support/tunnel_peer.h"

namespace cvtest {

struct PppPeerPlan {
  Framing framing = Framing::Escaped;
  bool sync = false;
  // Silent from the start: no PPP frame is answered, so LCP never opens.
  bool silent = false;
  // The exact tunnel request expected; any other is answered with "400 Bad Request". Empty: not
  // checked.
  std::string expectedRequest;
  // The appliance's end of the link and the address it assigns to the client.
  std::string localAddress = "10.9.0.1";
  std::string clientAddress = "10.9.0.2";
  int mtu = 1280;
  // The tun interface's name (a pattern such as "cvapp%d" is allowed).
  std::string interfaceName = "cvapp%d";
  // A plain tun device, without segmentation and checksum offload.
  bool plainDevice = false;
  // TLS in the handler's thread, the PPP engine and the interface in a second one: as a benchmark's
  // appliance the peer then has about twice the room of a client that does both in one thread, so
  // that the client, not the peer, is what the benchmark measures.
  bool twoThreads = false;
  std::chrono::milliseconds limit{120000};
};

// What the peer saw of one tunnel. Safe to use from any thread.
class PppPeerLog {
 public:
  // True once IPCP is up and the interface configured; false when `timeout` passed first.
  bool waitLinkUp(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True once the peer's PPP link has ended (its end is then known).
  bool waitLinkEnded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True once the handler has returned.
  bool waitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  [[nodiscard]] bool requestMatched() const;
  [[nodiscard]] std::string interfaceName() const;
  // pppd's exit status for the peer's end of the link, and LCP's reason ("terminated by peer"
  // when the client's Terminate-Request was acknowledged, "lower layer down" when the connection
  // went first); nothing while the link runs.
  [[nodiscard]] std::optional<int> endStatus() const;
  [[nodiscard]] std::string endReason() const;
  [[nodiscard]] bool clientClosed() const;
  // The client's Terminate-Request arrived and was acknowledged before the connection ended.
  [[nodiscard]] bool terminateAcknowledged() const;
  // Packets the peer took from the client and handed to its interface.
  [[nodiscard]] uint64_t packetsFromClient() const;
  // The length of the longest unit (decoded) that came from the client; known once finished.
  [[nodiscard]] size_t longestUnitFromClient() const;

  // Drops the TCP connection without a TLS close, as a router between the two ends giving up.
  void drop();
  // Ends the link from the appliance's side: LCP's Terminate-Request, as an appliance's pppd sends
  // it when its administrator ends the session.
  void terminate();
  // From now on the peer reads what the client sends and answers nothing, as a hung appliance whose
  // TCP connection stays up.
  void fallSilent();

 private:
  friend class PppPeerSession;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requestMatched_ = false;
  bool linkUp_ = false;
  bool finished_ = false;
  bool clientClosed_ = false;
  bool dropRequested_ = false;
  bool terminateRequested_ = false;
  bool silent_ = false;
  bool terminateAcknowledged_ = false;
  std::string interfaceName_;
  std::optional<int> endStatus_;
  std::string endReason_;
  uint64_t packetsFromClient_ = 0;
  size_t longestUnitFromClient_ = 0;
};

// The test appliance's exchange that serves one tunnel with the PPP peer, recording into `log`.
[[nodiscard]] Exchange pppPeerExchange(PppPeerPlan plan, std::shared_ptr<PppPeerLog> log);

}  // namespace cvtest
