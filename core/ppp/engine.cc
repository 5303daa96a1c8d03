/*
 * Implements PppEngine. Session units pass through the async deframer, or straight through in sync
 * mode, to handleFrame. handleFrame hands LCP, IPCP and IPV6CP packets to their automata and IP
 * packets to the sink. The automata answer through sendControl and the LcpEvents and NcpEvents
 * hooks. Every outgoing frame is built in out_ after kUnitHeadroom and handed over by emit. LCP
 * coming up applies the negotiated framing and starts the network protocols. LCP finishing, or
 * lowerDown, reaches end, which reports linkDown once.
 */
#include "core/ppp/engine.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/log/cvlog.h"

namespace ppp {

namespace {

// The longest frame header: address, control and a two-byte protocol.
constexpr size_t kMaxHeader = 4;

// Copies `from` to `to` and returns the end; an empty span may have no storage at all.
uint8_t* append(uint8_t* to, Bytes from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
  return to + from.size();
}

bool isLcpConfiguration(uint16_t protocol, uint8_t code) {
  return protocol == kProtoLcp && code >= kConfReq && code <= kCodeRej;
}

}  // namespace

// Frames up to the default MRU are taken even when a smaller MRU is configured; mru 1280 gives
// maxFrame_ 1500 + 4. out_ holds the async expansion of the longest frame or packet with both
// headers. scratch_ is declared before the automata, so it exists when they are built.
PppEngine::PppEngine(PppConfig config, PppSink& sink)
    : config_(std::move(config)),
      sink_(sink),
      maxFrame_(std::max<size_t>(config_.mru, kDefaultMru) + kMaxHeader),
      maxPacket_(std::max<size_t>({config_.mtu, config_.mru, kDefaultMru})),
      scratch_(maxFrame_),
      out_(kUnitHeadroom + asyncFrameCapacity(std::max(maxFrame_, maxPacket_) + kMaxHeader + kControlHeaderSize)),
      lcp_(config_, *this, *this, scratch_),
      ipcp_(config_, *this, *this, scratch_),
      ipv6cp_(config_, *this, *this, scratch_) {
  // Only async framing has a deframer; in sync mode each unit is taken as one frame.
  if (config_.framing == Framing::Async) deframer_.emplace(maxFrame_);
}

uint32_t PppEngine::random32() {
  // A configured source is used as is; otherwise OpenSSL, with std::random_device only when
  // RAND_bytes fails.
  if (config_.random) return config_.random();
  uint32_t v;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
  static std::random_device fallback;
  return fallback();
}

// With mtu 1280 this is 1280 before LCP agrees; a peer MRU of 1000 makes it 1000.
uint16_t PppEngine::mtu() const { return std::min<uint16_t>(config_.mtu, peerMru_); }

void PppEngine::start(TimePoint now) {
  if (started_) return;
  started_ = true;
  // The framing is reset before LCP's first Configure-Request, which open followed by lowerUp
  // sends at once.
  resetFraming();
  lcp_.fsm().open(now);
  lcp_.fsm().lowerUp(now);
}

void PppEngine::close(TimePoint now) {
  if (finished_) return;
  // Set first, so a link that ends inside close reports the user-request status.
  status_ = kPppdExitUserRequest;
  lcp_.fsm().close(now, "User request");
  const auto s = lcp_.fsm().state();
  // In these states no Terminate exchange follows, so the link ends here; otherwise it ends later
  // through lcpFinished.
  if (!finished_ && (s == Fsm::State::Initial || s == Fsm::State::Closed || s == Fsm::State::Stopped)) {
    end("User request");
  }
}

void PppEngine::lowerDown() {
  if (finished_) return;
  // A user stop already under way keeps its status.
  if (status_ != kPppdExitUserRequest) status_ = kPppdExitHangup;
  lcp_.fsm().lowerDown();
  end("lower layer down");
}

// The one place that sets finished_ and calls linkDown, so the sink hears of the end once.
void PppEngine::end(const char* reason) {
  if (finished_) return;
  finished_ = true;
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "PPP link ended: %s (status %d)", reason, status_);
  sink_.linkDown(LinkEnd{status_, reason});
}

void PppEngine::tick(TimePoint now) {
  if (finished_) return;
  lcp_.tick(now);
  // Any timer may end the link, so later automata are skipped once it has.
  if (!finished_) ipcp_.fsm().tick(now);
  if (!finished_) ipv6cp_.fsm().tick(now);
}

std::optional<TimePoint> PppEngine::nextDeadline() const {
  if (finished_) return std::nullopt;
  std::optional<TimePoint> next = lcp_.deadline();
  // The earliest deadline wins; automata with no timer running give nullopt and are skipped.
  for (const auto& d : {ipcp_.fsm().deadline(), ipv6cp_.fsm().deadline()}) {
    if (d && (!next || *d < *next)) next = d;
  }
  return next;
}

