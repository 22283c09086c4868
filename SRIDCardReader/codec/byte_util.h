// ByteUtil: 4-byte integers in either byte order.
#pragma once

#include <cstdint>
#include <span>

namespace sr {

class ByteUtil {
 public:
  // Big-endian (first byte most significant) when `hight` is set, else little-endian.
  static std::int32_t bytesToIntHight(std::span<const std::uint8_t, 4> bytes, bool hight);
  // Writes `value` big-endian when `highFirst` is set, else little-endian.
  static void intToBytesHighFirstRespon(std::int32_t value, bool highFirst,
                                        std::span<std::uint8_t, 4> respon);
};

}  // namespace sr
