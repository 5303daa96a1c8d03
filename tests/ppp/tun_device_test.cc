/*
 * Runs TunDevice against a real tun interface in the test's private network namespace, and skips
 * when that namespace or /dev/net/tun is not available. Each test opens a device and configures it
 * through TunDevice's setters, which return 0 on success and an error number otherwise. It reads
 * the result back from `ip` output through shell. It then moves real packets: host sockets send
 * into the interface and TunDevice::receive hands back what the kernel routed there, while
 * TunDevice::send injects packets that local sockets receive. Other tests cover removal of the
 * interface with its last owner, IPv6 link-local addressing and failure on a name already taken.
 */
#include "core/ppp/tun_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/ppp/protocol.h"
#include "tests/support/netns.h"

namespace {

// Host byte order: htonl converts these for socket addresses and put32 writes them into packet
// bytes.
constexpr ppp::Ipv4 kLocal = 0x0AC80001;  // 10.200.0.1
constexpr ppp::Ipv4 kPeer = 0x0AC80002;   // 10.200.0.2

// A tun device in the test's own network namespace, or a reason to skip.
std::optional<ppp::TunDevice> openTun(std::string& skip,
                                      ppp::TunDevice::Offload offload = ppp::TunDevice::Offload::Try) {
  // Checked before any device is made, so no interface is created outside the private namespace.
  if (!isolated()) {
    skip = "needs the private network namespace of isolate.sh";
    return std::nullopt;
  }
  int error = 0;
  auto tun = ppp::TunDevice::open("cvtest%d", error, offload);
  // On failure `error` holds the errno-style code from open, which becomes the skip message.
  if (!tun) skip = std::string("/dev/net/tun is not usable here: ") + std::strerror(error);
  return tun;
}

// One's-complement sum of big-endian 16-bit words, with carries folded back in, then inverted. A
// trailing odd byte is ignored, which does not matter for the 20-byte header it is used on.
// Example: a sum of 0x23456 folds to 0x3456 + 0x2 = 0x3458.
uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += ppp::get16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP datagram (no UDP checksum) from `src`:`sport` to `dst`:`dport`.
std::vector<uint8_t> udpPacket(ppp::Ipv4 src, uint16_t sport, ppp::Ipv4 dst, uint16_t dport, const std::string& payload) {
  // 28 bytes are an option-less IPv4 header plus the UDP header. 0x45 is version 4 with a
  // five-word header, and byte 8 is the TTL.
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  ppp::put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  ppp::put32(&p[12], src);
  ppp::put32(&p[16], dst);
  // Computed after every header field is set and while the checksum field is still zero from the
  // vector's initialisation, so the sum covers the final header.
  ppp::put16(&p[10], ipChecksum(p.data(), 20));
  ppp::put16(&p[20], sport);
  ppp::put16(&p[22], dport);
  // The UDP length counts its 8-byte header plus the payload. The checksum at byte 26 stays zero,
  // which IPv4 UDP reads as no checksum.
  ppp::put16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

bool readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  // True only when poll reports the one descriptor ready within `ms`; a timeout and an error both
  // give false.
  return ::poll(&pfd, 1, ms) == 1;
}

// Keeps the last packet handed over, and counts them.
struct LastPacket final : ppp::PacketTaker {
  void take(std::span<const uint8_t> packet) override {
    // Replaces rather than appends, so after several packets only the last one is kept.
    bytes.assign(packet.begin(), packet.end());
    ++count;
  }
  std::vector<uint8_t> bytes;
  int count = 0;
};

class TunDeviceModes : public ::testing::TestWithParam<ppp::TunDevice::Offload> {};

TEST_P(TunDeviceModes, ConfiguredInterfaceCarriesPacketsBothWays) {
  std::string skip;
  auto tun = openTun(skip, GetParam());
  if (!tun) GTEST_SKIP() << skip;
  // This kernel takes the offloads; a plain device is what was asked for otherwise.
  EXPECT_EQ(tun->offloaded(), GetParam() == ppp::TunDevice::Offload::Try);
  // Address, MTU and up state are set in that order, and each must succeed before the output of ip
  // is checked.
  ASSERT_EQ(tun->setIpv4(kLocal, kPeer), 0);
  ASSERT_EQ(tun->setMtu(1280), 0);
  ASSERT_EQ(tun->setUp(true), 0);
  // With -o each entry is one line, so a plain substring search is enough.
  const auto addr = shell("ip -o -4 addr show dev " + tun->name()).out;
  EXPECT_NE(addr.find("inet 10.200.0.1 peer 10.200.0.2/32"), std::string::npos) << addr;
  const auto link = shell("ip -o link show dev " + tun->name()).out;
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // The host sends to the peer: one read gives the whole IP packet, with no header in front.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4000);
  to.sin_addr.s_addr = htonl(kPeer);
  // The route to the peer goes through the tun interface, so the datagram is written to the
  // device.
  ASSERT_EQ(::sendto(sock.get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  // kTunReadSize sizes the buffer; receive hands what it read to `got` through the PacketTaker
  // interface.
  std::vector<uint8_t> buffer(ppp::kTunReadSize);
  LastPacket got;
  // The kernel may send its own packets first (router solicitations, say); look for ours.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(readable(tun->fd(), 2000));
    ASSERT_GT(tun->receive(buffer, got), 0);
    const auto& b = got.bytes;
    if (b.size() >= 20 && (b[0] >> 4) == 4 && b[9] == IPPROTO_UDP) break;
  }
  const uint8_t* const buf = got.bytes.data();
  // 33 bytes: 20 of IPv4 header, 8 of UDP header and 5 of "hello". Any header in front of the
  // packet would change the size and the offsets below.
  ASSERT_EQ(got.bytes.size(), 20u + 8 + 5);
  // The kernel picks the interface's local address as the source for traffic to the peer.
  EXPECT_EQ(ppp::get32(buf + 12), kLocal);
  EXPECT_EQ(ppp::get32(buf + 16), kPeer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf) + 28, 5), "hello");

