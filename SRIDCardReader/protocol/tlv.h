// BER-TLV items as the telecom steps collect them for the SAM server.
//
// Tags are one byte, or two (first * 256 + second) when the first byte's low
// five bits are all set. Lengths are one byte below 0x80, 81 xx, or 82 xx xx
// (high first); any other length form ends a walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sr {

inline constexpr std::size_t kTlvMaxInput = 3000;

struct TlvValue {
  std::size_t offset;  // position of the value in the walked bytes
  std::size_t length;
};

// The value of the first item with this tag. None for more than 3000 bytes,
// an unknown length form, or an item whose header or value runs past the end
// (nothing past `length` is ever read).
std::optional<TlvValue> tlvFind(std::uint16_t tag, const std::uint8_t* bytes, std::size_t length);

// The request buffer a step fills: the used length and at most 2999 bytes of items.
struct TlvBuffer {
  static constexpr std::size_t kLimit = 2999;
  std::uint16_t used = 0;
  std::array<std::uint8_t, 3000> bytes{};

  void clear() { used = 0; }
  // Appends one item; 0 when done or when the tag is already present (nothing
  // appended), -1 when the buffer holds an unknown length form or the item
  // would pass the limit (used + value length + 4 > 2999).
  int tlvAppend(std::uint16_t tag, std::size_t length, const std::uint8_t* value);
  // Fills the buffer with raw bytes (the "X-SR" open-card answer); -1 when they do not fit.
  int assign(const std::uint8_t* data, std::size_t length);
};

}  // namespace sr
