/*
 * Turns picture samples into scaled wavelet coefficients whose segments follow an object mask, and
 * separately computes how that mask decomposes. Each level works in place on the top-left block
 * left by the previous level, first along rows, then along columns. For a line, ForwardLine cuts
 * the mask into runs of 1s and has ForwardSegment lift each one, then SplitMaskLine rearranges the
 * mask to match the new low and high halves. Samples must be transformed before their mask line is
 * split, because the runs are defined on unsplit positions.
 */
#include "tests/portrait/encoder/wavelet_encoder.h"

#include <cmath>
#include <cstdlib>

namespace portrait_enc {

namespace {

constexpr double kInvHigh = 1.41421;  // the inverse multiplies high values by this
constexpr double kInvLow = 0.7071;    // and low values by this
// These values mark a high slot whose isolated sample was moved to the low half. They differ from
// 1, so a marked slot joins no run in the column pass.
constexpr std::int32_t kMarkR = 0x80, kMarkC = 0x81, kMarkRC = 0x82;

// The integer k whose inverse scaling round(k x factor) comes nearest to v.
std::int32_t PreScale(std::int32_t v, double factor) {
  // The division is only a first guess, so the neighbours are tried too, and ties go to the
  // smaller magnitude. With factor 0.7071 and v = 4, both 5 and 6 round back to 4, and 5 wins.
  // With 1.41421 some values cannot be reached: for v = 2, k = 1 gives 1 and k = 2 gives 3, so 1
  // is returned.
  const auto guess = static_cast<std::int32_t>(std::lround(v / factor));
  std::int32_t best = guess;
  std::int64_t best_err = std::llabs(static_cast<std::int64_t>(RoundScaledEnc(guess, factor)) - v);
  for (std::int32_t k = guess - 2; k <= guess + 2; ++k) {
    const std::int64_t err = std::llabs(static_cast<std::int64_t>(RoundScaledEnc(k, factor)) - v);
    if (err < best_err || (err == best_err && std::abs(k) < std::abs(best))) {
      best = k;
      best_err = err;
    }
  }
  return best;
}

// Splits a line of n values into even (first half) and odd (second half)
// positions, then marks isolated samples with rule R (row) or C (column).
void SplitMaskLine(std::vector<std::int32_t>& line, bool column, RuleCReading reading) {
  // The length must be even, or the last position would be lost. PaddedGeometry ensures this by
  // making both sides multiples of 2^levels.
  const int n = static_cast<int>(line.size());
  const int half = n / 2;
  std::vector<std::int32_t> out(line.size());
  for (int k = 0; k < half; ++k) {
    out[static_cast<std::size_t>(k)] = line[static_cast<std::size_t>(2 * k)];
    out[static_cast<std::size_t>(half + k)] = line[static_cast<std::size_t>(2 * k + 1)];
  }
  // Runs are searched in the untouched input while changes go to out, so a moved sample cannot
  // alter the detection of later runs.
  for (int i = 0; i < n;) {
    if (line[static_cast<std::size_t>(i)] != 1) {
      ++i;
      continue;
    }
    int e = i;
    while (e < n && line[static_cast<std::size_t>(e)] == 1) ++e;
    if (e - i == 1) {
      const std::size_t j = static_cast<std::size_t>(i >> 1);
      std::int32_t& low = out[j];
      std::int32_t& high = out[j + static_cast<std::size_t>(half)];
      if (!column) {
        // A low slot of 0 means the isolated sample sat on an odd position. At an even position
        // the low slot already holds the 1, and a 2 there is left alone.
        if (low == 0) {
          low = 1;
          high = kMarkR;
        }
      } else {
        const bool marked = low == 0 || low == kMarkR;
        if (low == 0) high = kMarkC;
        else if (low == kMarkR) high = kMarkRC;
        if (reading == RuleCReading::kAlways || marked) low = 1;
      }
    }
    i = e;
  }
  line = out;
}

// Forward 1-D transform of a line with its (pre-split) mask: every run of 1s
// is a segment; positions outside runs give 0.
std::vector<std::int32_t> ForwardLine(const std::vector<std::int32_t>& x,
                                      const std::vector<std::int32_t>& m) {
  const int n = static_cast<int>(x.size());
  const int half = n / 2;
  std::vector<std::int32_t> out(x.size(), 0);
  std::vector<std::int32_t> lo, hi;
  // Mask values other than 1, markers included, separate runs just as 0 does.
  for (int s = 0; s < n;) {
    if (m[static_cast<std::size_t>(s)] != 1) {
      ++s;
      continue;
    }
    int e = s;
    while (e < n && m[static_cast<std::size_t>(e)] == 1) ++e;
    const int len = e - s;
    ForwardSegment(&x[static_cast<std::size_t>(s)], len, s % 2, lo, hi);
    // A lone sample goes to the low half even from an odd position. That slot is free, because its
    // even neighbour is not in a run.
    if (len == 1) {
      out[static_cast<std::size_t>(s >> 1)] = lo[0];
    } else {
      // The offsets are the first even and first odd position at or after s, halved. A run over
      // positions 3 to 6 puts its lows at 2 and 3 and its highs at half + 1 and half + 2.
      for (std::size_t k = 0; k < lo.size(); ++k) out[static_cast<std::size_t>((s + 1) >> 1) + k] = lo[k];
      for (std::size_t k = 0; k < hi.size(); ++k)
        out[static_cast<std::size_t>(half + (s >> 1)) + k] = hi[k];
    }
    s = e;
  }
  return out;
}

}  // namespace

std::int32_t RoundScaledEnc(std::int32_t sample, double k) {
  const double v = static_cast<double>(sample) * k;
  // The cast truncates towards zero, so the half must carry the sign of v: -2.5 becomes -3.
  return static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
}

Geometry PaddedGeometry(int shape_mode, int levels) {
  // For shape mode 1 this rounds up to a multiple of 2^levels: three levels give 104 x 128. Mode 2
  // adds one more block, giving 112 x 136. If t wraps to 0, as in mode 2 with seven levels, both
  // sides become 0.
  const int t = (shape_mode << levels) & 0xFF;
  auto pad = [&](int n) { return ((((n + t - 1) & 0xFF) >> levels) << levels) & 0xFF; };
  return {pad(102), pad(126), levels};
}

std::vector<std::int32_t> DecomposeMaskEnc(const std::vector<std::int32_t>& mask, const Geometry& g,
                                           RuleCReading reading) {
  std::vector<std::int32_t> d = mask;
  const std::size_t W = static_cast<std::size_t>(g.width);
  // Rows must come before columns, since the column rule looks for the row marker to form the
  // combined one. Bands outside the current w x h block keep their values from earlier levels.
  for (int l = 1; l <= g.levels; ++l) {
    const int w = g.width >> (l - 1), h = g.height >> (l - 1);
    for (int y = 0; y < h; ++y) {
      std::vector<std::int32_t> line(d.begin() + static_cast<std::ptrdiff_t>(y * W),
                                     d.begin() + static_cast<std::ptrdiff_t>(y * W + static_cast<std::size_t>(w)));
      SplitMaskLine(line, false, reading);
      std::copy(line.begin(), line.end(), d.begin() + static_cast<std::ptrdiff_t>(y * W));
    }
    for (int x = 0; x < w; ++x) {
      std::vector<std::int32_t> line(static_cast<std::size_t>(h));
      for (int y = 0; y < h; ++y) line[static_cast<std::size_t>(y)] = d[y * W + static_cast<std::size_t>(x)];
      SplitMaskLine(line, true, reading);
      for (int y = 0; y < h; ++y) d[y * W + static_cast<std::size_t>(x)] = line[static_cast<std::size_t>(y)];
    }
  }
  return d;
}

void ForwardSegment(const std::int32_t* x, int len, int parity, std::vector<std::int32_t>& lo,
                    std::vector<std::int32_t>& hi) {
  lo.clear();
  hi.clear();
  if (len == 1) {
    lo.push_back(PreScale(x[0], kInvLow));
    return;
  }
  // Interior steps stop at h - 1, leaving the run's ends to the separate edge formulas. Those
  // amount to mirroring the missing neighbour, so no sample outside the run is read.
  const int h = (len - 1) >> 1;
  const bool even = len % 2 == 0;
  const int q = len / 2;
  if (parity == 0) {
    // Low-pass on even positions, high-pass on odd ones.
    hi.resize(static_cast<std::size_t>(q));
    lo.resize(static_cast<std::size_t>(len - q));
    // All highs are computed before the lows that use them. For 10, 12, 14, 20 the highs are 0 and
    // 6, and the lows are 10 and 14 + ((0 + 6 + 2) >> 2) = 16.
    for (int i = 0; i < q; ++i) {
      if (2 * i + 2 < len) {
        hi[i] = x[2 * i + 1] - ((x[2 * i] + x[2 * i + 2]) >> 1);
      } else {
        hi[i] = x[2 * i + 1] - x[2 * i];
      }
    }
    lo[0] = x[0] + ((hi[0] + 1) >> 1);
    for (int i = 1; i <= h - 1; ++i) lo[i] = x[2 * i] + ((hi[i - 1] + hi[i] + 2) >> 2);
    if (len > 2) {
      if (even) {
        lo[q - 1] = x[len - 2] + ((hi[q - 2] + hi[q - 1] + 2) >> 2);
      } else {
        lo[q] = x[len - 1] + ((hi[q - 1] + 1) >> 1);
      }
    }
  } else {
    // High-pass on the run's even positions, low-pass on its odd ones.
    hi.resize(static_cast<std::size_t>(len - q));
    lo.resize(static_cast<std::size_t>(q));
    hi[0] = x[0] - x[1];
    for (int i = 1; i <= h - 1; ++i) hi[i] = x[2 * i] - ((x[2 * i - 1] + x[2 * i + 1]) >> 1);
    if (len > 2) {
      if (even) {
        hi[q - 1] = x[len - 2] - ((x[len - 3] + x[len - 1]) >> 1);
      } else {
        hi[q] = x[len - 1] - x[len - 2];
      }
    }
    for (int i = 0; i <= h - 1; ++i) lo[i] = x[2 * i + 1] + ((hi[i] + hi[i + 1] + 2) >> 2);
    if (even) lo[q - 1] = x[len - 1] + ((hi[q - 1] + 1) >> 1);
  }
  // Scaling comes last because the lows are built from unscaled highs. Runs of two keep their
  // plain lifted values, whereas a single sample was already scaled above.
  if (len > 2) {
    for (std::int32_t& v : lo) v = PreScale(v, kInvLow);
    for (std::int32_t& v : hi) v = PreScale(v, kInvHigh);
  }
}

std::vector<std::int32_t> ForwardTransform(const std::vector<std::int32_t>& samples,
                                           const std::vector<std::int32_t>& object_mask,
                                           const Geometry& g) {
  const std::size_t W = static_cast<std::size_t>(g.width);
  std::vector<std::int32_t> plane = samples;
  std::vector<std::int32_t> m(object_mask.size());
  // Both regions become 1, so a border between them does not split a run. With no 2 left, the two
  // readings of rule C give the same result here.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = object_mask[i] > 0 ? 1 : 0;
  for (int l = 1; l <= g.levels; ++l) {
    const int w = g.width >> (l - 1), h = g.height >> (l - 1);
    for (int y = 0; y < h; ++y) {
      const auto row = static_cast<std::ptrdiff_t>(y * W);
      std::vector<std::int32_t> x(plane.begin() + row, plane.begin() + row + w);
      std::vector<std::int32_t> mk(m.begin() + row, m.begin() + row + w);
      const std::vector<std::int32_t> out = ForwardLine(x, mk);
      SplitMaskLine(mk, false, RuleCReading::kAlways);
      std::copy(out.begin(), out.end(), plane.begin() + row);
      std::copy(mk.begin(), mk.end(), m.begin() + row);
    }
    for (int xcol = 0; xcol < w; ++xcol) {
      std::vector<std::int32_t> x(static_cast<std::size_t>(h)), mk(static_cast<std::size_t>(h));
      for (int y = 0; y < h; ++y) {
        x[static_cast<std::size_t>(y)] = plane[y * W + static_cast<std::size_t>(xcol)];
        mk[static_cast<std::size_t>(y)] = m[y * W + static_cast<std::size_t>(xcol)];
      }
      // The column runs come from the mask as the row pass left it, so lone samples moved into the
      // low half take part here at their new place.
      const std::vector<std::int32_t> out = ForwardLine(x, mk);
      SplitMaskLine(mk, true, RuleCReading::kAlways);
      for (int y = 0; y < h; ++y) {
        plane[y * W + static_cast<std::size_t>(xcol)] = out[static_cast<std::size_t>(y)];
        m[y * W + static_cast<std::size_t>(xcol)] = mk[static_cast<std::size_t>(y)];
      }
    }
  }
  return plane;
}

}  // namespace portrait_enc
