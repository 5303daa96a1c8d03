// A PPP endpoint as a pure state machine: no descriptors, no clock, no threads.
//
// The owner feeds it what arrives from the session (receiveUnit), the IP packets the host sends
// (sendPacket) and the passing of time (tick, at or after nextDeadline); the engine answers through
// its PppSink, synchronously and from inside those calls: units to send to the peer, IP packets for
// the host, and the link's events. Every unit it emits is one PPP frame, ready for the session's
// frame encoder: in async mode an HDLC-framed, escaped frame with its FCS and both flags, in sync
// mode the bare frame.
//
// The data path does not allocate: buffers are sized once, from the configuration, when the engine
// is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ppp/config.h"
#include "core/ppp/exit_status.h"
#include "core/ppp/hdlc.h"
#include "core/ppp/ipcp.h"
#include "core/ppp/ipv6cp.h"
#include "core/ppp/lcp.h"

namespace ppp {

// Bytes in front of every unit handed to PppSink::sendUnit that the sink may overwrite, so a length
// prefix can be put in place without copying the unit.
inline constexpr size_t kUnitHeadroom = 8;

struct IpUp {
  Ipv4 local = 0;
  Ipv4 peer = 0;
  Ipv4 dns[2] = {0, 0};  // 0: the peer named none
  uint16_t mtu = 0;      // for the interface: our MTU, or the peer's MRU when that is smaller
};

struct Ipv6Up {
  InterfaceId local = 0;
  InterfaceId peer = 0;
  uint16_t mtu = 0;
};

struct LinkEnd {
  int pppdStatus = kPppdExitNegotiationFailed;  // the exit status pppd would have ended with
  const char* reason = "";                      // what LCP last said about it, for the log
};

class PppSink {
 public:
  virtual ~PppSink() = default;
  // One frame for the peer. The span is the engine's and valid until the call returns; the
  // kUnitHeadroom bytes before it may be overwritten.
  virtual void sendUnit(std::span<uint8_t> unit) = 0;
  // An IPv4 or IPv6 packet from the peer for the host; valid until the call returns.
  virtual void deliverPacket(Bytes packet) = 0;
  // IPCP and IPV6CP coming up and going down. A down always follows its up before linkDown.
  virtual void ipUp(const IpUp& up) = 0;
  virtual void ipDown() = 0;
  virtual void ipv6Up(const Ipv6Up& up) = 0;
  virtual void ipv6Down() = 0;
  // The link has ended for good; the engine does nothing more.
  virtual void linkDown(const LinkEnd& end) = 0;
};

class PppEngine final : private FsmOutput, private LcpEvents, private NcpEvents {
 public:
  struct Stats {
    uint64_t unitsIn = 0;
    uint64_t framesIn = 0;        // frames that reached the protocols
    uint64_t packetsIn = 0;       // IP packets delivered to the host
    uint64_t packetsOut = 0;      // IP packets sent to the peer
    uint64_t badFrames = 0;       // bad check sequence, aborted, runt, malformed header
    uint64_t tooLong = 0;         // frames beyond the largest we take
    uint64_t discarded = 0;       // frames for a protocol that is not running (yet)
    uint64_t dropped = 0;         // IP packets from the host that could not be sent
    uint64_t protocolRejects = 0; // Protocol-Rejects sent
  };

  // The sink must outlive the engine. It may not call back into the engine from its methods.
  PppEngine(PppConfig config, PppSink& sink);
  PppEngine(const PppEngine&) = delete;
  PppEngine& operator=(const PppEngine&) = delete;

  // The line is there: LCP starts negotiating (its first Configure-Request goes out at once).
  void start(TimePoint now);
  // One unit from the session: a stretch of the HDLC byte stream (async) or one frame (sync).
  // Units before start() and after the link's end are ignored.
  void receiveUnit(Bytes unit, TimePoint now);
  // An IP packet from the host. False when it was dropped: its protocol is not up, it is not IPv4 or
  // IPv6, or it is larger than the engine's buffers.
  bool sendPacket(Bytes packet);
  // Runs the timers that are due.
  void tick(TimePoint now);
  [[nodiscard]] std::optional<TimePoint> nextDeadline() const;
  // The user's stop: LCP sends Terminate-Requests and the link ends with the peer's Terminate-Ack
  // or after max-terminate restarts, with pppd's status for a stop request.
  void close(TimePoint now);
  // The session under the link is gone: the link ends at once.
  void lowerDown();

  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] bool ipv4Up() const { return ipv4Up_; }
  [[nodiscard]] bool ipv6Up() const { return ipv6Up_; }
  // The largest IP packet the peer takes (its MRU capped by our MTU); 1500 before LCP agreed.
  [[nodiscard]] uint16_t mtu() const;
  [[nodiscard]] const Stats& stats() const { return stats_; }
  [[nodiscard]] const PppConfig& config() const { return config_; }
  [[nodiscard]] Fsm::State lcpState() const { return lcp_.fsm().state(); }
  [[nodiscard]] Fsm::State ipcpState() const { return ipcp_.fsm().state(); }
  [[nodiscard]] Fsm::State ipv6cpState() const { return ipv6cp_.fsm().state(); }

 private:
  // FsmOutput
  void sendControl(uint16_t protocol, uint8_t code, uint8_t id, Bytes data) override;
  // LcpEvents and NcpEvents
  void lcpUp(TimePoint now) override;
  void lcpDown() override;
  void lcpFinished() override;
  void lcpFailure(int status) override;
  void lcpProtocolRejected(uint16_t protocol, TimePoint now) override;
  void ncpUp(uint16_t protocol, TimePoint now) override;
  void ncpDown(uint16_t protocol) override;
  void ncpFinished(uint16_t protocol, TimePoint now) override;
  uint32_t random32() override;

  void handleFrame(Bytes frame, TimePoint now);
  void sendProtocolReject(uint16_t protocol, Bytes info);
  void emit(size_t length);
  void resetFraming();
  void end(const char* reason);

  PppConfig config_;
  PppSink& sink_;
  const size_t maxFrame_;   // longest frame taken from the peer, header included
  const size_t maxPacket_;  // longest IP packet taken from the host
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> out_;
  std::optional<AsyncDeframer> deframer_;
  AsyncEncoder controlEncoder_;  // LCP configuration packets always go out with every control character escaped
  AsyncEncoder dataEncoder_;     // everything else with the peer's map
  bool sendPfc_ = false;
  bool sendAcfc_ = false;
  uint16_t peerMru_ = kDefaultMru;

  Lcp lcp_;
  Ipcp ipcp_;
  Ipv6cp ipv6cp_;

  int status_ = kPppdExitNegotiationFailed;
  bool started_ = false;
  bool finished_ = false;
  bool ipv4Up_ = false;
  bool ipv6Up_ = false;
  bool ipcpOpen_ = false;  // opened for the current LCP session and not finished
  bool ipv6cpOpen_ = false;
  Stats stats_;
};

}  // namespace ppp
