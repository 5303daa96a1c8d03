#include "tests/support/ppp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/unique_fd.h"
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

// Encoded units for the client: [sent, end) is still to go; bytes.size() is only the room.
struct OutBuffer {
  std::vector<char> bytes;
  size_t end = 0;
  size_t sent = 0;
  size_t writing = 0;  // the length of a TLS write to repeat, 0 when none is unfinished
  [[nodiscard]] size_t pending() const { return end - sent; }
  void clear() { end = sent = writing = 0; }
};

// An eventfd that wakes the other thread's poll.
void wake(const UniqueFd& fd) {
  const uint64_t one = 1;
  (void)!write(fd.get(), &one, sizeof one);
}
void drainWake(const UniqueFd& fd) {
  uint64_t count = 0;
  (void)!read(fd.get(), &count, sizeof count);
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
    if (out_.bytes.size() < out_.end + room && out_.sent > 0) {
      // A write TLS has not finished may find its bytes moved (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
      std::memmove(out_.bytes.data(), out_.bytes.data() + out_.sent, out_.pending());
      out_.end -= out_.sent;
      out_.sent = 0;
    }
    if (out_.bytes.size() < out_.end + room) out_.bytes.resize(std::max(out_.bytes.size() * 2, out_.end + room));
    const auto* payload = reinterpret_cast<const char*>(unit.data());
    char* at = out_.bytes.data() + out_.end;
    out_.end += static_cast<size_t>(escaped() ? encode_packet(payload, length, at) : encode_packet_simple(payload, length, at));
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

  // Hands the units of `length` bytes of the client's TLS data to the engine (data may be changed).
  void feedUnits(char* data, int length) {
    const bool answering = !silent();
    const auto now = Clock::now();
    decoder_.resumeOffset = 0;
    char* unit = nullptr;
    while (const int n = (escaped() ? decode_packet : decode_packet_simple)(
               data, length, reassembly_.data(), &decoder_.partialLength, &decoder_.resumeOffset,
               &decoder_.escapePending, &decoder_.recordLength, &unit)) {
      longestUnit_ = std::max(longestUnit_, static_cast<size_t>(n));
      if (answering)
        engine_.receiveUnit(ppp::Bytes(reinterpret_cast<const uint8_t*>(unit), static_cast<size_t>(n)), now);
    }
  }

  // Reads what TLS has, each read to `take`, while `more` allows; false once the client has closed or
  // the connection failed.
  template <class Take, class More>
  bool readTls(Take take, More more) {
    while (more()) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (n > 0) {
        take(n);
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      update([](PppPeerLog& l) { l.clientClosed_ = true; });
      return false;
    }
    return true;
  }
  bool readAvailable() {
    return readTls([this](int n) { feedUnits(buffer_.data(), n); }, [] { return true; });
  }

  void readInterface() {
    for (int i = 0; i < kPacketsPerWake && out_.pending() < kReadPerWake; ++i) {
      if (tun_->receive(packetBuffer_, *this) <= 0) return;
    }
  }

  // Writes what is pending in `out`; false once the connection has failed.
  bool writePending(OutBuffer& out) {
    while (out.sent < out.end) {
      // A write that TLS could not finish is repeated with the same length.
      if (out.writing == 0) out.writing = std::min<size_t>(out.pending(), 1 << 16);
      ERR_clear_error();
      const int n = SSL_write(ssl_, out.bytes.data() + out.sent, static_cast<int>(out.writing));
      if (n <= 0) {
        const int err = SSL_get_error(ssl_, n);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      out.sent += static_cast<size_t>(n);
      out.writing = 0;
    }
    out.clear();
    return true;
  }

  // How long the engine's loop may wait: at most `limitMs`, less when a timer is due sooner.
  int waitMs(int limitMs) const {
    const auto due = engine_.nextDeadline();
    if (!due) return limitMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, limitMs));
  }

  // The engine's work after its inputs: due timers, or nothing at all while the peer is silent.
  void afterInput() {
    if (silent()) {
      out_.clear();
      return;
    }
    const auto now = Clock::now();
    if (const auto due = engine_.nextDeadline(); due && *due <= now) engine_.tick(now);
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
    if (plan_.twoThreads)
      relayInTwoThreads(fd, deadline);
    else
      relayInOneThread(fd, deadline);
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

  void relayInOneThread(int fd, Clock::time_point deadline) {
    bool open = true;
    while (open && Clock::now() < deadline) {
      if (dropRequested()) {
        // No TLS close: the client sees its stream end.
        shutdown(fd, SHUT_RDWR);
        break;
      }
      if (terminateRequested()) engine_.close(Clock::now());
      tun_->flush();
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (out_.pending() > 0 ? POLLOUT : 0)), 0},
                       {out_.pending() < kMaxPending ? tun_->fd() : -1, POLLIN, 0}};
      (void)poll(fds, 2, SSL_pending(ssl_) > 0 ? 0 : waitMs(50));
      // The appliance's own stop shuts the socket down: nothing more to serve.
      if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) break;
      if (SSL_pending(ssl_) > 0 || (fds[0].revents & (POLLIN | POLLERR))) open = readAvailable();
      if (fds[1].revents & POLLIN) readInterface();
      afterInput();
      if (open && !writePending(out_)) open = false;
    }
  }

  // This thread keeps TLS; a second one runs the engine and the interface. They hand each other
  // the client's decrypted bytes and the encoded units under handoff_, and wake each other through
  // an eventfd each.
  void relayInTwoThreads(int fd, Clock::time_point deadline) {
    wakeTls_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    wakePpp_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeTls_ || !wakePpp_) {
      perror("ppp peer: eventfd");
      return;
    }
    std::thread ppp([this] { runEngine(); });
    OutBuffer writing;  // what this thread is writing; taken whole from handedOut_
    bool open = true;
    while (open && Clock::now() < deadline) {
      if (dropRequested()) {
        // No TLS close: the client sees its stream end.
        shutdown(fd, SHUT_RDWR);
        break;
      }
      takeOutput(writing);
      const bool room = inBacklog_.load() < kMaxPending;
      pollfd fds[2] = {{fd, static_cast<short>((room ? POLLIN : 0) | (writing.pending() > 0 ? POLLOUT : 0)), 0},
                       {wakeTls_.get(), POLLIN, 0}};
      (void)poll(fds, 2, room && SSL_pending(ssl_) > 0 ? 0 : 50);
      if (fds[1].revents & POLLIN) drainWake(wakeTls_);
      if (room && (fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) break;
      if (room && (SSL_pending(ssl_) > 0 || (fds[0].revents & (POLLIN | POLLERR)))) {
        bool got = false;
        open = readTls(
            [&](int n) {
              std::lock_guard lock(handoff_);
              handedIn_.insert(handedIn_.end(), buffer_.data(), buffer_.data() + n);
              inBacklog_.store(handedIn_.size());
              got = true;
            },
            [&] { return inBacklog_.load() < kMaxPending; });
        if (got) wake(wakePpp_);
      }
      takeOutput(writing);
      if (silent()) {
        unsent_.fetch_sub(writing.pending());
        writing.clear();
        continue;
      }
      const size_t before = writing.pending();
      if (open && !writePending(writing)) open = false;
      unsent_.fetch_sub(before - writing.pending());
      // The engine's thread may have stopped reading the interface for want of room.
      if (before > 0 && writing.pending() == 0) wake(wakePpp_);
    }
    stop_.store(true);
    wake(wakePpp_);
    ppp.join();
  }

  // Takes what the engine's thread has encoded once the last of it is written.
  void takeOutput(OutBuffer& writing) {
    if (writing.pending() > 0) return;
    std::lock_guard lock(handoff_);
    if (handedOut_.pending() == 0) return;
    std::swap(writing, handedOut_);
    handedOut_.clear();
  }

  // The engine's thread: the client's bytes in, the interface's packets out, until stop_.
  void runEngine() {
    std::vector<char> input;
    while (!stop_.load()) {
      if (terminateRequested()) engine_.close(Clock::now());
      tun_->flush();
      handOutput();
      const bool room = out_.pending() + unsent_.load() < kMaxPending;
      pollfd fds[2] = {{wakePpp_.get(), POLLIN, 0}, {room ? tun_->fd() : -1, POLLIN, 0}};
      (void)poll(fds, 2, waitMs(50));
      if (fds[0].revents & POLLIN) drainWake(wakePpp_);
      input.clear();
      {
        std::lock_guard lock(handoff_);
        input.swap(handedIn_);
        inBacklog_.store(0);
      }
      if (!input.empty()) {
        // The TLS thread may have stopped reading for want of room.
        wake(wakeTls_);
        feedUnits(input.data(), static_cast<int>(input.size()));
      }
      if (fds[1].revents & POLLIN) readInterface();
      afterInput();
    }
  }

  // Hands what the engine encoded to the TLS thread.
  void handOutput() {
    const size_t n = out_.pending();
    if (n == 0) return;
    {
      std::lock_guard lock(handoff_);
      unsent_.fetch_add(n);
      if (handedOut_.pending() == 0) {
        std::swap(out_, handedOut_);
      } else {
        if (handedOut_.bytes.size() < handedOut_.end + n) handedOut_.bytes.resize(handedOut_.end + n);
        std::memcpy(handedOut_.bytes.data() + handedOut_.end, out_.bytes.data() + out_.sent, n);
        handedOut_.end += n;
      }
    }
    out_.clear();
    wake(wakeTls_);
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
  // The engine's encoded units (in one thread, also what TLS is writing).
  OutBuffer out_{std::vector<char>(kMaxPending)};
  uint64_t packetsFromClient_ = 0;
  size_t longestUnit_ = 0;
  // With two threads: what they hand each other.
  std::mutex handoff_;
  std::vector<char> handedIn_;  // the client's decrypted bytes, for the engine's thread
  OutBuffer handedOut_;         // encoded units, for the TLS thread
  std::atomic<size_t> inBacklog_{0};  // handedIn_'s size
  std::atomic<size_t> unsent_{0};     // bytes handed to the TLS thread and not yet written
  std::atomic<bool> stop_{false};
  UniqueFd wakeTls_;
  UniqueFd wakePpp_;
};

Exchange pppPeerExchange(PppPeerPlan plan, std::shared_ptr<PppPeerLog> log) {
  return Exchange::custom([plan = std::move(plan), log = std::move(log)](SSL* ssl, const RecordedRequest& request) {
    PppPeerSession(plan, log).serve(ssl, request);
  });
}

}  // namespace cvtest
