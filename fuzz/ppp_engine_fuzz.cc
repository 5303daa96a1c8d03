// The built-in PPP engine's parsers of what the appliance sends: the async HDLC deframer, the frame
// header, control packets and configuration options, and the engine as a whole on a damaged line.
//
// The first input byte chooses the part:
//  0  the deframer on any byte stream cut into pieces of any size, against a byte-at-a-time model
//     of RFC 1662 framing (flags, escapes, the receive map's stray control characters, aborts,
//     runts, frames beyond the buffer, the check sequence computed bit by bit);
//  1  frames of the fuzzer's choice through the encoder (any map) and back through the deframer,
//     with stray control characters of the receive map sprinkled on the line: the frames come back;
//  2  the frame header, control packet and option readers against models of their layouts, and
//     header writing read back;
//  3  a client engine and a server engine on a line that the fuzzer damages (drops, duplicates,
//     flips bytes, cuts units, injects its own frames): every unit either sends is one well-formed
//     frame, the link's events come in order, and on an undamaged line both ends come up with the
//     addresses the server assigns and carry IP packets unchanged.
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ppp/engine.h"
#include "core/ppp/hdlc.h"
#include "core/ppp/protocol.h"
#include "fuzz/fuzz_support.h"

namespace {

using ppp::Bytes;
using Buf = std::vector<uint8_t>;

std::string str(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// CRC-16/X.25 one bit at a time, as RFC 1662 describes it.
uint16_t bitwiseFcs(const Buf& data) {
  uint16_t fcs = 0xFFFF;
  for (uint8_t b : data) {
    fcs ^= b;
    for (int i = 0; i < 8; ++i) fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
  }
  return fcs;
}

std::vector<std::string> modelDeframe(const std::string& stream, uint32_t accm, size_t maxFrame) {
  std::vector<std::string> frames;
  Buf frame;
  bool escape = false, toss = false;
  for (unsigned char c : stream) {
    if (c == 0x7E) {
      if (!toss && !escape && frame.size() >= 3 && bitwiseFcs(frame) == 0xF0B8)
        frames.push_back(str(Bytes(frame.data(), frame.size() - 2)));
      frame.clear();
      escape = toss = false;
      continue;
    }
    // Added on the way, since the sender escapes every character of the map: removed before
    // anything else, even between an escape and its partner.
    if (c < 0x20 && ((accm >> c) & 1)) continue;
    if (escape) {
      escape = false;
      c ^= 0x20;
    } else if (c == 0x7D) {
      escape = true;
      continue;
    }
    if (toss) continue;
    if (frame.size() == maxFrame + 2) {
      toss = true;
      continue;
    }
    frame.push_back(c);
  }
  return frames;
}

std::vector<std::string> deframeInPieces(const std::string& stream, const std::vector<size_t>& sizes, uint32_t accm,
                                         size_t maxFrame) {
  ppp::AsyncDeframer deframer(maxFrame);
  deframer.setReceiveAccm(accm);
  std::vector<std::string> frames;
  size_t offset = 0;
  for (size_t size : sizes) {
    const Buf piece(stream.begin() + static_cast<long>(offset), stream.begin() + static_cast<long>(offset + size));
    offset += size;
    deframer.feed(Bytes(piece), [&](Bytes f) {
      FUZZ_CHECK(f.size() >= 1 && f.size() <= maxFrame);
      frames.push_back(str(f));
    });
  }
  return frames;
}

void deframerAgainstModel(FuzzedDataProvider& in) {
  const uint32_t accm = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  const size_t maxFrame = in.ConsumeIntegralInRange<size_t>(1, 2000);
  const std::string stream = fuzzsupport::streamFrom(in, 8192, 64);
  if (stream.empty()) return;
  const std::vector<size_t> sizes = fuzzsupport::pieceSizes(in, stream.size(), 4096);
  FUZZ_CHECK_EQ(deframeInPieces(stream, sizes, accm, maxFrame), modelDeframe(stream, accm, maxFrame));
}

void encoderRoundTrip(FuzzedDataProvider& in) {
  const uint32_t sendAccm = in.ConsumeIntegral<uint32_t>();
  const uint32_t receiveAccm = sendAccm & in.ConsumeIntegral<uint32_t>();
  const size_t maxFrame = in.ConsumeIntegralInRange<size_t>(1, 1600);
  ppp::AsyncEncoder encoder(sendAccm);
  std::string line;
  std::vector<std::string> want;
  while (in.remaining_bytes() > 0 && line.size() < 16384) {
    const std::string head = in.ConsumeRandomLengthString(6);
    const std::string body = in.ConsumeRandomLengthString(300);
    Buf out(ppp::asyncFrameCapacity(head.size() + body.size()));
    const size_t n = encoder.encode(Bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size()),
                                    Bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()), out.data());
    FUZZ_CHECK(n >= 4 && n <= out.size() && out[0] == 0x7E && out[n - 1] == 0x7E);
    // Inside the flags no byte of the escaped set travels bare.
    for (size_t i = 1; i + 1 < n; ++i) {
      FUZZ_CHECK(out[i] != 0x7E);
      FUZZ_CHECK(!(out[i] < 0x20 && ((sendAccm >> out[i]) & 1)));
    }
    std::string encoded = str(Bytes(out.data(), n));
    // Stray control characters of the receive map, as a line may add them.
    if (receiveAccm != 0 && in.ConsumeBool()) {
      const size_t at = in.ConsumeIntegralInRange<size_t>(0, encoded.size());
      for (unsigned c = 0; c < 32; ++c) {
        if ((receiveAccm >> c) & 1) {
          encoded.insert(at, 1, static_cast<char>(c));
          break;
        }
      }
    }
    line += encoded;
    const std::string frame = head + body;
    if (!frame.empty() && frame.size() <= maxFrame) want.push_back(frame);
  }
  if (line.empty()) return;
  const std::vector<size_t> sizes = fuzzsupport::pieceSizes(in, line.size(), 4096);
  FUZZ_CHECK_EQ(deframeInPieces(line, sizes, receiveAccm, maxFrame), want);
}

