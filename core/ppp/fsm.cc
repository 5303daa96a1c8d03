/*
 * Runs the negotiation automaton of RFC 1661 for one protocol. The engine's events (lowerUp,
 * lowerDown, open, close, tick, input, protocolRejected) change state_ and send packets through
 * FsmOutput, while the FsmProtocol half builds and judges the options and hears This-Layer-Up,
 * Down and Finished. The restart timer is only a deadline that tick() checks, and retransmits_
 * counts the sends left before giving up. requestId_ and answered_ tie each answer to our latest
 * Configure-Request, so stale or repeated answers are dropped. Answers are built in the shared
 * scratch buffer and sent at once.
 */
#include "core/ppp/fsm.h"

#include <algorithm>

#include "core/log/cvlog.h"

namespace ppp {

namespace {

// These are the states with one of our Configure-Requests outstanding. While in them,
// sendConfigureRequest keeps the options the half has adjusted and the Nak counters; from any
// other state it starts them afresh.
bool negotiating(Fsm::State s) {
  return s == Fsm::State::ReqSent || s == Fsm::State::AckRcvd || s == Fsm::State::AckSent;
}

// Counts up to the terminator, which is not sent, so an empty reason gives an empty
// Terminate-Request payload.
Bytes text(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return {reinterpret_cast<const uint8_t*>(s), n};
}

}  // namespace

// The table is indexed by the enum's value, so its order must follow State's declaration.
const char* fsmStateName(Fsm::State state) {
  static constexpr const char* kNames[] = {"Initial", "Starting", "Closed",   "Stopped", "Closing",
                                           "Stopping", "Req-Sent", "Ack-Rcvd", "Ack-Sent", "Opened"};
  return kNames[static_cast<int>(state)];
}

Fsm::Fsm(uint16_t protocol, const char* name, FsmProtocol& protocolHalf, FsmOutput& output, const PppConfig& config,
         std::span<uint8_t> scratch)
    : protocol_(protocol), name_(name), half_(protocolHalf), output_(output), config_(config), scratch_(scratch) {}

void Fsm::send(uint8_t code, uint8_t id, Bytes data) { output_.sendControl(protocol_, code, id, data); }

// Starting means open() has already come, so the lower layer coming up sends the first
// Configure-Request. Every other state ignores the event.
void Fsm::lowerUp(TimePoint now) {
  now_ = now;
  if (state_ == State::Initial) {
    state_ = State::Closed;
  } else if (state_ == State::Starting) {
    sendConfigureRequest(now, false);
    state_ = State::ReqSent;
  }
}

// Closed and Closing drop back to Initial. The states that still want the link go to Starting, so
// the next lowerUp negotiates again without a new open().
void Fsm::lowerDown() {
  switch (state_) {
    case State::Closed:
    case State::Closing:
      stopTimer();
      state_ = State::Initial;
      break;
    case State::Stopped:
    case State::Stopping:
    case State::ReqSent:
    case State::AckRcvd:
    case State::AckSent:
      stopTimer();
      state_ = State::Starting;
      break;
    case State::Opened:
      state_ = State::Starting;
      half_.layerDown();
      break;
    default:
      break;
  }
}

// Closing becomes Stopping, so the termination in progress ends in Stopped instead of Closed and
// the link can be opened again.
void Fsm::open(TimePoint now) {
  now_ = now;
  if (state_ == State::Initial) {
    state_ = State::Starting;
  } else if (state_ == State::Closed) {
    sendConfigureRequest(now, false);
    state_ = State::ReqSent;
  } else if (state_ == State::Closing) {
    state_ = State::Stopping;
  }
}

// termReason_ is set for every state, because terminate() and later retransmissions send it.
// Starting has sent nothing yet, so it finishes at once.
void Fsm::close(TimePoint now, const char* reason) {
  now_ = now;
  termReason_ = reason;
  switch (state_) {
    case State::Starting:
      endReason_ = reason;
      finish(State::Initial);
      break;
    case State::Stopped:
      state_ = State::Closed;
      break;
    case State::Stopping:
      state_ = State::Closing;
      break;
    case State::ReqSent:
    case State::AckRcvd:
    case State::AckSent:
    case State::Opened:
      endReason_ = reason;
      terminate(now, State::Closing);
      break;
    default:
      break;
  }
}

// Leaves the link through Terminate-Requests: Closing for our own close, Stopping otherwise.
void Fsm::terminate(TimePoint now, State next) {
  // The flag is read before state_ changes, but layerDown runs after it, so the half already sees
  // the leaving state.
  const bool wasOpen = state_ == State::Opened;
  stopTimer();
  state_ = next;
  if (wasOpen) half_.layerDown();
  retransmits_ = config_.maxTerminate;
  requestId_ = ++id_;
  sendTerminateRequest();
  // Example: with maxTerminate 2 this sends once, a tick sends again with the counter at 1 then 0,
  // and the next timeout finishes. With 0 it sends once and finishes at once.
  if (retransmits_ <= 0) {
    finish(next == State::Closing ? State::Closed : State::Stopped);
    return;
  }
  startTimer(now);
  --retransmits_;
}

void Fsm::sendTerminateRequest() { send(kTermReq, requestId_, text(termReason_)); }

// state_ is set before layerFinished, so the half sees the final state. endReason_ must have been
// set by the caller.
void Fsm::finish(State next) {
  stopTimer();
  state_ = next;
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s finished (%s)", "ppp", name_, endReason_);
  half_.layerFinished();
}

void Fsm::sendConfigureRequest(TimePoint now, bool retransmit) {
  if (!negotiating(state_)) {
    half_.resetOptions();
    naksSent_ = 0;
    naksReceived_ = 0;
  }
  // A retransmission keeps requestId_, so an answer to any earlier copy still matches.
  if (!retransmit) {
    retransmits_ = config_.maxConfigure;
    requestId_ = ++id_;
  }
  answered_ = false;
  Writer w(scratch_);
  half_.writeRequest(w);
  send(kConfReq, requestId_, w.written());
  // The counter drops after each send. Example: maxConfigure 10 gives the first send plus nine
  // resends, and the tick that finds 0 gives up.
  --retransmits_;
  startTimer(now);
}

void Fsm::tick(TimePoint now) {
  now_ = now;
  if (!deadline_ || now < *deadline_) return;
  // The deadline is cleared first, so a state with no case below is left with no timer.
  deadline_.reset();
  switch (state_) {
    case State::Closing:
    case State::Stopping:
      if (retransmits_ <= 0) {
        finish(state_ == State::Closing ? State::Closed : State::Stopped);
      } else {
        sendTerminateRequest();
        startTimer(now);
        --retransmits_;
      }
      break;
    case State::ReqSent:
    case State::AckRcvd:
    case State::AckSent:
      if (retransmits_ <= 0) {
        CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s: timeout sending Config-Requests", name_);
        endReason_ = "timeout sending Config-Requests";
        finish(State::Stopped);
      } else {
        sendConfigureRequest(now, true);
        // An Ack to an earlier copy no longer counts once the request goes out again.
        if (state_ == State::AckRcvd) state_ = State::ReqSent;
      }
      break;
    default:
      break;
  }
}

void Fsm::input(Bytes info, TimePoint now) {
  now_ = now;
  const auto packet = parseControl(info);
  if (!packet) {
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:%s packet of %zu bytes is shorter than its header says", "ppp", name_,
          info.size());
    return;
  }
  // Initial and Starting ignore every packet, even unknown codes, which get no Code-Reject.
  if (state_ == State::Initial || state_ == State::Starting) return;
  switch (packet->code) {
    case kConfReq:
      receiveConfigureRequest(packet->id, packet->data, now);
      break;
    case kConfAck:
      receiveConfigureAck(packet->id, packet->data, now);
      break;
    case kConfNak:
    case kConfRej:
      receiveNakOrReject(packet->code, packet->id, packet->data, now);
      break;
    case kTermReq:
      receiveTerminateRequest(packet->id, now);
      break;
    case kTermAck:
      receiveTerminateAck(now);
      break;
    case kCodeRej:
      // The peer knows a code less than we thought; nothing we send depends on it. A crossed Ack is
      // no longer trusted, as for any other rejection.
      CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s Code-Reject received", "ppp", name_);
      if (state_ == State::AckRcvd) state_ = State::ReqSent;
      break;
    default:
      if (!half_.extraCode(packet->code, packet->id, packet->data, now)) {
        // Reads the header's length field (bytes 2 and 3). parseControl has already checked it
        // against the packet, so padding past it is dropped and the copy is capped at scratch
        // size.
        const size_t length = get16(&info[2]);
        send(kCodeRej, info.first(std::min(length, scratch_.size())));
      }
      break;
  }
}

