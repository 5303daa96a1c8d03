// PPP units on the TLS stream.
//
// TLS is a byte stream, so pppd's bytes are wrapped into self-delimiting units before they are sent
// (a frame each in sync mode, stretches of at most 1504 bytes of pppd's byte stream in async mode),
// and units are reassembled from whatever pieces TLS delivers before they reach pppd.
// The appliance chooses one of two encodings per session (gSettings.pppFrameEncoded):
//
//   escaped (1):          7E body 7E, with 7D in the body sent as 7D 5D and 7E as 7D 5E;
//   length-prefixed (0):  a 4-byte big-endian payload length, then the payload unchanged.
//
// The functions are pure over bytes. The decoders keep their state in four integers owned by the
// caller (FrameDecoderState groups them), so a unit may be split at any byte, including inside an
// escape pair or a length prefix, and still comes out whole. The caller feeds one chunk by setting
// resumeOffset to 0 and calling the decoder until it returns 0.
#pragma once

#include <cstdint>

// Size of the caller's reassembly buffer. A unit larger than this is dropped (with a warning in the
// log) and decoding continues with the next unit.
inline constexpr int kReassemblyBufferSize = 65535;
inline constexpr int kLengthPrefixSize = 4;

// Worst-case size of an escaped unit: every byte escaped, plus both flags.
constexpr int escapedUnitCapacity(int length) { return 2 * length + 2; }

// The decoder state of one tunnel, all zero at its start. Only the decoder interprets the fields:
//   partialLength  bytes of the current unit (or of a split length prefix) held in the reassembly
//                  buffer;
//   resumeOffset   where in the current chunk the next call continues; 0 for a new chunk;
//   escapePending  escaped: the chunk ended inside an escape pair;
//                  length-prefixed (headerBytes): 1..3 while a prefix is split, 4 once the prefix
//                  is known and its payload is being collected, -1 while an oversized payload is
//                  being skipped;
//   recordLength   escaped: where the decoder stands between units (hunting for a start flag,
//                  inside a unit, or resynchronising after a broken escape);
//                  length-prefixed: the payload length of the current unit, or the bytes still to
//                  skip of an oversized one.
struct FrameDecoderState {
  int partialLength = 0;
  int resumeOffset = 0;
  int escapePending = 0;
  int recordLength = 0;
};

// Writes the escaped unit for `length` bytes of `in` to `out` (room for escapedUnitCapacity(length)
// bytes) and returns its length; the bytes of `out` after the unit may be changed too. No input bytes
// give the unit 7E 7E.
int encode_packet(const char* in, int length, char* out);

// Writes the 4-byte length prefix at `out` and returns length + 4. The payload belongs at out + 4:
// a caller that read the bytes there passes in == out + 4, and nothing is copied; any other `in` is
// copied into place (which is how units are encoded straight into the TLS write buffer).
int encode_packet_simple(const char* in, int length, char* out);

// Decodes the next unit of an escaped chunk. Returns its length with *unit pointing at it in
// `reassembly` (kReassemblyBufferSize bytes, all of which it may write), or 0 when the rest of the
// chunk has been consumed.
// Empty units are skipped. A 7D followed by anything but 5D or 5E discards the unit being collected;
// decoding resumes after the next 7E and the byte that follows it.
int decode_packet(const char* in, int inLength, char* reassembly, int* partialLength, int* resumeOffset,
                  int* escapePending, int* recordLength, char** unit);

// Decodes the next unit of a length-prefixed chunk, as decode_packet. A unit that lies whole in the
// chunk is returned as a pointer into `in` (which the caller owns and may write to) without copying;
// only units split across chunks are assembled in `reassembly`. Units of length 0 are skipped.
int decode_packet_simple(const char* in, int inLength, char* reassembly, int* partialLength,
                         int* resumeOffset, int* headerBytes, int* recordLength, char** unit);

// Advances over `count` decoded bytes of escaped data (an escape pair counts as one byte) and returns
// the position after them; null for a null start or when an escape pair is broken. Reads only the
// bytes it steps over, so the caller bounds `count` by the data it holds.
const unsigned char* stepForwardThroughEncodedPacket(const unsigned char* p, unsigned count);
// The same for data that ends at `end`: null as well when the steps would reach `end` or read past
// it, so a caller holding a unit of known length needs no bound of its own.
const unsigned char* stepForwardWithin(const unsigned char* p, const unsigned char* end, unsigned count);

