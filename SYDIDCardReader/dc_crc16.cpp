#include "SYDIDCardReader/dc_crc16.h"

#include <array>

namespace dc {
namespace {

// Entry k is the register after shifting the byte k through it alone: the
// carry-less product of k and 0x1021, reduced.
constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned k = 0; k < 256; ++k) {
    unsigned v = k << 8;
    for (unsigned bit = 0; bit < 8; ++bit) v = (v & 0x8000u) ? (v << 1) ^ 0x1021u : v << 1;
    t[k] = static_cast<std::uint16_t>(v);
  }
  return t;
}

constexpr auto kTable = makeTable();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042 && kTable[15] == 0xF1EF && kTable[255] == 0x1EF0);

}  // namespace

std::uint16_t crc16(std::uint16_t seed, std::span<const std::uint8_t> data) {
  std::uint16_t reg = seed;
  for (std::uint8_t b : data) reg = static_cast<std::uint16_t>((reg << 8) ^ kTable[(reg >> 8) ^ b]);
  return reg;
}

}  // namespace dc
