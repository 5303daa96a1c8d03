#include "core/client/relay_loop.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "core/base/cancel.h"
#include "core/client/frame_codec.h"
#include "core/client/settings.h"
#include "core/client/signals.h"
#include "core/client/ssl_buffered_writer.h"
#include "core/client/tunnel_tls.h"
#include "core/log/cvlog.h"
#include "core/log/local_addresses.h"
#include "core/profiles/profile_store.h"

namespace {

constexpr int kNetworkBufferSize = 65535;
// In async mode a read is a stretch of pppd's byte stream, cut into units afterwards. The
// pseudo-terminal is the slowest part of the path and every read of it costs a system call and a
// wake-up: one large read takes whatever has piled up (a few KiB under load), where reads of one
// unit each spent half the relay's time in reading.
constexpr int kPppdReadSize = 65536;
// In sync mode a read must take a whole frame as the HDLC line discipline hands it over: a shorter read
// fails with EOVERFLOW and the frame is lost. Under load the pseudo-terminal merges pppd's frames, so
// a "frame" may be far longer than the MTU; the largest unit the tunnel carries always fits.
constexpr int kSyncPppdReadSize = kNetworkBufferSize - kLengthPrefixSize;
// Only a fallback: signals end the wait at once (the handlers are installed without SA_RESTART).
constexpr int kIdleWaitMs = 2000;
constexpr std::chrono::milliseconds kPppdExitPoll{50};

static_assert(kSyncPppdReadSize <= kPppdReadSize);

// All the memory of one tunnel, allocated once when it opens: nothing on the per-unit path allocates.
struct RelayBuffers {
  // Target of every TLS read. A chunk stays here until all its units have reached pppd, which may
  // take several passes of the loop when pppd reads slowly.
  std::array<char, kNetworkBufferSize> network;
  // Units split across TLS reads are assembled here.
  std::array<char, kReassemblyBufferSize> reassembly;
  // Target of every read from pppd; its units are encoded from here into `writer`.
  std::array<char, kPppdReadSize> fromPppd;
  // Async mode: the units of a chunk, gathered for one write to pppd.
  std::array<char, kReassemblyBufferSize + 1> toPppd;
  // Units on their way to the appliance, coalesced into few TLS records. Each tunnel has its own,
  // so nothing of an ended tunnel can reach the next.
  SslBufferedWriter writer;
};

void doNothing(int /*signal*/) {}

// The outcome of one step of a pass.
enum class Step {
  Next,
  Leave,
  Refused,
  LineFailed,  // reading pppd's line failed: pppd is ending, or has ended
};

class Relay {
 public:
  Relay(int master, const SessionToken& token, SSL* ssl)
      : master_(master), token_(token), ssl_(ssl), sock_(SSL_get_fd(ssl)) {}

  RelayEnd run();

 private:
  [[nodiscard]] std::optional<RelayEnd> openTunnel();
  void prepareSocket();
  WaitResult waitForInput(pollfd (&fds)[2], int timeoutMs);
  Step serve(const pollfd (&fds)[2]);
  Step readFromAppliance();
  Step passToPppd();
  Step readFromPppd();
  [[nodiscard]] bool toPppdBusy() const { return reader_->chunkPending() || pendingLength_ > 0; }
  void preferSyncAfterLineError() const;
  void reapPppdAfterLineError() const;
  void relayUntilPppdEnds();
  RelayEnd orderlyEnd();

  const int master_;
  const SessionToken& token_;
  SSL* const ssl_;
  const int sock_;
  const bool escaped_ = gSettings.pppFrameEncoded != 0;
  // The pseudo-terminal got the HDLC line discipline for sync mode when it was opened: each read is
  // one frame.
  const bool sync_ = isPppSyncEnabled();
  const int pppdReadSize_ = sync_ ? kSyncPppdReadSize : kPppdReadSize;
  std::unique_ptr<RelayBuffers> buffers_;
  std::optional<TunnelUnitReader> reader_;
  // The appliance's side, when pppd could not take all of it at once: the TLS chunk in
  // buffers_->network still being decoded (reader_->chunkPending()); a decoded unit not yet
  // gathered; and the bytes of the last write still to go (of pendingTotal_). Until all are through,
  // the loop reads no more from TLS but keeps serving pppd's side.
  const char* held_ = nullptr;
  int heldLength_ = 0;
  const char* pending_ = nullptr;
  int pendingLength_ = 0;
  int pendingTotal_ = 0;
  bool linkCameUp_ = false;
};

std::optional<RelayEnd> Relay::openTunnel() {
  switch (::openTunnel(ssl_, token_)) {
    case TunnelRequestSend::Sent:
      return std::nullopt;
    case TunnelRequestSend::NotComposed:
      return RelayEnd::NoRequest;
    case TunnelRequestSend::NotSent:
      break;
  }
  return RelayEnd::LinkFailure;
}

void Relay::prepareSocket() {
  prepareTunnelSocket(ssl_);
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) cvperror("fcntl: unable to set O_NONBLOCK");
}

