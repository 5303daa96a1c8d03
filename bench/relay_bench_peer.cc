// Both ends of the relay benchmark (bench/relay_bench.sh) and its pseudo-terminal baseline.
//
//   as pppd (argv[0] "pppd", bind-mounted over /usr/sbin/pppd; corvantis starts it on its pty):
//       writes CV_BENCH_MIB MiB to the line in 1500-byte writes and reads as many back; the result
//       goes to CV_BENCH_RESULT; CV_BENCH_BOTH=1 as --both
//   line PATH --mib N --result FILE --peer-pid PID [--both]
//       the same on the pseudo-terminal PATH (socat's), measuring the relay process PID
//   appliance --mib N --framing escaped|length --home DIR --status FILE [--limit S] [--both|--up-only]
//       the test appliance for corvantis: login, session parameters, the tunnel, logout. In the
//       tunnel it takes N MiB of payload from the client and sends N MiB back in 1500-byte units
//       (with --up-only nothing, for a profile of the up-link alone)
//   tls-sink --mib N --status FILE [--limit S] [--both]
//       a plain TLS server doing the same with the bare byte stream (for socat)
//   raw --mib N [--both]
//       the pseudo-terminal alone: a writer with 1504-byte writes and a reader, each direction
//   ppp-appliance --listen ADDRESS --name HOST --remote ADDRESS --mib N --framing escaped|length
//                 --home DIR --status FILE [--limit S]
//       the test appliance for corvantis with its built-in PPP engine: the appliance's PPP peer
//       (the engine in the server role with a tun interface here), and a TCP server on the remote
//       ADDRESS:5201, behind the tunnel, that takes N MiB and sends N MiB back
//   tcp-client --connect ADDRESS:PORT --mib N --result FILE --peer-pid PID [--limit S]
//       the other end of that TCP transfer, on the client's side of the tunnel, measuring the
//       relay process PID as the line end does (one direction at a time)
//
// One direction at a time (the default): the line end writes everything before it reads, and the
// far end sends only once it has received everything. --both: both directions flow at once; the
// line end writes and reads at the same time, and the far end starts sending with the first byte it
// receives.
//
// Every payload is one stream of 1500-byte units: unit k is a fixed block of random bytes whose first
// four bytes are k. The receiving end checks every byte, so a relay that loses, reorders or damages
// data cannot post a figure. The line end also samples the relay's CPU time (/proc/PID/stat) from
// the first byte it writes to the last it reads, and the relay's peak resident memory (VmHWM).
// Results are "key value" lines. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/unique_fd.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/ppp_peer.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using cvtest::Exchange;

constexpr size_t kUnit = 1500;
constexpr size_t kRawWrite = 1504;
constexpr size_t kIoBuffer = 65536;
constexpr unsigned char kFlag = 0x7E, kEscape = 0x7D;
constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kSwapCookie = "YmVuY2gtdG9rZW4=";  // Base64 of kToken

std::atomic<bool> gStop{false};
void onStop(int /*signal*/) { gStop.store(true); }

// Without SA_RESTART: a blocked read or write returns, so a stop request (or the alarm that bounds
// a transfer) always ends the wait.
void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) sigaction(s, &sa, nullptr);
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "relay_bench_peer: %s\n", what.c_str());
  exit(2);
}

// The payload stream: unit k is block() with k in its first four bytes (little endian).
const std::array<unsigned char, kUnit>& block() {
  static const std::array<unsigned char, kUnit> b = [] {
    std::array<unsigned char, kUnit> out{};
    cvtest::PayloadRng rng(20240521);
    for (unsigned char& c : out) c = static_cast<unsigned char>(rng.next() >> 24);
    return out;
  }();
  return b;
}

unsigned char streamByte(uint64_t position) {
  const uint64_t unit = position / kUnit;
  const size_t offset = position % kUnit;
  return offset < 4 ? static_cast<unsigned char>(unit >> (8 * offset)) : block()[offset];
}

