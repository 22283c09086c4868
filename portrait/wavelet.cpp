#include "portrait/wavelet.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace portrait {

namespace {

// Samples of a damaged record may grow beyond 32 bits through the lifting
// steps; they saturate instead of wrapping (a valid record never gets there).
std::int32_t Saturate(std::int64_t v) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, kMin, kMax));
}

using I64 = std::int64_t;

struct LineScratch {
  std::vector<std::int32_t> in;
  std::vector<std::int32_t> rebuilt;
};

void Inverse1DWith(std::span<std::int32_t> values, std::span<std::int32_t> mask, bool vertical,
                   LineScratch& scratch);

}  // namespace

std::int32_t RoundScaled(std::int32_t sample, double k) {
  const double v = static_cast<double>(sample) * k;
  double r;
  if (v < 0) {
    r = v - 0.5;
  } else {
    r = v + 0.5;
  }
  // |r| < 2^33 here, so the truncation toward zero is exact and defined.
  return Saturate(static_cast<I64>(r));
}

void InverseLifting53(std::int32_t* out, std::int32_t* lo, std::int32_t* hi, int parity,
                      int len) {
  if (len <= 0) return;
  if (len == 1) {
    out[0] = RoundScaled(lo[0], kLowScale);
    return;
  }
  const int h = (len - 1) >> 1;
  const bool even = (len & 1) == 0;
  for (int i = 0; i < h; ++i) {
    hi[i] = RoundScaled(hi[i], kHighScale);
    lo[i] = RoundScaled(lo[i], kLowScale);
  }
  if (len > 2) {
    if (even) {
      hi[len / 2 - 1] = RoundScaled(hi[len / 2 - 1], kHighScale);
      lo[len / 2 - 1] = RoundScaled(lo[len / 2 - 1], kLowScale);
    } else if (parity == 1) {
      hi[len >> 1] = RoundScaled(hi[len >> 1], kHighScale);
    } else {
      lo[len >> 1] = RoundScaled(lo[len >> 1], kLowScale);
    }
  }

  if (parity == 1) {
    if (even) out[len - 1] = Saturate(I64{lo[len / 2 - 1]} - ((I64{hi[len / 2 - 1]} + 1) >> 1));
    for (int i = 0; i < h; ++i) {
      out[2 * i + 1] = Saturate(I64{lo[i]} - ((I64{hi[i]} + hi[i + 1] + 2) >> 2));
    }
    if (len > 2) {
      if (even) {
        out[len - 2] = Saturate(I64{hi[len / 2 - 1]} + ((I64{out[len - 3]} + out[len - 1]) >> 1));
      } else {
        out[len - 1] = Saturate(I64{out[len - 2]} + hi[len >> 1]);
      }
    }
    for (int i = 1; i < h; ++i) {
      out[2 * i] = Saturate(I64{hi[i]} + ((I64{out[2 * i - 1]} + out[2 * i + 1]) >> 1));
    }
    out[0] = Saturate(I64{out[1]} + hi[0]);
  } else {
    if (len > 2) {
      if (even) {
        out[len - 2] =
            Saturate(I64{lo[len / 2 - 1]} - ((I64{hi[len / 2 - 2]} + hi[len / 2 - 1] + 2) >> 2));
      } else {
        out[len - 1] = Saturate(I64{lo[len >> 1]} - ((I64{hi[(len >> 1) - 1]} + 1) >> 1));
      }
    }
    for (int i = 1; i < h; ++i) {
      out[2 * i] = Saturate(I64{lo[i]} - ((I64{hi[i - 1]} + hi[i] + 2) >> 2));
    }
    out[0] = Saturate(I64{lo[0]} - ((I64{hi[0]} + 1) >> 1));
    if (even) out[len - 1] = Saturate(I64{hi[len / 2 - 1]} + out[len - 2]);
    for (int i = 0; i < h; ++i) {
      out[2 * i + 1] = Saturate(I64{hi[i]} + ((I64{out[2 * i]} + out[2 * i + 2]) >> 1));
    }
  }
}

void Inverse1D(std::span<std::int32_t> values, std::span<std::int32_t> mask, bool vertical) {
  LineScratch scratch;
  Inverse1DWith(values, mask, vertical, scratch);
}

