#include "core/ppp/hdlc.h"

#include <cstring>

#include "core/base/byte_scan.h"

namespace ppp {

void ByteClass::set(uint32_t accm) {
  for (unsigned c = 0; c < 256; ++c) special[c] = c == kFlag || c == kEscape || (c < 0x20 && (accm >> c) & 1);
  controls = accm != 0;
}

size_t ByteClass::plainRun(const uint8_t* p, size_t n) const {
  // Flag and escape are always special; a control character only when the map names it, so a
  // control character found by the scan is checked against the map and passed over if it is plain.
  const uint8_t* const end = p + n;
  const uint8_t* q = p;
  for (;;) {
    q = findByteOf(q, end, kFlag, kEscape, controls ? 0x20 : 0);
    if (q == end || special[*q]) return static_cast<size_t>(q - p);
    ++q;
  }
}

size_t ByteClass::copyPlainRun(const uint8_t* p, size_t n, uint8_t* out, size_t room) const {
  const size_t run = plainRun(p, n);
  if (run <= room) std::memcpy(out, p, run);
  return run;
}

void AsyncEncoder::setAccm(uint32_t accm) {
  accm_ = accm;
  escaped_.set(accm);
}

uint8_t* AsyncEncoder::escapeInto(Bytes in, uint8_t* out) const {
  if (!escaped_.controls) return escapeCopy(in.data(), in.data() + in.size(), out);
  const uint8_t* p = in.data();
  size_t n = in.size();
  while (n > 0) {
    const size_t run = escaped_.copyPlainRun(p, n, out, n);  // the caller's room holds n and more
    out += run;
    p += run;
    n -= run;
    if (n == 0) break;
    *out++ = kEscape;
    *out++ = *p++ ^ kEscapeBit;
    --n;
  }
  return out;
}

size_t AsyncEncoder::encode(Bytes head, Bytes body, uint8_t* out) const {
  const uint16_t fcs = fcs16(fcs16(kFcs16Init, head), body) ^ 0xFFFF;
  const uint8_t trailer[2] = {static_cast<uint8_t>(fcs), static_cast<uint8_t>(fcs >> 8)};
  uint8_t* p = out;
  *p++ = kFlag;
  if (!head.empty()) p = escapeInto(head, p);
  if (!body.empty()) p = escapeInto(body, p);
  p = escapeInto(trailer, p);
  *p++ = kFlag;
  return static_cast<size_t>(p - out);
}

void AsyncDeframer::setReceiveAccm(uint32_t accm) { special_.set(accm); }

// Only collects: the check sequence is computed once over the whole frame at its flag rather than
// run by run, because the runs between escapes are short and one pass over a frame still in cache
// is the cheaper way.
void AsyncDeframer::accept(size_t n) {
  if (n > limit_ - length_) {
    toss_ = true;
  } else {
    length_ += n;
  }
}

size_t AsyncDeframer::consume(Bytes in, size_t& pos) {
  const uint8_t* p = in.data();
  const size_t n = in.size();
  // Without control characters in the map only flags and escapes matter, and whole stretches of
  // escape pairs are unstuffed in one call. The copy may run into the slack; accept() then tosses.
  while (!special_.controls && !toss_ && pos < n) {
    const Unescaped r = unescapeCopy(p + pos, p + n, buffer_.data() + length_, buffer_.size() - length_, escape_);
    pos = static_cast<size_t>(r.stop - p);
    escape_ = r.pending;
    accept(r.written);
    if (pos == n) return 0;
    if (p[pos] == kFlag) {  // after an escape too: then the frame was aborted
      ++pos;
      return endFrame();
    }
    toss_ = true;  // the slack is full as well; the loop below skips to the next flag
  }
  while (pos < n) {
    if (!escape_) {
      const size_t run = toss_ ? special_.plainRun(p + pos, n - pos)
                               : special_.copyPlainRun(p + pos, n - pos, buffer_.data() + length_,
                                                       buffer_.size() - length_);
      if (!toss_) accept(run);
      pos += run;
      if (pos == n) break;
    }
    uint8_t c = p[pos++];
    if (c == kFlag) return endFrame();
    // A control character of the receive map came unescaped, so it was added on the way: it is
    // removed wherever it stands, even between an escape and its partner (RFC 1662, 4.2, as the
    // kernel's async PPP does).
    if (c != kEscape && special_.special[c]) continue;
    if (escape_) {
      escape_ = false;
      c ^= kEscapeBit;
    } else {
      escape_ = true;  // c is the escape
      continue;
    }
    if (!toss_) {
      buffer_[length_] = c;  // inside the slack even when the byte is one too many
      accept(1);
    }
  }
  return 0;
}

size_t AsyncDeframer::endFrame() {
  size_t good = 0;
  if (toss_) {
    ++stats_.tooLong;
  } else if (escape_) {
    ++stats_.aborted;
  } else if (length_ == 0) {
    // a flag between frames, or the second of two flags
  } else if (length_ < 3) {
    ++stats_.runts;
  } else if (fcs16(kFcs16Init, Bytes(buffer_.data(), length_)) != kFcs16Good) {
    ++stats_.badFcs;
  } else {
    ++stats_.frames;
    good = length_ - 2;
  }
  reset();
  return good;
}

void AsyncDeframer::reset() {
  length_ = 0;
  escape_ = false;
  toss_ = false;
}

}  // namespace ppp