void parsersAgainstModels(FuzzedDataProvider& in) {
  const Buf data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
  const Bytes b(data);

  // The header: optional FF 03, then a protocol of one byte (odd) or two (the second odd).
  std::optional<std::pair<uint16_t, size_t>> header;
  {
    size_t pos = (!data.empty() && data[0] == 0xFF) ? 2 : 0;
    const bool badAddress = pos == 2 && (data.size() < 2 || data[1] != 0x03);
    if (!badAddress && pos < data.size()) {
      if (data[pos] & 1) header = {{data[pos], pos + 1}};
      else if (pos + 2 <= data.size() && (data[pos + 1] & 1)) header = {{static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]), pos + 2}};
    }
  }
  const auto frame = ppp::parseFrame(b);
  FUZZ_CHECK_EQ(frame.has_value(), header.has_value());
  if (frame) {
    FUZZ_CHECK_EQ(frame->protocol, header->first);
    FUZZ_CHECK(frame->info.data() == data.data() + header->second && frame->info.size() == data.size() - header->second);
  }

  // A control packet: code, id, a length of at least 4 that the data holds; the rest is padding.
  const auto control = ppp::parseControl(b);
  const bool fits = data.size() >= 4 && (data[2] << 8 | data[3]) >= 4 && static_cast<size_t>(data[2] << 8 | data[3]) <= data.size();
  FUZZ_CHECK_EQ(control.has_value(), fits);
  if (control) {
    FUZZ_CHECK(control->code == data[0] && control->id == data[1]);
    FUZZ_CHECK(control->data.data() == data.data() + 4 && control->data.size() == static_cast<size_t>(data[2] << 8 | data[3]) - 4);
  }

  // Options: type, length (2 or more, within the data), value; the walk stops at the first bad one.
  ppp::OptionReader reader(b);
  size_t pos = 0;
  while (const auto option = reader.next()) {
    FUZZ_CHECK(pos + 2 <= data.size() && data[pos + 1] >= 2 && pos + data[pos + 1] <= data.size());
    FUZZ_CHECK(option->type == data[pos] && option->whole.data() == data.data() + pos &&
               option->whole.size() == data[pos + 1] && option->value.size() == option->whole.size() - 2u);
    pos += data[pos + 1];
  }
  const bool badOption = pos < data.size() && (pos + 2 > data.size() || data[pos + 1] < 2 || pos + data[pos + 1] > data.size());
  FUZZ_CHECK_EQ(reader.malformed(), badOption);
  FUZZ_CHECK_EQ(reader.rest().size(), data.size() - pos);

  // A written header reads back.
  // PPP protocol numbers end in an odd byte and, when two bytes long, start with an even one.
  // (0x00FF compressed to one byte would read as the address field: no protocol of ours is it.)
  const uint16_t protocol = (in.ConsumeIntegral<uint16_t>() & 0xFEFF) | 1;
  if (protocol == 0x00FF) return;
  const bool acfc = in.ConsumeBool(), pfc = in.ConsumeBool();
  uint8_t out[8] = {};
  const size_t n = ppp::writeFrameHeader(protocol, acfc, pfc, out);
  FUZZ_CHECK(n >= 1 && n <= 4);
  out[n] = 0x42;  // one byte of information
  const auto back = ppp::parseFrame(Bytes(out, n + 1));
  FUZZ_CHECK(back.has_value() && back->protocol == protocol && back->info.size() == 1);
}