namespace {

void Inverse1DWith(std::span<std::int32_t> values, std::span<std::int32_t> mask, bool vertical,
                   LineScratch& scratch) {
  const std::size_t n = std::min(values.size(), mask.size()) & ~std::size_t{1};
  const std::size_t half = n / 2;
  scratch.in.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  scratch.rebuilt.resize(n);
  std::vector<std::int32_t>& in = scratch.in;
  std::vector<std::int32_t>& rebuilt = scratch.rebuilt;
  for (std::size_t k = 0; k < half; ++k) {
    std::int32_t low = mask[k];
    std::int32_t high = mask[half + k];
    if (vertical) {
      if (high == kMarkColumn) {
        low = 0;
        high = 1;
      } else if (high == kMarkRowColumn) {
        low = kMarkRow;
        high = 1;
      }
    } else if (high == kMarkRow) {
      low = 0;
      high = 1;
    }
    rebuilt[2 * k] = low;
    rebuilt[2 * k + 1] = high;
  }
  // Positions outside runs of 1 become 0; each run goes through the segment
  // inverse.
  std::size_t i = 0;
  while (i < n) {
    if (rebuilt[i] != 1) {
      values[i] = 0;
      ++i;
      continue;
    }
    const std::size_t s = i;
    while (i < n && rebuilt[i] == 1) ++i;
    const std::size_t len = i - s;
    const std::size_t low_at = len == 1 ? s >> 1 : (s + 1) >> 1;
    const std::size_t high_at = half + (s >> 1);
    InverseLifting53(values.data() + s, in.data() + low_at, in.data() + high_at,
                     static_cast<int>(s & 1), static_cast<int>(len));
  }
  std::copy(rebuilt.begin(), rebuilt.begin() + static_cast<std::ptrdiff_t>(n), mask.begin());
}

}  // namespace

std::vector<std::int32_t> DecomposeObjectMask(std::span<const std::int32_t> object_mask,
                                              PlaneGeometry g) {
  std::vector<std::int32_t> two_valued(object_mask.size());
  for (std::size_t i = 0; i < object_mask.size(); ++i) two_valued[i] = object_mask[i] > 0 ? 1 : 0;
  return DecomposeMask(two_valued, g);
}

void InverseTransform(std::span<std::int32_t> coefficients,
                      std::span<const std::int32_t> object_mask, PlaneGeometry g,
                      std::span<std::uint8_t> samples) {
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) * std::max(g.height, 0);
  if (g.width <= 0 || g.height <= 0 || object_mask.size() < n || g.levels < 0 || g.levels > 15) {
    return;
  }
  InverseTransformDecomposed(coefficients, object_mask,
                             DecomposeObjectMask(object_mask.first(n), g), g, samples);
}

void InverseTransformDecomposed(std::span<std::int32_t> coefficients,
                                std::span<const std::int32_t> object_mask,
                                std::span<const std::int32_t> decomposed, PlaneGeometry g,
                                std::span<std::uint8_t> samples) {
  const int W = g.width, H = g.height;
  const std::size_t n = static_cast<std::size_t>(std::max(W, 0)) * std::max(H, 0);
  if (W <= 0 || H <= 0 || coefficients.size() < n || object_mask.size() < n ||
      decomposed.size() < n || samples.size() < n || g.levels < 0 || g.levels > 15) {
    return;
  }
  std::vector<std::int32_t> m(decomposed.begin(), decomposed.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::int32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = m[i] > 0 ? coefficients[i] : 0;

  std::vector<std::int32_t> line(static_cast<std::size_t>(std::max(W, H)));
  std::vector<std::int32_t> line_mask(line.size());
  LineScratch scratch;
  for (int l = g.levels; l >= 1; --l) {
    const int w = W >> (l - 1), h = H >> (l - 1);
    // A line whose mask is all 0 holds only zeros (R is 0 wherever M is 0,
    // before and after every 1-D step) and stays as it is.
    for (int x = 0; x < w; ++x) {
      bool any = false;
      for (int y = 0; y < h; ++y) {
        const std::int32_t v = m[static_cast<std::size_t>(y) * W + x];
        line_mask[static_cast<std::size_t>(y)] = v;
        any |= v != 0;
      }
      if (!any) continue;
      for (int y = 0; y < h; ++y) line[static_cast<std::size_t>(y)] = r[static_cast<std::size_t>(y) * W + x];
      Inverse1DWith(std::span(line).first(static_cast<std::size_t>(h)),
                    std::span(line_mask).first(static_cast<std::size_t>(h)), true, scratch);
      for (int y = 0; y < h; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * W + x;
        r[at] = line[static_cast<std::size_t>(y)];
        m[at] = line_mask[static_cast<std::size_t>(y)];
      }
    }
    for (int y = 0; y < h; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * W;
      const auto row_mask = m.begin() + static_cast<std::ptrdiff_t>(row);
      if (std::all_of(row_mask, row_mask + w, [](std::int32_t v) { return v == 0; })) continue;
      Inverse1DWith(std::span(r).subspan(row, static_cast<std::size_t>(w)),
                    std::span(m).subspan(row, static_cast<std::size_t>(w)), false, scratch);
    }
  }

  const int rows = std::min(H, kPictureHeight), columns = std::min(W, kPictureWidth);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * W + x;
      coefficients[at] = std::clamp(r[at], 0, 255);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = object_mask[i] > 0 ? static_cast<std::uint8_t>(coefficients[i] & 0xFF) : 0;
  }
}

}  // namespace portrait
