#include "tests/support/ppp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/client/frame_codec.h"
#include "core/ppp/engine.h"
#include "core/ppp/tun_device.h"

namespace cvtest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";
constexpr int kPacketsPerWake = 64;
constexpr size_t kReadSize = 65536;
// Units waiting for the client beyond this keep the interface from being read: the client's TCP
// window is the flow control, as for a real appliance.
constexpr size_t kMaxPending = 4 << 20;
// What one wake-up reads from the interface before the units go out: with segmentation offload a
// read can bring 64 KiB, and framing megabytes before writing any would stall the client.
constexpr size_t kReadPerWake = 256 << 10;

ppp::Ipv4 parseIpv4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

}  // namespace

bool PppPeerLog::waitLinkUp(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return linkUp_; });
}
bool PppPeerLog::waitLinkEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return endStatus_.has_value(); });
}
bool PppPeerLog::waitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_; });
}
bool PppPeerLog::requestMatched() const {
  std::lock_guard lock(mutex_);
  return requestMatched_;
}
std::string PppPeerLog::interfaceName() const {
  std::lock_guard lock(mutex_);
  return interfaceName_;
}
std::optional<int> PppPeerLog::endStatus() const {
  std::lock_guard lock(mutex_);
  return endStatus_;
}
std::string PppPeerLog::endReason() const {
  std::lock_guard lock(mutex_);
  return endReason_;
}
bool PppPeerLog::clientClosed() const {
  std::lock_guard lock(mutex_);
  return clientClosed_;
}
bool PppPeerLog::terminateAcknowledged() const {
  std::lock_guard lock(mutex_);
  return terminateAcknowledged_;
}
uint64_t PppPeerLog::packetsFromClient() const {
  std::lock_guard lock(mutex_);
  return packetsFromClient_;
}

size_t PppPeerLog::longestUnitFromClient() const {
  std::lock_guard lock(mutex_);
  return longestUnitFromClient_;
}
void PppPeerLog::drop() {
  std::lock_guard lock(mutex_);
  dropRequested_ = true;
}
void PppPeerLog::fallSilent() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}
void PppPeerLog::terminate() {
  std::lock_guard lock(mutex_);
  terminateRequested_ = true;
}

// One tunnel's life on the appliance's side: TLS units in the session's encoding, the server's PPP
// engine, and its tun interface.
class PppPeerSession final : private ppp::PppSink, private ppp::PacketTaker {
 public:
  PppPeerSession(PppPeerPlan plan, std::shared_ptr<PppPeerLog> log)
      : plan_(std::move(plan)), log_(std::move(log)), engine_(config(plan_), *this) {}

  void serve(SSL* ssl, const RecordedRequest& request) {
    ssl_ = ssl;
    const bool matched = plan_.expectedRequest.empty() || request.text() == plan_.expectedRequest;
    update([&](PppPeerLog& l) { l.requestMatched_ = matched; });
    if (!matched) {
      SSL_write(ssl, kBadRequest, static_cast<int>(strlen(kBadRequest)));
    } else {
      int error = 0;
      tun_ = ppp::TunDevice::open(plan_.interfaceName, error,
                                  plan_.plainDevice ? ppp::TunDevice::Offload::Off : ppp::TunDevice::Offload::Try);
      if (tun_) {
        update([&](PppPeerLog& l) { l.interfaceName_ = tun_->name(); });
        relay();
      } else {
        fprintf(stderr, "ppp peer: no tun interface: %s\n", strerror(error));
      }
    }
    ERR_clear_error();
    update([](PppPeerLog& l) { l.finished_ = true; });
  }

 private:
  static ppp::PppConfig config(const PppPeerPlan& plan) {
    ppp::PppConfig c;
    c.role = ppp::Role::Server;
    c.framing = plan.sync ? ppp::Framing::Sync : ppp::Framing::Async;
    c.mtu = static_cast<uint16_t>(plan.mtu);
    c.mru = static_cast<uint16_t>(plan.mtu);
    c.localIp = parseIpv4(plan.localAddress);
    c.peerIp = parseIpv4(plan.clientAddress);
    return c;
  }

