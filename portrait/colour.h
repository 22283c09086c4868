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

}  // namespace portrait
