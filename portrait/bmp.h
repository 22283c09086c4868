// 24-bit BMP writer (14-byte file header, 40-byte information header,
// bottom-up rows of B, G, R padded to a multiple of 4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace portrait {

std::size_t BmpStride(int width);                 // (3 width + 3) & ~3
std::size_t BmpFileSize(int width, int height);   // 54 + stride x height

// Writes the 54 header bytes of a width x height bitmap into out.
void BmpWriteHeader(int width, int height, std::uint8_t* out);

// Writes the bitmap of `rgb` (height rows of width x 3 bytes, R G B, top row
// first) into dest, which holds at least BmpFileSize bytes. Returns the number
// of bytes written, or 0 (nothing written) when a buffer is too small.
std::size_t BmpWrite(int width, int height, std::span<const std::uint8_t> rgb,
                     std::span<std::uint8_t> dest);

}  // namespace portrait
