#include "portrait/colour.h"

#include <algorithm>
#include <array>

#include "portrait/portrait.h"

namespace portrait {

namespace {

// Below 0 gives 0, above 255 gives 255, otherwise truncated toward zero
// (a clamp and a truncation, without branches).
std::uint8_t ClampTruncate(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

}  // namespace

Rgb YccToRgb(int y, int cb, int cr) {
  const double c = static_cast<double>(cb - 128);
  const double r = static_cast<double>(cr - 128);
  const double luma = static_cast<double>(y);
  const double red = luma + 1.402 * r;
  double green = luma - 0.34414 * c;
  green = green - 0.71414 * r;
  const double blue = luma + 1.772 * c;
  return {ClampTruncate(red), ClampTruncate(green), ClampTruncate(blue)};
}

void ColourPlaneOutput(std::span<const std::uint8_t> y_plane,
                       std::span<const std::uint8_t> cb_plane,
                       std::span<const std::uint8_t> cr_plane, int padded_width,
                       std::span<const std::int32_t> object_mask, Rgb background,
                       std::span<std::uint8_t> rgb) {
  constexpr int W = kPictureWidth, H = kPictureHeight;
  const std::size_t last = static_cast<std::size_t>(H - 1) * padded_width + (W - 1);
  if (padded_width < W || y_plane.size() <= last || cb_plane.size() <= last ||
      cr_plane.size() <= last || object_mask.size() <= last ||
      rgb.size() < static_cast<std::size_t>(W) * H * 3) {
    return;
  }
  auto mask_at = [&](int x, int y) {
    return object_mask[static_cast<std::size_t>(y) * padded_width + x];
  };
  auto pixel = [&](int x, int y) { return rgb.data() + (static_cast<std::size_t>(y) * W + x) * 3; };

  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * padded_width + x;
      // Background pixels take the background colour: no conversion needed.
      const Rgb p = mask_at(x, y) == 0 ? background : YccToRgb(y_plane[at], cb_plane[at], cr_plane[at]);
      std::uint8_t* out = pixel(x, y);
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
    }
  }

  // near[x]: some mask value >= 1 in column x of rows y-1 .. y+1.
  std::array<std::uint8_t, W> near{};
  // Edge mean, in place: background pixels next to the object take the mean
  // of their 3 x 3 neighbourhood as it stands (earlier results included).
  for (int y = 1; y <= H - 2; ++y) {
    const std::int32_t* above = object_mask.data() + static_cast<std::size_t>(y - 1) * padded_width;
    const std::int32_t* here = above + padded_width;
    const std::int32_t* below = here + padded_width;
    for (int x = 0; x < W; ++x) {
      near[static_cast<std::size_t>(x)] = (above[x] >= 1) | (here[x] >= 1) | (below[x] >= 1);
    }
    for (int x = 1; x <= W - 2; ++x) {
      if (mask_at(x, y) != 0) continue;
      if (!(near[static_cast<std::size_t>(x - 1)] | near[static_cast<std::size_t>(x)] |
            near[static_cast<std::size_t>(x + 1)])) {
        continue;
      }
      for (int ch = 0; ch < 3; ++ch) {
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) sum += pixel(x + dx, y + dy)[ch];
        }
        pixel(x, y)[ch] = static_cast<std::uint8_t>(sum / 9);
      }
    }
  }
}

}  // namespace portrait
