// Owner of a tun interface: IP packets without packet information. The interface lives as long as
// the descriptor (it is not made persistent), so closing the owner removes it together with its
// addresses and routes, on every exit path.
//
// Where the kernel allows, the device takes TCP segmentation and checksum offload: the stack in
// this process then hands over TCP data in packets of up to 64 KiB and leaves checksums undone,
// which costs one read and one pass through the stack per 64 KiB instead of per packet. receive
// cuts them back into finished packets that fit the link, so what leaves the device is what a
// plain device would give.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/unique_fd.h"
#include "core/ppp/config.h"
#include "core/ppp/tun_offload.h"

namespace ppp {

// The buffer receive needs: the longest packet the kernel hands over with segmentation offload
// (64 KiB of IPv6 payload and its header) and the virtio-net header in front of it.
constexpr size_t kTunReadSize = kVnetHeaderSize + 65536 + 40;

class TunDevice final : private FrameWriter {
 public:
  enum class Offload : uint8_t { Try, Off };

  // Creates the interface, named after `name` when it is not empty (a pattern such as "cvtun%d" is
  // allowed) or by the kernel otherwise. The descriptor is non-blocking and closed on exec. With
  // Offload::Try the device takes segmentation and checksum offload when the kernel lets it, and is
  // a plain one otherwise. Nothing on failure, with the errno value in `error`.
  [[nodiscard]] static std::optional<TunDevice> open(const std::string& name, int& error,
                                                     Offload offload = Offload::Try);

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool offloaded() const { return coalescer_ != nullptr; }

  // One read: hands the packet, or the packets cut from one segmentation request, to `taker`.
  // Returns what read returned (-1 with errno set, 0, or the bytes read). `buffer` must hold
  // kTunReadSize bytes; it is worked on in place. What cannot be cut is dropped and counted.
  ssize_t receive(std::span<uint8_t> buffer, PacketTaker& taker);
  // Writes one IP packet; what write returned.
  ssize_t send(std::span<const uint8_t> packet);
  // Writes one IP packet, or holds it to join it to the next ones of its TCP stream when the device
  // has offloads; what is held goes out with flush, before the next wait. Where a write fails (the
  // interface down, its queue full) IP loses the packets, as a full line would: counted only.
  void sendJoined(std::span<const uint8_t> packet);
  void flush();
  [[nodiscard]] uint64_t failedWrites() const { return failedWrites_; }
  // Reads the kernel handed over that were dropped as malformed or of an offload not asked for.
  [[nodiscard]] uint64_t droppedFrames() const { return droppedFrames_; }

  // Interface settings; each returns 0 or the errno value of the failed call.
  [[nodiscard]] int setIpv4(Ipv4 local, Ipv4 peer);
  // Also the longest packet receive hands over.
  [[nodiscard]] int setMtu(int mtu);
  [[nodiscard]] int setUp(bool up);
  // Adds the link-local address fe80::<id>/64.
  [[nodiscard]] int addIpv6LinkLocal(InterfaceId id);

 private:
  TunDevice(UniqueFd fd, std::string name, bool offloaded);
  // One write of `packet`, behind `header` on an offloading device; what write returned, less the
  // header.
  ssize_t write(const VnetHeader& header, std::span<const uint8_t> packet);
  void writeFrame(const VnetHeader& header, std::span<const uint8_t> packet) override;

  UniqueFd fd_;
  std::string name_;
  size_t mtu_ = 0;
  uint64_t droppedFrames_ = 0;
  uint64_t failedWrites_ = 0;
  std::unique_ptr<TcpCoalescer> coalescer_;  // there exactly when the device offloads
};

}  // namespace ppp
