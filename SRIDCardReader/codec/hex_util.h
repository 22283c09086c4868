// HexUtil: hexadecimal text to bytes and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

class HexUtil {
 public:
  // Upper-cases the text and drops every blank (" "); odd length or a
  // character outside 0-9 / A-F gives none. The empty text gives no bytes.
  static std::optional<Bytes> hexStringToByte(std::string_view text);

  // Lower-case hex ("%02x" a byte) of bytes[offset, length): `length` is an
  // end index, not a count. The range is clipped to the bytes given, so a
  // wrong offset or end never reads outside them (an empty range gives "").
  static std::string bytesToHexStringOffsetLength(std::span<const std::uint8_t> bytes,
                                                  std::int32_t offset, std::int32_t length);
};

}  // namespace sr
