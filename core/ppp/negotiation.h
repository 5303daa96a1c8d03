// What the three control protocols share around their options: checking the peer's Ack and Reject
// against our request, and building the answer to the peer's request.
#pragma once

#include <cstdint>

#include "core/ppp/fsm.h"
#include "core/ppp/protocol.h"

namespace ppp {

// Our requests are a handful of fixed-size options; this bounds them.
inline constexpr size_t kMaxRequestSize = 64;

class NegotiatingProtocol : public FsmProtocol {
 protected:
  ~NegotiatingProtocol() = default;

  // An Ack must repeat our request exactly.
  bool ackReceived(Bytes options) override;
  // A Reject must list options of our request, unchanged and in their order; each is then dropped.
  bool rejectReceived(Bytes options) override;
  // Stops asking for option `type`.
  virtual void dropOption(uint8_t type) = 0;
};

// What a network control protocol (IPCP, IPV6CP) tells the engine.
class NcpEvents {
 public:
  virtual void ncpUp(uint16_t protocol, TimePoint now) = 0;
  virtual void ncpDown(uint16_t protocol) = 0;
  virtual void ncpFinished(uint16_t protocol, TimePoint now) = 0;
  virtual uint32_t random32() = 0;

 protected:
  ~NcpEvents() = default;
};

// The answer to one Configure-Request, built option by option as pppd does: all rejected options if
// there are any, else all Nak'd ones with the values we suggest, else an Ack of the whole request.
class Answer {
 public:
  Answer(Writer& out, bool rejectIfDisagree) : out_(out), rejectIfDisagree_(rejectIfDisagree) {}

  void reject(Bytes whole);
  // Suggests another value; once the peer has disagreed too often the option is rejected instead,
  // unless `alwaysNak` (the magic number, which is how a looped-back line shows).
  void nak16(const Option& o, uint16_t value) { nakWith(o, 4, value, false); }
  void nak32(const Option& o, uint32_t value, bool alwaysNak = false) { nakWith(o, 6, value, alwaysNak); }
  void nak64(const Option& o, uint64_t value) { nakWith(o, 10, value, false); }
  // A Nak for an option the peer did not send but must (a server's address for its client).
  void suggest32(uint8_t type, uint32_t value);

  [[nodiscard]] uint8_t code() const { return code_; }
  [[nodiscard]] bool rejecting() const { return code_ == kConfRej; }

 private:
  void nakWith(const Option& o, uint8_t length, uint64_t value, bool alwaysNak);

  Writer& out_;
  const bool rejectIfDisagree_;
  uint8_t code_ = kConfAck;
};

}  // namespace ppp