  [[nodiscard]] bool escaped() const { return plan_.framing == Framing::Escaped; }

  template <class Fn>
  void update(Fn fn) {
    {
      std::lock_guard lock(log_->mutex_);
      fn(*log_);
    }
    log_->changed_.notify_all();
  }

  bool dropRequested() {
    std::lock_guard lock(log_->mutex_);
    return log_->dropRequested_;
  }
  bool silent() {
    std::lock_guard lock(log_->mutex_);
    return plan_.silent || log_->silent_;
  }
  bool terminateRequested() {
    std::lock_guard lock(log_->mutex_);
    return std::exchange(log_->terminateRequested_, false);
  }

  // PppSink
  // Encoded in place behind what is pending: the buffer is made once and grows only when units
  // pile up beyond it, so no unit costs an allocation.
  void sendUnit(std::span<uint8_t> unit) override {
    const int length = static_cast<int>(unit.size());
    const size_t room = static_cast<size_t>(escaped() ? escapedUnitCapacity(length) : length + kLengthPrefixSize);
    if (out_.size() < end_ + room && sent_ > 0) {
      // A write TLS has not finished may find its bytes moved (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
      std::memmove(out_.data(), out_.data() + sent_, end_ - sent_);
      end_ -= sent_;
      sent_ = 0;
    }
    if (out_.size() < end_ + room) out_.resize(std::max(out_.size() * 2, end_ + room));
    const auto* payload = reinterpret_cast<const char*>(unit.data());
    char* at = out_.data() + end_;
    end_ += static_cast<size_t>(escaped() ? encode_packet(payload, length, at) : encode_packet_simple(payload, length, at));
  }
  void deliverPacket(ppp::Bytes packet) override {
    ++packetsFromClient_;
    tun_->sendJoined(packet);
  }
  void ipUp(const ppp::IpUp& up) override {
    int e = tun_->setIpv4(up.local, up.peer);
    if (e == 0) e = tun_->setMtu(up.mtu);
    if (e == 0) e = tun_->setUp(true);
    if (e != 0) fprintf(stderr, "ppp peer: configuring %s: %s\n", tun_->name().c_str(), strerror(e));
    update([&](PppPeerLog& l) { l.linkUp_ = e == 0; });
  }
  void ipDown() override {}
  void take(std::span<const uint8_t> packet) override { (void)engine_.sendPacket(packet); }
  void ipv6Up(const ppp::Ipv6Up&) override {}
  void ipv6Down() override {}
  void linkDown(const ppp::LinkEnd& end) override {
    update([&](PppPeerLog& l) {
      l.endStatus_ = end.pppdStatus;
      l.endReason_ = end.reason;
    });
  }

  // Reads what TLS has; false once the client has closed or the connection failed.
  bool readAvailable() {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (n > 0) {
        const bool answering = !silent();
        const auto now = Clock::now();
        decoder_.resumeOffset = 0;
        char* unit = nullptr;
        while (const int length = (escaped() ? decode_packet : decode_packet_simple)(
                   buffer_.data(), n, reassembly_.data(), &decoder_.partialLength, &decoder_.resumeOffset,
                   &decoder_.escapePending, &decoder_.recordLength, &unit)) {
          longestUnit_ = std::max(longestUnit_, static_cast<size_t>(length));
          if (answering)
            engine_.receiveUnit(ppp::Bytes(reinterpret_cast<const uint8_t*>(unit), static_cast<size_t>(length)), now);
        }
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      update([](PppPeerLog& l) { l.clientClosed_ = true; });
      return false;
    }
  }

  void readInterface() {
    for (int i = 0; i < kPacketsPerWake && end_ - sent_ < kReadPerWake; ++i) {
      if (tun_->receive(packetBuffer_, *this) <= 0) return;
    }
  }