// poll rather than select: the library runs inside a Java VM whose descriptors may exceed
// FD_SETSIZE. A hang-up or error counts as readable, as select reports it, so the read reports it.
// The wait also ends when the attempt's cancel handle is requested (WaitResult::Cancelled).
WaitResult Relay::waitForInput(pollfd (&fds)[2], int timeoutMs) {
  // While pppd has not taken the appliance's last chunk, the wait is for room on pppd's line rather
  // than for more from the appliance (whose data then waits in TCP, the flow control we want).
  const bool busy = toPppdBusy();
  fds[0] = {busy ? -1 : sock_, POLLIN | POLLPRI, 0};
  fds[1] = {master_, static_cast<short>(POLLIN | POLLPRI | (busy ? POLLOUT : 0)), 0};
  // Data OpenSSL has already decrypted is not visible to poll.
  const bool tlsBuffered = !busy && SSL_pending(ssl_) > 0;
  if (tlsBuffered) timeoutMs = 0;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Waiting on select (%ld, %ld)...", "mainLoop",
        static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000);
  WaitResult result = waitForAny(fds, Deadline::after(std::chrono::milliseconds(timeoutMs)), connectionCancel());
  const int err = errno;
  if (tlsBuffered && (result == WaitResult::Ready || result == WaitResult::TimedOut)) {
    fds[0].revents |= POLLIN;
    result = WaitResult::Ready;
  }
  int ready = 0;
  for (const pollfd& fd : fds) ready += fd.revents != 0 ? 1 : 0;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:came out of select:%d", "mainLoop",
        result == WaitResult::Interrupted || result == WaitResult::Failed ? -1 : ready);
  errno = err;
  return result;
}

Step Relay::readFromAppliance() {
  switch (reader_->readChunk()) {
    case TunnelUnitReader::Read::Units:
      return passToPppd();
    case TunnelUnitReader::Read::NoData:
      return Step::Next;
    case TunnelUnitReader::Read::Broken:
      return Step::Leave;
    case TunnelUnitReader::Read::Refused:
      return Step::Refused;
  }
  return Step::Leave;
}

