// Segmentation offload for a tun device opened with a virtio-net header in front of every packet.
//
// With TCP segmentation and checksum offload on, the kernel hands the device TCP packets of up to
// 64 KiB with a "cut me" note (gso_size) and leaves checksums for the device to complete: one read
// instead of dozens, and none of the per-packet work of the stack in this process. A PPP link
// carries packets no longer than its MTU, each with its checksums, exactly as they would come
// from a device without offloads: that is what cutTunFrame produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/ppp/inet_checksum.h"

namespace ppp {

// struct virtio_net_hdr, little-endian (the device is set to it).
constexpr size_t kVnetHeaderSize = 10;

namespace vnet {
constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoEcn = 0x80;  // the packet has CWR set
}  // namespace vnet

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = vnet::kGsoNone;
  uint16_t headerLength = 0;
  uint16_t gsoSize = 0;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;
};

[[nodiscard]] VnetHeader readVnetHeader(const uint8_t* p);
void writeVnetHeader(const VnetHeader& h, uint8_t* p);

enum class CutResult : uint8_t {
  Ok,
  Malformed,    // header or packet inconsistent: the packet is dropped
  Unsupported,  // an offload this code does not do (UDP segmentation, IPv6 extension headers)
};

// Something that takes each finished IP packet; the bytes are valid during the call only.
class PacketTaker {
 public:
  virtual void take(std::span<const uint8_t> packet) = 0;

 protected:
  ~PacketTaker() = default;
};

// Cuts `frame` (a virtio-net header, then one packet as the device read it) into IP packets of at
// most `mtu` bytes when it is a TCP segmentation request (segments of gso_size payload bytes, or
// fewer when the MTU asks), completes a checksum left to the device, and hands each packet to
// `taker` in order. The frame is worked on in place: each segment's headers are written just in
// front of its payload, over the payload of the one before, which has been handed over by then.
// `mtu` 0 means no limit but gso_size. Nothing is handed over unless the whole frame checks out.
[[nodiscard]] CutResult cutTunFrame(std::span<uint8_t> frame, size_t mtu, PacketTaker& taker);

}  // namespace ppp

namespace ppp {

// Where the coalescer's output goes: a virtio-net header and the packet it describes.
class FrameWriter {
 public:
  virtual void writeFrame(const VnetHeader& header, std::span<const uint8_t> packet) = 0;

 protected:
  ~FrameWriter() = default;
};

// Joins consecutive TCP segments of one stream into one large packet with a segmentation note, so
// the stack takes in up to 64 KiB at a time instead of one packet each. What is written to the
// device comes from the appliance: only segments that continue the held ones exactly (same
// addresses, ports, acknowledgement, window, options and IP fields, the next sequence number and
// IPv4 id, the same size but for a shorter last one, plain ACK or a final PSH) are joined, and only
// after their IP and TCP checksums are found right, because the stack does not check again what
// it is told is complete. Anything else goes out as it came, after what is held.
class TcpCoalescer {
 public:
  TcpCoalescer();

  void add(std::span<const uint8_t> packet, FrameWriter& out);
  // Writes what is held.
  void flush(FrameWriter& out);

  // What the parser found out about a candidate segment.
  struct Segment {
    bool ipv6 = false;
    size_t ipHeader = 0;
    size_t headers = 0;
    size_t payload = 0;
    uint32_t sequence = 0;
    uint8_t flags = 0;
  };

 private:
  bool joins(std::span<const uint8_t> packet, const Segment& s) const;
  void hold(std::span<const uint8_t> packet, const Segment& s);

  std::unique_ptr<uint8_t[]> held_;
  size_t length_ = 0;  // bytes held, one IP packet with its headers
  size_t count_ = 0;   // segments held
  Segment first_;
  bool firstChecked_ = false;
  bool closed_ = false;  // a shorter or PSH segment ended the run
  uint32_t nextSequence_ = 0;
  uint16_t nextId_ = 0;
};

}  // namespace ppp