  // Writes what is pending; false once the connection has failed.
  bool writePending() {
    while (sent_ < end_) {
      // A write that TLS could not finish is repeated with the same length.
      if (writing_ == 0) writing_ = std::min<size_t>(end_ - sent_, 1 << 16);
      ERR_clear_error();
      const int n = SSL_write(ssl_, out_.data() + sent_, static_cast<int>(writing_));
      if (n <= 0) {
        const int err = SSL_get_error(ssl_, n);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      sent_ += static_cast<size_t>(n);
      writing_ = 0;
    }
    sent_ = end_ = 0;
    return true;
  }

  void relay() {
    const int fd = SSL_get_fd(ssl_);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Units go out as soon as they are written: with Nagle's algorithm the short tail of a write
    // waits until the client acknowledges the one before, and the benchmark would measure that wait.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The pending units may move as more are added while a write waits for room.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const auto deadline = Clock::now() + plan_.limit;
    engine_.start(Clock::now());
    bool open = true;
    while (open && Clock::now() < deadline) {
      if (dropRequested()) {
        // No TLS close: the client sees its stream end.
        shutdown(fd, SHUT_RDWR);
        break;
      }
      if (terminateRequested()) engine_.close(Clock::now());
      int timeoutMs = 50;
      if (const auto due = engine_.nextDeadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, timeoutMs));
      }
      tun_->flush();
      const bool pending = sent_ < end_;
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                       {end_ - sent_ < kMaxPending ? tun_->fd() : -1, POLLIN, 0}};
      if (SSL_pending(ssl_) > 0) timeoutMs = 0;
      (void)poll(fds, 2, timeoutMs);
      // The appliance's own stop shuts the socket down: nothing more to serve.
      if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) break;
      if (SSL_pending(ssl_) > 0 || (fds[0].revents & (POLLIN | POLLERR))) open = readAvailable();
      if (fds[1].revents & POLLIN) readInterface();
      const auto now = Clock::now();
      if (silent()) {
        sent_ = end_ = writing_ = 0;
        continue;
      }
      if (const auto due = engine_.nextDeadline(); due && *due <= now) engine_.tick(now);
      if (open && !writePending()) open = false;
    }
    // A Terminate-Request from the client leaves LCP stopping, its acknowledgement sent, until the
    // connection goes.
    const bool acknowledged = engine_.lcpState() == ppp::Fsm::State::Stopping;
    engine_.lowerDown();
    update([&](PppPeerLog& l) {
      l.packetsFromClient_ = packetsFromClient_;
      l.longestUnitFromClient_ = longestUnit_;
      l.terminateAcknowledged_ = acknowledged || l.endReason_ == "terminated by peer";
    });
  }

  PppPeerPlan plan_;
  std::shared_ptr<PppPeerLog> log_;
  FrameDecoderState decoder_;
  ppp::PppEngine engine_;
  SSL* ssl_ = nullptr;
  std::optional<ppp::TunDevice> tun_;
  std::vector<char> buffer_ = std::vector<char>(kReadSize);
  std::vector<char> reassembly_ = std::vector<char>(kReassemblyBufferSize);
  std::vector<uint8_t> packetBuffer_ = std::vector<uint8_t>(ppp::kTunReadSize);
  // Encoded units for the client: [sent_, end_) is still to go; out_.size() is only the room.
  std::vector<char> out_ = std::vector<char>(kMaxPending);
  size_t end_ = 0;
  size_t sent_ = 0;
  size_t writing_ = 0;
  uint64_t packetsFromClient_ = 0;
  size_t longestUnit_ = 0;
};

Exchange pppPeerExchange(PppPeerPlan plan, std::shared_ptr<PppPeerLog> log) {
  return Exchange::custom([plan = std::move(plan), log = std::move(log)](SSL* ssl, const RecordedRequest& request) {
    PppPeerSession(plan, log).serve(ssl, request);
  });
}

}  // namespace cvtest
