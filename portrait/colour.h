// Colour conversion and the colour output stage.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace portrait {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// JFIF conversion; each result clamped to 0-255, else truncated.
Rgb YccToRgb(int y, int cb, int cr);

// The colour stage: converts the three padded sample planes (row stride
// padded_width) of the 102 x 126 picture, puts `background` where the object
// mask is 0, runs the edge mean and writes 126 rows of 306 bytes (R, G, B)
// top row first into rgb (at least 102 x 126 x 3 bytes).
void ColourPlaneOutput(std::span<const std::uint8_t> y_plane,
                       std::span<const std::uint8_t> cb_plane,
                       std::span<const std::uint8_t> cr_plane, int padded_width,
                       std::span<const std::int32_t> object_mask, Rgb background,
                       std::span<std::uint8_t> rgb);

// The colour stage written straight into a 102 x 126 bitmap: the same bytes
// as ColourPlaneOutput followed by BmpWrite(102, 126, ...). `picture_mask`
// is the object mask of the picture (102 x 126 bytes, row-major, 0 for the
// background). Returns false, with nothing written, when a buffer is too
// small.
bool ColourPlaneToBmp(std::span<const std::uint8_t> y_plane, std::span<const std::uint8_t> cb_plane,
                      std::span<const std::uint8_t> cr_plane, int padded_width,
                      std::span<const std::uint8_t> picture_mask, Rgb background,
                      std::span<std::uint8_t> bmp);

}  // namespace portrait