// Writes `length` stream bytes starting at `position`.
void fillStream(unsigned char* out, uint64_t position, size_t length) {
  while (length > 0) {
    const size_t offset = position % kUnit;
    size_t n = std::min(length, kUnit - offset);
    size_t i = 0;
    for (; offset + i < 4 && i < n; ++i) out[i] = streamByte(position + i);
    memcpy(out + i, block().data() + offset + i, n - i);
    out += n;
    position += n;
    length -= n;
  }
}

// Checks received payload against the stream, whatever the pieces.
class StreamChecker {
 public:
  void feed(const unsigned char* data, size_t length) {
    if (length == 0) return;
    if (!first_) first_ = Clock::now();
    last_ = Clock::now();
    while (length > 0 && ok_) {
      const size_t offset = position_ % kUnit;
      const size_t n = std::min(length, kUnit - offset);
      size_t i = 0;
      for (; offset + i < 4 && i < n; ++i) ok_ = ok_ && data[i] == streamByte(position_ + i);
      ok_ = ok_ && memcmp(data + i, block().data() + offset + i, n - i) == 0;
      if (!ok_) firstBad_ = position_;
      data += n;
      position_ += n;
      length -= n;
    }
  }
  [[nodiscard]] uint64_t bytes() const { return position_; }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] uint64_t firstBad() const { return firstBad_; }
  // From the first byte to the last.
  [[nodiscard]] double seconds() const { return first_ ? std::chrono::duration<double>(last_ - *first_).count() : 0.0; }

 private:
  uint64_t position_ = 0;
  bool ok_ = true;
  uint64_t firstBad_ = 0;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

enum class Framing { Escaped, Length, None };

// Turns the appliance's received bytes back into payload, as the appliance would.
class Deframer {
 public:
  Deframer(Framing framing, StreamChecker& out) : framing_(framing), out_(out) {}

  void feed(const unsigned char* p, size_t n) {
    if (framing_ == Framing::None) return out_.feed(p, n);
    if (framing_ == Framing::Length) return feedLength(p, n);
    feedEscaped(p, n);
  }

 private:
  void feedLength(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (remaining_ == 0) {
        header_ = (header_ << 8) | *p++;
        --n;
        if (++headerBytes_ == 4) {
          remaining_ = header_;
          header_ = 0;
          headerBytes_ = 0;
        }
        continue;
      }
      const size_t take = std::min<size_t>(n, remaining_);
      out_.feed(p, take);
      p += take;
      n -= take;
      remaining_ -= static_cast<uint32_t>(take);
    }
  }

  void feedEscaped(const unsigned char* p, size_t n) {
    const unsigned char* const end = p + n;
    while (p < end) {
      if (escape_) {
        const unsigned char c = *p++ ^ 0x20;
        out_.feed(&c, 1);
        escape_ = false;
        continue;
      }
      const unsigned char* special = std::find_if(p, end, [](unsigned char c) { return c == kFlag || c == kEscape; });
      out_.feed(p, static_cast<size_t>(special - p));  // flags and escapes in the body are all there is to drop
      p = special;
      if (p < end) escape_ = *p++ == kEscape;
    }
  }

  Framing framing_;
  StreamChecker& out_;
  uint32_t header_ = 0;
  int headerBytes_ = 0;
  uint32_t remaining_ = 0;
  bool escape_ = false;
};

// Frames the outgoing stream unit by unit into a buffer that is sent when nearly full.
class Framer {
 public:
  explicit Framer(Framing framing) : framing_(framing) {
    // The body of every unit past its four counter bytes is the same; escape it once.
    const auto& b = block();
    for (size_t i = 4; i < kUnit; ++i) appendEscaped(escapedBody_, b[i]);
  }

