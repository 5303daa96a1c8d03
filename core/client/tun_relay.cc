#include "core/client/tun_relay.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/cancel.h"
#include "core/client/disconnect.h"
#include "core/client/frame_codec.h"
#include "core/client/ppp_backend.h"
#include "core/client/pppd_child.h"
#include "core/client/settings.h"
#include "core/client/signals.h"
#include "core/client/ssl_buffered_writer.h"
#include "core/client/tunnel_tls.h"
#include "core/log/cvlog.h"
#include "core/log/local_addresses.h"
#include "core/netconf/hooks.h"
#include "core/ppp/engine.h"
#include "core/ppp/pppd_options.h"
#include "core/ppp/tun_device.h"

namespace {

using ppp::Bytes;
using ppp::Clock;

constexpr int kNetworkBufferSize = 65535;
// Only a fallback: signals end the wait at once, and the engine's timers shorten it.
constexpr int kIdleWaitMs = 2000;
// What one wake-up takes from each side before the wait runs again: a good part of a TCP window of
// full-size packets, so the wait and its system calls are spread over many packets, yet little
// enough that neither direction keeps the other waiting.
constexpr int kPacketsPerWake = 64;
constexpr int kTlsReadsPerWake = 16;
// pppd's MRU and MTU options take no less, and nothing larger fits an IP packet.
constexpr int kMinMtu = ppp::kMinMru;
constexpr int kMaxMtu = 65535;

// All the memory of one tunnel, allocated once when it opens: nothing on the per-packet path
// allocates.
struct TunRelayBuffers {
  std::array<char, kNetworkBufferSize> network;  // target of every TLS read
  std::array<char, kReassemblyBufferSize> reassembly;
  std::array<uint8_t, ppp::kTunReadSize> packet;  // target of every tun read
  SslBufferedWriter writer;
};

std::string dotted(ppp::Ipv4 address) {
  char text[INET_ADDRSTRLEN] = "";
  const in_addr a{htonl(address)};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

class TunRelay final : private ppp::PppSink, private ppp::PacketTaker {
 public:
  TunRelay(ppp::TunDevice& tun, const SessionToken& token, SSL* ssl);
  ~TunRelay() override;
  TunRelay(const TunRelay&) = delete;
  TunRelay& operator=(const TunRelay&) = delete;

  RelayEnd run();

 private:
  enum class Step { Next, Broken, Refused };

  // PppSink: called from inside the engine; what needs the shell or the interface is done after
  // the engine call returns (configureNetwork).
  void sendUnit(std::span<uint8_t> unit) override;
  void deliverPacket(Bytes packet) override;
  void ipUp(const ppp::IpUp& up) override;
  void ipDown() override;
  void ipv6Up(const ppp::Ipv6Up& up) override;
  void ipv6Down() override;
  void linkDown(const ppp::LinkEnd& end) override;
  // PacketTaker: each IP packet read from the interface.
  void take(std::span<const uint8_t> packet) override;

  WaitResult wait(pollfd (&fds)[2], int timeoutMs);
  [[nodiscard]] int timeoutMs(int limitMs) const;
  Step readFromAppliance();
  // Up to kTlsReadsPerWake reads; gotData tells whether any brought application data.
  Step readPass(bool& gotData);
  Step readFromTun();
  void flush();
  // Runs the engine's timers that are due and brings the interface in line with the engine.
  void afterEngine();
  void configureNetwork();
  void bringNetworkUp();
  void bringNetworkDown();
  RelayEnd stopLink(bool waitForAcknowledgement);
  RelayEnd leave(RelayEnd end, bool transportLost);

  ppp::TunDevice& tun_;
  const SessionToken& token_;
  SSL* const ssl_;
  const int sock_;
  const bool escaped_ = gSettings.pppFrameEncoded != 0;
  const bool sync_ = isPppSyncEnabled();
  std::unique_ptr<TunRelayBuffers> buffers_;
  std::optional<TunnelUnitReader> reader_;
  ppp::PppEngine engine_;
  bool started_ = false;
  bool tlsBroken_ = false;
  uint64_t reportedFailedWrites_ = 0;

  // What the engine last said about the network protocols; acted on by configureNetwork.
  ppp::IpUp ipv4_{};
  unsigned ipv4Generation_ = 0;  // counts IPCP's ups, so a renegotiated address is applied anew
  bool ipv4Wanted_ = false;
  ppp::Ipv6Up ipv6_{};
  bool ipv6Wanted_ = false;
  std::optional<ppp::LinkEnd> end_;

  // What is configured now.
  bool networkUp_ = false;
  unsigned networkGeneration_ = 0;
  std::string cleanup_;
  bool ipv6Configured_ = false;
  bool ended_ = false;
};

TunRelay::TunRelay(ppp::TunDevice& tun, const SessionToken& token, SSL* ssl)
    : tun_(tun), token_(token), ssl_(ssl), sock_(SSL_get_fd(ssl)), engine_(builtinPppConfig(), *this) {}

TunRelay::~TunRelay() {
  // Every way out of the tunnel takes the link's network configuration with it.
  if (started_ && !ended_) {
    engine_.lowerDown();
    if (networkUp_) bringNetworkDown();
  }
}

void TunRelay::sendUnit(std::span<uint8_t> unit) {
  if (tlsBroken_) return;
  const int length = static_cast<int>(unit.size());
  // What pppd would have written to its line.
  gTxBytes.fetch_add(length);
  // A sync frame is one unit. Async frames are pppd's byte stream, which reaches the appliance in
  // units of at most kMaxPppdUnit bytes however long a frame is: a full-size frame full of escaped
  // bytes is nearly twice that, so it goes in consecutive pieces, as pppd's would.
  // Encoded straight into the writer's buffer: full records leave at once, the rest before the wait.
  tlsBroken_ = !forEachPppdUnit(reinterpret_cast<const char*>(unit.data()), length, sync_,
                                [this](const char* piece, int pieceLength) {
                                  return buffers_->writer.writeUnit(ssl_, escaped_, piece, pieceLength) >= 0;
                                });
}

void TunRelay::deliverPacket(Bytes packet) {
  if (gSettings.dnsMode == 0 && isDnsErrorPacket(packet)) return;
  // Consecutive segments of one TCP stream reach the interface joined, at the latest before the
  // next wait. Where the interface is down or its queue full, IP loses the packet, as a full line
  // would.
  tun_.sendJoined(packet);
}

void TunRelay::ipUp(const ppp::IpUp& up) {
  ipv4_ = up;
  ipv4Wanted_ = true;
  ++ipv4Generation_;
}

void TunRelay::ipDown() { ipv4Wanted_ = false; }

void TunRelay::ipv6Up(const ppp::Ipv6Up& up) {
  ipv6_ = up;
  ipv6Wanted_ = true;
}

void TunRelay::ipv6Down() { ipv6Wanted_ = false; }

void TunRelay::linkDown(const ppp::LinkEnd& end) { end_ = end; }

// poll on the connection and the interface. A hang-up or error counts as readable, so the read
// reports it. The wait also ends when the attempt's cancel handle is requested.
WaitResult TunRelay::wait(pollfd (&fds)[2], int timeoutMs) {
  fds[0] = {sock_, POLLIN | POLLPRI, 0};
  fds[1] = {tun_.fd(), POLLIN, 0};
  // Data OpenSSL has already decrypted is not visible to poll.
  const bool tlsBuffered = SSL_pending(ssl_) > 0;
  WaitResult result = waitForAny(fds, Deadline::after(std::chrono::milliseconds(tlsBuffered ? 0 : timeoutMs)),
                                 connectionCancel());
  if (tlsBuffered && (result == WaitResult::Ready || result == WaitResult::TimedOut)) {
    fds[0].revents |= POLLIN;
    result = WaitResult::Ready;
  }
  return result;
}

int TunRelay::timeoutMs(int limitMs) const {
  const std::optional<ppp::TimePoint> due = engine_.nextDeadline();
  if (!due) return limitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, limitMs));
}