// The peer started over while the layer was open: it goes down and negotiates afresh.
void Fsm::renegotiate(TimePoint now) {
  endReason_ = "peer renegotiated";
  half_.layerDown();
  // state_ is still Opened here, so the request resets the options and Nak counters.
  sendConfigureRequest(now, false);
  state_ = State::ReqSent;
}

void Fsm::receiveConfigureRequest(uint8_t id, Bytes options, TimePoint now) {
  switch (state_) {
    case State::Closed:
      send(kTermAck, id, {});
      return;
    case State::Closing:
    case State::Stopping:
      return;
    case State::Opened:
      renegotiate(now);
      break;
    case State::Stopped:
      sendConfigureRequest(now, false);
      state_ = State::ReqSent;
      break;
    default:
      break;
  }

  Writer w(scratch_);
  // Example: with maxFailure 5, after five Naks sent in a row the sixth review rejects what it
  // would have Nak'd.
  const uint8_t code = half_.reviewRequest(options, w, naksSent_ >= config_.maxFailure);
  // An Ack echoes the peer's options unchanged, and only Naks and Rejects use the built answer.
  send(code, id, code == kConfAck ? options : w.written());
  if (code == kConfAck) {
    naksSent_ = 0;
    if (state_ == State::AckRcvd) {
      stopTimer();
      state_ = State::Opened;
      half_.layerUp(now);
    } else {
      state_ = State::AckSent;
    }
  } else {
    // AckRcvd keeps the Ack we already have. AckSent drops back, since our Ack no longer stands.
    if (state_ != State::AckRcvd) state_ = State::ReqSent;
    if (code == kConfNak) ++naksSent_;
  }
}

