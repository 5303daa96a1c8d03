// Helpers for the PPP engine's tests: a sink that records what the engine emits, frame builders, and
// a virtual clock. Everything is byte-exact so tests compare with what pppd puts on the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/ppp/engine.h"
#include "core/ppp/hdlc.h"
#include "core/ppp/protocol.h"

namespace ppptest {

using ppp::Bytes;
using Buf = std::vector<uint8_t>;

inline Buf bytes(std::initializer_list<int> list) {
  Buf b;
  for (int v : list) b.push_back(static_cast<uint8_t>(v));
  return b;
}

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline std::string hex(Bytes b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}
inline std::string hex(const Buf& b) { return hex(Bytes(b)); }

inline ppp::TimePoint at(std::chrono::milliseconds ms) { return ppp::TimePoint{} + std::chrono::hours(1) + ms; }
inline ppp::TimePoint atSeconds(double s) {
  return at(std::chrono::milliseconds(static_cast<long long>(s * 1000)));
}

// A control packet: code, id, length, data.
inline Buf control(uint8_t code, uint8_t id, const Buf& data) {
  Buf b{code, id, static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A whole frame with address, control and a two-byte protocol.
inline Buf frame(uint16_t protocol, const Buf& info) {
  Buf b{0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  b.insert(b.end(), info.begin(), info.end());
  return b;
}

// The same frame as one async unit, escaped with the default map.
inline Buf asyncUnit(const Buf& f) {
  Buf out(ppp::asyncFrameCapacity(f.size()));
  out.resize(ppp::AsyncEncoder().encode({}, f, out.data()));
  return out;
}

// A minimal IPv4 packet of `size` bytes whose payload bytes are all `fill`.
inline Buf ipv4Packet(size_t size, uint8_t fill, uint32_t src = 0x0A000001, uint32_t dst = 0x0A000002) {
  Buf p(size, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  ppp::put32(&p[12], src);
  ppp::put32(&p[16], dst);
  return p;
}

struct Sent {
  uint16_t protocol = 0;
  Buf info;
  bool compressedAddress = false;   // FF 03 left out
  bool compressedProtocol = false;  // one-byte protocol
  // For control protocols:
  [[nodiscard]] uint8_t code() const { return info.size() > 0 ? info[0] : 0; }
  [[nodiscard]] uint8_t id() const { return info.size() > 1 ? info[1] : 0; }
  [[nodiscard]] Buf data() const { return info.size() >= 4 ? Buf(info.begin() + 4, info.end()) : Buf{}; }
};

// Records what an engine emits. Every unit must hold exactly one frame; in async mode it is
// deframed and its check sequence verified on the way.
class Recorder : public ppp::PppSink {
 public:
  explicit Recorder(ppp::Framing framing) : framing_(framing), deframer_(70000) { deframer_.setReceiveAccm(0); }

  void sendUnit(std::span<uint8_t> unit) override {
    // The headroom promise: the bytes in front are ours to write.
    for (size_t i = 1; i <= ppp::kUnitHeadroom; ++i) unit.data()[-static_cast<ptrdiff_t>(i)] = 0xA5;
    units.emplace_back(unit.begin(), unit.end());
    if (framing_ == ppp::Framing::Sync) {
      record(unit);
      return;
    }
    int frames = 0;
    EXPECT_EQ(unit.front(), ppp::kFlag);
    EXPECT_EQ(unit.back(), ppp::kFlag);
    deframer_.feed(unit, [&](Bytes f) {
      ++frames;
      record(f);
    });
    EXPECT_EQ(frames, 1) << "unit " << hex(Bytes(unit));
  }
  void deliverPacket(Bytes packet) override { packets.emplace_back(packet.begin(), packet.end()); }
  void ipUp(const ppp::IpUp& up) override {
    ip = up;
    events.push_back("ipUp");
  }
  void ipDown() override { events.push_back("ipDown"); }
  void ipv6Up(const ppp::Ipv6Up& up) override {
    ip6 = up;
    events.push_back("ipv6Up");
  }
  void ipv6Down() override { events.push_back("ipv6Down"); }
  void linkDown(const ppp::LinkEnd& e) override {
    EXPECT_FALSE(end) << "linkDown twice";
    end = e;
    events.push_back("linkDown");
  }

  // Sent frames of one protocol (all when 0), and the control packets among them with one code.
  [[nodiscard]] std::vector<Sent> of(uint16_t protocol) const {
    std::vector<Sent> r;
    for (const auto& s : sent)
      if (protocol == 0 || s.protocol == protocol) r.push_back(s);
    return r;
  }
  [[nodiscard]] std::vector<Sent> of(uint16_t protocol, uint8_t code) const {
    std::vector<Sent> r;
    for (const auto& s : of(protocol))
      if (s.code() == code) r.push_back(s);
    return r;
  }
  [[nodiscard]] std::optional<Sent> last(uint16_t protocol) const {
    const auto all = of(protocol);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  void clear() {
    sent.clear();
    units.clear();
  }

  std::vector<Buf> units;
  std::vector<Sent> sent;
  std::vector<Buf> packets;
  std::vector<std::string> events;
  std::optional<ppp::IpUp> ip;
  std::optional<ppp::Ipv6Up> ip6;
  std::optional<ppp::LinkEnd> end;

 private:
  void record(Bytes f) {
    const auto parsed = ppp::parseFrame(f);
    ASSERT_TRUE(parsed) << "unparsable frame " << hex(f);
    Sent s;
    s.protocol = parsed->protocol;
    s.info.assign(parsed->info.begin(), parsed->info.end());
    s.compressedAddress = f[0] != 0xFF;
    s.compressedProtocol = (f[s.compressedAddress ? 0 : 2] & 1) != 0;
    sent.push_back(std::move(s));
  }

  ppp::Framing framing_;
  ppp::AsyncDeframer deframer_;
};

// Deterministic magic numbers and identifiers.
inline std::function<uint32_t()> counterRandom(uint32_t start) {
  return [n = start]() mutable { return n++; };
}

}  // namespace ppptest
