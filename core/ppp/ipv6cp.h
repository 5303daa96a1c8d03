// The IPv6 Control Protocol (RFC 5072): each side gets a 64-bit interface identifier for its
// link-local address. Identifiers that are zero or collide with ours are answered with a fresh
// random one; header compression is rejected.
#pragma once

#include <cstdint>
#include <span>

#include "core/ppp/config.h"
#include "core/ppp/fsm.h"
#include "core/ppp/negotiation.h"

namespace ppp {

enum Ipv6cpOption : uint8_t {
  kIpv6cpInterfaceId = 1,
  kIpv6cpCompression = 2,
};

class Ipv6cp final : private NegotiatingProtocol {
 public:
  Ipv6cp(const PppConfig& config, FsmOutput& output, NcpEvents& events, std::span<uint8_t> scratch);

  [[nodiscard]] Fsm& fsm() { return fsm_; }
  [[nodiscard]] const Fsm& fsm() const { return fsm_; }

  // The outcome, valid while the layer is up.
  [[nodiscard]] InterfaceId localId() const { return local_; }
  [[nodiscard]] InterfaceId peerId() const { return peer_; }

 private:
  void resetOptions() override;
  void writeRequest(Writer& out) override;
  bool nakReceived(Bytes options, bool treatAsReject) override;
  void dropOption(uint8_t type) override;
  uint8_t reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) override;
  void layerUp(TimePoint now) override;
  void layerDown() override;
  void layerFinished() override;

  // A random identifier that is neither zero nor `avoid`.
  InterfaceId randomId(InterfaceId avoid);

  const PppConfig& config_;
  NcpEvents& events_;
  Fsm fsm_;
  bool negId_ = true;
  InterfaceId ourId_ = 0;
  InterfaceId hisId_ = 0;
  bool up_ = false;
  InterfaceId local_ = 0;
  InterfaceId peer_ = 0;
};

}  // namespace ppp
