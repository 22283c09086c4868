// CRC-16 of the DC reader frame: CRC-16/XMODEM (polynomial 0x1021, not
// reflected, no final XOR), computed a byte at a time from a 256-entry table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dc {

// CRC over `data` starting from `seed`; every caller in the system passes 0.
std::uint16_t crc16(std::uint16_t seed, std::span<const std::uint8_t> data);

}  // namespace dc