TunRelay::Step TunRelay::readFromAppliance() {
  bool gotData = false;
  const Step step = readPass(gotData);
  // The appliance's next burst must not wait for a delayed acknowledgement of this one.
  if (gotData && step == Step::Next) acknowledgeAtOnce(ssl_);
  return step;
}

TunRelay::Step TunRelay::readPass(bool& gotData) {
  for (int i = 0; i < kTlsReadsPerWake; ++i) {
    const ppp::TimePoint now = Clock::now();
    switch (reader_->read([&](char* unit, int length) {
      engine_.receiveUnit(Bytes(reinterpret_cast<const uint8_t*>(unit), static_cast<size_t>(length)), now);
      return true;
    })) {
      case TunnelUnitReader::Read::Units:
        gotData = true;
        break;
      case TunnelUnitReader::Read::NoData:
        return Step::Next;
      case TunnelUnitReader::Read::Broken:
        return Step::Broken;
      case TunnelUnitReader::Read::Refused:
        return Step::Refused;
    }
    // An answer the engine wrote on the way (an echo reply, say) may have found the connection gone.
    if (tlsBroken_) return Step::Broken;
  }
  return Step::Next;
}

void TunRelay::take(std::span<const uint8_t> packet) {
  // A packet of a protocol that is not up (the kernel's IPv6 chatter on a link without IPV6CP,
  // say) is dropped by the engine.
  (void)engine_.sendPacket(packet);
}

