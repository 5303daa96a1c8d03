// The Link Control Protocol (RFC 1661) as pppd speaks it without authentication secrets: MRU,
// async control-character map, magic number, protocol- and address/control-field compression;
// everything else the peer proposes, authentication protocols included, is rejected. Once open it
// sends Echo-Requests to notice a peer that has gone away and answers the peer's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/ppp/config.h"
#include "core/ppp/fsm.h"
#include "core/ppp/negotiation.h"

namespace ppp {

// LCP option types.
enum LcpOption : uint8_t {
  kLcpMru = 1,
  kLcpAccm = 2,
  kLcpAuth = 3,
  kLcpQuality = 4,
  kLcpMagic = 5,
  kLcpPfc = 7,
  kLcpAcfc = 8,
  kLcpCallback = 13,
  kLcpMrru = 17,
  kLcpEndpoint = 19,
};

struct LcpOptions {
  bool negMru = false;
  uint16_t mru = kDefaultMru;
  bool negAccm = false;
  uint32_t accm = 0xFFFFFFFF;
  bool negMagic = false;
  uint32_t magic = 0;
  bool pfc = false;
  bool acfc = false;
};

// What LCP tells the engine.
class LcpEvents {
 public:
  virtual void lcpUp(TimePoint now) = 0;
  virtual void lcpDown() = 0;
  virtual void lcpFinished() = 0;
  // The link is to end with this pppd exit status (dead peer, looped-back line).
  virtual void lcpFailure(int status) = 0;
  virtual void lcpProtocolRejected(uint16_t protocol, TimePoint now) = 0;
  virtual uint32_t random32() = 0;

 protected:
  ~LcpEvents() = default;
};

class Lcp final : private NegotiatingProtocol {
 public:
  Lcp(const PppConfig& config, FsmOutput& output, LcpEvents& events, std::span<uint8_t> scratch);

  [[nodiscard]] Fsm& fsm() { return fsm_; }
  [[nodiscard]] const Fsm& fsm() const { return fsm_; }
  // What the peer agreed to for us (how it sends to us), and what we agreed to for it.
  [[nodiscard]] const LcpOptions& ours() const { return got_; }
  [[nodiscard]] const LcpOptions& peers() const { return his_; }

  // The echo timer runs beside the automaton's restart timer.
  void tick(TimePoint now);
  [[nodiscard]] std::optional<TimePoint> deadline() const;

 private:
  void resetOptions() override;
  void writeRequest(Writer& out) override;
  bool nakReceived(Bytes options, bool treatAsReject) override;
  void dropOption(uint8_t type) override;
  uint8_t reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) override;
  void layerUp(TimePoint now) override;
  void layerDown() override;
  void layerFinished() override;
  bool extraCode(uint8_t code, uint8_t id, Bytes data, TimePoint now) override;

  void sendEchoRequest(TimePoint now);
  uint32_t newMagic();

  const PppConfig& config_;
  LcpEvents& events_;
  std::span<uint8_t> scratch_;
  Fsm fsm_;
  LcpOptions want_;
  LcpOptions got_;
  LcpOptions his_;
  int loops_ = 0;           // our magic number Nak'd back to us in a row

  std::optional<TimePoint> echoDue_;
  int echosPending_ = 0;
  uint8_t echoId_ = 0;
};

}  // namespace ppp
