#include "core/ppp/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ppp {

namespace {

// A socket of `family` for the interface ioctls (invalid on failure, errno set).
UniqueFd controlSocket(int family) { return UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

ifreq request(const std::string& name) {
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return r;
}

void setAddress(sockaddr& field, Ipv4 address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  std::memcpy(&field, &sin, sizeof sin);
}

int ioctlOn(int family, unsigned long call, void* arg) {
  const UniqueFd s = controlSocket(family);
  if (!s) return errno;
  return ::ioctl(s.get(), call, arg) == 0 ? 0 : errno;
}

}  // namespace

std::optional<TunDevice> TunDevice::open(const std::string& name, int& error) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return std::nullopt;
  }
  ifreq r = request(name);
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &r) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return TunDevice(std::move(fd), std::string(r.ifr_name));
}

int TunDevice::setIpv4(Ipv4 local, Ipv4 peer) {
  ifreq r = request(name_);
  setAddress(r.ifr_addr, local);
  if (const int e = ioctlOn(AF_INET, SIOCSIFADDR, &r)) return e;
  r = request(name_);
  setAddress(r.ifr_netmask, 0xFFFFFFFF);
  if (const int e = ioctlOn(AF_INET, SIOCSIFNETMASK, &r)) return e;
  r = request(name_);
  setAddress(r.ifr_dstaddr, peer);
  return ioctlOn(AF_INET, SIOCSIFDSTADDR, &r);
}

int TunDevice::setMtu(int mtu) {
  ifreq r = request(name_);
  r.ifr_mtu = mtu;
  return ioctlOn(AF_INET, SIOCSIFMTU, &r);
}

int TunDevice::setUp(bool up) {
  const UniqueFd s = controlSocket(AF_INET);
  if (!s) return errno;
  ifreq r = request(name_);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &r) != 0) return errno;
  if (up) {
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  } else {
    r.ifr_flags = static_cast<short>(r.ifr_flags & ~IFF_UP);
  }
  return ::ioctl(s.get(), SIOCSIFFLAGS, &r) == 0 ? 0 : errno;
}

int TunDevice::addIpv6LinkLocal(InterfaceId id) {
  ifreq r = request(name_);
  if (const int e = ioctlOn(AF_INET, SIOCGIFINDEX, &r)) return e;
  in6_ifreq r6{};
  r6.ifr6_ifindex = r.ifr_ifindex;
  r6.ifr6_prefixlen = 64;
  r6.ifr6_addr.s6_addr[0] = 0xfe;
  r6.ifr6_addr.s6_addr[1] = 0x80;
  for (int i = 0; i < 8; ++i) r6.ifr6_addr.s6_addr[8 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return ioctlOn(AF_INET6, SIOCSIFADDR, &r6);
}

}  // namespace ppp
