/*
 * Drives a Linux TUN interface. A device is opened with a virtio-net header and kernel offloads
 * when it can, and plainly otherwise. On an offloaded device, reads are cut into packets by
 * cutTunFrame at mtu_ and handed to a PacketTaker. Writes are prefixed with the header through
 * writev. sendJoined passes packets through the TcpCoalescer, which exists only when offloaded,
 * and send flushes that coalescer first to keep packets in order. Address, netmask, MTU and flag
 * changes go through ioctls on a short-lived socket and return 0 or an errno.
 */
#include "core/ppp/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ppp {

namespace {

// A socket of `family` for the interface ioctls (invalid on failure, errno set).
UniqueFd controlSocket(int family) { return UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// The zeroed struct plus IFNAMSIZ - 1 keeps the name NUL-terminated; longer names are cut short.
ifreq request(const std::string& name) {
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return r;
}

// address is in host order; htonl puts it in network order.
void setAddress(sockaddr& field, Ipv4 address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  std::memcpy(&field, &sin, sizeof sin);
}

// Opens a new socket for each call, which UniqueFd closes on return.
int ioctlOn(int family, unsigned long call, void* arg) {
  const UniqueFd s = controlSocket(family);
  if (!s) return errno;
  return ::ioctl(s.get(), call, arg) == 0 ? 0 : errno;
}

// The virtio-net header's fields are little-endian whatever the host; TCP over IPv4 and IPv6 may
// come in pieces of up to 64 KiB, and checksums are the reader's to complete.
bool enableOffload(int fd) {
  // Each step must succeed in turn; the first failure stops the rest.
  int size = static_cast<int>(kVnetHeaderSize);
  int littleEndian = 1;
  return ::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0 && ::ioctl(fd, TUNSETVNETLE, &littleEndian) == 0 &&
         ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
}

// TUNSETIFF writes back the interface name the kernel actually used, which is what actualName
// receives.
UniqueFd attach(const std::string& name, short flags, std::string& actualName, int& error) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return fd;
  }
  ifreq r = request(name);
  r.ifr_flags = flags;
  if (::ioctl(fd.get(), TUNSETIFF, &r) != 0) {
    error = errno;
    return UniqueFd();
  }
  actualName = r.ifr_name;
  error = 0;
  return fd;
}

}  // namespace

std::optional<TunDevice> TunDevice::open(const std::string& name, int& error, Offload offload) {
  std::string actualName;
  if (offload == Offload::Try) {
    UniqueFd fd = attach(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, actualName, error);
    if (fd && enableOffload(fd.get())) return TunDevice(std::move(fd), std::move(actualName), true);
    // The interface went with the descriptor; a plain one takes its place.
  }
  UniqueFd fd = attach(name, IFF_TUN | IFF_NO_PI, actualName, error);
  if (!fd) return std::nullopt;
  return TunDevice(std::move(fd), std::move(actualName), false);
}

TunDevice::TunDevice(UniqueFd fd, std::string name, bool offloaded)
    : fd_(std::move(fd)), name_(std::move(name)), coalescer_(offloaded ? std::make_unique<TcpCoalescer>() : nullptr) {}

// Zero, or -1 with errno (EAGAIN, as the descriptor is non-blocking), is passed straight back. On
// an offloaded device a frame that cannot be cut is counted and dropped, but the byte count is
// still returned.
ssize_t TunDevice::receive(std::span<uint8_t> buffer, PacketTaker& taker) {
  const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n <= 0) return n;
  if (!offloaded()) {
    taker.take(buffer.first(static_cast<size_t>(n)));
  } else if (cutTunFrame(buffer.first(static_cast<size_t>(n)), mtu_, taker) != CutResult::Ok) {
    ++droppedFrames_;
  }
  return n;
}

ssize_t TunDevice::write(const VnetHeader& header, std::span<const uint8_t> packet) {
  uint8_t head[kVnetHeaderSize];
  writeVnetHeader(header, head);
  // iovec takes a non-const pointer; writev only reads through it.
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  // A plain device takes the packet alone.
  const std::span<iovec> used = offloaded() ? std::span<iovec>(parts) : std::span<iovec>(parts).subspan(1);
  ssize_t n;
  do {
    n = ::writev(fd_.get(), used.data(), static_cast<int>(used.size()));
  } while (n < 0 && errno == EINTR);
  // For an offloaded device the header is subtracted, so a 100-byte packet reports 100. The result
  // is held at 0 if not even the header was written.
  if (n < 0 || !offloaded()) return n;
  return std::max<ssize_t>(0, n - static_cast<ssize_t>(kVnetHeaderSize));
}

// Flushing first keeps packets queued by sendJoined ahead of this one.
ssize_t TunDevice::send(std::span<const uint8_t> packet) {
  flush();
  // Nothing for the kernel to cut or complete: the checksums are the sender's and get checked.
  return write(VnetHeader{}, packet);
}

// Without offload, each packet is written at once, and failures are only counted.
void TunDevice::sendJoined(std::span<const uint8_t> packet) {
  if (coalescer_)
    coalescer_->add(packet, *this);
  else
    writeFrame(VnetHeader{}, packet);
}

void TunDevice::flush() {
  if (coalescer_) coalescer_->flush(*this);
}

void TunDevice::writeFrame(const VnetHeader& header, std::span<const uint8_t> packet) {
  if (write(header, packet) < 0) ++failedWrites_;
}

// Sets the local address, a /32 netmask and then the peer, in that order, returning the errno of
// the first step that fails.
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
  const int e = ioctlOn(AF_INET, SIOCSIFMTU, &r);
  // mtu_ changes only on success, since receive cuts frames by it.
  if (e == 0) mtu_ = static_cast<size_t>(mtu);
  return e;
}

// Reads the flags, changes them and writes them back. Bringing the device up also sets RUNNING;
// taking it down clears only UP.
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

// Builds fe80::/64 with id in bytes 8 to 15, most significant byte first, while bytes 2 to 7 stay
// zero. Example: id 0x0123456789abcdef gives fe80::123:4567:89ab:cdef.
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