  // Appends unit `k` (its first `length` bytes) to `out`.
  void unit(uint64_t k, size_t length, std::string& out) const {
    unsigned char payload[kUnit];
    fillStream(payload, k * kUnit, length);
    switch (framing_) {
      case Framing::None:
        out.append(reinterpret_cast<const char*>(payload), length);
        return;
      case Framing::Length:
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
        out.append(reinterpret_cast<const char*>(payload), length);
        return;
      case Framing::Escaped:
        out.push_back(static_cast<char>(kFlag));
        if (length == kUnit) {
          for (size_t i = 0; i < 4; ++i) appendEscaped(out, payload[i]);
          out += escapedBody_;
        } else {
          for (size_t i = 0; i < length; ++i) appendEscaped(out, payload[i]);
        }
        out.push_back(static_cast<char>(kFlag));
        return;
    }
  }

 private:
  static void appendEscaped(std::string& out, unsigned char c) {
    if (c == kFlag || c == kEscape) {
      out.push_back(static_cast<char>(kEscape));
      c ^= 0x20;
    }
    out.push_back(static_cast<char>(c));
  }

  Framing framing_;
  std::string escapedBody_;
};

struct Args {
  uint64_t bytes = 64ull << 20;
  Framing framing = Framing::Escaped;
  std::string home, status, result, path;
  std::string listen, name, remote, connect;
  pid_t peer = 0;
  int limitSeconds = 120;
  bool both = false;
  bool upOnly = false;
  // The line end writes pppd-sized pieces; a TCP end writes what a socket takes at once.
  size_t writeSize = kUnit;
};

Args parseArgs(int argc, char** argv, int first) {
  Args a;
  for (int i = first; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (k == "--both" || k == "--up-only") {
      (k == "--both" ? a.both : a.upOnly) = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + std::string(k));
    const std::string v = argv[++i];
    if (k == "--mib")
      a.bytes = strtoull(v.c_str(), nullptr, 10) << 20;
    else if (k == "--framing" && (v == "length" || v == "escaped"))
      a.framing = v == "length" ? Framing::Length : Framing::Escaped;
    else if (k == "--home")
      a.home = v;
    else if (k == "--status")
      a.status = v;
    else if (k == "--result")
      a.result = v;
    else if (k == "--peer-pid")
      a.peer = static_cast<pid_t>(atoi(v.c_str()));
    else if (k == "--limit")
      a.limitSeconds = std::max(1, atoi(v.c_str()));
    else if (k == "--listen")
      a.listen = v;
    else if (k == "--name")
      a.name = v;
    else if (k == "--remote")
      a.remote = v;
    else if (k == "--connect")
      a.connect = v;
    else
      die("unknown option " + std::string(k));
  }
  if (a.bytes == 0) die("--mib must be at least 1");
  return a;
}

void appendLine(const std::string& path, const std::string& line) {
  if (path.empty()) {
    printf("%s\n", line.c_str());
    fflush(stdout);
    return;
  }
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string fixed(double v, int decimals = 3) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// ---- The line end (pppd's side)

struct ProcessSample {
  double userSeconds = 0;
  double systemSeconds = 0;
  long hwmKib = 0;
  [[nodiscard]] double cpuSeconds() const { return userSeconds + systemSeconds; }
};

// utime + stime of `pid`, and its VmHWM; zeros when it cannot be read.
ProcessSample sample(pid_t pid) {
  ProcessSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold blanks
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
      if (i == 15) {
        stime = strtoull(field.c_str(), nullptr, 10);
        break;
      }
    }
    const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.userSeconds = static_cast<double>(utime) / ticks;
    s.systemSeconds = static_cast<double>(stime) / ticks;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) s.hwmKib = atol(line.c_str() + 6);
  return s;
}