void Fsm::receiveConfigureAck(uint8_t id, Bytes options, TimePoint now) {
  // Only the first answer to our current request counts.
  if (id != requestId_ || answered_) return;
  if (!half_.ackReceived(options)) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s Configure-Ack does not match the request; ignored", "ppp", name_);
    return;
  }
  answered_ = true;
  naksReceived_ = 0;
  switch (state_) {
    case State::Closed:
    case State::Stopped:
      send(kTermAck, id, {});
      break;
    case State::ReqSent:
      state_ = State::AckRcvd;
      // Restores the full count for the timer that is still running.
      retransmits_ = config_.maxConfigure;
      break;
    case State::AckRcvd:
      // Two Acks for one request: start over.
      stopTimer();
      sendConfigureRequest(now, false);
      state_ = State::ReqSent;
      break;
    case State::AckSent:
      stopTimer();
      state_ = State::Opened;
      retransmits_ = config_.maxConfigure;
      half_.layerUp(now);
      break;
    case State::Opened:
      renegotiate(now);
      break;
    default:
      break;
  }
}

void Fsm::receiveNakOrReject(uint8_t code, uint8_t id, Bytes options, TimePoint now) {
  if (id != requestId_ || answered_) return;
  bool fits;
  if (code == kConfNak) {
    ++naksReceived_;
    // A Reject clears naksReceived_, so only Naks received in a row reach maxFailure and turn into
    // a Reject.
    fits = half_.nakReceived(options, naksReceived_ >= config_.maxFailure);
  } else {
    naksReceived_ = 0;
    fits = half_.rejectReceived(options);
  }
  if (!fits) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s Configure-%s does not match the request; ignored", "ppp", name_,
          code == kConfNak ? "Nak" : "Reject");
    return;
  }
  answered_ = true;
  switch (state_) {
    case State::Closed:
    case State::Stopped:
      send(kTermAck, id, {});
      break;
    case State::ReqSent:
    case State::AckSent:
      stopTimer();
      // We are still negotiating, so the half's adjustments survive. AckSent stays AckSent because
      // the peer's request stays acknowledged.
      sendConfigureRequest(now, false);
      break;
    case State::AckRcvd:
      stopTimer();
      sendConfigureRequest(now, false);
      state_ = State::ReqSent;
      break;
    case State::Opened:
      renegotiate(now);
      break;
    default:
      break;
  }
}

void Fsm::receiveTerminateRequest(uint8_t id, TimePoint now) {
  switch (state_) {
    case State::AckRcvd:
    case State::AckSent:
      state_ = State::ReqSent;
      break;
    case State::Opened:
      CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s terminated by peer", name_);
      endReason_ = "terminated by peer";
      // Acknowledge, then wait one restart period for the peer to go before giving up the layer.
      retransmits_ = 0;
      state_ = State::Stopping;
      half_.layerDown();
      startTimer(now);
      break;
    default:
      break;
  }
  // Every state answers, after any change of state.
  send(kTermAck, id, {});
}

void Fsm::receiveTerminateAck(TimePoint now) {
  switch (state_) {
    case State::Closing:
      finish(State::Closed);
      break;
    case State::Stopping:
      finish(State::Stopped);
      break;
    case State::AckRcvd:
      state_ = State::ReqSent;
      break;
    case State::Opened:
      // A Terminate-Ack while open means the peer started over.
      renegotiate(now);
      break;
    default:
      break;
  }
}

void Fsm::protocolRejected(TimePoint now) {
  now_ = now;
  switch (state_) {
    case State::Closing:
      endReason_ = "protocol rejected by peer";
      finish(State::Closed);
      break;
    case State::Stopping:
    case State::ReqSent:
    case State::AckRcvd:
    case State::AckSent:
      endReason_ = "protocol rejected by peer";
      finish(State::Stopped);
      break;
    case State::Opened:
      endReason_ = termReason_ = "protocol rejected by peer";
      // An open layer is left politely through Terminate-Requests, while the negotiating states
      // stop at once.
      terminate(now, State::Stopping);
      break;
    default:
      break;
  }
}

}  // namespace ppp
