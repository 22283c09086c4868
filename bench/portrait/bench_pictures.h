// Records and pictures of the portrait benchmark: whole portraits written by
// the test encoder, and a record decoded back to RGB (the picture the peer
// codecs are given).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "portrait/portrait.h"
#include "tests/portrait/encoder/record_writer.h"

namespace portrait_bench {

// Variant 0 smooth, 1 whole picture object, 2 textured, 3 two regions.
inline std::vector<std::uint8_t> EncodedPortrait(int variant) {
  using Rgb3 = std::array<std::uint8_t, 3>;
  portrait_enc::PortraitSpec spec;
  spec.levels = 4 + variant % 3;
  spec.header_shape_mode = variant == 3 ? 2 : 1;
  spec.region_rows = variant == 3 ? 14 : 0;
  spec.background = {30, 120, 200};
  std::mt19937 rng(100 + static_cast<unsigned>(variant));
  const std::size_t n = static_cast<std::size_t>(portrait::kPictureWidth) * portrait::kPictureHeight;
  spec.rgb.resize(n);
  if (variant != 1) spec.object.assign(n, 0);  // variant 1: the whole picture is object
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * portrait::kPictureWidth + x;
      const int noise = variant == 2 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 6);
      spec.rgb[at] = Rgb3{static_cast<std::uint8_t>(70 + x + noise),
                          static_cast<std::uint8_t>(50 + y / 2 + noise),
                          static_cast<std::uint8_t>(180 - y / 2)};
      if (variant == 1) continue;
      const double dx = x - 51.0, dy = y - 46.0;
      const bool head = dx * dx / (27.0 * 27.0) + dy * dy / (34.0 * 34.0) <= 1.0;
      const bool shoulders = y >= 80 && std::abs(x - 51) <= 20 + (y - 80);
      spec.object[at] = head || shoulders ? 1 : 0;
    }
  }
  const auto encoded = portrait_enc::EncodePortrait(spec);
  return encoded ? encoded->record : std::vector<std::uint8_t>();
}

// A record as our decoder renders it: 102 x 126 pixels, R, G, B, top row
// first. Empty when the record does not decode.
inline std::vector<std::uint8_t> DecodedRgb(const std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  if (record.empty() || portrait::DecodePortrait(record, bmp) != portrait::DecodeStatus::kOk) return {};
  constexpr int w = portrait::kPictureWidth, h = portrait::kPictureHeight;
  constexpr std::size_t stride = (3 * w + 3) & ~3u;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = bmp.data() + 54 + stride * static_cast<std::size_t>(h - 1 - y);
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      px[0] = row[3 * x + 2];
      px[1] = row[3 * x + 1];
      px[2] = row[3 * x];
    }
  }
  return rgb;
}

}  // namespace portrait_bench
