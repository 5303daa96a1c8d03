// The appliance's side of the PPP tunnel, for the test appliance's custom handler: it checks the
// tunnel-opening request, then exchanges units with the client in the session's encoding, or refuses
// the tunnel with an HTTP status line.
//
//   auto log = std::make_shared<cvtest::TunnelLog>();
//   cvtest::TunnelPlan plan;
//   plan.expectedRequest = cvtest::tunnelRequestText("token123", /*sync=*/false, cvtest::Framing::Escaped);
//   plan.unitsToClient = {payload};
//   plan.bytesFromClient = 4096;
//   appliance.add(cvtest::tunnelExchange(plan, log));
//   ... log->waitExchanged() ... log->fromClient() ...
//
// The encoder and decoder here are written apart from the client's codec, so a fault that the
// client's encoder and decoder share cannot hide in a round trip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_appliance.h"

namespace cvtest {

enum class Framing { Escaped, LengthPrefixed };

// One unit on the wire.
[[nodiscard]] std::string frameUnit(Framing framing, std::string_view payload);

// Reassembles units from the byte stream, whatever the pieces.
class UnitReader {
 public:
  explicit UnitReader(Framing framing) : framing_(framing) {}
  // Appends every unit completed by `bytes`.
  void feed(std::string_view bytes, std::vector<std::string>& units);

 private:
  Framing framing_;
  std::string pending_;
  bool inUnit_ = false;
  bool escape_ = false;
};

// The tunnel-opening request the client must send for the decoded session token.
[[nodiscard]] std::string tunnelRequestText(std::string_view token, bool sync, Framing framing);

struct TunnelPlan {
  Framing framing = Framing::Escaped;
  // The exact request expected; any other is answered with "400 Bad Request". Empty: not checked.
  std::string expectedRequest;
  // When not empty, written instead of any PPP data (e.g. "HTTP/1.0 407 ...\r\n\r\n"); the tunnel then
  // waits for the client to close.
  std::string refusal;
  // Payloads sent to the client, each framed as one unit; the stream is written in pieces of varying
  // size, so units are split across TLS records.
  std::vector<std::string> unitsToClient;
  // Payload bytes to collect from the client before the exchange counts as done.
  size_t bytesFromClient = 0;
  // TLS 1.3 business before anything else: two session tickets and a key update; then nothing is sent
  // until the client's bytes have arrived.
  bool tlsRecordsFirst = false;
  // After the exchange: keep collecting until the client closes, or drop the connection at once
  // (the appliance then ends it as the Exchange's `end` says).
  enum class Then { AwaitClose, Drop } then = Then::AwaitClose;
  // Abrupt end: a TCP reset instead of an orderly close.
  bool resetOnDrop = false;
  // A client that closes its sending side gets no answer: the connection stays as it is until the
  // limit or the appliance's stop, so the client's next write is what fails.
  bool ignoreClientClose = false;
  std::chrono::milliseconds limit{30000};
  // Answers: whenever a unit from the client contains `first`, `second` goes back as one unit (the
  // peer's half of a handshake, such as an acknowledgement of pppd's terminate request).
  std::vector<std::pair<std::string, std::string>> answers{};
};

// What the appliance saw of one tunnel. Safe to read from the test thread.
class TunnelLog {
 public:
  // True once everything was sent and bytesFromClient collected; false when `timeout` passed first.
  bool waitExchanged(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True once the handler has returned.
  bool waitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  [[nodiscard]] bool requestMatched() const;
  [[nodiscard]] std::string request() const;
  // The payloads of the client's units, concatenated, and the units themselves.
  [[nodiscard]] std::string fromClient() const;
  [[nodiscard]] std::vector<std::string> unitsFromClient() const;
  // Bytes written to the client after the request (units with their framing).
  [[nodiscard]] size_t rawBytesToClient() const;
  [[nodiscard]] bool clientClosed() const;
  [[nodiscard]] bool timedOut() const;

 private:
  friend class TunnelSession;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requestMatched_ = false;
  std::string request_;
  std::vector<std::string> units_;
  size_t rawToClient_ = 0;
  bool exchanged_ = false;
  bool finished_ = false;
  bool clientClosed_ = false;
  bool timedOut_ = false;
};

// The test appliance's exchange that serves one tunnel by `plan`, recording into `log`.
[[nodiscard]] Exchange tunnelExchange(TunnelPlan plan, std::shared_ptr<TunnelLog> log);

}  // namespace cvtest