bool writeAll(int fd, const unsigned char* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (gStop.load() || Clock::now() > deadline) return false;
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

// Up: the whole stream in 1500-byte writes. Down: the whole stream back, checked. With --both the
// writes run on a thread of their own while this one reads.
int lineSide(int fd, const Args& a) {
  termios tio{};
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(a.limitSeconds);
  alarm(static_cast<unsigned>(a.limitSeconds));
  const ProcessSample before = a.peer > 0 ? sample(a.peer) : ProcessSample{};
  std::atomic<bool> upOk{true}, upFinished{false};
  auto writeUp = [&] {
    std::vector<unsigned char> out(a.writeSize);
    for (uint64_t at = 0; at < a.bytes && upOk.load(); at += a.writeSize) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(a.writeSize, a.bytes - at));
      fillStream(out.data(), at, n);
      upOk.store(writeAll(fd, out.data(), n, deadline));
    }
    upFinished.store(true);
  };
  std::thread writer;
  if (a.both)
    writer = std::thread(writeUp);
  else
    writeUp();

  StreamChecker down;
  std::vector<unsigned char> in(kIoBuffer);
  // One direction at a time: the appliance sends only once it has everything, so the first byte back
  // ends the up phase. Plain blocking reads, as the pty-alone measurement makes: a wait before each
  // read would slow this end, not the relay.
  ProcessSample upDone;
  while ((a.both || upOk.load()) && down.bytes() < a.bytes && down.ok() && !gStop.load()) {
    const ssize_t n = read(fd, in.data(), static_cast<size_t>(std::min<uint64_t>(in.size(), a.bytes - down.bytes())));
    if (n > 0) {
      if (down.bytes() == 0 && a.peer > 0) upDone = sample(a.peer);
      down.feed(in.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (writer.joinable()) {
    while (!upFinished.load() && Clock::now() < deadline && !gStop.load()) usleep(10000);
    // A writer still blocked in the line goes down with the process.
    if (upFinished.load())
      writer.join();
    else
      writer.detach();
  }
  alarm(0);
  const ProcessSample after = a.peer > 0 ? sample(a.peer) : ProcessSample{};
  const bool upWritten = upOk.load() && upFinished.load();
  appendLine(a.result, std::string("up_written ") + (upWritten ? "1" : "0"));
  appendLine(a.result, "down_bytes " + std::to_string(down.bytes()));
  appendLine(a.result, "down_seconds " + fixed(down.seconds(), 6));
  appendLine(a.result, std::string("down_ok ") + (down.ok() && down.bytes() == a.bytes ? "1" : "0"));
  if (!down.ok()) appendLine(a.result, "down_first_bad " + std::to_string(down.firstBad()));
  appendLine(a.result, "peer_cpu_seconds " + fixed(after.cpuSeconds() - before.cpuSeconds(), 2));
  if (!a.both) {
    appendLine(a.result, "peer_up_user_seconds " + fixed(upDone.userSeconds - before.userSeconds, 2));
    appendLine(a.result, "peer_up_system_seconds " + fixed(upDone.systemSeconds - before.systemSeconds, 2));
    appendLine(a.result, "peer_down_user_seconds " + fixed(after.userSeconds - upDone.userSeconds, 2));
    appendLine(a.result, "peer_down_system_seconds " + fixed(after.systemSeconds - upDone.systemSeconds, 2));
  }
  appendLine(a.result, "peer_hwm_kib " + std::to_string(after.hwmKib));
  appendLine(a.result, "done");
  return upWritten && down.ok() && down.bytes() == a.bytes ? 0 : 1;
}

// As pppd: after the transfer, wait for the relay to end the link the way it ends pppd's.
int pppdRole() {
  catchStopSignals();
  Args a;
  if (const char* mib = getenv("CV_BENCH_MIB")) a.bytes = strtoull(mib, nullptr, 10) << 20;
  if (const char* result = getenv("CV_BENCH_RESULT")) a.result = result;
  if (const char* both = getenv("CV_BENCH_BOTH")) a.both = std::string_view(both) == "1";
  if (a.result.empty() || a.bytes == 0) return 2;
  a.peer = getppid();
  lineSide(STDIN_FILENO, a);
  const auto until = Clock::now() + std::chrono::seconds(a.limitSeconds);
  while (!gStop.load() && Clock::now() < until) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    char scratch[4096];
    if (poll(&p, 1, 200) > 0 && read(STDIN_FILENO, scratch, sizeof scratch) <= 0 && errno != EINTR) break;
  }
  return 5;  // pppd's status after a SIGTERM
}

// ---- The appliance end

// The tunnel (or plain TLS) session: takes the stream and sends it back, both on one non-blocking
// connection, so neither direction waits for the other unless the mode says so (one direction at a
// time: sending starts once everything has arrived; --both: with the first byte that arrives).
void serveStream(SSL* ssl, Framing framing, const Args& a) {
  const auto deadline = Clock::now() + std::chrono::seconds(a.limitSeconds);
  appendLine(a.status, std::string("cipher ") + SSL_get_cipher_name(ssl) + " " + SSL_get_version(ssl));
  const int fd = SSL_get_fd(ssl);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A write that must be retried may come back with the same bytes at another address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);

  StreamChecker up;
  Deframer deframer(framing, up);
  Framer framer(framing);
  std::vector<unsigned char> in(kIoBuffer);
  std::string out;
  out.reserve(kIoBuffer + 2 * kUnit + 8);
  size_t outAt = 0;
  const uint64_t units = (a.bytes + kUnit - 1) / kUnit;
  uint64_t nextUnit = 0;
  bool upReported = false, sending = false, writeBlocked = false;
  auto ioFailed = [&](int n) {
    const int err = SSL_get_error(ssl, n);
    return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
  };
  while (!gStop.load() && Clock::now() < deadline) {
    bool progress = false;
    if (!upReported) {
      const int n = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
      if (n > 0) {
        deframer.feed(in.data(), static_cast<size_t>(n));
        progress = true;
      } else if (ioFailed(n)) {
        break;
      }
      if (up.bytes() >= a.bytes || !up.ok()) {
        appendLine(a.status, "up_bytes " + std::to_string(up.bytes()));
        appendLine(a.status, "up_seconds " + fixed(up.seconds(), 6));
        appendLine(a.status, std::string("up_ok ") + (up.ok() && up.bytes() == a.bytes ? "1" : "0"));
        if (!up.ok() || up.bytes() != a.bytes) return;
        upReported = true;
      }
    }
    if (upReported && a.upOnly) break;
    sending = sending || upReported || (a.both && up.bytes() > 0);
    if (sending) {
      if (outAt == out.size()) {
        out.clear();
        outAt = 0;
        for (; out.size() < kIoBuffer && nextUnit < units; ++nextUnit)
          framer.unit(nextUnit, static_cast<size_t>(std::min<uint64_t>(kUnit, a.bytes - nextUnit * kUnit)), out);
      }
      if (outAt < out.size()) {
        const int n = SSL_write(ssl, out.data() + outAt, static_cast<int>(out.size() - outAt));
        writeBlocked = n <= 0;
        if (n > 0) {
          outAt += static_cast<size_t>(n);
          progress = true;
        } else if (ioFailed(n)) {
          return;
        }
      }
      if (upReported && outAt == out.size() && nextUnit == units) {
        appendLine(a.status, "down_sent 1");
        break;
      }
    }
    if (!progress) {
      pollfd p{fd, static_cast<short>((upReported ? 0 : POLLIN) | (writeBlocked ? POLLOUT : 0)), 0};
      poll(&p, 1, 100);
    }
  }
  // Until the client ends the connection.
  while (!gStop.load() && Clock::now() < deadline) {
    const int n = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
    if (n > 0) continue;
    if (ioFailed(n)) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
  }
}