// Hands the units of the current chunk to pppd until the chunk is through or pppd's line is full.
// In sync mode each unit is one frame and takes one write. In async mode pppd reads a byte stream,
// so the units are gathered and go in one write: every write to the pseudo-terminal costs a system
// call and a wake-up of the kernel's worker, which a record's worth of units then pays once.
// The line is non-blocking: a full line leaves the rest for a later pass, so pppd's own data keeps
// flowing meanwhile, and a pppd that ends or a stop request is acted on by the flag dispatch rather
// than waited out here.
Step Relay::passToPppd() {
  char* const gather = buffers_->toPppd.data();
  for (;;) {
    if (pendingLength_ > 0) {
      const ssize_t n = write(master_, pending_, static_cast<size_t>(pendingLength_));
      if (n > 0) {
        pending_ += n;
        pendingLength_ -= static_cast<int>(n);
        if (pendingLength_ == 0) CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:Wrote %d bytes to pppd", "mainLoop", pendingTotal_);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Next;
      if (n < 0 && errno == EINTR) continue;
      CVLOG(CVLOG_ERROR, CVLOG_TRAFFIC, "%s:short write to pppd: %d of %d bytes (%s)", "mainLoop",
            pendingTotal_ - pendingLength_, pendingTotal_, n < 0 ? strerror(errno) : "nothing written");
      return Step::Leave;
    }
    if (!reader_->chunkPending()) return Step::Next;
    int gathered = 0;
    for (;;) {
      if (heldLength_ == 0) {
        char* unit = nullptr;
        const int length = reader_->nextUnit(&unit);
        if (length == 0) break;
        if (gSettings.dnsMode == 0 && isDnsErrorAnswer(reinterpret_cast<const unsigned char*>(unit), length)) continue;
        held_ = unit;
        heldLength_ = length;
      }
      if (sync_) {
        pending_ = held_;
        pendingLength_ = heldLength_;
        heldLength_ = 0;
        break;
      }
      // A unit stays where the decoder left it (valid until the next decode) until the gathered
      // ones are written.
      if (heldLength_ > static_cast<int>(buffers_->toPppd.size()) - gathered) break;
      memcpy(gather + gathered, held_, static_cast<size_t>(heldLength_));
      gathered += heldLength_;
      heldLength_ = 0;
    }
    if (!sync_) {
      pending_ = gather;
      pendingLength_ = gathered;
    }
    pendingTotal_ = pendingLength_;
  }
}

void Relay::preferSyncAfterLineError() const {
  // pppd giving up before the link came up, on a host that may use either mode and an appliance
  // that chose none, most likely means the appliance wants synchronous PPP. A link that was up
  // and went down proves nothing of the kind.
  if (!gClientCapabilities.syncSupported || linkCameUp_ || isConnectionUp() || gSettings.pppSync == 1 ||
      gSettings.pppMode != 0)
    return;
  CVLOG(CVLOG_NOTICE, CVLOG_CONNECT, "PPP error - switching preference to sync mode");
  preferSyncPpp();
  (void)saveProfiles(nullptr);
}

void Relay::reapPppdAfterLineError() const {
  // pppd's end of the line closes as pppd exits, so the line usually fails before its SIGCHLD has
  // been handled. Its exit status decides the result and whether to reconnect (a fatal status must
  // stop reconnecting), so it is collected here before the tunnel is left.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(relay_internal::timing().lineErrorReapMs);
  while (g_pppd_pid.load() > 0) {
    if (gGotSigchld.load()) {
      handleSigchld();
      continue;
    }
    if (Clock::now() >= deadline) {
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:pppd %d has not ended", "mainLoop", g_pppd_pid.load());
      return;
    }
    // SIGCHLD ends the wait early; a cancel request ends the reaping.
    if (sleepFor(kPppdExitPoll, connectionCancel()) == WaitResult::Cancelled) return;
  }
}

Step Relay::readFromPppd() {
  const char* const area = buffers_->fromPppd.data();
  errno = 0;
  const ssize_t n = read(master_, buffers_->fromPppd.data(), static_cast<size_t>(pppdReadSize_));
  if (n <= 0) {
    const int err = errno;
    CVLOG(CVLOG_ERROR, CVLOG_TRAFFIC, "Error reading from pppd: %d %s", err, strerror(err));
    // EOVERFLOW: the HDLC line discipline had a frame longer than the read and has dropped it. One
    // frame is lost (PPP and TCP recover); the line itself is fine.
    if (err == EINTR || err == EAGAIN || err == EOVERFLOW) return Step::Next;
    return Step::LineFailed;
  }
  gTxBytes.fetch_add(n);
  const bool sent = forEachPppdUnit(area, static_cast<int>(n), sync_, [this](const char* unit, int length) {
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:Read %d bytes from pppd", "mainLoop", length);
    // Buffered: units read while more input is ready share TLS records; full records leave at once,
    // the wait flushes the rest.
    const int encoded = buffers_->writer.writeUnit(ssl_, escaped_, unit, length);
    if (encoded < 0) return false;
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:packet_len = %d", "mainLoop", encoded);
    return true;
  });
  return sent ? Step::Next : Step::Leave;
}

// One turn for each side that is ready: a chunk from the appliance (or the rest of the last one)
// towards pppd, then one read from pppd towards the appliance. Neither side waits for the other, so
// under full load in both directions each gets its share.
Step Relay::serve(const pollfd (&fds)[2]) {
  constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
  Step step = Step::Next;
  if (toPppdBusy()) {
    if (fds[1].revents & POLLOUT) step = passToPppd();
  } else if (fds[0].revents & kReadable) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", "mainLoop", "ssl socket set for read");
    step = readFromAppliance();
  } else {
    CVLOG(CVLOG_TRACE, CVLOG_TRAFFIC, "No data available from server");
  }
  if (step != Step::Next) return step;
  if (fds[1].revents & kReadable) {
    CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:%s", "mainLoop", "master pty set for read");
    return readFromPppd();
  }
  CVLOG(CVLOG_TRACE, CVLOG_TRAFFIC, "No data available from pppd");
  return Step::Next;
}

