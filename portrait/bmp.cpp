/*
 * Builds an uncompressed 24-bit bitmap in a caller's buffer. BmpWrite checks both buffers against
 * the computed sizes, writes the header, then copies the rows from last to first. The size helpers
 * fix the layout that the header and the row loop share.
 */
#include "portrait/bmp.h"

#include <algorithm>
#include <cstring>

namespace portrait {

namespace {

// Stores the low 16 bits, low byte first, whatever the host's byte order.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

}  // namespace

std::size_t BmpStride(int width) {
  // Width 5 needs 15 bytes: 15 + 3 = 18, rounded down to 16.
  return (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
}

std::size_t BmpFileSize(int width, int height) {
  return 54 + BmpStride(width) * static_cast<std::size_t>(height);
}

void BmpWriteHeader(int width, int height, std::uint8_t* out) {
  std::memset(out, 0, 54);
  out[0] = 'B';
  out[1] = 'M';
  Put32(out + 2, static_cast<std::uint32_t>(BmpFileSize(width, height)));
  Put32(out + 10, 54);
  Put32(out + 14, 40);
  Put32(out + 18, static_cast<std::uint32_t>(width));
  // A positive height marks the rows as bottom-up, matching BmpWrite's loop.
  Put32(out + 22, static_cast<std::uint32_t>(height));
  Put16(out + 26, 1);
  Put16(out + 28, 24);
  // Compression, image size, resolutions and colour counts stay 0.
}

std::size_t BmpWrite(int width, int height, std::span<const std::uint8_t> rgb,
                     std::span<std::uint8_t> dest) {
  if (width <= 0 || height <= 0) return 0;
  const std::size_t stride = BmpStride(width);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  const std::size_t total = BmpFileSize(width, height);
  if (dest.size() < total || rgb.size() < row_bytes * static_cast<std::size_t>(height)) return 0;

  std::uint8_t* out = dest.data();
  BmpWriteHeader(width, height, out);

  std::uint8_t* row = out + 54;
  for (int y = height - 1; y >= 0; --y) {
    // Clears the row's padding bytes, which the pixel loop does not reach.
    std::memset(row, 0, stride);
    const std::uint8_t* src = rgb.data() + static_cast<std::size_t>(y) * row_bytes;
    for (int x = 0; x < width; ++x) {
      row[3 * x + 0] = src[3 * x + 2];
      row[3 * x + 1] = src[3 * x + 1];
      row[3 * x + 2] = src[3 * x + 0];
    }
    row += stride;
  }
  return total;
}

}  // namespace portrait