void waitForStop(int limitSeconds) {
  const auto until = Clock::now() + std::chrono::seconds(limitSeconds);
  while (!gStop.load() && Clock::now() < until) usleep(50000);
}

int applianceRole(const Args& a) {
  catchStopSignals();
  if (a.home.empty() || a.status.empty()) die("appliance needs --home and --status");
  setenv("HOME", a.home.c_str(), 1);
  cvtest::trustTestCa();
  cvtest::TestAppliance appliance;
  appliance.add(Exchange::reply(200, "OK", {"Set-Cookie: swap=" + std::string(kSwapCookie)}));
  appliance.add(cvtest::epcNotServedReply());
  appliance.add(Exchange::reply(200, "OK", {},
                                std::string("SessionId = 1\nRoute = 10.20.0.0/255.255.0.0\npppFrameEncoded = ") +
                                    (a.framing == Framing::Escaped ? "1" : "0") + "\n"));
  const std::string expected = cvtest::tunnelRequestText(
      kToken, /*sync=*/false,
      a.framing == Framing::Escaped ? cvtest::Framing::Escaped : cvtest::Framing::LengthPrefixed);
  appliance.add(Exchange::custom([&](SSL* ssl, const cvtest::RecordedRequest& request) {
    if (request.text() != expected) {
      appendLine(a.status, "bad_request 1");
      return;
    }
    serveStream(ssl, a.framing, a);
  }));
  appliance.add(Exchange::reply(200, "OK"));
  appendLine(a.status, "port " + std::to_string(appliance.port()));
  waitForStop(a.limitSeconds);
  appliance.stop();
  return 0;
}