// ---- two engines on a damaged line ----

struct Side final : ppp::PppSink {
  explicit Side(ppp::Framing framing) : framing(framing), deframer(70000) { deframer.setReceiveAccm(0); }

  void sendUnit(std::span<uint8_t> unit) override {
    FUZZ_CHECK(!ended);
    // The headroom in front is the sink's to write.
    memset(unit.data() - ppp::kUnitHeadroom, 0xA5, ppp::kUnitHeadroom);
    if (framing == ppp::Framing::Sync) {
      FUZZ_CHECK(ppp::parseFrame(Bytes(unit.data(), unit.size())).has_value());
    } else {
      FUZZ_CHECK(unit.size() >= 2 && unit.front() == 0x7E && unit.back() == 0x7E);
      int frames = 0;
      deframer.feed(Bytes(unit.data(), unit.size()), [&](Bytes f) {
        ++frames;
        FUZZ_CHECK(ppp::parseFrame(f).has_value());
      });
      FUZZ_CHECK_EQ(frames, 1);
    }
    outbox.emplace_back(unit.begin(), unit.end());
  }
  void deliverPacket(Bytes packet) override {
    FUZZ_CHECK(up || up6);
    delivered.push_back(str(packet));
  }
  void ipUp(const ppp::IpUp& u) override {
    FUZZ_CHECK(!up && !ended);
    up = true;
    ip = u;
  }
  void ipDown() override {
    FUZZ_CHECK(up);
    up = false;
  }
  void ipv6Up(const ppp::Ipv6Up&) override {
    FUZZ_CHECK(!up6 && !ended);
    up6 = true;
  }
  void ipv6Down() override {
    FUZZ_CHECK(up6);
    up6 = false;
  }
  void linkDown(const ppp::LinkEnd&) override {
    FUZZ_CHECK(!ended && !up && !up6);
    ended = true;
  }

  ppp::Framing framing;
  ppp::AsyncDeframer deframer;
  std::deque<Buf> outbox;
  std::vector<std::string> delivered;
  bool up = false, up6 = false, ended = false;
  ppp::IpUp ip;
};

