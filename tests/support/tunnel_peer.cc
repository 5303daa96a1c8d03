/*
 * Serves the appliance's end of a test tunnel. frameUnit encodes a payload either with a 4-byte
 * big-endian length or between 0x7E flags with 0x7D escapes, and UnitReader decodes either form
 * incrementally across any chunk boundaries. tunnelExchange wraps a TunnelSession in a custom
 * Exchange. Its serve method records the request into the shared TunnelLog, then either refuses
 * the tunnel or queues the planned units and relays on a nonblocking socket until the exchange is
 * done, the deadline passes or the client closes. Every change to the log goes through update(),
 * which takes the log's mutex and wakes the test thread's waits.
 */
#include "tests/support/tunnel_peer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "tests/support/fake_pppd/payload.h"

namespace cvtest {

namespace {

// Flags delimit units, and a payload byte equal to either constant is sent as the escape byte
// followed by the byte XOR 0x20. For example, 0x7E becomes 7D 5E and 0x7D becomes 7D 5D.
constexpr unsigned char kFlag = 0x7E;
constexpr unsigned char kEscape = 0x7D;
constexpr const char* kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";

using Clock = std::chrono::steady_clock;

}  // namespace

// In length-prefixed form the size is big-endian, so a 300-byte payload starts with 00 00 01 2C.
// An empty payload in escaped form is just two flags, which UnitReader never returns as a unit.
std::string frameUnit(Framing framing, std::string_view payload) {
  std::string out;
  if (framing == Framing::LengthPrefixed) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    out += payload;
    return out;
  }
  out += static_cast<char>(kFlag);
  for (char c : payload) {
    const auto b = static_cast<unsigned char>(c);
    if (b == kFlag || b == kEscape) {
      out += static_cast<char>(kEscape);
      out += static_cast<char>(b ^ 0x20);
    } else {
      out += c;
    }
  }
  out += static_cast<char>(kFlag);
  return out;
}

// In length-prefixed form, units are parsed from offset `at` and the consumed prefix is erased
// once at the end. For example, 00 00 00 03 'a' 'b' waits in pending_ until a later feed brings
// 'c'.
void UnitReader::feed(std::string_view bytes, std::vector<std::string>& units) {
  if (framing_ == Framing::LengthPrefixed) {
    pending_ += bytes;
    size_t at = 0;
    while (pending_.size() - at >= 4) {
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(pending_[at + static_cast<size_t>(i)]);
      if (pending_.size() - at - 4 < n) break;
      units.push_back(pending_.substr(at + 4, n));
      at += 4 + n;
    }
    pending_.erase(0, at);
    return;
  }
  // Bytes before the first flag are dropped. A flag ends the current unit only when it is
  // nonempty, so the closing and opening flags between units yield no empty unit. escape_ survives
  // across calls, so a 0x7D at the end of one chunk applies to the first byte of the next.
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == kFlag) {
      if (!pending_.empty()) units.push_back(std::move(pending_));
      // After the move the contents of pending_ are unspecified, so it is cleared explicitly.
      pending_.clear();
      inUnit_ = true;
      escape_ = false;
    } else if (!inUnit_) {
    } else if (escape_) {
      pending_ += static_cast<char>(b ^ 0x20);
      escape_ = false;
    } else if (b == kEscape) {
      escape_ = true;
    } else {
      // A run of plain bytes goes in at once: the bulk transfers through the test peers are long.
      size_t end = i + 1;
      while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) != kFlag &&
             static_cast<unsigned char>(bytes[end]) != kEscape)
        ++end;
      pending_.append(bytes.substr(i, end - i));
      // i already points past the run, so the shared ++i below is skipped.
      i = end;
      continue;
    }
    ++i;
  }
}

// serve compares the whole text for equality, so header order, spacing and line endings all
// matter. Note that the token follows "Proxy-Authorization:" with no space.
std::string tunnelRequestText(std::string_view token, bool sync, Framing framing) {
  std::string text =
      "CONNECT localhost:0 HTTP/1.0\r\n"
      "X-SSLVPN-PROTOCOL: 2.0\r\n"
      "X-SSLVPN-SERVICE: CORVANTIS\r\n"
      "Proxy-Authorization:";
  text += token;
  text += "\r\nX-CV-Client-Platform: Linux\r\n";
  if (!sync) text += "Connection-Medium: MacOS\r\n";
  text += "User-Agent: Quenzor Corvantis for Linux 10.0.807\r\n";
  if (framing == Framing::LengthPrefixed) text += "Frame-Encode: off\r\nX-ZN-PROTOCOL: 2.0\r\n";
  text += "\r\n";
  return text;
}