// The TCP server behind the tunnel: the whole stream in, checked, then the whole stream back.
void serveTcpStream(int fd, const Args& a) {
  const auto deadline = Clock::now() + std::chrono::seconds(a.limitSeconds);
  StreamChecker up;
  std::vector<unsigned char> buf(kIoBuffer);
  while (up.bytes() < a.bytes && up.ok() && !gStop.load() && Clock::now() < deadline) {
    const ssize_t n = read(fd, buf.data(), std::min<uint64_t>(buf.size(), a.bytes - up.bytes()));
    if (n > 0)
      up.feed(buf.data(), static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  appendLine(a.status, "up_bytes " + std::to_string(up.bytes()));
  appendLine(a.status, "up_seconds " + fixed(up.seconds(), 6));
  appendLine(a.status, std::string("up_ok ") + (up.ok() && up.bytes() == a.bytes ? "1" : "0"));
  if (!up.ok() || up.bytes() != a.bytes) return;
  for (uint64_t at = 0; at < a.bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), a.bytes - at));
    fillStream(buf.data(), at, n);
    if (!writeAll(fd, buf.data(), n, deadline)) return;
    at += n;
  }
  appendLine(a.status, "down_sent 1");
}

int pppApplianceRole(const Args& a) {
  catchStopSignals();
  signal(SIGPIPE, SIG_IGN);
  if (a.home.empty() || a.status.empty() || a.listen.empty() || a.name.empty() || a.remote.empty())
    die("ppp-appliance needs --listen, --name, --remote, --home and --status");
  setenv("HOME", a.home.c_str(), 1);
  cvtest::trustTestCa();
  const cvtest::TestCert cert = cvtest::TestPki::instance().issue({.subject = "/CN=" + a.name}, "bench");

  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5201);
  if (inet_pton(AF_INET, a.remote.c_str(), &at.sin_addr) != 1 ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener.get(), 1) != 0)
    die("cannot listen on " + a.remote + ":5201: " + strerror(errno));
  std::thread server([&] {
    UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) serveTcpStream(conn.get(), a);
  });

  const cvtest::Framing framing =
      a.framing == Framing::Escaped ? cvtest::Framing::Escaped : cvtest::Framing::LengthPrefixed;
  auto peer = std::make_shared<cvtest::PppPeerLog>();
  cvtest::PppPeerPlan plan;
  plan.framing = framing;
  plan.expectedRequest = cvtest::tunnelRequestText(kToken, /*sync=*/false, framing);
  plan.limit = std::chrono::seconds(a.limitSeconds);
  cvtest::TestAppliance appliance(cert, a.listen);
  appliance.add(Exchange::reply(200, "OK", {"Set-Cookie: swap=" + std::string(kSwapCookie)}));
  appliance.add(cvtest::epcNotServedReply());
  appliance.add(Exchange::reply(200, "OK", {},
                                std::string("SessionId = 1\nRoute = 10.20.0.0/255.255.0.0\npppFrameEncoded = ") +
                                    (a.framing == Framing::Escaped ? "1" : "0") + "\n"));
  appliance.add(cvtest::pppPeerExchange(plan, peer));
  appliance.add(Exchange::reply(200, "OK"));
  appendLine(a.status, "port " + std::to_string(appliance.port()));
  if (peer->waitLinkUp(std::chrono::seconds(a.limitSeconds))) appendLine(a.status, "link_up 1");
  waitForStop(a.limitSeconds);
  appliance.stop();
  shutdown(listener.get(), SHUT_RDWR);
  server.join();
  return 0;
}

