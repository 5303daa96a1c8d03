/*
 * Negotiates a 64-bit interface identifier for each side through the Fsm's callbacks. resetOptions
 * takes ours from the configuration or at random, and nakReceived adopts a suggestion only when
 * ours is not configured. reviewRequest accepts the peer's identifier into hisId_ or Naks it with
 * another. layerUp uses both and closes the layer when either is zero.
 */
#include "core/ppp/ipv6cp.h"

#include "core/log/cvlog.h"

namespace ppp {

Ipv6cp::Ipv6cp(const PppConfig& config, FsmOutput& output, NcpEvents& events, std::span<uint8_t> scratch)
    : config_(config), events_(events), fsm_(kProtoIpv6cp, "IPV6CP", *this, output, config, scratch) {}

InterfaceId Ipv6cp::randomId(InterfaceId avoid) {
  InterfaceId id = 0;
  while (id == 0 || id == avoid) id = static_cast<InterfaceId>(events_.random32()) << 32 | events_.random32();
  return id;
}

void Ipv6cp::resetOptions() {
  negId_ = true;
  ourId_ = config_.localInterfaceId ? config_.localInterfaceId : randomId(0);
  hisId_ = 0;
}

void Ipv6cp::writeRequest(Writer& out) {
  if (negId_) out.option64(kIpv6cpInterfaceId, ourId_);
}

bool Ipv6cp::nakReceived(Bytes options, bool treatAsReject) {
  bool neg = negId_;
  InterfaceId id = ourId_;
  OptionReader reader(options);
  while (const auto o = reader.next()) {
    if (o->type != kIpv6cpInterfaceId) continue;
    if (o->value.size() != 8) return false;
    if (!negId_) continue;
    if (treatAsReject) {
      neg = false;
    } else if (config_.localInterfaceId == 0) {
      id = get64(o->value.data());
      // A suggestion of 0, or of the peer's own identifier, is replaced by a random one apart from
      // the peer's.
      if (id == 0 || id == hisId_) id = randomId(hisId_);
    }
  }
  if (reader.malformed()) return false;
  if (!fsm_.opened()) {
    negId_ = neg;
    ourId_ = id;
  }
  return true;
}

void Ipv6cp::dropOption(uint8_t type) {
  if (type == kIpv6cpInterfaceId) negId_ = false;
}

uint8_t Ipv6cp::reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) {
  hisId_ = 0;
  Answer answer(out, rejectIfDisagree);
  OptionReader reader(options);
  while (const auto o = reader.next()) {
    if (o->type != kIpv6cpInterfaceId || o->value.size() != 8) {
      answer.reject(o->whole);
      continue;
    }
    const InterfaceId id = get64(o->value.data());
    const InterfaceId assigned = config_.peerInterfaceId;
    // An assigned peer identifier is insisted on unless it equals ours; otherwise a zero or
    // colliding identifier gets a fresh random one.
    if (assigned != 0 && id != assigned && assigned != ourId_) {
      answer.nak64(*o, assigned);
    } else if (id == 0 || id == ourId_) {
      answer.nak64(*o, randomId(ourId_));
    } else {
      hisId_ = id;
    }
  }
  if (reader.malformed()) answer.reject(reader.rest());
  return answer.code();
}

void Ipv6cp::layerUp(TimePoint now) {
  local_ = ourId_;
  // When no identifier was accepted from the peer this round, the configured one is used.
  peer_ = hisId_ ? hisId_ : config_.peerInterfaceId;
  if (local_ == 0 || peer_ == 0) {
    const char* why = local_ == 0 ? "Could not determine local LL address" : "Could not determine remote LL address";
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s", why);
    fsm_.close(now, why);
    return;
  }
  up_ = true;
  events_.ncpUp(kProtoIpv6cp, now);
}

void Ipv6cp::layerDown() {
  if (!up_) return;
  up_ = false;
  events_.ncpDown(kProtoIpv6cp);
}

void Ipv6cp::layerFinished() { events_.ncpFinished(kProtoIpv6cp, fsm_.now()); }

}  // namespace ppp
