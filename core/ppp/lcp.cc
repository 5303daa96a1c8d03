/*
 * Negotiates LCP options and keeps the link alive with echoes. Lcp supplies the option hooks that
 * its own Fsm calls. resetOptions seeds got_ from want_ with a fresh magic number, and
 * writeRequest turns got_ into our request. nakReceived and dropOption narrow got_, while
 * reviewRequest parses the peer's request into his_ and builds the answer. Once the layer is up,
 * Echo-Requests go out at echoDue_ and are counted in echosPending_; a reply from the peer clears
 * the count. tick and deadline merge this echo timer with the automaton's restart timer. A
 * looped-back line or a silent peer is reported through lcpFailure, and then the automaton is
 * closed.
 */
#include "core/ppp/lcp.h"

#include <algorithm>
#include <cstring>

#include "core/log/cvlog.h"
#include "core/ppp/exit_status.h"

namespace ppp {

// fsm_ is constructed last because it is declared after config_, events_ and scratch_. got_ copies
// want_ so that ours() is filled before the first resetOptions, but its magic stays 0 until then.
// negMru is always set, yet writeRequest leaves the MRU out while it equals the default.
Lcp::Lcp(const PppConfig& config, FsmOutput& output, LcpEvents& events, std::span<uint8_t> scratch)
    : config_(config), events_(events), scratch_(scratch), fsm_(kProtoLcp, "LCP", *this, output, config, scratch) {
  want_.negMru = true;
  want_.mru = config.mru;
  want_.negAccm = config.requestAccm;
  want_.accm = config.accm;
  want_.negMagic = config.requestMagic;
  want_.pfc = config.requestPfc;
  want_.acfc = config.requestAcfc;
  got_ = want_;
}

// Draws until the value is non-zero, so a drawn magic never equals the 0 that echo packets carry
// when no magic number is negotiated.
uint32_t Lcp::newMagic() {
  uint32_t m = 0;
  while (m == 0) m = events_.random32();
  return m;
}

// Each negotiation starts again from the configured wishes, with a new magic number and a cleared
// loopback count.
void Lcp::resetOptions() {
  got_ = want_;
  got_.magic = newMagic();
  loops_ = 0;
}

void Lcp::writeRequest(Writer& out) {
  // pppd leaves out what equals the default, and so the peer assumes it anyway.
  if (got_.negMru && got_.mru != kDefaultMru) out.option16(kLcpMru, got_.mru);
  // 0xFFFFFFFF is the map that LcpOptions starts with, so it is left out of the request just like
  // the default MRU.
  if (got_.negAccm && got_.accm != 0xFFFFFFFF) out.option32(kLcpAccm, got_.accm);
  if (got_.negMagic) out.option32(kLcpMagic, got_.magic);
  if (got_.pfc) out.option(kLcpPfc);
  if (got_.acfc) out.option(kLcpAcfc);
}

// Works on a copy, so a Nak that turns out malformed partway through leaves got_ untouched. The
// method returns false for a wrong option length or an undecodable tail. When treatAsReject is
// set, options we asked for are dropped instead of changed. Example: with want_.mru = 1000, a Nak
// of 1200 is taken, because 1200 <= 1500. A Nak of 2000 keeps 1000, because 2000 exceeds both
// limits.
bool Lcp::nakReceived(Bytes options, bool treatAsReject) {
  LcpOptions next = got_;
  bool loopedBack = false;
  OptionReader reader(options);
  while (const auto o = reader.next()) {
    const size_t n = o->value.size();
    switch (o->type) {
      case kLcpMru:
        if (n != 2) return false;
        if (got_.negMru && got_.mru != kDefaultMru) {
          const uint16_t mru = get16(o->value.data());
          if (treatAsReject) {
            next.negMru = false;
          } else if (mru >= kMinMru && (mru <= want_.mru || mru <= kDefaultMru)) {
            next.mru = mru;
          }
        } else if (const uint16_t mru = get16(o->value.data()); mru >= kMinMru && mru < kDefaultMru) {
          // Not asked for; the peer wants us to ask for a smaller one.
          next.negMru = true;
          next.mru = mru;
        }
        break;
      case kLcpAccm:
        if (n != 4) return false;
        if (got_.negAccm) {
          if (treatAsReject) {
            next.negAccm = false;
          } else {
            // ORing only adds characters to escape, and bits we already escape stay set. Example:
            // 0x00000000 Nak'd with 0x000A0000 becomes 0x000A0000.
            next.accm |= get32(o->value.data());
          }
        }
        break;
      case kLcpMagic:
        if (n != 4) return false;
        if (got_.negMagic) {
          // A Nak of our magic number is the loopback sign, so a new number is drawn and the round
          // is counted.
          next.magic = newMagic();
          loopedBack = true;
        }
        break;
      case kLcpPfc:
        if (n != 0) return false;
        // Any Nak of PFC or ACFC stops us asking, whether or not treatAsReject is set.
        next.pfc = false;
        break;
      case kLcpAcfc:
        if (n != 0) return false;
        next.acfc = false;
        break;
      default:
        // Options we did not ask for (authentication among them) stay unasked.
        break;
    }
  }
  if (reader.malformed()) return false;
  // Once Opened, the packet is still checked, but nothing is changed.
  if (fsm_.state() == Fsm::State::Opened) return true;
  got_ = next;
  // Counts consecutive Naks of our magic number. A Nak without one resets the count. Example: with
  // maxLoopback 3, the third Nak in a row closes the link.
  loops_ = loopedBack ? loops_ + 1 : 0;
  if (loopedBack && loops_ >= config_.maxLoopback) {
    CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s", "Serial line is looped back.");
    events_.lcpFailure(kPppdExitLoopback);
    fsm_.close(fsm_.now(), "Loopback detected");
  }
  return true;
}

// Called for each option of an accepted Reject. Types we never request are ignored.
void Lcp::dropOption(uint8_t type) {
  switch (type) {
    case kLcpMru:
      got_.negMru = false;
      break;
    case kLcpAccm:
      got_.negAccm = false;
      break;
    case kLcpMagic:
      got_.negMagic = false;
      break;
    case kLcpPfc:
      got_.pfc = false;
      break;
    case kLcpAcfc:
      got_.acfc = false;
      break;
    default:
      break;
  }
}

// his_ is cleared first, so anything missing from this request reverts to its default. The Answer
// then picks Ack, Nak or Reject. An MRU under kMinMru is Nak'd with kMinMru, so 64 is answered
// with 128. If rejectIfDisagree is set, that MRU is rejected instead.
uint8_t Lcp::reviewRequest(Bytes options, Writer& out, bool rejectIfDisagree) {
  his_ = LcpOptions{};
  Answer answer(out, rejectIfDisagree);
  OptionReader reader(options);
  while (const auto o = reader.next()) {
    const size_t n = o->value.size();
    switch (o->type) {
      case kLcpMru:
        if (n != 2) {
          answer.reject(o->whole);
        } else if (get16(o->value.data()) < kMinMru) {
          answer.nak16(*o, kMinMru);
        } else {
          his_.negMru = true;
          his_.mru = get16(o->value.data());
        }
        break;
      case kLcpAccm:
        if (n != 4) {
          answer.reject(o->whole);
        } else {
          his_.negAccm = true;
          his_.accm = get32(o->value.data());
        }
        break;
      // A magic number equal to ours is Nak'd with a fresh one and is not recorded in his_.
      // alwaysNak keeps this a Nak even when rejectIfDisagree is set.
      case kLcpMagic:
        if (n != 4) {
          answer.reject(o->whole);
        } else if (got_.negMagic && get32(o->value.data()) == got_.magic) {
          // Our own number: either the line is looped back or the peer drew the same one.
          answer.nak32(*o, newMagic(), true);
        } else {
          his_.negMagic = true;
          his_.magic = get32(o->value.data());
        }
        break;
      case kLcpPfc:
      case kLcpAcfc:
        if (n != 0) {
          answer.reject(o->whole);
        } else {
          (o->type == kLcpPfc ? his_.pfc : his_.acfc) = true;
        }
        break;
      case kLcpEndpoint:
        // The peer's endpoint discriminator only names it; accepted as pppd does.
        if (n < 1) answer.reject(o->whole);
        break;
      case kLcpAuth:
        // No secrets: we cannot prove who we are, so the peer may not ask us to.
        CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:LCP rejects authentication protocol %04x", "ppp",
              n >= 2 ? get16(o->value.data()) : 0);
        answer.reject(o->whole);
        break;
      default:
        answer.reject(o->whole);
        break;
    }
  }
  // The undecodable remainder is echoed back in the Reject, which also discards any Naks built so
  // far.
  if (reader.malformed()) answer.reject(reader.rest());
  return answer.code();
}