int tcpClientRole(Args a) {
  catchStopSignals();
  const size_t colon = a.connect.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, a.connect.substr(0, colon).c_str(), &to.sin_addr) != 1)
    die("--connect ADDRESS:PORT");
  to.sin_port = htons(static_cast<uint16_t>(atoi(a.connect.c_str() + colon + 1)));
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    die("cannot connect to " + a.connect + ": " + strerror(errno));
  a.writeSize = kIoBuffer;
  return lineSide(fd.get(), a);
}

int tlsSinkRole(const Args& a) {
  catchStopSignals();
  cvtest::TestAppliance appliance;
  Exchange e = Exchange::custom([&](SSL* ssl, const cvtest::RecordedRequest&) { serveStream(ssl, Framing::None, a); });
  e.readRequest = false;
  appliance.add(std::move(e));
  appendLine(a.status, "port " + std::to_string(appliance.port()));
  waitForStop(a.limitSeconds);
  appliance.stop();
  return 0;
}

// ---- The pseudo-terminal alone

// One direction: 1504-byte writes into `to`, reads of up to 64 KiB from `from`.
double rawDirection(int writeFd, int readFd, uint64_t bytes, bool& ok) {
  std::thread writer([&] {
    std::vector<unsigned char> out(kRawWrite);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (uint64_t at = 0; at < bytes; at += kRawWrite) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kRawWrite, bytes - at));
      fillStream(out.data(), at, n);
      if (!writeAll(writeFd, out.data(), n, deadline)) return;
    }
  });
  StreamChecker in;
  std::vector<unsigned char> buf(kIoBuffer);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (in.bytes() < bytes && in.ok() && Clock::now() < deadline) {
    const ssize_t n = read(readFd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - in.bytes())));
    if (n > 0)
      in.feed(buf.data(), static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  writer.join();
  ok = in.ok() && in.bytes() == bytes;
  return in.seconds();
}

int rawRole(const Args& a) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) die("openpty failed");
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  struct Direction {
    const char* name;
    int writeFd, readFd;
    bool ok = false;
    double seconds = 0;
  };
  Direction directions[] = {{"slave_to_master", slave, master}, {"master_to_slave", master, slave}};
  auto run = [&](Direction& d) { d.seconds = rawDirection(d.writeFd, d.readFd, a.bytes, d.ok); };
  if (a.both) {
    std::thread other([&] { run(directions[1]); });
    run(directions[0]);
    other.join();
  } else {
    for (Direction& d : directions) run(d);
  }
  int status = 0;
  for (const Direction& d : directions) {
    appendLine(a.status, std::string(d.name) + "_seconds " + fixed(d.seconds, 6));
    appendLine(a.status, std::string(d.name) + "_ok " + (d.ok ? "1" : "0"));
    if (!d.ok) status = 1;
  }
  close(master);
  close(slave);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view self = argv[0];
  if (self == "pppd" || self.ends_with("/pppd")) return pppdRole();
  if (argc < 2) die("usage: relay_bench_peer line|appliance|tls-sink|raw|ppp-appliance|tcp-client ...");
  const std::string_view role = argv[1];
  if (role == "line") {
    if (argc < 3) die("line needs a path");
    Args a = parseArgs(argc, argv, 3);
    catchStopSignals();
    const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) die(std::string("cannot open ") + argv[2] + ": " + strerror(errno));
    return lineSide(fd, a);
  }
  const Args a = parseArgs(argc, argv, 2);
  if (role == "appliance") return applianceRole(a);
  if (role == "tls-sink") return tlsSinkRole(a);
  if (role == "raw") return rawRole(a);
  if (role == "ppp-appliance") return pppApplianceRole(a);
  if (role == "tcp-client") return tcpClientRole(a);
  die("unknown role " + std::string(role));
}
