// The IP Control Protocol (RFC 1332) with the DNS-server options of RFC 1877: a client asks for an
// address and the peer's DNS servers, a server asks for its own address and assigns the client's
// address and DNS servers. Header compression is not offered and is rejected when proposed.
#pragma once

#include <cstdint>
#include <span>

#include "core/ppp/config.h"
#include "core/ppp/fsm.h"
#include "core/ppp/negotiation.h"

namespace ppp {

enum IpcpOption : uint8_t {
  kIpcpAddresses = 1,  // the deprecated pair form
  kIpcpCompression = 2,
  kIpcpAddress = 3,
  kIpcpDns1 = 129,
  kIpcpNbns1 = 130,
  kIpcpDns2 = 131,
  kIpcpNbns2 = 132,
};

class Ipcp final : private NegotiatingProtocol {
 public:
  Ipcp(const PppConfig& config, FsmOutput& output, NcpEvents& events, std::span<uint8_t> scratch);

  [[nodiscard]] Fsm& fsm() { return fsm_; }
  [[nodiscard]] const Fsm& fsm() const { return fsm_; }

  // The outcome, valid while the layer is up.
  [[nodiscard]] Ipv4 localAddress() const { return local_; }
  [[nodiscard]] Ipv4 peerAddress() const { return peer_; }
  [[nodiscard]] Ipv4 dns(int i) const { return got_.negDns[i] ? got_.dns[i] : 0; }

 private:
  struct Options {
    bool negAddr = false;
    Ipv4 addr = 0;
    bool negDns[2] = {false, false};
    Ipv4 dns[2] = {0, 0};
  };

  void resetOptions() override;
  void writeRequest(Writer& out) override;
  bool nakReceived(Bytes options, bool treatAsReject) override;
  void dropOption(uint8_t type) override;
  uint8_t reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) override;
  void layerUp(TimePoint now) override;
  void layerDown() override;
  void layerFinished() override;

  const PppConfig& config_;
  NcpEvents& events_;
  Fsm fsm_;
  Options want_;
  Options got_;
  bool acceptLocal_ = false;   // take the address the peer suggests for us
  bool acceptRemote_ = false;  // take whatever address the peer proposes for itself
  bool hisNegAddr_ = false;
  Ipv4 hisAddr_ = 0;
  bool offerAddress_ = false;  // a server tells a client that leaves out its address which it gets
  bool up_ = false;
  Ipv4 local_ = 0;
  Ipv4 peer_ = 0;
};

// Dotted-quad text of a host-order address, for the log.
struct Ipv4Text {
  char text[16];
};
Ipv4Text ipv4Text(Ipv4 a);

}  // namespace ppp