  // The peer sends to the host: one write delivers one packet.
  UniqueFd in(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(4001);
  at.sin_addr.s_addr = htonl(kLocal);
  // Bound to the local address and port 4001, so the injected packet addressed there has a
  // receiver.
  ASSERT_EQ(::bind(in.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const auto packet = udpPacket(kPeer, 5000, kLocal, 4001, "from the tunnel");
  // The whole packet goes out in one send, which returns its size as write does.
  ASSERT_EQ(tun->send(packet), static_cast<ssize_t>(packet.size()));
  ASSERT_TRUE(readable(in.get(), 2000));
  char text[64] = {};
  // 15 is the payload length. The buffer was zeroed, so the received bytes form a terminated
  // string.
  EXPECT_EQ(::recv(in.get(), text, sizeof text, 0), 15);
  EXPECT_STREQ(text, "from the tunnel");
}

// Names the instances by mode, giving test names that end in Try and Off.
INSTANTIATE_TEST_SUITE_P(Offload, TunDeviceModes,
                         ::testing::Values(ppp::TunDevice::Offload::Try, ppp::TunDevice::Offload::Off),
                         [](const auto& param) { return param.param == ppp::TunDevice::Offload::Try ? "Try" : "Off"; });

TEST(TunDevice, InterfaceGoesAwayWithItsOwner) {
  std::string skip;
  std::string name;
  {
    auto tun = openTun(skip);
    if (!tun) GTEST_SKIP() << skip;
    name = tun->name();
    ASSERT_EQ(tun->setIpv4(kLocal, kPeer), 0);
    ASSERT_EQ(tun->setUp(true), 0);
    EXPECT_EQ(shell("ip link show dev " + name + " >/dev/null 2>&1").exitCode, 0);
    // Moving the owner keeps one interface.
    ppp::TunDevice moved = std::move(*tun);
    tun.reset();
    EXPECT_EQ(shell("ip link show dev " + name + " >/dev/null 2>&1").exitCode, 0);
  }
  // `moved` went out of scope with the block, which must take the interface and its peer route
  // with it.
  EXPECT_NE(shell("ip link show dev " + name + " >/dev/null 2>&1").exitCode, 0);
  // grep -c prints 0 when no route mentions the peer; only its output is compared, not its exit
  // code.
  EXPECT_EQ(shell("ip -o -4 route show | grep -c 10.200.0.2").out, "0\n");
}

TEST(TunDevice, Ipv6LinkLocalAddress) {
  std::string skip;
  auto tun = openTun(skip);
  if (!tun) GTEST_SKIP() << skip;
  // Kernels without IPv6 have no such directory.
  if (access("/proc/sys/net/ipv6", F_OK) != 0) GTEST_SKIP() << "no IPv6 in this kernel";
  ASSERT_EQ(tun->setUp(true), 0);
  // The 64-bit interface identifier becomes the low half of a link-local address. ip prints each
  // group without leading zeros, so 0211 shows as 211.
  const int e = tun->addIpv6LinkLocal(0x0211223344556677ULL);
  // These errors mean IPv6 is turned off for the interface or the system, which is a reason to
  // skip rather than fail.
  if (e == EACCES || e == EAFNOSUPPORT) GTEST_SKIP() << "IPv6 is disabled here";
  ASSERT_EQ(e, 0) << std::strerror(e);
  const auto addr = shell("ip -o -6 addr show dev " + tun->name()).out;
  EXPECT_NE(addr.find("fe80::211:2233:4455:6677/64"), std::string::npos) << addr;
}

TEST(TunDevice, OpenFailsCleanlyForABadName) {
  if (!isolated()) GTEST_SKIP() << "needs the private network namespace of isolate.sh";
  int error = 0;
  // The loopback interface exists and is not a tun device, so open has to fail and report why.
  EXPECT_FALSE(ppp::TunDevice::open("lo", error));  // an existing interface of another kind
  EXPECT_NE(error, 0);
}

}  // namespace
