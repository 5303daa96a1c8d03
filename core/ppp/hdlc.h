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

// Which bytes framing treats specially: flag, escape, and the control characters of a map.
struct ByteClass {
  void set(uint32_t accm);
  // Length of the run at `p` (at most `n` bytes) that holds no special byte.
  [[nodiscard]] size_t plainRun(const uint8_t* p, size_t n) const;
  // The same run, copied on the way to `out` (`room` bytes, any of which may be overwritten) when it
  // fits there; a result above `room` means nothing was copied. Framing without control characters
  // in the map stuffs and unstuffs whole buffers instead (escapeCopy, unescapeCopy).
  size_t copyPlainRun(const uint8_t* p, size_t n, uint8_t* out, size_t room) const;

  std::array<bool, 256> special{};
  bool controls = false;  // the map names some control character
};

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
  uint8_t* escapeInto(Bytes in, uint8_t* out) const;

  uint32_t accm_ = kAccmAll;
  ByteClass escaped_;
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
  explicit AsyncDeframer(size_t maxFrame) : limit_(maxFrame + 2), buffer_(limit_ + kCopySlack) {
    setReceiveAccm(kAccmAll);
  }

  // Control characters set in the receive map arrive only as escapes; unescaped ones were added on
  // the way and are dropped.
  void setReceiveAccm(uint32_t accm);

  // Consumes `in` and calls onFrame(Bytes) for each good frame completed in it: the frame without
  // flags and check sequence, valid until the call returns.
  template <class OnFrame>
  void feed(Bytes in, OnFrame&& onFrame) {
    size_t pos = 0;
    while (pos < in.size()) {
      if (const size_t n = consume(in, pos)) onFrame(Bytes(buffer_.data(), n));
    }
  }

  // Forgets a frame in progress.
  void reset();
  [[nodiscard]] const Stats& stats() const { return stats_; }

 private:
  // Consumes input from `pos` up to and including the next flag, or to the end; returns the length
  // of the good frame that flag ended, else 0.
  size_t consume(Bytes in, size_t& pos);
  // Takes `n` more bytes, already placed after the frame so far, or tosses a frame that outgrows
  // the limit.
  void accept(size_t n);
  // At a flag: the length of the good frame that ends here (check sequence removed), or 0.
  size_t endFrame();

  // Room beyond the longest frame, so that a run is copied while it is scanned (the copy may write
  // past the run) whenever the rest of a unit of usual size fits.
  static constexpr size_t kCopySlack = 2048;
  size_t limit_;  // the longest frame with its check sequence
  std::vector<uint8_t> buffer_;
  size_t length_ = 0;
  ByteClass special_;  // flag, escape and the receive map's characters
  bool escape_ = false;
  bool toss_ = false;  // the frame outgrew the buffer; wait for the next flag
  Stats stats_;
};

}  // namespace ppp
