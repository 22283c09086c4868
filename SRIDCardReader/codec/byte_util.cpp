/*
 * Converts between a 32-bit integer and its four bytes in either byte order, shifting unsigned
 * values so that no shift touches a sign bit.
 */
#include "SRIDCardReader/codec/byte_util.h"

namespace sr {

std::int32_t ByteUtil::bytesToIntHight(std::span<const std::uint8_t, 4> b, bool hight) {
  std::uint32_t v = hight ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3]
                          : (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) |
                                (std::uint32_t{b[1]} << 8) | b[0];
  return static_cast<std::int32_t>(v);
}

void ByteUtil::intToBytesHighFirstRespon(std::int32_t value, bool highFirst,
                                         std::span<std::uint8_t, 4> out) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    // For 0x01020304, i = 0 yields 0x04, which goes to out[3] when highFirst is set and to out[0]
    // otherwise.
    out[highFirst ? 3 - i : i] = byte;
  }
}

}  // namespace sr