// Moves the units one side sent to the other, damaged as the fuzzer says. True when anything moved.
bool carry(Side& from, ppp::PppEngine& to, FuzzedDataProvider& in, ppp::TimePoint now, bool& damaged) {
  bool moved = false;
  while (!from.outbox.empty()) {
    Buf unit = std::move(from.outbox.front());
    from.outbox.pop_front();
    moved = true;
    switch (in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<int>(0, 15) : 0) {
      case 1:  // lost
        damaged = true;
        continue;
      case 2:  // twice
        damaged = true;
        to.receiveUnit(Bytes(unit), now);
        break;
      case 3:  // a byte flipped
        damaged = true;
        unit[in.ConsumeIntegralInRange<size_t>(0, unit.size() - 1)] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
        break;
      case 4: {  // cut in two (harmless in async mode, where units are stretches of a byte stream)
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, unit.size());
        if (from.framing == ppp::Framing::Sync) damaged = true;
        to.receiveUnit(Bytes(unit.data(), at), now);
        unit.erase(unit.begin(), unit.begin() + static_cast<long>(at));
        break;
      }
      case 5: {  // a unit of the fuzzer's own
        damaged = true;
        const Buf junk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));
        to.receiveUnit(Bytes(junk), now);
        break;
      }
      default:
        break;
    }
    to.receiveUnit(Bytes(unit), now);
  }
  return moved;
}

void enginePair(FuzzedDataProvider& in) {
  const ppp::Framing framing = in.ConsumeBool() ? ppp::Framing::Sync : ppp::Framing::Async;
  ppp::PppConfig client;
  client.framing = framing;
  client.ipv6 = in.ConsumeBool();
  client.requestDns = in.ConsumeBool();
  client.mru = in.ConsumeIntegralInRange<uint16_t>(128, 1600);
  client.mtu = client.mru;
  client.random = [n = uint32_t{7}]() mutable { return n = n * 1103515245u + 12345u; };
  ppp::PppConfig server = client;
  server.role = ppp::Role::Server;
  server.localIp = 0xAC100001;
  server.peerIp = 0xAC100002;
  server.dns[0] = 0xAC100035;
  server.random = [n = uint32_t{99}]() mutable { return n = n * 1103515245u + 12345u; };

  Side clientSide(framing), serverSide(framing);
  ppp::PppEngine c(client, clientSide), s(server, serverSide);
  ppp::TimePoint now{};
  c.start(now);
  s.start(now);
  bool damaged = false;
  bool sent = false;
  const std::string packet = "\x45" + std::string(27, '\x11');  // an IPv4 header's first byte, then bytes
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 50; ++i) {
      const bool a = carry(clientSide, s, in, now, damaged);
      const bool b = carry(serverSide, c, in, now, damaged);
      if (!a && !b) break;
    }
    if (!damaged && clientSide.up && serverSide.up && !sent) {
      sent = c.sendPacket(Bytes(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
      FUZZ_CHECK(sent);
      continue;
    }
    if (c.finished() && s.finished()) break;
    if (!damaged && sent && !serverSide.delivered.empty()) break;
    std::optional<ppp::TimePoint> next;
    for (auto* e : {&c, &s})
      if (const auto d = e->nextDeadline(); d && (!next || *d < *next)) next = d;
    if (!next || *next - ppp::TimePoint{} > std::chrono::seconds(120)) break;
    now = std::max(now, *next);
    c.tick(now);
    s.tick(now);
  }
  FUZZ_CHECK(c.mtu() >= 128 && c.mtu() <= client.mtu);
  if (!damaged) {
    // An undamaged line brings both ends up within two minutes, with the server's addresses, and
    // carries a packet unchanged.
    FUZZ_CHECK(clientSide.up && serverSide.up);
    FUZZ_CHECK_EQ(clientSide.ip.local, server.peerIp);
    FUZZ_CHECK_EQ(clientSide.ip.peer, server.localIp);
    FUZZ_CHECK_EQ(serverSide.delivered, std::vector<std::string>{packet});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      deframerAgainstModel(in);
      break;
    case 1:
      encoderRoundTrip(in);
      break;
    case 2:
      parsersAgainstModels(in);
      break;
    default:
      enginePair(in);
      break;
  }
  return 0;
}
