#include "portrait/mask.h"

#include <algorithm>

#include "portrait/plane_columns.h"

namespace portrait {

namespace {

// Splits n values (n even) into even positions (first half) and odd
// positions (second half), then marks isolated samples: a run of exactly one
// value 1 at i (before the split) is looked at through j = i >> 1.
void SplitAndMark(const std::int32_t* in, std::int32_t* out, int n, bool column) {
  const int half = n / 2;
  for (int k = 0; k < half; ++k) {
    out[k] = in[2 * k];
    out[half + k] = in[2 * k + 1];
  }
  int i = 0;
  while (i < n) {
    if (in[i] != 1) {
      ++i;
      continue;
    }
    const int start = i;
    while (i < n && in[i] == 1) ++i;
    if (i - start != 1) continue;
    const int j = start >> 1;
    if (!column) {
      // Rule R: an odd isolated sample moves to the low half.
      if (out[j] == 0) {
        out[j] = 1;
        out[j + half] = kMarkRow;
      }
    } else {
      // Rule C: the high half records what the low position held; the low
      // position then always becomes 1.
      if (out[j] == 0) {
        out[j + half] = kMarkColumn;
      } else if (out[j] == kMarkRow) {
        out[j + half] = kMarkRowColumn;
      }
      out[j] = 1;
    }
  }
}

}  // namespace

std::vector<std::int32_t> DecomposeMask(std::span<const std::int32_t> mask,
                                        PlaneGeometry geometry) {
  const int W = geometry.width, H = geometry.height;
  std::vector<std::int32_t> d(mask.begin(), mask.end());
  d.resize(static_cast<std::size_t>(W) * H, 0);
  std::vector<std::int32_t> in(static_cast<std::size_t>(std::max(W, H)));
  const std::size_t stride = in.size() + 16;  // breaks the power-of-two spacing
  std::vector<std::int32_t> columns(kColumnBatch * stride);
  for (int l = 1; l <= geometry.levels; ++l) {
    const int w = W >> (l - 1), h = H >> (l - 1);
    // A line of zeros splits into zeros and has no run to mark: it is skipped.
    for (int y = 0; y < h; ++y) {
      std::int32_t* row = d.data() + static_cast<std::size_t>(y) * W;
      std::int32_t any = 0;
      for (int x = 0; x < w; ++x) any |= row[x];
      if (any == 0) continue;
      std::copy(row, row + w, in.begin());
      SplitAndMark(in.data(), row, w, false);
    }
    for (int x0 = 0; x0 < w; x0 += static_cast<int>(kColumnBatch)) {
      const std::size_t count = std::min<std::size_t>(kColumnBatch, static_cast<std::size_t>(w - x0));
      GatherColumns(d.data(), static_cast<std::size_t>(W), static_cast<std::size_t>(x0), count,
                    static_cast<std::size_t>(h), columns.data(), stride);
      for (std::size_t k = 0; k < count; ++k) {
        std::int32_t* column = columns.data() + k * stride;
        std::int32_t any = 0;
        for (int y = 0; y < h; ++y) any |= column[y];
        if (any == 0) continue;
        std::copy(column, column + h, in.begin());
        SplitAndMark(in.data(), column, h, true);
      }
      ScatterColumns(columns.data(), stride, static_cast<std::size_t>(x0), count,
                     static_cast<std::size_t>(h), d.data(), static_cast<std::size_t>(W));
    }
  }
  return d;
}

}  // namespace portrait
