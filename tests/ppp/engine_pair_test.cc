// A client engine against a server engine, joined the way the relay joins the client to the
// appliance: every unit goes through the session's frame encoding onto a byte stream that arrives
// cut into arbitrary chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "core/client/frame_codec.h"
#include "core/ppp/engine.h"
#include "tests/ppp/ppp_harness.h"

namespace {

using namespace ppptest;
using ppp::Framing;
using ppp::kProtoLcp;

enum class Encoding { Escaped, LengthPrefixed };

// One direction of the session: units in, a TLS-like byte stream, units out.
class Wire {
 public:
  Wire(Encoding encoding, unsigned seed) : encoding_(encoding), rng_(seed), reassembly_(kReassemblyBufferSize) {}

  void put(std::span<uint8_t> unit) {
    if (cut) return;
    const int n = static_cast<int>(unit.size());
    if (encoding_ == Encoding::LengthPrefixed) {
      // The prefix goes into the engine's headroom, as the relay will do it: no copy of the unit.
      char* out = reinterpret_cast<char*>(unit.data()) - kLengthPrefixSize;
      const int total = encode_packet_simple(out + kLengthPrefixSize, n, out);
      stream_.insert(stream_.end(), out, out + total);
    } else {
      std::vector<char> out(static_cast<size_t>(escapedUnitCapacity(n)));
      const int total = encode_packet(reinterpret_cast<const char*>(unit.data()), n, out.data());
      stream_.insert(stream_.end(), out.begin(), out.begin() + total);
    }
  }

  // Hands everything on the stream to `to`, in chunks of random size. True when anything moved.
  bool deliver(ppp::PppEngine& to, ppp::TimePoint now) {
    if (stream_.empty()) return false;
    const std::vector<char> stream = std::move(stream_);
    stream_.clear();
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng_() % 3000);
      const char* chunk = stream.data() + pos;
      state_.resumeOffset = 0;
      char* unit = nullptr;
      const auto decode = encoding_ == Encoding::Escaped ? decode_packet : decode_packet_simple;
      while (const int len = decode(chunk, static_cast<int>(n), reassembly_.data(), &state_.partialLength,
                                    &state_.resumeOffset, &state_.escapePending, &state_.recordLength, &unit)) {
        to.receiveUnit(Bytes(reinterpret_cast<const uint8_t*>(unit), static_cast<size_t>(len)), now);
      }
      pos += n;
    }
    return true;
  }

  bool cut = false;

 private:
  Encoding encoding_;
  std::mt19937 rng_;
  std::vector<char> reassembly_;
  FrameDecoderState state_;
  std::vector<char> stream_;
};

class Side : public Recorder {
 public:
  Side(Framing framing, Wire& out) : Recorder(framing), out_(out) {}
  void sendUnit(std::span<uint8_t> unit) override {
    Recorder::sendUnit(unit);
    out_.put(unit);
  }

 private:
  Wire& out_;
};

ppp::PppConfig clientConfig(Framing framing) {
  ppp::PppConfig c;
  c.framing = framing;
  c.ipv6 = true;
  c.requestDns = true;
  return c;
}

ppp::PppConfig serverConfig(Framing framing) {
  ppp::PppConfig c;
  c.role = ppp::Role::Server;
  c.framing = framing;
  c.ipv6 = true;
  c.localIp = 0xAC100001;  // 172.16.0.1
  c.peerIp = 0xAC100002;
  c.dns[0] = 0xAC100035;
  c.dns[1] = 0xAC100036;
  return c;
}

class Pair {
 public:
  Pair(const ppp::PppConfig& clientCfg, const ppp::PppConfig& serverCfg, Encoding encoding, unsigned seed = 1)
      : toServer(encoding, seed), toClient(encoding, seed + 1) {
    clientSide = std::make_unique<Side>(clientCfg.framing, toServer);
    serverSide = std::make_unique<Side>(serverCfg.framing, toClient);
    client = std::make_unique<ppp::PppEngine>(clientCfg, *clientSide);
    server = std::make_unique<ppp::PppEngine>(serverCfg, *serverSide);
    start = now;
    client->start(now);
    server->start(now);
  }

  void pump() {
    for (int i = 0; i < 1000; ++i) {
      const bool a = toServer.deliver(*server, now);
      const bool b = toClient.deliver(*client, now);
      if (!a && !b) return;
    }
    ADD_FAILURE() << "the engines keep talking";
  }

  // Runs the link, jumping from deadline to deadline, until `done` or `limit` has passed.
  template <class Done>
  bool runUntil(Done done, std::chrono::seconds limit) {
    const auto end = now + limit;
    for (;;) {
      pump();
      if (done()) return true;
      std::optional<ppp::TimePoint> next;
      for (auto* e : {client.get(), server.get()}) {
        const auto d = e->nextDeadline();
        if (d && (!next || *d < *next)) next = d;
      }
      if (!next || *next > end) {
        now = end;
        return done();
      }
      now = std::max(now, *next);
      client->tick(now);
      server->tick(now);
    }
  }

