/*
 * Runs IPCP's option choices for the Fsm, which calls the NegotiatingProtocol overrides here. The
 * constructor fixes want_ from the configuration, and resetOptions copies it into got_ for each
 * round. writeRequest sends got_, while nakReceived and dropOption narrow it from the peer's
 * answers. reviewRequest judges the peer's request and records the address it may keep in
 * hisAddr_. layerUp settles local_ and peer_ from those results and the configuration, and reports
 * to NcpEvents.
 */
#include "core/ppp/ipcp.h"

#include <cstdio>

#include "core/log/cvlog.h"

namespace ppp {

namespace {

// What pppd calls the peer when it does not tell its address.
constexpr Ipv4 kDefaultPeerAddress = 0x0A404040;  // 10.64.64.64

// Any type but kIpcpDns1 gives 1, so callers pass only the two DNS types.
int dnsIndex(uint8_t type) { return type == kIpcpDns1 ? 0 : 1; }

}  // namespace

Ipv4Text ipv4Text(Ipv4 a) {
  Ipv4Text t;
  std::snprintf(t.text, sizeof t.text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return t;
}

Ipcp::Ipcp(const PppConfig& config, FsmOutput& output, NcpEvents& events, std::span<uint8_t> scratch)
    : config_(config), events_(events), fsm_(kProtoIpcp, "IPCP", *this, output, config, scratch) {
  want_.negAddr = true;
  want_.addr = config.localIp;
  const bool askDns = config.role == Role::Client && config.requestDns;
  want_.negDns[0] = want_.negDns[1] = askDns;
  // A configured address of 0 means none is known, so the peer's word is taken instead.
  acceptLocal_ = config.localIp == 0;
  acceptRemote_ = config.peerIp == 0;
  got_ = want_;
}

void Ipcp::resetOptions() {
  got_ = want_;
  // Set again each round; reviewRequest clears it once the suggestion is made or the address is
  // rejected.
  offerAddress_ = config_.role == Role::Server && config_.peerIp != 0;
}

void Ipcp::writeRequest(Writer& out) {
  if (got_.negAddr) out.option32(kIpcpAddress, got_.addr);
  if (got_.negDns[0]) out.option32(kIpcpDns1, got_.dns[0]);
  if (got_.negDns[1]) out.option32(kIpcpDns2, got_.dns[1]);
}

bool Ipcp::nakReceived(Bytes options, bool treatAsReject) {
  Options next = got_;
  OptionReader reader(options);
  while (const auto o = reader.next()) {
    switch (o->type) {
      case kIpcpAddress:
        // A wrongly sized value makes the whole answer unusable; options we did not request are
        // ignored.
        if (o->value.size() != 4) return false;
        if (!got_.negAddr) break;
        if (treatAsReject) {
          next.negAddr = false;
        } else if (const Ipv4 a = get32(o->value.data()); acceptLocal_ && a != 0) {
          next.addr = a;
        }
        break;
      case kIpcpDns1:
      case kIpcpDns2: {
        if (o->value.size() != 4) return false;
        const int i = dnsIndex(o->type);
        if (!got_.negDns[i]) break;
        if (treatAsReject) {
          next.negDns[i] = false;
        } else {
          next.dns[i] = get32(o->value.data());
        }
        break;
      }
      default:
        break;
    }
  }
  if (reader.malformed()) return false;
  // The changes are kept only while the Fsm is not opened, though the answer still counts as well
  // formed.
  if (!fsm_.opened()) got_ = next;
  return true;
}

void Ipcp::dropOption(uint8_t type) {
  if (type == kIpcpAddress) got_.negAddr = false;
  if (type == kIpcpDns1 || type == kIpcpDns2) got_.negDns[dnsIndex(type)] = false;
}

uint8_t Ipcp::reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) {
  hisNegAddr_ = false;
  hisAddr_ = 0;
  bool sawAddress = false;
  Answer answer(out, rejectIfDisagree);
  OptionReader reader(options);
  while (const auto o = reader.next()) {
    switch (o->type) {
      case kIpcpAddress: {
        sawAddress = true;
        if (o->value.size() != 4) {
          answer.reject(o->whole);
          break;
        }
        const Ipv4 a = get32(o->value.data());
        const Ipv4 assigned = config_.peerIp;
        if (a != assigned && (a == 0 || !acceptRemote_)) {
          answer.nak32(*o, assigned);
        } else if (a == 0 && assigned == 0) {
          // Neither side knows an address for the peer; 0.0.0.0 is not one to agree to.
          answer.reject(o->whole);
          offerAddress_ = false;
        } else {
          hisNegAddr_ = true;
          hisAddr_ = a;
        }
        break;
      }
      case kIpcpDns1:
      case kIpcpDns2: {
        const Ipv4 ours = config_.dns[dnsIndex(o->type)];
        if (ours == 0 || o->value.size() != 4) {
          answer.reject(o->whole);
        } else if (get32(o->value.data()) != ours) {
          answer.nak32(*o, ours);
        }
        break;
      }
      default:
        answer.reject(o->whole);
        break;
    }
  }
  // Everything after a malformed option is rejected as one block.
  if (reader.malformed()) answer.reject(reader.rest());
  // Added only when nothing is rejected and the request left the address out, at most once per
  // round.
  if (!answer.rejecting() && !sawAddress && offerAddress_) {
    answer.suggest32(kIpcpAddress, config_.peerIp);
    offerAddress_ = false;
  }
  return answer.code();
}

void Ipcp::layerUp(TimePoint now) {
  // If the peer rejected the address option, the configured address is used.
  local_ = got_.negAddr ? got_.addr : want_.addr;
  if (local_ == 0) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s", "Could not determine local IP address");
    fsm_.close(now, "Could not determine local IP address");
    return;
  }
  peer_ = hisNegAddr_ ? hisAddr_ : config_.peerIp;
  if (peer_ == 0) {
    peer_ = kDefaultPeerAddress;
    CVLOG(CVLOG_NOTICE, CVLOG_CONNECT, "Could not determine remote IP address: defaulting to %s",
          ipv4Text(peer_).text);
  }
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "local  IP address %s", ipv4Text(local_).text);
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "remote IP address %s", ipv4Text(peer_).text);
  up_ = true;
  events_.ncpUp(kProtoIpcp, now);
}

void Ipcp::layerDown() {
  // A layer closed inside layerUp never set up_, so it reports no ncpDown.
  if (!up_) return;
  up_ = false;
  events_.ncpDown(kProtoIpcp);
}

void Ipcp::layerFinished() { events_.ncpFinished(kProtoIpcp, fsm_.now()); }

}  // namespace ppp