// Clears the echo state of any earlier link. With a positive interval, the first Echo-Request goes
// out at once; an interval of 0 leaves echoes off.
void Lcp::layerUp(TimePoint now) {
  echosPending_ = 0;
  echoDue_.reset();
  if (config_.echoInterval.count() > 0) sendEchoRequest(now);
  events_.lcpUp(now);
}

// Clearing echoDue_ stops tick from sending echoes. echosPending_ is reset only in layerUp.
void Lcp::layerDown() {
  echoDue_.reset();
  events_.lcpDown();
}

void Lcp::layerFinished() { events_.lcpFinished(); }

// The limit is checked before sending. With echoFailure 4, four unanswered requests go out, and
// the fifth due time closes the link. An echoFailure of 0 never closes it.
void Lcp::sendEchoRequest(TimePoint now) {
  if (config_.echoFailure > 0 && echosPending_ >= config_.echoFailure) {
    CVLOG(CVLOG_WARN, CVLOG_CONNECT, "No response to %d echo-requests", echosPending_);
    CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s", "Serial link appears to be disconnected.");
    echoDue_.reset();
    events_.lcpFailure(kPppdExitPeerDead);
    fsm_.close(now, "Peer not responding");
    return;
  }
  // Outside the Opened state nothing is sent, and the due time is not moved.
  if (!fsm_.opened()) return;
  uint8_t data[4];
  put32(data, got_.negMagic ? got_.magic : 0);
  // echoId_ wraps after 255. Replies are not matched against the identifier.
  fsm_.send(kEchoReq, echoId_++, data);
  ++echosPending_;
  echoDue_ = now + config_.echoInterval;
}