// The flags are never reset, so once this returns true it stays true.
bool TunnelLog::waitExchanged(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return exchanged_; });
}
bool TunnelLog::waitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_; });
}
bool TunnelLog::requestMatched() const {
  std::lock_guard lock(mutex_);
  return requestMatched_;
}
std::string TunnelLog::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}
std::string TunnelLog::fromClient() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const std::string& u : units_) all += u;
  return all;
}
std::vector<std::string> TunnelLog::unitsFromClient() const {
  std::lock_guard lock(mutex_);
  return units_;
}
size_t TunnelLog::rawBytesToClient() const {
  std::lock_guard lock(mutex_);
  return rawToClient_;
}
bool TunnelLog::clientClosed() const {
  std::lock_guard lock(mutex_);
  return clientClosed_;
}
bool TunnelLog::timedOut() const {
  std::lock_guard lock(mutex_);
  return timedOut_;
}

// One tunnel's life on the appliance's side.
class TunnelSession {
 public:
  // reader_ is built from plan_.framing, which relies on plan_ being declared before reader_.
  TunnelSession(TunnelPlan plan, std::shared_ptr<TunnelLog> log)
      : plan_(std::move(plan)), log_(std::move(log)), reader_(plan_.framing) {}

  void serve(SSL* ssl, const RecordedRequest& request) {
    ssl_ = ssl;
    deadline_ = Clock::now() + plan_.limit;
    const std::string text = request.text();
    // An empty expectedRequest accepts any request.
    const bool matched = plan_.expectedRequest.empty() || text == plan_.expectedRequest;
    update([&](TunnelLog& l) {
      l.request_ = text;
      l.requestMatched_ = matched;
    });
    if (!matched || !plan_.refusal.empty()) {
      // The socket is still blocking here, because relay switches it to nonblocking afterwards.
      const std::string answer = matched ? plan_.refusal : kBadRequest;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      relay(/*untilClosed=*/true);
    } else {
      if (plan_.tlsRecordsFirst) sendTlsBusiness();
      // All planned units are framed up front; answers are appended to out_ later, while reading.
      for (const std::string& unit : plan_.unitsToClient) out_ += frameUnit(plan_.framing, unit);
      relay(plan_.then == TunnelPlan::Then::AwaitClose);
      if (plan_.then == TunnelPlan::Then::Drop && plan_.resetOnDrop) {
        // Disconnecting a TCP socket resets the connection while the descriptor stays ours.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        (void)connect(SSL_get_fd(ssl), &unspec, sizeof unspec);
      }
    }
    // This clears this thread's OpenSSL error queue, so later SSL calls on the thread see no stale
    // errors.
    ERR_clear_error();
    // finished_ is set last, so a true waitFinished means every other field is final.
    update([](TunnelLog& l) { l.finished_ = true; });
  }

 private:
  // The lock is released before notify_all, so woken waiters do not block again at once on the
  // mutex.
  template <class Fn>
  void update(Fn fn) {
    {
      std::lock_guard lock(log_->mutex_);
      fn(*log_);
    }
    log_->changed_.notify_all();
  }

  // This asks for two session tickets and a key update that requests the client's own update, and
  // each SSL_do_handshake pushes the records out. Results are ignored and their errors cleared.
  void sendTlsBusiness() {
    SSL_new_session_ticket(ssl_);
    SSL_new_session_ticket(ssl_);
    SSL_do_handshake(ssl_);
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    SSL_do_handshake(ssl_);
    ERR_clear_error();
  }

