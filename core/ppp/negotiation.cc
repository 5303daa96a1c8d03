/*
 * Checks the peer's Ack and Reject against the request as writeRequest would build it right now,
 * in a buffer on the stack. The same file builds Answer, where any Reject overrides Naks and Naks
 * override the initial Ack.
 */
#include "core/ppp/negotiation.h"

#include <algorithm>
#include <array>

namespace ppp {

namespace {

Bytes currentRequest(FsmProtocol& p, std::array<uint8_t, kMaxRequestSize>& buffer) {
  Writer w(buffer);
  p.writeRequest(w);
  return w.written();
}

}  // namespace

bool NegotiatingProtocol::ackReceived(Bytes options) {
  std::array<uint8_t, kMaxRequestSize> buffer;
  const Bytes request = currentRequest(*this, buffer);
  return std::ranges::equal(request, options);
}

// ours is never restarted, so the rejected options must appear in our request's order. Example: we
// ask for MRU then Magic, and the peer rejects Magic then MRU. Matching Magic uses up MRU, so the
// packet fails. Options are dropped only after the whole packet checks out.
bool NegotiatingProtocol::rejectReceived(Bytes options) {
  std::array<uint8_t, kMaxRequestSize> buffer;
  OptionReader ours(currentRequest(*this, buffer));
  OptionReader theirs(options);
  uint8_t rejected[kMaxRequestSize / 2];
  size_t count = 0;
  while (const auto o = theirs.next()) {
    bool found = false;
    while (const auto mine = ours.next()) {
      if (std::ranges::equal(mine->whole, o->whole)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    rejected[count++] = o->type;
  }
  if (theirs.malformed()) return false;
  for (size_t i = 0; i < count; ++i) dropOption(rejected[i]);
  return true;
}

// The first Reject discards the Naks written so far. Later Rejects append.
void Answer::reject(Bytes whole) {
  if (code_ != kConfRej) {
    code_ = kConfRej;
    out_.rewind(0);
  }
  out_.bytes(whole);
}

// length is the option's total length, header included, so it is 4, 6 or 10. Once the answer is a
// Reject, Naks are left out.
void Answer::nakWith(const Option& o, uint8_t length, uint64_t value, bool alwaysNak) {
  if (rejectIfDisagree_ && !alwaysNak) {
    reject(o.whole);
    return;
  }
  if (code_ == kConfRej) return;
  code_ = kConfNak;
  out_.u8(o.type);
  out_.u8(length);
  if (length == 4) out_.u16(static_cast<uint16_t>(value));
  if (length == 6) out_.u32(static_cast<uint32_t>(value));
  if (length == 10) out_.u64(value);
}

void Answer::suggest32(uint8_t type, uint32_t value) {
  if (code_ == kConfRej || rejectIfDisagree_) return;
  code_ = kConfNak;
  out_.option32(type, value);
}

}  // namespace ppp