  bool runUp() {
    return runUntil([&] { return client->ipv4Up() && server->ipv4Up() && client->ipv6Up() && server->ipv6Up(); },
                    std::chrono::seconds(60));
  }

  Wire toServer, toClient;
  std::unique_ptr<Side> clientSide, serverSide;
  std::unique_ptr<ppp::PppEngine> client, server;
  ppp::TimePoint now = atSeconds(0);
  ppp::TimePoint start;
};

Buf ipv6Packet(size_t size, uint8_t fill) {
  Buf p(size, fill);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((size - 40) >> 8);
  p[5] = static_cast<uint8_t>(size - 40);
  return p;
}

// The events from the first down on: both families go down before the link does, IPv4 first.
std::vector<std::string> downEvents(const std::vector<std::string>& events) {
  auto first = std::find(events.begin(), events.end(), "ipDown");
  return {first, events.end()};
}

struct Mode {
  const char* name;
  Framing framing;
  Encoding encoding;
};
constexpr Mode kModes[] = {
    {"async, escaped units", Framing::Async, Encoding::Escaped},
    {"async, length-prefixed units", Framing::Async, Encoding::LengthPrefixed},
    {"sync, escaped units", Framing::Sync, Encoding::Escaped},
    {"sync, length-prefixed units", Framing::Sync, Encoding::LengthPrefixed},
};

TEST(EnginePair, ReachesLinkUpAndCarriesPacketsBothWays) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    Pair p(clientConfig(m.framing), serverConfig(m.framing), m.encoding);
    ASSERT_TRUE(p.runUp());
    EXPECT_EQ(p.now, p.start) << "no request had to be repeated";

    const auto& c = *p.clientSide;
    ASSERT_TRUE(c.ip);
    EXPECT_EQ(c.ip->local, 0xAC100002u);
    EXPECT_EQ(c.ip->peer, 0xAC100001u);
    EXPECT_EQ(c.ip->dns[0], 0xAC100035u);
    EXPECT_EQ(c.ip->dns[1], 0xAC100036u);
    EXPECT_EQ(c.ip->mtu, 1280);
    const auto& s = *p.serverSide;
    ASSERT_TRUE(s.ip);
    EXPECT_EQ(s.ip->local, 0xAC100001u);
    EXPECT_EQ(s.ip->peer, 0xAC100002u);
    ASSERT_TRUE(c.ip6 && s.ip6);
    EXPECT_NE(c.ip6->local, 0u);
    EXPECT_NE(c.ip6->local, c.ip6->peer);
    EXPECT_EQ(c.ip6->local, s.ip6->peer);
    EXPECT_EQ(c.ip6->peer, s.ip6->local);

    // Full-MTU packets of nothing but flag or escape bytes, tiny ones and random ones, both families.
    std::mt19937 rng(5);
    std::vector<Buf> toServer, toClient;
    for (int i = 0; i < 60; ++i) {
      Buf packet;
      switch (i % 4) {
        case 0:
          packet = ipv4Packet(1280, 0x7E);
          break;
        case 1:
          packet = ipv4Packet(20 + rng() % 1260, 0x7D);
          break;
        case 2:
          packet = ipv6Packet(1280, 0x7E);
          break;
        default:
          packet = ipv4Packet(20 + rng() % 1260, 0);
          for (size_t j = 20; j < packet.size(); ++j) packet[j] = static_cast<uint8_t>(rng());
          break;
      }
      ASSERT_TRUE(p.client->sendPacket(packet));
      toServer.push_back(packet);
      packet[packet.size() - 1] ^= 0xFF;
      ASSERT_TRUE(p.server->sendPacket(packet));
      toClient.push_back(packet);
      if (i % 7 == 0) p.pump();
    }
    p.pump();
    EXPECT_EQ(s.packets, toServer);
    EXPECT_EQ(c.packets, toClient);
    EXPECT_EQ(p.client->stats().badFrames + p.server->stats().badFrames, 0u);
  }
}