TunRelay::Step TunRelay::readFromTun() {
  const uint64_t dropped = tun_.droppedFrames();
  for (int i = 0; i < kPacketsPerWake && !tlsBroken_; ++i) {
    const ssize_t n = tun_.receive(buffers_->packet, *this);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      cvperror("ERROR: reading from the tunnel interface");
      return Step::Broken;
    }
    if (n == 0) break;
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:Read %d bytes from %s", "tunRelayLoop", static_cast<int>(n),
          tun_.name().c_str());
  }
  if (tun_.droppedFrames() != dropped)
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:%llu reads from %s dropped: not a packet to cut", "tunRelayLoop",
          static_cast<unsigned long long>(tun_.droppedFrames() - dropped), tun_.name().c_str());
  return Step::Next;
}

void TunRelay::flush() {
  tun_.flush();
  if (tun_.failedWrites() != reportedFailedWrites_) {
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:%llu packets for %s dropped: the interface took no more", "tunRelayLoop",
          static_cast<unsigned long long>(tun_.failedWrites() - reportedFailedWrites_), tun_.name().c_str());
    reportedFailedWrites_ = tun_.failedWrites();
  }
  if (!tlsBroken_ && buffers_->writer.flush(ssl_) < 0) tlsBroken_ = true;
}

void TunRelay::afterEngine() {
  const ppp::TimePoint now = Clock::now();
  if (const std::optional<ppp::TimePoint> due = engine_.nextDeadline(); due && *due <= now) engine_.tick(now);
  configureNetwork();
}

void TunRelay::configureNetwork() {
  if (networkUp_ && (!ipv4Wanted_ || networkGeneration_ != ipv4Generation_)) bringNetworkDown();
  if (!networkUp_ && ipv4Wanted_ && !end_) bringNetworkUp();
  if (ipv6Wanted_ && !ipv6Configured_ && !end_) {
    ipv6Configured_ = true;
    // The interface keeps the address across a renegotiation of IPV6CP.
    const int e = tun_.addIpv6LinkLocal(ipv6_.local);
    if (e != 0 && e != EEXIST)
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:IPv6 link-local address on %s: %s", "tunRelayLoop", tun_.name().c_str(),
            strerror(e));
    if (!networkUp_) (void)tun_.setUp(true);
  }
  if (!ipv6Wanted_) ipv6Configured_ = false;
}

void TunRelay::bringNetworkUp() {
  networkGeneration_ = ipv4Generation_;
  const std::string local = dotted(ipv4_.local);
  CVLOG(CVLOG_INFO, CVLOG_CONNECT, "%s:%s up: local %s, peer %s, MTU %u", "tunRelayLoop", tun_.name().c_str(),
        local.c_str(), dotted(ipv4_.peer).c_str(), ipv4_.mtu);
  int e = tun_.setIpv4(ipv4_.local, ipv4_.peer);
  if (e == 0) e = tun_.setMtu(ipv4_.mtu);
  if (e == 0) e = tun_.setUp(true);
  if (e != 0) {
    // A link whose interface cannot carry its address is of no use, and would be no better next time.
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Cannot configure the tunnel interface %s: %s", tun_.name().c_str(),
              strerror(e));
    scheduleDisconnect();
    return;
  }
  snprintf(gSettings.clientIp, sizeof gSettings.clientIp, "%s", local.c_str());
  cleanup_ = link_up_in_process(tun_.name().c_str());
  networkUp_ = true;
  // On an address conflict this sets gGotSigint, and the next flag dispatch ends the link.
  (void)acceptLinkUp();
}

