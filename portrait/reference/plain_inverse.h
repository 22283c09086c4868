// The 2-D inverse transform written straight from its steps (Inverse1D on
// every column, then every row, of each level; clipping; sample plane): the
// reference the fast inverse is compared with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "portrait/portrait.h"
#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"

namespace portrait::reference {

// The inverse transform from a given decomposed mask, written straight from
// its steps. `coefficients` receives the clipped samples inside the picture,
// `samples` their low byte where object_mask > 0, else 0.
inline void PlainInverse(std::vector<std::int32_t>& coefficients,
                         const std::vector<std::int32_t>& decomposed,
                         const std::vector<std::int32_t>& object_mask, portrait::PlaneGeometry g,
                         std::vector<std::uint8_t>& samples) {
  const std::size_t W = static_cast<std::size_t>(g.width), H = static_cast<std::size_t>(g.height);
  std::vector<std::int32_t> m = decomposed;
  std::vector<std::int32_t> r(W * H);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = m[i] > 0 ? coefficients[i] : 0;
  std::vector<std::int32_t> values(std::max(W, H)), line(values.size());
  for (int l = g.levels; l >= 1; --l) {
    const std::size_t w = W >> (l - 1), h = H >> (l - 1);
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t y = 0; y < h; ++y) {
        values[y] = r[y * W + x];
        line[y] = m[y * W + x];
      }
      portrait::Inverse1D(std::span(values).first(h), std::span(line).first(h), true);
      for (std::size_t y = 0; y < h; ++y) {
        r[y * W + x] = values[y];
        m[y * W + x] = line[y];
      }
    }
    for (std::size_t y = 0; y < h; ++y) {
      portrait::Inverse1D(std::span(r).subspan(y * W, w), std::span(m).subspan(y * W, w), false);
    }
  }
  for (std::size_t y = 0; y < std::min<std::size_t>(H, portrait::kPictureHeight); ++y) {
    for (std::size_t x = 0; x < std::min<std::size_t>(W, portrait::kPictureWidth); ++x) {
      coefficients[y * W + x] = std::clamp(r[y * W + x], 0, 255);
    }
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = object_mask[i] > 0 ? static_cast<std::uint8_t>(coefficients[i] & 0xFF) : 0;
  }
}

}  // namespace portrait::reference
