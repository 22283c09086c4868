// One request/reply exchange over a connected SR server socket, shared by the
// frame socket and the envelope socket; they differ only in how a reply
// announces its length (ReplyShape).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clock.h"

namespace sr {

struct ReplyShape {
  std::size_t headerSize;    // bytes read before the length is known (length field included)
  std::size_t lengthOffset;  // 16-bit little-endian length field at this offset
  std::size_t lengthExtra;   // total reply length = length field + lengthExtra
  platform::Duration pauseBeforeRead;  // pause between writing and the first read
};

// DataPackage frames: 55 AA len(2) ..., total = len + 5, 20 ms pause.
inline constexpr ReplyShape kDataPackageReply{4, 2, 5, std::chrono::milliseconds(20)};
// IdcardMsg envelopes: A0 len(2) ..., total = len + 4, no pause.
inline constexpr ReplyShape kEnvelopeReply{3, 1, 4, platform::Duration::zero()};

// Writes the whole request, then reads exactly one reply of the given shape
// into `response`. The header and the body are each read whole, however the
// stream splits them. Returns 0 with *responseLen = the reply's total length,
// or -1 when: the request could not all be written; the header did not arrive
// whole (*responseLen untouched); the reply announces more than `response`
// (or a 16-bit length) holds, the peer closes mid-reply or a read fails
// (*responseLen = 0); or the exchange outlasts `timeout` on the platform clock
// (*responseLen untouched before the header is complete, 0 after). Nothing is
// ever written past the end of `response`. dumpRequest false: the request's
// bytes stay out of the debug log (requests that carry a login).
int exchangeFrame(int fd, const std::uint8_t* request, std::uint16_t sendlen,
                  std::span<std::uint8_t> response, std::uint16_t* responseLen,
                  const ReplyShape& shape, platform::Duration timeout,
                  bool dumpRequest = true);

}  // namespace sr