void PppEngine::receiveUnit(Bytes unit, TimePoint now) {
  if (finished_ || !started_) return;
  ++stats_.unitsIn;
  if (deframer_) {
    // The deframer's counters are cumulative, so the differences across this feed are what this
    // unit added.
    const auto before = deframer_->stats();
    deframer_->feed(unit, [&](Bytes frame) { handleFrame(frame, now); });
    const auto& after = deframer_->stats();
    stats_.badFrames += (after.badFcs - before.badFcs) + (after.aborted - before.aborted) + (after.runts - before.runts);
    stats_.tooLong += after.tooLong - before.tooLong;
  } else if (unit.size() > maxFrame_) {
    ++stats_.tooLong;
  } else {
    handleFrame(unit, now);
  }
}

void PppEngine::handleFrame(Bytes bytes, TimePoint now) {
  if (finished_) return;
  const auto frame = parseFrame(bytes);
  if (!frame) {
    ++stats_.badFrames;
    return;
  }
  ++stats_.framesIn;
  if (frame->protocol == kProtoLcp) {
    lcp_.fsm().input(frame->info, now);
    return;
  }
  // Until LCP is open nothing else is spoken on the link.
  if (!lcp_.fsm().opened()) {
    ++stats_.discarded;
    return;
  }
  switch (frame->protocol) {
    case kProtoIpv4:
      // IPv4 arriving before IPCP is up breaks out and is counted as discarded.
      if (!ipv4Up_) break;
      ++stats_.packetsIn;
      sink_.deliverPacket(frame->info);
      return;
    case kProtoIpcp:
      ipcp_.fsm().input(frame->info, now);
      return;
    case kProtoIpv6:
    case kProtoIpv6cp:
      // Without IPv6 configured, IPv6 and IPV6CP are rejected like any unknown protocol.
      if (!config_.ipv6) {
        sendProtocolReject(frame->protocol, frame->info);
        return;
      }
      if (frame->protocol == kProtoIpv6cp) {
        ipv6cp_.fsm().input(frame->info, now);
        return;
      }
      if (!ipv6Up_) break;
      ++stats_.packetsIn;
      sink_.deliverPacket(frame->info);
      return;
    default:
      sendProtocolReject(frame->protocol, frame->info);
      return;
  }
  // Reached only through break: an IP packet whose protocol is not up.
  ++stats_.discarded;
}

void PppEngine::sendProtocolReject(uint16_t protocol, Bytes info) {
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:Protocol-Reject for unsupported protocol 0x%04x", "ppp", protocol);
  ++stats_.protocolRejects;
  // The rejected protocol and as much of its packet as the peer's MRU leaves room for.
  const size_t room = std::min<size_t>(scratch_.size(), peerMru_ - kControlHeaderSize);
  // Subtracting 2 leaves room for the protocol field, so the packet with LCP's header stays within
  // the peer's MRU and scratch_.
  const size_t n = std::min(info.size(), room - 2);
  put16(scratch_.data(), protocol);
  append(scratch_.data() + 2, info.first(n));
  lcp_.fsm().send(kProtRej, Bytes(scratch_.data(), n + 2));
}

void PppEngine::sendControl(uint16_t protocol, uint8_t code, uint8_t id, Bytes data) {
  // LCP configuration packets never use address-and-control-field compression and go through
  // controlEncoder_, whose map stays all-escaping.
  const bool configuration = isLcpConfiguration(protocol, code);
  uint8_t head[kMaxHeader + kControlHeaderSize];
  // Control packets never compress the protocol field.
  size_t h = writeFrameHeader(protocol, sendAcfc_ && !configuration, false, head);
  head[h++] = code;
  head[h++] = id;
  // The length counts code, id, the length field itself and the data.
  put16(head + h, static_cast<uint16_t>(data.size() + kControlHeaderSize));
  h += 2;
  uint8_t* unit = out_.data() + kUnitHeadroom;
  size_t n;
  if (config_.framing == Framing::Async) {
    n = (configuration ? controlEncoder_ : dataEncoder_).encode(Bytes(head, h), data, unit);
  } else {
    n = static_cast<size_t>(append(append(unit, Bytes(head, h)), data) - unit);
  }
  emit(n);
}

bool PppEngine::sendPacket(Bytes packet) {
  if (finished_ || packet.empty()) return false;
  uint16_t protocol = 0;
  // The version nibble picks the protocol. A version whose protocol is not up leaves protocol at
  // 0, and the packet is dropped.
  switch (packet[0] >> 4) {
    case 4:
      if (ipv4Up_) protocol = kProtoIpv4;
      break;
    case 6:
      if (ipv6Up_) protocol = kProtoIpv6;
      break;
    default:
      break;
  }
  // Larger packets would not fit out_.
  if (protocol == 0 || packet.size() > maxPacket_) {
    ++stats_.dropped;
    return false;
  }
  uint8_t head[kMaxHeader];
  const size_t h = writeFrameHeader(protocol, sendAcfc_, sendPfc_, head);
  uint8_t* unit = out_.data() + kUnitHeadroom;
  size_t n;
  if (config_.framing == Framing::Async) {
    n = dataEncoder_.encode(Bytes(head, h), packet, unit);
  } else {
    n = static_cast<size_t>(append(append(unit, Bytes(head, h)), packet) - unit);
  }
  ++stats_.packetsOut;
  emit(n);
  return true;
}