TEST(EnginePair, ClientStopIsAcknowledgedAndEndsBothSides) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    Pair p(clientConfig(m.framing), serverConfig(m.framing), m.encoding);
    ASSERT_TRUE(p.runUp());
    p.client->close(p.now);
    p.pump();
    // The server's Terminate-Ack ends the client's link at once.
    ASSERT_TRUE(p.clientSide->end);
    EXPECT_EQ(p.clientSide->end->pppdStatus, ppp::kPppdExitUserRequest);
    EXPECT_EQ(downEvents(p.clientSide->events), (std::vector<std::string>{"ipDown", "ipv6Down", "linkDown"}));
    EXPECT_EQ(p.clientSide->of(kProtoLcp, ppp::kTermReq).size(), 1u);
    EXPECT_EQ(p.serverSide->of(kProtoLcp, ppp::kTermAck).size(), 1u);
    // The server waits one restart period, then ends as pppd does when the peer hangs up properly.
    ASSERT_TRUE(p.runUntil([&] { return p.serverSide->end.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(p.serverSide->end->pppdStatus, ppp::kPppdExitOk);
    EXPECT_EQ(std::string(p.serverSide->end->reason), "terminated by peer");
    EXPECT_EQ(p.now - p.start, std::chrono::seconds(3));
  }
}

TEST(EnginePair, EchoesKeepTheLinkAndASilentPeerEndsIt) {
  Pair p(clientConfig(Framing::Async), serverConfig(Framing::Async), Encoding::Escaped);
  ASSERT_TRUE(p.runUp());
  EXPECT_FALSE(p.runUntil([&] { return p.client->finished() || p.server->finished(); }, std::chrono::minutes(10)));
  const auto echoes = p.clientSide->of(kProtoLcp, ppp::kEchoReq).size();
  EXPECT_EQ(echoes, 21u);  // one at link-up, then every 30 s
  EXPECT_EQ(p.serverSide->of(kProtoLcp, ppp::kEchoRep).size(), echoes);

  // The appliance goes silent.
  p.toClient.cut = true;
  p.toServer.cut = true;
  const auto cutAt = p.now;
  p.clientSide->clear();
  ASSERT_TRUE(p.runUntil([&] { return p.clientSide->end.has_value(); }, std::chrono::minutes(5)));
  EXPECT_EQ(p.clientSide->end->pppdStatus, ppp::kPppdExitPeerDead);
  EXPECT_EQ(std::string(p.clientSide->end->reason), "Peer not responding");
  // lcp-echo-failure 4: four unanswered requests 30 s apart, the failure due 30 s after the last,
  // then two Terminate-Requests (max-terminate 2) 3 s apart and the end 3 s later.
  EXPECT_EQ(p.clientSide->of(kProtoLcp, ppp::kEchoReq).size(), 4u);
  EXPECT_EQ(p.clientSide->of(kProtoLcp, ppp::kTermReq).size(), 2u);
  EXPECT_EQ(p.now - cutAt, std::chrono::seconds(150 + 6));
  EXPECT_EQ(p.clientSide->events.back(), "linkDown");
}

TEST(EnginePair, LostSessionEndsTheLinkAtOnce) {
  Pair p(clientConfig(Framing::Sync), serverConfig(Framing::Sync), Encoding::LengthPrefixed);
  ASSERT_TRUE(p.runUp());
  p.clientSide->clear();
  p.client->lowerDown();
  ASSERT_TRUE(p.clientSide->end);
  EXPECT_EQ(p.clientSide->end->pppdStatus, ppp::kPppdExitHangup);
  EXPECT_TRUE(p.clientSide->units.empty()) << "nothing is sent on a line that is gone";
  EXPECT_EQ(downEvents(p.clientSide->events), (std::vector<std::string>{"ipDown", "ipv6Down", "linkDown"}));
  EXPECT_FALSE(p.client->sendPacket(ipv4Packet(40, 1)));
}

TEST(EnginePair, PeerWithoutIpv6RejectsIpv6cpAndIpv4CarriesOn) {
  auto server = serverConfig(Framing::Async);
  server.ipv6 = false;
  Pair p(clientConfig(Framing::Async), server, Encoding::Escaped);
  EXPECT_FALSE(p.runUntil([&] { return p.client->finished() || p.clientSide->ip6.has_value(); },
                          std::chrono::minutes(2)));
  EXPECT_TRUE(p.client->ipv4Up());
  EXPECT_EQ(p.clientSide->events, (std::vector<std::string>{"ipUp"}));
  EXPECT_EQ(p.serverSide->of(kProtoLcp, ppp::kProtRej).size(), 1u);
  EXPECT_EQ(p.client->ipv6cpState(), ppp::Fsm::State::Stopped);
  EXPECT_FALSE(p.client->sendPacket(ipv6Packet(60, 0)));
}

TEST(EnginePair, NoNetworkProtocolMeansNegotiationFailed) {
  // A server with no address to assign rejects the client's 0.0.0.0: the client never learns an
  // address, closes IPCP, and with no network protocol left ends the link.
  auto client = clientConfig(Framing::Sync);
  client.ipv6 = false;
  auto server = serverConfig(Framing::Sync);
  server.ipv6 = false;
  server.peerIp = 0;
  Pair p(client, server, Encoding::LengthPrefixed);
  ASSERT_TRUE(p.runUntil([&] { return p.client->finished(); }, std::chrono::minutes(2)));
  EXPECT_EQ(p.clientSide->end->pppdStatus, ppp::kPppdExitNegotiationFailed);
  EXPECT_FALSE(p.clientSide->ip);
}

}  // namespace
