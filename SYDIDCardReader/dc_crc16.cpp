#include "SYDIDCardReader/dc_crc16.h"

#include <array>

namespace dc {
namespace {

// Entry k is the carry-less product of k and 0x1021.
constexpr std::array<std::uint16_t, 16> makeTable() {
  std::array<std::uint16_t, 16> t{};
  for (unsigned k = 0; k < 16; ++k) {
    unsigned v = 0;
    for (unsigned bit = 0; bit < 4; ++bit) {
      if (k & (1u << bit)) v ^= 0x1021u << bit;
    }
    t[k] = static_cast<std::uint16_t>(v);
  }
  return t;
}

constexpr auto kTable = makeTable();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042 && kTable[15] == 0xF1EF);

inline std::uint16_t step(std::uint16_t reg, unsigned nibble) {
  return static_cast<std::uint16_t>((reg << 4) ^ kTable[(reg >> 12) ^ (nibble & 0x0F)]);
}

}  // namespace

std::uint16_t crc16(std::uint16_t seed, std::span<const std::uint8_t> data) {
  std::uint16_t reg = seed;
  for (std::uint8_t b : data) {
    reg = step(reg, b >> 4);
    reg = step(reg, b & 0x0F);
  }
  return reg;
}

}  // namespace dc