// The headroom in front of the unit is left free for the sink's length prefix.
void PppEngine::emit(size_t length) { sink_.sendUnit(std::span<uint8_t>(out_.data() + kUnitHeadroom, length)); }

void PppEngine::resetFraming() {
  // No compression, the all-escaping map and the default peer MRU hold before negotiation and
  // again after LCP goes down.
  controlEncoder_.setAccm(kAccmAll);
  dataEncoder_.setAccm(kAccmAll);
  if (deframer_) deframer_->setReceiveAccm(kAccmAll);
  sendPfc_ = false;
  sendAcfc_ = false;
  peerMru_ = kDefaultMru;
}

void PppEngine::lcpUp(TimePoint now) {
  const LcpOptions& his = lcp_.peers();
  const LcpOptions& ours = lcp_.ours();
  // The peer's options set how we send. Our options, which set what the peer sends us, give the
  // deframer's receive map.
  dataEncoder_.setAccm(his.negAccm ? his.accm : kAccmAll);
  sendPfc_ = his.pfc;
  sendAcfc_ = his.acfc;
  peerMru_ = his.negMru ? his.mru : kDefaultMru;
  if (deframer_) deframer_->setReceiveAccm(ours.negAccm ? ours.accm : kAccmAll);
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:LCP up: peer MRU %u, send map %08x, pfc %d, acfc %d", "ppp", peerMru_,
        dataEncoder_.accm(), sendPfc_, sendAcfc_);

  // The network protocols come up over the open link, IPCP first.
  ipcp_.fsm().lowerUp(now);
  // Both protocols get lowerUp before either is opened.
  if (config_.ipv6) ipv6cp_.fsm().lowerUp(now);
  // The flag is set before open, so an NCP that finishes inside open is seen by ncpFinished.
  ipcpOpen_ = true;
  ipcp_.fsm().open(now);
  // IPCP's opening may already have ended the link, and then IPV6CP is not started.
  if (config_.ipv6 && !finished_) {
    ipv6cpOpen_ = true;
    ipv6cp_.fsm().open(now);
  }
}

void PppEngine::lcpDown() {
  resetFraming();
  ipcp_.fsm().lowerDown();
  ipv6cp_.fsm().lowerDown();
}

void PppEngine::lcpFinished() { end(lcp_.fsm().endReason()); }

// Only records the status; the link ends through lcpFinished.
void PppEngine::lcpFailure(int status) { status_ = status; }

void PppEngine::lcpProtocolRejected(uint16_t protocol, TimePoint now) {
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:peer rejected protocol 0x%04x", "ppp", protocol);
  // Rejects of protocols not listed here are only logged.
  switch (protocol) {
    case kProtoLcp:
      lcp_.fsm().protocolRejected(now);
      break;
    case kProtoIpcp:
      ipcp_.fsm().protocolRejected(now);
      break;
    case kProtoIpv6cp:
      if (config_.ipv6) ipv6cp_.fsm().protocolRejected(now);
      break;
    default:
      break;
  }
}

void PppEngine::ncpUp(uint16_t protocol, TimePoint) {
  // Once a network protocol has run, the link counts as established whatever ends it later.
  if (status_ == kPppdExitNegotiationFailed) status_ = kPppdExitOk;
  if (protocol == kProtoIpcp) {
    ipv4Up_ = true;
    IpUp up;
    up.local = ipcp_.localAddress();
    up.peer = ipcp_.peerAddress();
    up.dns[0] = ipcp_.dns(0);
    up.dns[1] = ipcp_.dns(1);
    // Includes the peer's MRU as LCP agreed it.
    up.mtu = mtu();
    sink_.ipUp(up);
  } else {
    ipv6Up_ = true;
    sink_.ipv6Up(Ipv6Up{ipv6cp_.localId(), ipv6cp_.peerId(), mtu()});
  }
}

void PppEngine::ncpDown(uint16_t protocol) {
  // The up flags keep a down without its up, or a repeated down, from reaching the sink.
  if (protocol == kProtoIpcp && ipv4Up_) {
    ipv4Up_ = false;
    sink_.ipDown();
  } else if (protocol == kProtoIpv6cp && ipv6Up_) {
    ipv6Up_ = false;
    sink_.ipv6Down();
  }
}

void PppEngine::ncpFinished(uint16_t protocol, TimePoint now) {
  bool& open = protocol == kProtoIpcp ? ipcpOpen_ : ipv6cpOpen_;
  // A protocol finishing twice, or never opened, stops here.
  if (!open) return;
  open = false;
  // With no network protocol left there is nothing to carry: end the link as pppd does.
  if (!ipcpOpen_ && !ipv6cpOpen_ && lcp_.fsm().opened()) lcp_.fsm().close(now, "No network protocols running");
}

}  // namespace ppp