void TunRelay::bringNetworkDown() {
  networkUp_ = false;
  link_down_in_process(cleanup_);
  cleanup_.clear();
  (void)tun_.setUp(false);
}

// The user's or the system's stop: LCP's Terminate-Request goes out and the link ends with the
// peer's acknowledgement, after the engine's own restarts, or after the bounded wait here.
RelayEnd TunRelay::stopLink(bool waitForAcknowledgement) {
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Terminating the PPP link...");
  engine_.close(Clock::now());
  afterEngine();
  const auto deadline = Clock::now() + std::chrono::milliseconds(tun_relay_internal::timing().terminateWaitMs);
  while (waitForAcknowledgement && !end_ && !tlsBroken_ && Clock::now() < deadline) {
    flush();
    if (tlsBroken_) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2];
    const WaitResult waited = wait(fds, timeoutMs(static_cast<int>(std::clamp<int64_t>(left, 0, kIdleWaitMs))));
    if (waited == WaitResult::Cancelled || waited == WaitResult::Failed) break;
    if (waited == WaitResult::Ready && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
        readFromAppliance() != Step::Next)
      break;
    afterEngine();
  }
  flush();
  // The acknowledgement did not come: the link ends all the same, with the stop's status.
  if (!end_) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "tunRelayLoop", "no Terminate-Ack; the link ends without it");
    engine_.lowerDown();
  }
  return leave(RelayEnd::Orderly, false);
}

// Every end of the tunnel: the link's network configuration is undone and its end handled as pppd's
// exit would be.
RelayEnd TunRelay::leave(RelayEnd end, bool transportLost) {
  if (transportLost && buffers_) buffers_->writer.discard();
  // A broken connection says nothing about PPP: as with a pppd that the driver ends, no status.
  const int status = transportLost || !end_ ? -1 : end_->pppdStatus;
  if (!end_) engine_.lowerDown();
  if (networkUp_) bringNetworkDown();
  ended_ = true;
  handleLinkEnd(status);
  return end;
}