// pppd ends a link with an LCP Terminate-Request and waits for the appliance's acknowledgement, so
// the tunnel keeps carrying both ways until pppd is gone. Without that the handshake never completes:
// pppd repeats the request for several seconds, and the appliance's pppd only sees a hang-up.
// Relaying stops when either side fails; waiting goes on, bounded as before.
void Relay::relayUntilPppdEnds() {
  using Clock = std::chrono::steady_clock;
  const relay_internal::Timing& timing = relay_internal::timing();
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timing.pppdKillWaits) * timing.pppdWaitMs);
  bool relaying = true;
  while (g_pppd_pid.load() > 0) {
    if (gGotSigchld.load()) {
      handleSigchld();
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "Timeout; sending SIGKILL to pppd...");
      kill(g_pppd_pid.load(), SIGKILL);
      return;
    }
    const int waitMs = static_cast<int>(std::min<int64_t>(left, timing.pppdWaitMs));
    // SIGCHLD ends either wait early.
    pollfd fds[2];
    const WaitResult waited =
        relaying ? waitForInput(fds, waitMs) : sleepFor(std::chrono::milliseconds(waitMs), connectionCancel());
    if (waited == WaitResult::Cancelled) {
      // pppd (already sent SIGTERM by the disconnect) is not waited for: it ends on its own and the
      // link-down hook still runs.
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:cancelled; pppd %d is not waited for", "mainLoop", g_pppd_pid.load());
      return;
    }
    if (!relaying || waited != WaitResult::Ready) continue;
    if ((fds[0].revents | fds[1].revents) & (POLLPRI | POLLNVAL)) {
      relaying = false;
      continue;
    }
    if (serve(fds) != Step::Next) relaying = false;
    if (relaying && buffers_->writer.flush(ssl_) < 0) relaying = false;
  }
}

RelayEnd Relay::orderlyEnd() {
  (void)buffers_->writer.flush(ssl_);
  if (g_pppd_pid.load() > 0) cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Terminating pppd...");
  relayUntilPppdEnds();
  return RelayEnd::Orderly;
}

RelayEnd Relay::run() {
  if (std::optional<RelayEnd> failed = openTunnel()) return *failed;
  prepareSocket();
  // Left uninitialised: pages that a tunnel never uses (most of them, when traffic is light) cost no
  // memory.
  buffers_ = std::make_unique_for_overwrite<RelayBuffers>();
  reader_.emplace(ssl_, buffers_->network.data(), kNetworkBufferSize, buffers_->reassembly.data());
  LocalAddressesScope localAddresses;

  announceTunnel();

  for (;;) {
    // The first wait of every pass only polls; when nothing is ready the coalesced units are sent
    // before waiting for real, so buffering never delays a unit behind an idle link.
    int timeoutMs = 0;
    pollfd fds[2];
    WaitResult waited;
    for (;;) {
      if (gGotSigterm.load()) {
        handleSigterm();
        return orderlyEnd();
      }
      if (gGotSigint.load()) {
        handleSigint();
        return orderlyEnd();
      }
      if (gGotSigchld.load()) {
        handleSigchld();
        continue;
      }
      if (gGotSigusr1.load()) {
        handleSigusr1();
        linkCameUp_ = linkCameUp_ || isConnectionUp();
      } else if (gGotSigalrm.load()) {
        handleSigalrm(token_);
      }
      waited = waitForInput(fds, timeoutMs);
      if (waited != WaitResult::TimedOut) break;
      timeoutMs = kIdleWaitMs;
      if (buffers_->writer.flush(ssl_) < 0) return RelayEnd::LinkFailure;
    }

    if (waited == WaitResult::Cancelled) {
      // Another thread ended the connection (disconnect or initiateReconnect, which also sent pppd
      // its SIGTERM): what is buffered still goes out, nothing is waited for.
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", "mainLoop", "cancel requested");
      return orderlyEnd();
    }
    if (waited == WaitResult::Failed) {
      const int err = errno;
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "select error: %d %s", err, strerror(err));
      return RelayEnd::LinkFailure;
    }
    if (waited == WaitResult::Ready) {
      constexpr short kExceptional = POLLPRI | POLLNVAL;
      if ((fds[0].revents & kExceptional) || (fds[1].revents & kExceptional)) {
        CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:exceptional condition on the %s", "mainLoop",
              (fds[0].revents & kExceptional) ? "TLS socket" : "pseudo-terminal");
        return RelayEnd::LinkFailure;
      }
      switch (serve(fds)) {
        case Step::Next:
          break;
        case Step::Leave:
          return RelayEnd::LinkFailure;
        case Step::Refused:
          return RelayEnd::Refused;
        case Step::LineFailed:
          preferSyncAfterLineError();
          reapPppdAfterLineError();
          return RelayEnd::LinkFailure;
      }
    }
    if (gShouldDisconnect.load()) return orderlyEnd();
    if (gPppdExitStatus.load() != -1) {
      // pppd ended on its own and its SIGCHLD was handled before its line was seen to fail: the
      // same event as a line error, so it must leave the same preference behind.
      preferSyncAfterLineError();
      return orderlyEnd();
    }
  }
}