// Echo handling runs before the automaton's own timer.
void Lcp::tick(TimePoint now) {
  if (echoDue_ && now >= *echoDue_) sendEchoRequest(now);
  fsm_.tick(now);
}

// Returns the earlier of the two timers, or nothing when neither is armed.
std::optional<TimePoint> Lcp::deadline() const {
  const auto a = fsm_.deadline();
  if (!echoDue_) return a;
  if (!a) return echoDue_;
  return std::min(*a, *echoDue_);
}

// Returns true for codes handled here, including those quietly consumed, and false for any other
// code so that the caller deals with it.
bool Lcp::extraCode(uint8_t code, uint8_t id, Bytes data, TimePoint now) {
  switch (code) {
    case kProtRej:
      if (data.size() >= 2 && fsm_.opened()) events_.lcpProtocolRejected(get16(data.data()), now);
      return true;
    case kEchoReq:
      // The reply repeats the request's data with our magic in its first 4 bytes. Requests shorter
      // than 4 bytes or longer than scratch_ get no reply.
      if (fsm_.opened() && data.size() >= 4 && data.size() <= scratch_.size()) {
        std::memcpy(scratch_.data(), data.data(), data.size());
        put32(scratch_.data(), got_.negMagic ? got_.magic : 0);
        fsm_.send(kEchoRep, id, scratch_.first(data.size()));
      }
      return true;
    case kEchoRep:
      if (data.size() >= 4) {
        // A reply that carries our own magic does not count as a live peer. Any other reply clears
        // the pending count, whatever its identifier.
        if (got_.negMagic && get32(data.data()) == got_.magic) {
          CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s", "appear to have received our own echo-reply!");
        } else {
          echosPending_ = 0;
        }
      }
      return true;
    case kDiscardReq:
    case kIdentification:
    case kTimeRemaining:
      return true;
    default:
      return false;
  }
}

}  // namespace ppp