  // Reads what is there; false once the client has closed.
  bool readAvailable() {
    // The loop drains until OpenSSL reports WANT_*. collected_ counts payload bytes, not framing.
    // A unit that contains several triggers queues each of their answers, in list order.
    char buf[16384];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        std::vector<std::string> units;
        reader_.feed(std::string_view(buf, static_cast<size_t>(n)), units);
        for (const std::string& u : units) {
          collected_ += u.size();
          for (const auto& [trigger, answer] : plan_.answers)
            if (u.find(trigger) != std::string::npos) out_ += frameUnit(plan_.framing, answer);
        }
        if (!units.empty()) update([&](TunnelLog& l) { l.units_.insert(l.units_.end(), units.begin(), units.end()); });
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      // WANT_* means nothing is available right now; any other result, including an orderly close,
      // counts as the client having closed.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      update([](TunnelLog& l) { l.clientClosed_ = true; });
      return false;
    }
  }

  // Writes the next piece; false once the connection has failed.
  bool writeSome() {
    // A piece size is chosen once and kept until a write succeeds, because OpenSSL expects a
    // retried SSL_write to repeat the same length. It is capped by the bytes still unsent.
    if (piece_ == 0) piece_ = std::min(sizes_.between(1, 4000), out_.size() - sent_);
    ERR_clear_error();
    const int n = SSL_write(ssl_, out_.data() + sent_, static_cast<int>(piece_));
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      piece_ = 0;
      // rawToClient_ counts framed bytes, not payload bytes.
      update([&](TunnelLog& l) { l.rawToClient_ += static_cast<size_t>(n); });
      return true;
    }
    const int err = SSL_get_error(ssl_, n);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  void holdUntilStopped(int fd) {
    while (Clock::now() < deadline_) {
      // With no events requested, only POLLHUP or POLLERR ends the wait early; otherwise it lasts
      // until the deadline.
      pollfd p{fd, 0, 0};  // only the appliance's own stop (a full shutdown) raises POLLHUP
      if (poll(&p, 1, 50) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
    }
  }

  // Exchanges until everything was sent and collected, then (with `untilClosed`) keeps reading until
  // the client closes.
  void relay(bool untilClosed) {
    const int fd = SSL_get_fd(ssl_);
    // Nonblocking mode makes SSL_read and SSL_write return WANT_* instead of stalling, and the 50
    // ms polls keep the deadline checked.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool exchanged = false;
    for (;;) {
      // For example, with two units queued and bytesFromClient of 4096, this fires once both units
      // are written and at least 4096 payload bytes have arrived. It fires only once per relay.
      if (!exchanged && sent_ == out_.size() && collected_ >= plan_.bytesFromClient) {
        exchanged = true;
        update([](TunnelLog& l) { l.exchanged_ = true; });
        if (!untilClosed) return;
      }
      if (Clock::now() > deadline_) {
        update([](TunnelLog& l) { l.timedOut_ = true; });
        return;
      }
      // With TLS business first, nothing goes out before the client's bytes are in: a client that
      // waits inside a TLS read after those records never sends them.
      const bool mayWrite = sent_ < out_.size() && (!plan_.tlsRecordsFirst || collected_ >= plan_.bytesFromClient);
      pollfd p{fd, static_cast<short>(POLLIN | (mayWrite ? POLLOUT : 0)), 0};
      (void)poll(&p, 1, 50);
      if (!readAvailable()) {
        if (plan_.ignoreClientClose) holdUntilStopped(fd);
        return;
      }
      // A failed write ends the relay without setting either timedOut_ or clientClosed_.
      if (mayWrite && !writeSome()) return;
    }
  }

  TunnelPlan plan_;
  std::shared_ptr<TunnelLog> log_;
  UnitReader reader_;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_;
  std::string out_;
  size_t sent_ = 0;
  size_t piece_ = 0;
  size_t collected_ = 0;
  // The fixed seed gives the piece sizes a fixed seed in every session.
  PayloadRng sizes_{0xC0FFEE};
};

Exchange tunnelExchange(TunnelPlan plan, std::shared_ptr<TunnelLog> log) {
  // The handler captures the shared_ptr, so the session lives as long as any copy of the handler.
  auto session = std::make_shared<TunnelSession>(std::move(plan), std::move(log));
  return Exchange::custom([session](SSL* ssl, const RecordedRequest& request) { session->serve(ssl, request); });
}

}  // namespace cvtest
