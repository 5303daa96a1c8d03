// The option negotiation automaton of RFC 1661 (section 4), shared by LCP, IPCP and IPV6CP.
//
// The automaton owns the states, the restart timer and counter, packet identifiers and the
// max-configure, max-terminate and max-failure limits; the protocol-specific half (FsmProtocol)
// builds and judges options. Two limits keep a negotiation with a peer that never agrees finite,
// as in pppd: after maxFailure Configure-Naks sent in a row, options we would Nak are rejected
// instead; after maxFailure Configure-Naks received in a row, a Nak is taken as a Reject.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/ppp/config.h"
#include "core/ppp/protocol.h"

namespace ppp {

// Where the automaton's packets go.
class FsmOutput {
 public:
  virtual void sendControl(uint16_t protocol, uint8_t code, uint8_t id, Bytes data) = 0;

 protected:
  ~FsmOutput() = default;
};

class FsmProtocol {
 public:
  // Before a fresh negotiation: what we ask for goes back to what we want.
  virtual void resetOptions() = 0;
  // The options of our Configure-Request.
  virtual void writeRequest(Writer& out) = 0;
  // The peer's answers to our request; false when the answer does not fit the request (the packet
  // is then ignored).
  virtual bool ackReceived(Bytes options) = 0;
  virtual bool nakReceived(Bytes options, bool treatAsReject) = 0;
  virtual bool rejectReceived(Bytes options) = 0;
  // Judges the peer's request and returns kConfAck, kConfNak or kConfRej; for a Nak or Reject the
  // options of the answer go to `out`. With rejectIfDisagree an option we would Nak is rejected.
  virtual uint8_t reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) = 0;
  // This-Layer-Up/Down/Finished.
  virtual void layerUp(TimePoint now) = 0;
  virtual void layerDown() = 0;
  virtual void layerFinished() = 0;
  // Codes above Code-Reject; false has the automaton send a Code-Reject.
  virtual bool extraCode(uint8_t /*code*/, uint8_t /*id*/, Bytes /*data*/, TimePoint /*now*/) { return false; }

 protected:
  ~FsmProtocol() = default;
};

class Fsm {
 public:
  enum class State : uint8_t { Initial, Starting, Closed, Stopped, Closing, Stopping, ReqSent, AckRcvd, AckSent, Opened };

  // `scratch` holds answers while they are built; the engine shares one among its automata.
  Fsm(uint16_t protocol, const char* name, FsmProtocol& protocolHalf, FsmOutput& output, const PppConfig& config,
      std::span<uint8_t> scratch);
  Fsm(const Fsm&) = delete;
  Fsm& operator=(const Fsm&) = delete;

  // The RFC's Up, Down, Open and Close events.
  void lowerUp(TimePoint now);
  void lowerDown();
  void open(TimePoint now);
  // `reason` goes into the Terminate-Request; it must outlive the automaton (a literal).
  void close(TimePoint now, const char* reason);

  // One control packet of this protocol (the frame's information field).
  void input(Bytes info, TimePoint now);
  // The peer sent a Protocol-Reject for this protocol.
  void protocolRejected(TimePoint now);

  void tick(TimePoint now);
  [[nodiscard]] std::optional<TimePoint> deadline() const { return deadline_; }

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool opened() const { return state_ == State::Opened; }
  [[nodiscard]] const char* name() const { return name_; }
  // The time of the event being handled, for protocol halves that act on their own (a close).
  [[nodiscard]] TimePoint now() const { return now_; }
  // Why the automaton last left the Opened state or gave up (for the log and the link's end).
  [[nodiscard]] const char* endReason() const { return endReason_; }

  // Sends a packet of this protocol with a fresh identifier (LCP's echoes and rejects).
  void send(uint8_t code, Bytes data) { send(code, ++id_, data); }
  void send(uint8_t code, uint8_t id, Bytes data);

 private:
  void sendConfigureRequest(TimePoint now, bool retransmit);
  void sendTerminateRequest();
  void terminate(TimePoint now, State next);
  void startTimer(TimePoint now) { deadline_ = now + config_.restartTimer; }
  void stopTimer() { deadline_.reset(); }
  void finish(State next);
  void renegotiate(TimePoint now);

  void receiveConfigureRequest(uint8_t id, Bytes options, TimePoint now);
  void receiveConfigureAck(uint8_t id, Bytes options, TimePoint now);
  void receiveNakOrReject(uint8_t code, uint8_t id, Bytes options, TimePoint now);
  void receiveTerminateRequest(uint8_t id, TimePoint now);
  void receiveTerminateAck(TimePoint now);

  const uint16_t protocol_;
  const char* const name_;
  FsmProtocol& half_;
  FsmOutput& output_;
  const PppConfig& config_;
  std::span<uint8_t> scratch_;

  State state_ = State::Initial;
  TimePoint now_{};
  std::optional<TimePoint> deadline_;
  int retransmits_ = 0;    // restart counter
  int naksSent_ = 0;       // Configure-Naks sent in a row
  int naksReceived_ = 0;   // Configure-Naks received in a row
  uint8_t id_ = 0;         // last identifier used
  uint8_t requestId_ = 0;  // identifier of our current Configure-Request
  bool answered_ = false;  // our current request has had its Ack, Nak or Reject
  const char* termReason_ = "";
  const char* endReason_ = "";
};

const char* fsmStateName(Fsm::State state);

}  // namespace ppp
