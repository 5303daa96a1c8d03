/*
 * Drives one PPP engine through LCP, IPCP and IPv6CP negotiation against a peer that each test
 * scripts frame by frame, and checks the exact bytes the engine emits. Each start() call builds a
 * fresh Recorder sink and a fresh engine. Frames go in through feed/feedFrame, and advance() moves
 * a virtual clock and ticks the engine. The helpers ackOurs, openLcp and openIpcp read the
 * engine's latest request from the recorder and answer it. They must run after start(), and in
 * that order, for IPv4 to come up. Table-driven tests call start() for every case, so no state
 * carries between cases.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "core/ppp/engine.h"
#include "tests/ppp/ppp_harness.h"

namespace {

using namespace ppptest;
using ppp::Fsm;
using ppp::kProtoIpcp;
using ppp::kProtoIpv4;
using ppp::kProtoLcp;

// counterRandom returns its start value first and then counts up. So the engine's magic number is
// this value, and its next two draws are 0x10000001 and 0x10000002, which the IPv6CP test expects
// as our interface identifier.
constexpr uint32_t kOurMagic = 0x10000000;  // the first number counterRandom(kOurMagic) draws
// The peer's magic-number option, used as the default peer LCP request. Its value differs from
// kOurMagic, so the engine sees no looped-back line.
const Buf kPeerMagic = bytes({0x05, 0x06, 0x50, 0x50, 0x50, 0x50});

// One engine against a peer the test plays by hand.
class Negotiation : public ::testing::Test {
 protected:
  // Counter-based randomness makes magic numbers and identifiers predictable, so tests can compare
  // whole option strings.
  static ppp::PppConfig config(ppp::Framing framing = ppp::Framing::Sync) {
    ppp::PppConfig c;
    c.framing = framing;
    c.random = counterRandom(kOurMagic);
    c.requestDns = true;  // "usepeerdns", to see the DNS options at work
    return c;
  }

  // Replaces any previous recorder and engine, so every call begins a new link whose first LCP
  // request is sent at `now`. The framing is kept so that feedFrame encodes incoming frames the
  // same way the engine expects them.
  void start(const ppp::PppConfig& c) {
    framing_ = c.framing;
    rec = std::make_unique<Recorder>(c.framing);
    engine = std::make_unique<ppp::PppEngine>(c, *rec);
    engine->start(now);
  }

  void feed(uint16_t protocol, const Buf& info) { feedFrame(frame(protocol, info)); }
  // In async mode the frame is escaped with the default map, so every control character is escaped
  // whatever map has been negotiated.
  void feedFrame(const Buf& f) { engine->receiveUnit(framing_ == ppp::Framing::Async ? asyncUnit(f) : f, now); }

  // Seconds become whole milliseconds, truncated: 2.9 becomes 2900 ms. The engine is then ticked
  // at the new time so that due timers fire.
  void advance(double seconds) {
    now += std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    engine->tick(now);
  }

  // Acks the engine's current request of `protocol`.
  void ackOurs(uint16_t protocol) {
    // Taking the latest request matters after retransmissions or Nak-driven changes. The Ack must
    // echo the current identifier and options, because an answer that does not fit the current
    // request is ignored.
    const auto req = rec->of(protocol, ppp::kConfReq);
    ASSERT_FALSE(req.empty());
    feed(protocol, control(ppp::kConfAck, req.back().id(), req.back().data()));
  }

  // Brings LCP to Opened with the peer asking for `peerOptions`.
  void openLcp(const Buf& peerOptions = kPeerMagic) {
    ackOurs(kProtoLcp);
    // Our request is acked first; acking this peer request then moves LCP to Opened. The
    // identifier 0x40 is only checked for being echoed back.
    feed(kProtoLcp, control(ppp::kConfReq, 0x40, peerOptions));
    ASSERT_EQ(engine->lcpState(), Fsm::State::Opened);
  }

  // Brings IPCP up: the peer assigns 10.0.0.2 and DNS servers, and calls itself 10.0.0.1.
  void openIpcp() {
    // LCP reaching Opened makes the engine send its first IPCP request, which this reads.
    const auto req = rec->last(kProtoIpcp);
    ASSERT_TRUE(req);
    feed(kProtoIpcp, control(ppp::kConfNak, req->id(),
                             bytes({3, 6, 10, 0, 0, 2, 129, 6, 192, 0, 2, 53, 131, 6, 192, 0, 2, 54})));
    ackOurs(kProtoIpcp);
    // The peer's own request, naming 10.0.0.1. Once the engine acks it, both directions are agreed
    // and IPv4 comes up.
    feed(kProtoIpcp, control(ppp::kConfReq, 0x41, bytes({3, 6, 10, 0, 0, 1})));
    ASSERT_TRUE(engine->ipv4Up());
  }

  std::unique_ptr<Recorder> rec;
  std::unique_ptr<ppp::PppEngine> engine;
  // `at` adds one hour to the epoch, so the clock starts at a nonzero time.
  ppp::TimePoint now = at(std::chrono::milliseconds(0));

 private:
  ppp::Framing framing_ = ppp::Framing::Sync;
};

TEST_F(Negotiation, FirstRequestIsWhatPppdAsksFor) {
  struct Case {
    const char* name;
    ppp::Framing framing;
    uint16_t mru;
    const char* options;
  };
  // MRU 1280 is 0x0500, hence the leading 01 04 05 00; at 1500 that option is absent. The rest is
  // identical in both framings: an all-zero map, our magic 10 00 00 00, and the two compression
  // options 07 02 and 08 02.
  const Case cases[] = {
      {"async, mru 1280", ppp::Framing::Async, 1280, "01 04 05 00 02 06 00 00 00 00 05 06 10 00 00 00 07 02 08 02"},
      {"sync, mru 1280", ppp::Framing::Sync, 1280, "01 04 05 00 02 06 00 00 00 00 05 06 10 00 00 00 07 02 08 02"},
      {"the default MRU is not asked for", ppp::Framing::Sync, 1500, "02 06 00 00 00 00 05 06 10 00 00 00 07 02 08 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.framing);
    cfg.mru = c.mru;
    start(cfg);
    const auto req = rec->of(kProtoLcp, ppp::kConfReq);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(hex(req[0].data()), c.options);
    // Nothing is agreed yet, so the first request keeps the full FF 03 address and control.
    EXPECT_FALSE(req[0].compressedAddress);
    if (c.framing == ppp::Framing::Async) {
      // Before LCP agrees on a map every control character is escaped.
      for (uint8_t b : rec->units[0]) EXPECT_GE(b, 0x20) << hex(rec->units[0]);
    }
  }
}

TEST_F(Negotiation, AnswersThePeersLcpOptionsAsPppdDoes) {
  struct Case {
    const char* name;
    Buf request;
    uint8_t code;
    Buf answer;  // the answer's options; for an Ack the request itself
  };
  // Asks for MRU 0x0578 (1400), a zero map, the peer's magic and both compressions; the engine
  // acks all of it unchanged.
  const Buf acceptable = bytes({1, 4, 5, 0x78, 2, 6, 0, 0, 0, 0, 5, 6, 0x50, 0x50, 0x50, 0x50, 7, 2, 8, 2});
  const Buf pap = bytes({3, 4, 0xC0, 0x23});
  const Buf chap = bytes({3, 5, 0xC2, 0x23, 5});
  const Case cases[] = {
      {"everything pppd accepts", acceptable, ppp::kConfAck, acceptable},
      {"endpoint discriminator", bytes({19, 3, 0}), ppp::kConfAck, bytes({19, 3, 0})},
      {"PAP: no secrets, so rejected", cat({kPeerMagic, pap}), ppp::kConfRej, pap},
      {"CHAP-MD5 rejected", cat({chap, kPeerMagic}), ppp::kConfRej, chap},
      {"MRU below 128 is Nak'd with 128", bytes({1, 4, 0, 64}), ppp::kConfNak, bytes({1, 4, 0, 128})},
      {"a Reject outranks a Nak", cat({bytes({1, 4, 0, 64}), pap}), ppp::kConfRej, pap},
      {"quality protocol", bytes({4, 8, 0xC0, 0x25, 0, 0, 0, 10}), ppp::kConfRej, bytes({4, 8, 0xC0, 0x25, 0, 0, 0, 10})},
      {"callback", bytes({13, 3, 6}), ppp::kConfRej, bytes({13, 3, 6})},
      {"multilink MRRU", bytes({17, 4, 5, 0xDC}), ppp::kConfRej, bytes({17, 4, 5, 0xDC})},
      {"unknown option", bytes({0x42, 3, 9}), ppp::kConfRej, bytes({0x42, 3, 9})},
      {"MRU of the wrong length", bytes({1, 3, 5}), ppp::kConfRej, bytes({1, 3, 5})},
      {"PFC with a value", bytes({7, 3, 0}), ppp::kConfRej, bytes({7, 3, 0})},
      {"option length 0 rejects the rest", cat({kPeerMagic, bytes({7, 0, 8, 2})}), ppp::kConfRej, bytes({7, 0, 8, 2})},
      {"option length 1 rejects the rest", cat({kPeerMagic, bytes({8, 1})}), ppp::kConfRej, bytes({8, 1})},
      {"option running past the packet", cat({kPeerMagic, bytes({1, 9, 5, 0})}), ppp::kConfRej, bytes({1, 9, 5, 0})},
      {"a lone type byte", cat({kPeerMagic, bytes({1})}), ppp::kConfRej, bytes({1})},
      {"empty request", Buf{}, ppp::kConfAck, Buf{}},
  };
  // Every case starts a fresh engine with only our first request out. An Ack moves LCP to AckSent,
  // while a Nak or a Reject leaves it in ReqSent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(config());
    feed(kProtoLcp, control(ppp::kConfReq, 0x33, c.request));
    const auto answer = rec->last(kProtoLcp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code(), c.code);
    // Every answer reuses the identifier of the request it answers, here 0x33.
    EXPECT_EQ(answer->id(), 0x33);
    EXPECT_EQ(hex(answer->data()), hex(c.answer));
    EXPECT_EQ(engine->lcpState(), c.code == ppp::kConfAck ? Fsm::State::AckSent : Fsm::State::ReqSent);
  }
}

// The peer proposes 10 00 00 00, which equals our own magic. The engine must Nak with a six-byte
// magic option holding some other nonzero value.
TEST_F(Negotiation, OurOwnMagicNumberIsNakdWithAnother) {
  start(config());
  feed(kProtoLcp, control(ppp::kConfReq, 1, bytes({5, 6, 0x10, 0, 0, 0})));
  const auto nak = rec->last(kProtoLcp);
  ASSERT_TRUE(nak);
  ASSERT_EQ(nak->code(), ppp::kConfNak);
  const Buf d = nak->data();
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0], 5);
  EXPECT_NE(ppp::get32(&d[2]), kOurMagic);
  EXPECT_NE(ppp::get32(&d[2]), 0u);
}

TEST_F(Negotiation, SilentPeerGetsMaxConfigureRequestsThenTheLinkFails) {
  start(config());
  // Forty one-second steps cover the whole run. With the three-second restart timer, the request
  // goes out at 0 s and is resent at 3, 6, …, 27 s, ten sends in all, and the timeout after the
  // last one at 30 s fails the link.
  for (int i = 0; i < 40; ++i) advance(1);
  const auto reqs = rec->of(kProtoLcp, ppp::kConfReq);
  ASSERT_EQ(reqs.size(), 10u);  // pppd's max-configure
  for (const auto& r : reqs) EXPECT_EQ(r.id(), reqs[0].id()) << "a retransmission keeps its identifier";
  ASSERT_TRUE(rec->end);
  EXPECT_EQ(rec->end->pppdStatus, ppp::kPppdExitNegotiationFailed);
  EXPECT_TRUE(engine->finished());
  // Once the link has finished, no timer is left armed.
  EXPECT_FALSE(engine->nextDeadline());
}

TEST_F(Negotiation, RestartTimerIsThreeSeconds) {
  start(config());
  // At 2.9 s the first request still stands alone; at exactly 3.0 s the resend fires and the timer
  // is re-armed three seconds on.
  advance(2.9);
  EXPECT_EQ(rec->of(kProtoLcp, ppp::kConfReq).size(), 1u);
  advance(0.1);
  EXPECT_EQ(rec->of(kProtoLcp, ppp::kConfReq).size(), 2u);
  ASSERT_TRUE(engine->nextDeadline());
  EXPECT_EQ(*engine->nextDeadline(), now + std::chrono::seconds(3));
}

TEST_F(Negotiation, PeerThatNaksForeverIsTakenAsRejectingAfterMaxFailure) {
  start(config());
  for (int i = 0; i < 5; ++i) {
    const auto req = rec->last(kProtoLcp);
    ASSERT_TRUE(req);
    // Every Nak asks for the map 00 0a 00 00 in answer to whatever request came last.
    feed(kProtoLcp, control(ppp::kConfNak, req->id(), bytes({2, 6, 0, 0x0A, 0, 0})));
  }
  const auto reqs = rec->of(kProtoLcp, ppp::kConfReq);
  // Six requests in all: the first, plus one after each of the five Naks.
  ASSERT_EQ(reqs.size(), 6u);
  // Naks 1 to 4 are followed (the map grows by the peer's bits); the 5th drops the option.
  const Buf second = reqs[1].data();
  // The first four bytes of the second request are the MRU option, so bytes 4 to 9 are the map
  // option.
  EXPECT_EQ(hex(Buf(second.begin() + 4, second.begin() + 10)), "02 06 00 0a 00 00");
  // The sixth request is the first one with the map option gone; the other options are as before.
  EXPECT_EQ(hex(reqs[5].data()), "01 04 05 00 05 06 10 00 00 00 07 02 08 02");
}

TEST_F(Negotiation, PeerThatInsistsIsRejectedAfterMaxFailureNaks) {
  start(config());
  std::vector<uint8_t> codes;
  for (uint8_t id = 1; id <= 7; ++id) {
    // A new identifier each time: the peer keeps asking for MRU 64, which is below the 128 floor.
    feed(kProtoLcp, control(ppp::kConfReq, id, bytes({1, 4, 0, 64})));
    codes.push_back(rec->last(kProtoLcp)->code());
  }
  // Codes 3 are Naks and 4 are Rejects. Five Naks are sent, then the engine stops proposing and
  // rejects.
  EXPECT_EQ(codes, bytes({3, 3, 3, 3, 3, 4, 4}));
  // The Reject carries the option exactly as the peer sent it, not the 128 the Naks offered.
  EXPECT_EQ(hex(rec->last(kProtoLcp)->data()), "01 04 00 40");
}

TEST_F(Negotiation, LoopedBackLineEndsWithTheLoopbackStatus) {
  start(config());
  // Everything the engine sends comes straight back to it.
  for (size_t next = 0; next < rec->units.size() && !engine->finished() && next < 1000; ++next) {
    // A copy, because receiveUnit can append to units and reallocate the vector under a reference.
    const Buf unit = rec->units[next];
    engine->receiveUnit(unit, now);
  }
  ASSERT_TRUE(rec->end);
  EXPECT_EQ(rec->end->pppdStatus, ppp::kPppdExitLoopback);
  EXPECT_EQ(std::string(rec->end->reason), "Loopback detected");
}

TEST_F(Negotiation, AnswersThatDoNotFitOurRequestAreIgnored) {
  struct Case {
    const char* name;
    uint8_t code;
    int idDelta;
    Buf options;
  };
  // The same bytes the engine's first request carries with config()'s defaults.
  const Buf ours = bytes({1, 4, 5, 0, 2, 6, 0, 0, 0, 0, 5, 6, 0x10, 0, 0, 0, 7, 2, 8, 2});
  const Case cases[] = {
      {"Ack with another identifier", ppp::kConfAck, 1, ours},
      {"Ack of other values", ppp::kConfAck, 0, bytes({1, 4, 5, 0})},
      {"Reject of an option we did not send", ppp::kConfRej, 0, bytes({3, 4, 0xC0, 0x23})},
      {"Reject out of order", ppp::kConfRej, 0, bytes({8, 2, 7, 2})},
      {"Reject with a changed value", ppp::kConfRej, 0, bytes({1, 4, 5, 1})},
      {"Nak with a malformed option", ppp::kConfNak, 0, bytes({1, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(config());
    const uint8_t id = rec->last(kProtoLcp)->id();
    feed(kProtoLcp, control(c.code, static_cast<uint8_t>(id + c.idDelta), c.options));
    // Only the first request is on record: the bad answer produced neither a reply nor a new
    // request.
    EXPECT_EQ(rec->of(kProtoLcp).size(), 1u) << "nothing sent in answer";
    EXPECT_EQ(engine->lcpState(), Fsm::State::ReqSent);
  }
}

TEST_F(Negotiation, RejectedOptionsAreLeftOutAndCompressionFollowsThePeer) {
  start(config());
  const auto req = rec->last(kProtoLcp);
  // The peer rejects both compression options.
  feed(kProtoLcp, control(ppp::kConfRej, req->id(), bytes({7, 2, 8, 2})));
  // The resend leaves them out and keeps MRU, map and magic.
  EXPECT_EQ(hex(rec->last(kProtoLcp)->data()), "01 04 05 00 02 06 00 00 00 00 05 06 10 00 00 00");
  // The peer asks for both compressions itself: what we send is compressed.
  openLcp(cat({kPeerMagic, bytes({7, 2, 8, 2})}));
  openIpcp();
  ASSERT_TRUE(engine->sendPacket(ipv4Packet(40, 0)));
  const auto data = rec->last(kProtoIpv4);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->compressedAddress);
  EXPECT_TRUE(data->compressedProtocol);
  // With the address left out and the protocol compressed, the sync unit starts with the one-byte
  // IPv4 protocol 0x21.
  EXPECT_EQ(rec->units.back().front(), 0x21);
}

TEST_F(Negotiation, ClientLearnsAddressesAndDnsServersFromThePeer) {
  start(config());
  openLcp();
  const auto first = rec->last(kProtoIpcp);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), ppp::kConfReq);
  // Zero for the address and both DNS options asks the peer to supply the values.
  EXPECT_EQ(hex(first->data()), "03 06 00 00 00 00 81 06 00 00 00 00 83 06 00 00 00 00");
  openIpcp();
  EXPECT_EQ(hex(rec->of(kProtoIpcp, ppp::kConfReq).back().data()),
            "03 06 0a 00 00 02 81 06 c0 00 02 35 83 06 c0 00 02 36");
  ASSERT_TRUE(rec->ip);
  EXPECT_EQ(rec->ip->local, 0x0A000002u);
  EXPECT_EQ(rec->ip->peer, 0x0A000001u);
  EXPECT_EQ(rec->ip->dns[0], 0xC0000235u);
  EXPECT_EQ(rec->ip->dns[1], 0xC0000236u);
  EXPECT_EQ(rec->ip->mtu, 1280);  // our MTU; the peer's MRU is the default 1500

  // Packets flow both ways, uncompressed since the peer did not ask for compression.
  const Buf packet = ipv4Packet(100, 0x7E);
  feed(kProtoIpv4, packet);
  ASSERT_EQ(rec->packets.size(), 1u);
  EXPECT_EQ(rec->packets[0], packet);
  ASSERT_TRUE(engine->sendPacket(packet));
  EXPECT_EQ(hex(rec->units.back()), hex(frame(kProtoIpv4, packet)));
  // IPv6 is not up: such packets are refused.
  Buf v6 = packet;
  // A version nibble of 6 makes this an IPv6 packet.
  v6[0] = 0x60;
  EXPECT_FALSE(engine->sendPacket(v6));
}

TEST_F(Negotiation, DnsServersAreAskedForOnlyWithUsePeerDns) {
  for (bool usePeerDns : {false, true}) {
    SCOPED_TRACE(usePeerDns ? "usepeerdns" : "default");
    ppp::PppConfig c;  // the defaults: what pppd asks for with the client's options file
    c.requestDns = usePeerDns;
    start(c);
    openLcp();
    const auto req = rec->last(kProtoIpcp);
    ASSERT_TRUE(req);
    EXPECT_EQ(hex(req->data()), usePeerDns ? "03 06 00 00 00 00 81 06 00 00 00 00 83 06 00 00 00 00" : "03 06 00 00 00 00");
  }
}

TEST_F(Negotiation, PeerMruBelowOurMtuBecomesTheInterfaceMtu) {
  start(config());
  // The peer asks for MRU 0x0400 (1024), below our 1280, so the interface MTU drops to 1024.
  openLcp(cat({kPeerMagic, bytes({1, 4, 0x04, 0x00})}));
  openIpcp();
  EXPECT_EQ(rec->ip->mtu, 1024);
  EXPECT_EQ(engine->mtu(), 1024);
}

TEST_F(Negotiation, DnsRejectedByThePeerLeavesNoServers) {
  start(config());
  openLcp();
  const auto req = rec->last(kProtoIpcp);
  // The peer rejects both DNS options in our first IPCP request.
  feed(kProtoIpcp, control(ppp::kConfRej, req->id(), bytes({129, 6, 0, 0, 0, 0, 131, 6, 0, 0, 0, 0})));
  // The resend asks only for an address.
  EXPECT_EQ(hex(rec->last(kProtoIpcp)->data()), "03 06 00 00 00 00");
  feed(kProtoIpcp, control(ppp::kConfNak, rec->last(kProtoIpcp)->id(), bytes({3, 6, 10, 1, 1, 1})));
  ackOurs(kProtoIpcp);
  // The peer's own request completes IPCP; the DNS entries stay zero because the options were
  // rejected.
  feed(kProtoIpcp, control(ppp::kConfReq, 9, bytes({3, 6, 10, 1, 1, 2})));
  ASSERT_TRUE(rec->ip);
  EXPECT_EQ(rec->ip->local, 0x0A010101u);
  EXPECT_EQ(rec->ip->dns[0], 0u);
  EXPECT_EQ(rec->ip->dns[1], 0u);
}

TEST_F(Negotiation, AnswersThePeersIpcpOptions) {
  struct Case {
    const char* name;
    ppp::Role role;
    Buf request;
    uint8_t code;
    Buf answer;
  };
  // A header-compression option, rejected by the engine even when it comes with a usable address.
  const Buf vj = bytes({2, 6, 0, 0x2D, 15, 1});
  const Case cases[] = {
      {"client takes the peer's address", ppp::Role::Client, bytes({3, 6, 10, 0, 0, 1}), ppp::kConfAck,
       bytes({3, 6, 10, 0, 0, 1})},
      {"client rejects 0.0.0.0 for the peer", ppp::Role::Client, bytes({3, 6, 0, 0, 0, 0}), ppp::kConfRej,
       bytes({3, 6, 0, 0, 0, 0})},
      {"VJ compression rejected", ppp::Role::Client, cat({bytes({3, 6, 10, 0, 0, 1}), vj}), ppp::kConfRej, vj},
      {"client has no DNS servers to give", ppp::Role::Client, bytes({129, 6, 0, 0, 0, 0}), ppp::kConfRej,
       bytes({129, 6, 0, 0, 0, 0})},
      {"old address pair rejected", ppp::Role::Client, bytes({1, 10, 10, 0, 0, 1, 10, 0, 0, 2}), ppp::kConfRej,
       bytes({1, 10, 10, 0, 0, 1, 10, 0, 0, 2})},
      {"option length 1", ppp::Role::Client, bytes({3, 1}), ppp::kConfRej, bytes({3, 1})},
      {"server assigns the address asked as 0", ppp::Role::Server, bytes({3, 6, 0, 0, 0, 0}), ppp::kConfNak,
       bytes({3, 6, 10, 9, 0, 2})},
      {"server refuses an address of the client's choosing", ppp::Role::Server, bytes({3, 6, 10, 7, 7, 7}),
       ppp::kConfNak, bytes({3, 6, 10, 9, 0, 2})},
      {"server hands out DNS servers", ppp::Role::Server,
       bytes({3, 6, 10, 9, 0, 2, 129, 6, 0, 0, 0, 0, 131, 6, 0, 0, 0, 0}), ppp::kConfNak,
       bytes({129, 6, 10, 9, 0, 53, 131, 6, 10, 9, 0, 54})},
      {"server tells a silent client its address", ppp::Role::Server, Buf{}, ppp::kConfNak,
       bytes({3, 6, 10, 9, 0, 2})},
      {"server acks the assigned address", ppp::Role::Server, bytes({3, 6, 10, 9, 0, 2, 129, 6, 10, 9, 0, 53}),
       ppp::kConfAck, bytes({3, 6, 10, 9, 0, 2, 129, 6, 10, 9, 0, 53})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.role = c.role;
    if (c.role == ppp::Role::Server) {
      cfg.localIp = 0x0A090001;
      cfg.peerIp = 0x0A090002;
      cfg.dns[0] = 0x0A090035;
      cfg.dns[1] = 0x0A090036;
    }
    start(cfg);
    // IPCP packets are only heard once LCP is Opened.
    openLcp();
    feed(kProtoIpcp, control(ppp::kConfReq, 0x21, c.request));
    const auto answer = rec->last(kProtoIpcp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code(), c.code);
    EXPECT_EQ(hex(answer->data()), hex(c.answer));
  }
}

TEST_F(Negotiation, AnswersThePeersIpv6cpOptions) {
  struct Case {
    const char* name;
    Buf request;
    uint8_t code;
    bool freshId;  // a Nak with a new identifier, neither zero nor ours
  };
  const Case cases[] = {
      {"a usable identifier", bytes({1, 10, 2, 0, 0, 0, 0, 0, 0, 9}), ppp::kConfAck, false},
      {"identifier zero", bytes({1, 10, 0, 0, 0, 0, 0, 0, 0, 0}), ppp::kConfNak, true},
      {"our own identifier", bytes({1, 10, 0x10, 0, 0, 1, 0x10, 0, 0, 2}), ppp::kConfNak, true},
      {"identifier of the wrong length", bytes({1, 9, 2, 0, 0, 0, 0, 0, 0}), ppp::kConfRej, false},
      {"header compression", bytes({2, 4, 0, 0x61}), ppp::kConfRej, false},
      {"option length 1", bytes({1, 1}), ppp::kConfRej, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.ipv6 = true;
    start(cfg);
    openLcp();
    // With IPv6 on, opening LCP also sends an IPv6CP request.
    const auto ours = rec->last(ppp::kProtoIpv6cp);
    ASSERT_TRUE(ours);
    // Our identifier: the next two draws of the counter after the magic number.
    ASSERT_EQ(hex(ours->data()), "01 0a 10 00 00 01 10 00 00 02");
    feed(ppp::kProtoIpv6cp, control(ppp::kConfReq, 0x61, c.request));
    const auto answer = rec->last(ppp::kProtoIpv6cp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code(), c.code);
    const Buf d = answer->data();
    // An Ack or a Reject echoes the peer's request unchanged; a Nak carries a proposed identifier
    // instead.
    if (c.code == ppp::kConfAck || c.code == ppp::kConfRej) {
      EXPECT_EQ(hex(d), hex(c.request));
    }
    // A fresh identifier must be neither zero nor our own 0x1000000110000002.
    if (c.freshId) {
      ASSERT_EQ(d.size(), 10u);
      const uint64_t id = ppp::get64(&d[2]);
      EXPECT_NE(id, 0u);
      EXPECT_NE(id, 0x1000000110000002ULL);
    }
  }
}

TEST_F(Negotiation, StopDuringNegotiationTerminatesWithTheUserStatus) {
  start(config());
  // Only our request is acked, so LCP is not yet Opened when close is called.
  ackOurs(kProtoLcp);
  engine->close(now);
  const auto term = rec->of(kProtoLcp, ppp::kTermReq);
  ASSERT_EQ(term.size(), 1u);
  EXPECT_EQ(hex(term[0].data()), hex(Buf{'U', 's', 'e', 'r', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'}));
  // Closing sends the Terminate-Request but does not end the link; only the peer's Terminate-Ack
  // ends it.
  EXPECT_FALSE(rec->end);
  feed(kProtoLcp, control(ppp::kTermAck, term[0].id(), Buf{}));
  ASSERT_TRUE(rec->end);
  EXPECT_EQ(rec->end->pppdStatus, ppp::kPppdExitUserRequest);
  // IP never came up, so linkDown is the only event.
  EXPECT_EQ(rec->events, (std::vector<std::string>{"linkDown"}));
}

TEST_F(Negotiation, HostileFramesAfterLcpIsOpen) {
  struct Case {
    const char* name;
    Buf frame;
    int answerCode;  // LCP code of the one answer expected, 0 for none
    const char* answerData;
  };
  // A 1000-byte frame of an unknown protocol, used after the table to check how Protocol-Reject is
  // truncated.
  Buf bigUnknown = frame(0x0231, Buf(1000, 0xEE));
  const Case cases[] = {
      {"length field beyond the frame", frame(kProtoLcp, bytes({9, 1, 0, 40, 0, 0, 0, 0})), 0, ""},
      {"control packet cut inside its header", frame(kProtoLcp, bytes({1, 1, 0})), 0, ""},
      {"length below the header", frame(kProtoLcp, bytes({1, 1, 0, 2, 0, 0})), 0, ""},
      {"echo request too short for a magic number", frame(kProtoLcp, bytes({9, 1, 0, 6, 1, 2})), 0, ""},
      {"echo request answered with our magic", frame(kProtoLcp, bytes({9, 7, 0, 10, 0x50, 0x50, 0x50, 0x50, 0xAB, 0xCD})),
       ppp::kEchoRep, "10 00 00 00 ab cd"},
      {"padding after the packet is ignored",
       frame(kProtoLcp, bytes({9, 7, 0, 8, 0x50, 0x50, 0x50, 0x50, 0xFF, 0xFF})), ppp::kEchoRep, "10 00 00 00"},
      {"unknown code", frame(kProtoLcp, bytes({0x30, 5, 0, 5, 0xAA})), ppp::kCodeRej, "30 05 00 05 aa"},
      {"discard request", frame(kProtoLcp, bytes({11, 5, 0, 8, 0, 0, 0, 0})), 0, ""},
      {"compression control protocol", frame(0x80FD, bytes({1, 1, 0, 4})), ppp::kProtRej, "80 fd 01 01 00 04"},
      {"IPV6CP while IPv6 is off", frame(0x8057, bytes({1, 1, 0, 4})), ppp::kProtRej, "80 57 01 01 00 04"},
      {"malformed protocol field", bytes({0xFF, 0x03, 0x00, 0x20, 1}), 0, ""},
      {"IPv4 before IPCP is up", frame(kProtoIpv4, ipv4Packet(20, 0)), 0, ""},
      {"frame beyond the largest we take", frame(kProtoLcp, cat({bytes({9, 1, 0x06, 0x04}), Buf(1536, 0)})), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in both framings on a fresh engine with LCP Opened.
    for (auto framing : {ppp::Framing::Sync, ppp::Framing::Async}) {
      SCOPED_TRACE(framing == ppp::Framing::Sync ? "sync" : "async");
      start(config(framing));
      openLcp();
      // Cleared so that only answers to this one frame are counted.
      rec->clear();
      feedFrame(c.frame);
      const auto lcp = rec->of(kProtoLcp);
      if (c.answerCode == 0) {
        // The message reads front() only when the expectation fails, that is when the list is not
        // empty.
        EXPECT_TRUE(lcp.empty()) << hex(lcp.front().info);
      } else {
        ASSERT_EQ(lcp.size(), 1u);
        EXPECT_EQ(lcp[0].code(), c.answerCode);
        EXPECT_EQ(hex(lcp[0].data()), c.answerData);
      }
      // No frame in the table may move LCP out of Opened.
      EXPECT_EQ(engine->lcpState(), Fsm::State::Opened);
    }
  }
  // A Protocol-Reject carries no more of the packet than the peer's MRU allows.
  start(config());
  // The peer's MRU is 200 bytes.
  openLcp(cat({kPeerMagic, bytes({1, 4, 0, 200})}));
  rec->clear();
  feedFrame(bigUnknown);
  const auto rej = rec->of(kProtoLcp, ppp::kProtRej);
  ASSERT_EQ(rej.size(), 1u);
  // The whole Protocol-Reject packet, header included, is cut to 200 bytes out of the 1000-byte
  // frame it reports.
  EXPECT_EQ(rej[0].info.size(), 200u);
}

TEST_F(Negotiation, OnlyLcpIsHeardBeforeLcpIsOpen) {
  start(config());
  feed(kProtoIpcp, control(ppp::kConfReq, 1, bytes({3, 6, 10, 0, 0, 1})));
  feed(0x80FD, control(ppp::kConfReq, 1, Buf{}));
  // Protocol 0 selects every sent frame.
  EXPECT_EQ(rec->of(0).size(), 1u) << "only our first LCP request";
  // The IPCP request and the 0x80FD frame are both counted as discarded.
  EXPECT_EQ(engine->stats().discarded, 2u);
}

TEST_F(Negotiation, ControlFramesKeepFullEscapingWhileOthersUseTheAgreedMap) {
  start(config(ppp::Framing::Async));
  // The peer asks for the all-zero map, so data frames go out with no control characters escaped.
  openLcp(cat({kPeerMagic, bytes({2, 6, 0, 0, 0, 0})}));
  openIpcp();
  rec->clear();
  // An Echo-Request (code 9) uses the peer's map 0: its magic number 10 00 00 00 goes out bare.
  advance(30);
  ASSERT_EQ(rec->of(kProtoLcp, ppp::kEchoReq).size(), 1u);
  const Buf echo = rec->units.back();
  // The 0x10 of our magic number appears unescaped in the Echo-Request.
  EXPECT_NE(std::find(echo.begin(), echo.end(), 0x10), echo.end()) << hex(echo);
  // A Terminate-Request (code 5) is escaped in full as every LCP code up to 7 is.
  engine->close(now);
  ASSERT_EQ(rec->of(kProtoLcp, ppp::kTermReq).size(), 1u);
  // Every byte is at least 0x20, so every control character in the Terminate-Request was escaped.
  for (uint8_t b : rec->units.back()) EXPECT_GE(b, 0x20) << hex(rec->units.back());
}

TEST_F(Negotiation, RandomGarbageIsSurvived) {
  // Valid frames with random damage, in both framings; the engine must neither crash (the sanitizer
  // build checks memory) nor send anything that is not a well-formed frame (the recorder checks).
  std::mt19937 rng(1234);
  const std::vector<Buf> seeds = {
      frame(kProtoLcp, control(ppp::kConfReq, 1, cat({kPeerMagic, bytes({1, 4, 5, 0, 7, 2, 8, 2})}))),
      frame(kProtoLcp, control(ppp::kConfNak, 1, bytes({1, 4, 5, 0, 2, 6, 0, 0, 0, 0}))),
      frame(kProtoLcp, control(ppp::kConfRej, 1, bytes({7, 2, 8, 2}))),
      frame(kProtoLcp, control(ppp::kEchoReq, 1, bytes({1, 2, 3, 4}))),
      frame(kProtoIpcp, control(ppp::kConfReq, 1, bytes({3, 6, 10, 0, 0, 1, 129, 6, 0, 0, 0, 0}))),
      frame(kProtoIpcp, control(ppp::kConfNak, 1, bytes({3, 6, 10, 0, 0, 2}))),
      frame(0x8057, control(ppp::kConfReq, 1, bytes({1, 10, 1, 2, 3, 4, 5, 6, 7, 8}))),
      frame(kProtoIpv4, ipv4Packet(60, 0x7D)),
  };
  for (auto framing : {ppp::Framing::Sync, ppp::Framing::Async}) {
    auto cfg = config(framing);
    cfg.ipv6 = true;
    for (int round = 0; round < 40; ++round) {
      start(cfg);
      // Odd rounds open LCP first, so the damaged frames reach the engine both before and after
      // LCP is Opened.
      if (round % 2) openLcp();
      for (int i = 0; i < 200 && !engine->finished(); ++i) {
        Buf f = seeds[rng() % seeds.size()];
        switch (rng() % 4) {
          case 0:
            // Overwrites one byte with a random value.
            f[rng() % f.size()] = static_cast<uint8_t>(rng());
            break;
          case 1:
            // Truncates the frame to a random shorter length, possibly to empty.
            f.resize(rng() % f.size());
            break;
          case 2:
            // Inserts a byte, which one time in four is 0x7D, the async escape byte.
            f.insert(f.begin() + static_cast<long>(rng() % f.size()), static_cast<uint8_t>(rng() % 4 ? rng() : 0x7D));
            break;
          default:
            break;
        }
        Buf unit = framing == ppp::Framing::Async ? asyncUnit(f) : f;
        // In async mode, sometimes flips bit 0x20 of one byte in the unit, which corrupts either
        // an escape or the check sequence.
        if (framing == ppp::Framing::Async && rng() % 3 == 0) unit[rng() % unit.size()] ^= 0x20;
        engine->receiveUnit(unit, now);
        // Time advances now and then, so retransmissions and timeouts also run under the damaged
        // input.
        if (rng() % 8 == 0) advance(1.5);
      }
    }
  }
}

}  // namespace
