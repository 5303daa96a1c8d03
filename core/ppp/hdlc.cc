#include "core/ppp/hdlc.h"

namespace ppp {

void AsyncEncoder::setAccm(uint32_t accm) {
  accm_ = accm;
  for (unsigned c = 0; c < 256; ++c) escaped_[c] = c == kFlag || c == kEscape || (c < 0x20 && (accm >> c) & 1);
}

size_t AsyncEncoder::encode(Bytes head, Bytes body, uint8_t* out) const {
  uint8_t* p = out;
  uint16_t fcs = kFcs16Init;
  auto put = [&](uint8_t c) {
    if (escaped_[c]) {
      *p++ = kEscape;
      *p++ = c ^ kEscapeBit;
    } else {
      *p++ = c;
    }
  };
  *p++ = kFlag;
  for (uint8_t c : head) {
    fcs = fcs16Update(fcs, c);
    put(c);
  }
  for (uint8_t c : body) {
    fcs = fcs16Update(fcs, c);
    put(c);
  }
  fcs ^= 0xFFFF;
  put(static_cast<uint8_t>(fcs));
  put(static_cast<uint8_t>(fcs >> 8));
  *p++ = kFlag;
  return static_cast<size_t>(p - out);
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
  } else if (fcs_ != kFcs16Good) {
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
  fcs_ = kFcs16Init;
  escape_ = false;
  toss_ = false;
}

}  // namespace ppp