RelayEnd TunRelay::run() {
  switch (openTunnel(ssl_, token_)) {
    case TunnelRequestSend::Sent:
      break;
    case TunnelRequestSend::NotComposed:
      return RelayEnd::NoRequest;
    case TunnelRequestSend::NotSent:
      return RelayEnd::LinkFailure;
  }
  prepareTunnelSocket(ssl_);
  buffers_ = std::make_unique<TunRelayBuffers>();
  reader_.emplace(ssl_, buffers_->network.data(), kNetworkBufferSize, buffers_->reassembly.data());
  LocalAddressesScope localAddresses;
  announceTunnel();

  started_ = true;
  engine_.start(Clock::now());
  for (;;) {
    if (gGotSigterm.load()) {
      handleSigterm();
      return stopLink(true);
    }
    if (gGotSigint.load()) {
      handleSigint();
      return stopLink(true);
    }
    if (gGotSigchld.load()) {
      handleSigchld();
      continue;
    }
    if (gGotSigusr1.exchange(false)) {
      // No hook run belongs to this link: whatever sent it, it is not this link's link-up.
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:SIGUSR1 ignored: the link is brought up in this process", "tunRelayLoop");
    } else if (gGotSigalrm.load()) {
      handleSigalrm(token_);
    }

    // What the last pass produced (up to a few dozen packets' units, one TLS record) goes out before
    // the wait. Holding units back until the link is idle would hold the TCP acknowledgements of a
    // download behind the download itself, and stall it.
    flush();
    if (tlsBroken_) return leave(RelayEnd::LinkFailure, true);
    pollfd fds[2];
    const WaitResult waited = wait(fds, timeoutMs(kIdleWaitMs));
    switch (waited) {
      case WaitResult::TimedOut:
      case WaitResult::Interrupted:
        break;
      case WaitResult::Cancelled:
        // Another thread ended the connection (disconnect or initiateReconnect): the Terminate-Request
        // still goes out, nothing is waited for.
        CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", "tunRelayLoop", "cancel requested");
        return stopLink(false);
      case WaitResult::Failed: {
        const int err = errno;
        cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "select error: %d %s", err, strerror(err));
        return leave(RelayEnd::LinkFailure, true);
      }
      case WaitResult::Ready: {
        if ((fds[0].revents | fds[1].revents) & (POLLPRI | POLLNVAL)) {
          CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:exceptional condition on the %s", "tunRelayLoop",
                (fds[0].revents & (POLLPRI | POLLNVAL)) ? "TLS socket" : "tunnel interface");
          return leave(RelayEnd::LinkFailure, true);
        }
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
        if (fds[0].revents & kReadable) {
          switch (readFromAppliance()) {
            case Step::Next:
              break;
            case Step::Broken:
              tlsBroken_ = true;
              break;
            case Step::Refused:
              return leave(RelayEnd::Refused, true);
          }
        }
        if (!tlsBroken_ && (fds[1].revents & kReadable) && readFromTun() == Step::Broken)
          return leave(RelayEnd::LinkFailure, true);
        break;
      }
    }
    afterEngine();
    if (tlsBroken_) return leave(RelayEnd::LinkFailure, true);
    if (end_) {
      // The engine's last words (a Terminate-Ack, say) still go out.
      flush();
      return leave(RelayEnd::Orderly, false);
    }
    if (gShouldDisconnect.load()) return stopLink(true);
  }
}

}  // namespace

bool isDnsErrorPacket(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 17) return false;
  // Later fragments carry no UDP header.
  if ((ppp::get16(&p[6]) & 0x1FFF) != 0) return false;
  const size_t udp = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (udp < 20 || p.size() < udp + 8 + 4) return false;
  if (ppp::get16(&p[udp]) != 53) return false;
  const uint8_t flags = p[udp + 8 + 2];
  const int responseCode = p[udp + 8 + 3] & 0x0F;
  if (!(flags & 0x80) || responseCode == 0) return false;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:  DNS error response (%d) - dropping packet", __func__, responseCode);
  return true;
}

ppp::PppConfig builtinPppConfig() {
  ppp::PppConfig config;
  config.role = ppp::Role::Client;
  config.framing = isPppSyncEnabled() ? ppp::Framing::Sync : ppp::Framing::Async;
  const auto mtu = static_cast<uint16_t>(std::clamp(gSettings.mtu, kMinMtu, kMaxMtu));
  config.mtu = mtu;
  config.mru = mtu;
  config.ipv6 = gSettings.ipv6Support != 0;
  // pppd reads its system options first, then the peers file the client calls it with: the
  // administrator's LCP timers and limits hold for the engine's links too.
  const std::string peers = std::string("/etc/ppp/peers/") + kPppdPeerName;
  for (const std::string& path : {std::string("/etc/ppp/options"), peers}) {
    std::ifstream in(path);
    if (!in) continue;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (ppp::applyPppdOptions(text, config) > 0)
      CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:LCP timing from %s", __func__, path.c_str());
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:echo every %llds, %d missed end the link; restart %lldms, max-configure %d",
        __func__, static_cast<long long>(config.echoInterval.count()), config.echoFailure,
        static_cast<long long>(config.restartTimer.count()), config.maxConfigure);
  return config;
}

RelayEnd tunRelayLoop(ppp::TunDevice& tun, const SessionToken& token, SSL* ssl) {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:tunnel interface %s", __func__, tun.name().c_str());
  struct Running {
    Running() { setBuiltinLinkRunning(true); }
    ~Running() { setBuiltinLinkRunning(false); }
  } running;
  return TunRelay(tun, token, ssl).run();
}

namespace tun_relay_internal {

Timing& timing() {
  static Timing t;
  return t;
}

}  // namespace tun_relay_internal
