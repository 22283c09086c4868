// The receive side of the reader command protocol: collects the reader's
// reply pieces and decides when a reply is complete.
//
// A buffer whose first byte is above 10 is a DataPackage frame (expected
// total = 16-bit little-endian at offset 2, plus 5); otherwise a
// type-prefixed frame (expected total = 16-bit big-endian at offset 2).
// Bytes not yet received count as 0. The reply is complete when the expected
// total is at least 5 and equals the bytes held exactly; a complete frame of
// an unknown kind (first byte 11 or more and not a 0x55 frame announcing more
// than 5 bytes) is discarded. Anything else keeps growing until cleared, up
// to the largest frame a length field can announce; bytes past that bound are
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

class ReplyAssembler {
 public:
  static constexpr std::size_t kMaxBytes = 0xFFFF + 5;

  enum class Outcome {
    Pending,    // not (yet) a complete reply
    Complete,   // a complete reply is held: wake the request
    Discarded,  // a complete frame of an unknown kind was dropped: wake the request
  };

  Outcome append(std::span<const std::uint8_t> piece);
  const Bytes& bytes() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  Bytes buf_;
};

}  // namespace sr
