// What a PPP link negotiates. The defaults are what the host's pppd asks for and accepts when the
// client runs it ("pppd call sslvpn mtu 1280 mru 1280"): the project's options file (no
// authentication), Debian's /etc/ppp/options (asyncmap 0, lcp-echo-interval 30, lcp-echo-failure 4)
// and pppd's own defaults for the rest. Each field names the pppd option it stands for.
//
// Van Jacobson header compression and the compression control protocol are not offered, as the
// options file's "novj" and "noccp" tell pppd; a peer's proposals of either are rejected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ppp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// IPv4 addresses are kept in host byte order; 0 means "none".
using Ipv4 = uint32_t;
// An IPv6 interface identifier, the low 64 bits of a link-local address; 0 means "none".
using InterfaceId = uint64_t;

enum class Role : uint8_t {
  Client,  // asks the peer for its address and DNS servers (the appliance side assigns them)
  Server,  // has an address of its own and assigns one and the DNS servers to the peer
};

enum class Framing : uint8_t {
  Async,  // RFC 1662 byte stream with FCS-16 and control-character escapes; units cut anywhere
  Sync,   // one frame per unit, as pppd's sync mode reads and writes them through N_HDLC: no FCS
};

struct PppConfig {
  Role role = Role::Client;
  Framing framing = Framing::Async;

  // LCP. The MRU is asked of the peer when it differs from 1500; the MTU caps what is sent whatever
  // the peer's MRU (pppd's "mru" and "mtu", which the client sets to the same value).
  uint16_t mru = 1280;
  uint16_t mtu = 1280;
  bool requestAccm = true;  // "asyncmap": the control-character map asked for what the peer sends us
  uint32_t accm = 0;
  bool requestMagic = true;  // off: "nomagic"
  bool requestPfc = true;    // protocol-field compression; off: "nopcomp"
  bool requestAcfc = true;   // address-and-control-field compression; off: "noaccomp"

  // The automaton's timing and limits ("lcp-restart"/"ipcp-restart", "lcp-max-configure",
  // "lcp-max-terminate", "lcp-max-failure"; a magic number seen back this many times means the line
  // is looped back, as pppd's built-in loopback limit).
  std::chrono::milliseconds restartTimer{3000};
  int maxConfigure = 10;
  int maxTerminate = 2;
  int maxFailure = 5;
  int maxLoopback = 10;

  // Dead-peer detection ("lcp-echo-interval", "lcp-echo-failure"): an Echo-Request every
  // echoInterval once LCP is open; the link ends when echoFailure of them are outstanding. 0 turns
  // either off.
  std::chrono::seconds echoInterval{30};
  int echoFailure = 4;

  // IPCP. A client asks for localIp (0, as with "noipdefault": the peer assigns it) and, with
  // requestDns ("usepeerdns", which the client's options file does not set: its DNS servers come
  // with the session parameters), for the peer's DNS servers. A server asks for localIp as its own
  // address, assigns peerIp and hands out dns.
  Ipv4 localIp = 0;
  Ipv4 peerIp = 0;
  bool requestDns = false;
  Ipv4 dns[2] = {0, 0};

  // IPV6CP runs only when ipv6 is set ("+ipv6"). Identifiers of 0 are drawn at random.
  bool ipv6 = false;
  InterfaceId localInterfaceId = 0;
  InterfaceId peerInterfaceId = 0;

  // Source of magic numbers and random identifiers; the OpenSSL generator when empty.
  std::function<uint32_t()> random;
};

}  // namespace ppp