// Steps `count` decoded bytes when the unit holds them. A bound of two bytes per step would be
// simpler, but it misses complete answers whose IP header carries options.
const unsigned char* stepWithin(const unsigned char* p, const unsigned char* end, unsigned count) {
  return stepForwardWithin(p, end, count);
}

}  // namespace

int nextPppdUnitLength(const char* data, int length) {
  if (length <= kMaxPppdUnit) return length;
  // A flag at the very start opens a frame; cutting after it would make a unit of one byte.
  const void* flag = memrchr(data + 1, 0x7E, kMaxPppdUnit - 1);
  return flag ? static_cast<int>(static_cast<const char*>(flag) - data) + 1 : kMaxPppdUnit;
}

bool isDnsErrorAnswer(const unsigned char* unit, int length) {
  if (!unit || length <= 0) return false;
  static constexpr unsigned char kIpv4Frame[] = {0xFF, 0x03, 0x00, 0x21};
  const unsigned char* const end = unit + length;
  const unsigned char* header = nullptr;
  if (length >= 4 && memcmp(unit, kIpv4Frame, 4) == 0)
    header = unit + 4;
  else if (length >= 5 && unit[0] == 0x7E && memcmp(unit + 1, kIpv4Frame, 4) == 0)
    header = unit + 5;
  else
    return false;

  const unsigned char* p = stepWithin(header, end, 9);
  if (!p || p >= end || *p != 17) return false;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "  UDP packet detected");
  const unsigned words = header[0] & 0x0Fu;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:  IP Header length: %u words", __func__, words);
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:  IP Header length: %u bytes", __func__, words * 4);
  const unsigned char* udp = stepWithin(header, end, words * 4);
  if (!udp || end - udp < 2 || udp[0] != 0 || udp[1] != 53) return false;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "  Packet comes from DNS port");
  const unsigned char* flags = stepWithin(stepWithin(udp, end, 8), end, 2);
  if (!flags || flags >= end || !(*flags & 0x80)) return false;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "  DNS Response");
  const unsigned char* codes = stepWithin(flags, end, 1);
  if (!codes || codes >= end) return false;
  const int responseCode = *codes & 0x0F;
  if (responseCode == 0) return false;
  CVLOG(CVLOG_DEBUG, CVLOG_TRAFFIC, "%s:  DNS error response (%d) - dropping packet", __func__, responseCode);
  return true;
}

void catchSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = doNothing;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  (void)sigaction(SIGPIPE, &sa, nullptr);
}

RelayEnd mainLoop(int master, int slave, const SessionToken& token, SSL* ssl) {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:parent %d", __func__, static_cast<int>(getpid()));
  if (slave >= 0) close(slave);  // pppd has its own copy; ours would hide pppd's end of the line
  return Relay(master, token, ssl).run();
}

namespace relay_internal {

Timing& timing() {
  static Timing t;
  return t;
}

}  // namespace relay_internal
