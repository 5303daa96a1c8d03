// Asynchronous HDLC-like framing (RFC 1662): each frame travels as
//   7E  escaped(frame bytes, FCS-16 low byte, FCS-16 high byte)  7E
// where 7E, 7D and every control character whose bit is set in the async control character map
// (ACCM) are sent as 7D followed by the byte XOR 20.
//
// In async mode the appliance's side of the tunnel is such a byte stream, cut into units at
// arbitrary places; the deframer therefore keeps its state from one unit to the next. Neither class
// allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ppp/fcs16.h"
#include "core/ppp/protocol.h"

namespace ppp {

inline constexpr uint8_t kFlag = 0x7E;
inline constexpr uint8_t kEscape = 0x7D;
inline constexpr uint8_t kEscapeBit = 0x20;
// The map both sides use until LCP has agreed on another: every control character escaped.
inline constexpr uint32_t kAccmAll = 0xFFFFFFFF;

// Wire bytes an async frame of `length` bytes may take: every byte and both FCS bytes escaped, and
// the two flags.
constexpr size_t asyncFrameCapacity(size_t length) { return 2 * (length + 2) + 2; }

class AsyncEncoder {
 public:
  explicit AsyncEncoder(uint32_t accm = kAccmAll) { setAccm(accm); }
  void setAccm(uint32_t accm);
  [[nodiscard]] uint32_t accm() const { return accm_; }

  // Writes `head` followed by `body` as one frame, with both flags, to `out` (room for
  // asyncFrameCapacity(head.size() + body.size()) bytes); returns the bytes written. The two parts
  // let a caller put a PPP header in front of a packet without copying the packet first.
  size_t encode(Bytes head, Bytes body, uint8_t* out) const;

 private:
  uint32_t accm_ = kAccmAll;
  std::array<bool, 256> escaped_{};
};

class AsyncDeframer {
 public:
  struct Stats {
    uint64_t frames = 0;   // good frames handed out
    uint64_t badFcs = 0;   // check sequence wrong
    uint64_t tooLong = 0;  // longer than the largest frame accepted
    uint64_t aborted = 0;  // ended by 7D 7E
    uint64_t runts = 0;    // too short to hold a protocol and a check sequence
  };

  // `maxFrame` is the longest frame accepted, header included and check sequence excluded.
  explicit AsyncDeframer(size_t maxFrame) : buffer_(maxFrame + 2) {}

  // Control characters set in the receive map arrive only as escapes; unescaped ones were added on
  // the way and are dropped.
  void setReceiveAccm(uint32_t accm) { raccm_ = accm; }

  // Consumes `in` and calls onFrame(Bytes) for each good frame completed in it: the frame without
  // flags and check sequence, valid until the call returns.
  template <class OnFrame>
  void feed(Bytes in, OnFrame&& onFrame) {
    for (uint8_t c : in) {
      if (c == kFlag) {
        if (const size_t n = endFrame()) onFrame(Bytes(buffer_.data(), n));
        continue;
      }
      if (escape_) {
        escape_ = false;
        c ^= kEscapeBit;
      } else if (c == kEscape) {
        escape_ = true;
        continue;
      } else if (c < 0x20 && (raccm_ >> c) & 1) {
        continue;
      }
      if (length_ == buffer_.size()) {
        toss_ = true;
        continue;
      }
      buffer_[length_++] = c;
      fcs_ = fcs16Update(fcs_, c);
    }
  }

  // Forgets a frame in progress.
  void reset();
  [[nodiscard]] const Stats& stats() const { return stats_; }

 private:
  // At a flag: the length of the good frame that ends here (check sequence removed), or 0.
  size_t endFrame();

  std::vector<uint8_t> buffer_;
  size_t length_ = 0;
  uint16_t fcs_ = kFcs16Init;
  uint32_t raccm_ = kAccmAll;
  bool escape_ = false;
  bool toss_ = false;  // the frame outgrew the buffer; wait for the next flag
  Stats stats_;
};

}  // namespace ppp
