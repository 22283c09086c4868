#include "portrait/wavelet.h"

#include "portrait/plane_columns.h"
#include "portrait/portrait.h"

#include <algorithm>
#include <array>
#include <cmath>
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

// Inputs of a line below this magnitude keep every lifting step inside 32
// bits (scaled values stay below 1.42 x 2^28, every sum below 2^30), so the
// line is computed in 32-bit arithmetic with the very same results as the
// saturating 64-bit form.
constexpr std::uint32_t kNarrowBound = std::uint32_t{1} << 28;

// Arithmetic of the segment inverse: 64-bit with saturation (any input), or
// plain 32-bit (inputs below kNarrowBound).
template <typename T>
std::int32_t Narrow(T v) {
  if constexpr (sizeof(T) == sizeof(std::int64_t)) {
    return Saturate(v);
  } else {
    return v;
  }
}

// sample x k rounded half away from zero, before saturation: v - 0.5 below
// 0, else v + 0.5, truncated. Adding copysign(0.5, v) is that very sum (for
// v = -0 it gives -0.5, which truncates to 0 as +0.5 does), without a branch
// on the sign, which is unpredictable on wavelet data.
inline std::int64_t RoundScaledWide(std::int32_t sample, double k) {
  const double v = static_cast<double>(sample) * k;
  // |v + 0.5| < 2^33 here, so the truncation toward zero is exact and defined.
  return static_cast<std::int64_t>(v + std::copysign(0.5, v));
}

// RoundScaled in the arithmetic T: saturating for 64-bit, plain for the
// 32-bit form, whose samples lie below kNarrowBound so the result always fits.
template <typename T>
std::int32_t Scale(std::int32_t sample, double k) {
  if constexpr (sizeof(T) == sizeof(std::int64_t)) {
    return Saturate(RoundScaledWide(sample, k));
  } else {
    const double v = static_cast<double>(sample) * k;
    return static_cast<std::int32_t>(v + std::copysign(0.5, v));
  }
}

// Step 2 of the segment inverse (len >= 2): the scaling in place.
template <typename T>
void ScaleSegment(std::int32_t* lo, std::int32_t* hi, int parity, int len) {
  const int h = (len - 1) >> 1;
  const bool even = (len & 1) == 0;
  for (int i = 0; i < h; ++i) {
    hi[i] = Scale<T>(hi[i], kHighScale);
    lo[i] = Scale<T>(lo[i], kLowScale);
  }
  if (len > 2) {
    if (even) {
      hi[len / 2 - 1] = Scale<T>(hi[len / 2 - 1], kHighScale);
      lo[len / 2 - 1] = Scale<T>(lo[len / 2 - 1], kLowScale);
    } else if (parity == 1) {
      hi[len >> 1] = Scale<T>(hi[len >> 1], kHighScale);
    } else {
      lo[len >> 1] = Scale<T>(lo[len >> 1], kLowScale);
    }
  }
}

template <typename T>
void Lifting53(std::int32_t* out, std::int32_t* lo, std::int32_t* hi, int parity, int len) {
  if (len <= 0) return;
  if (len == 1) {
    out[0] = Scale<T>(lo[0], kLowScale);
    return;
  }
  const int h = (len - 1) >> 1;
  const bool even = (len & 1) == 0;
  ScaleSegment<T>(lo, hi, parity, len);

  if (parity == 1) {
    if (even) out[len - 1] = Narrow<T>(T{lo[len / 2 - 1]} - ((T{hi[len / 2 - 1]} + 1) >> 1));
    for (int i = 0; i < h; ++i) {
      out[2 * i + 1] = Narrow<T>(T{lo[i]} - ((T{hi[i]} + hi[i + 1] + 2) >> 2));
    }
    if (len > 2) {
      if (even) {
        out[len - 2] =
            Narrow<T>(T{hi[len / 2 - 1]} + ((T{out[len - 3]} + out[len - 1]) >> 1));
      } else {
        out[len - 1] = Narrow<T>(T{out[len - 2]} + hi[len >> 1]);
      }
    }
    for (int i = 1; i < h; ++i) {
      out[2 * i] = Narrow<T>(T{hi[i]} + ((T{out[2 * i - 1]} + out[2 * i + 1]) >> 1));
    }
    out[0] = Narrow<T>(T{out[1]} + hi[0]);
  } else {
    if (len > 2) {
      if (even) {
        out[len - 2] = Narrow<T>(T{lo[len / 2 - 1]} -
                                 ((T{hi[len / 2 - 2]} + hi[len / 2 - 1] + 2) >> 2));
      } else {
        out[len - 1] = Narrow<T>(T{lo[len >> 1]} - ((T{hi[(len >> 1) - 1]} + 1) >> 1));
      }
    }
    for (int i = 1; i < h; ++i) {
      out[2 * i] = Narrow<T>(T{lo[i]} - ((T{hi[i - 1]} + hi[i] + 2) >> 2));
    }
    out[0] = Narrow<T>(T{lo[0]} - ((T{hi[0]} + 1) >> 1));
    if (even) out[len - 1] = Narrow<T>(T{hi[len / 2 - 1]} + out[len - 2]);
    for (int i = 0; i < h; ++i) {
      out[2 * i + 1] = Narrow<T>(T{hi[i]} + ((T{out[2 * i]} + out[2 * i + 2]) >> 1));
    }
  }
}

// Longest segment the split form serves from its stack arrays.
constexpr int kSplitMaxLength = 512;

// Lifting53<int32_t> written as separate passes: the samples of even
// positions e[i] = out[2i] (i = 0 .. h) and of odd positions o[i] =
// out[2i + 1] (i < h) are computed in contiguous arrays, each from the values
// the step order gives it (the odd ones first for p = 1, the even ones first
// for p = 0), then interleaved; an even length adds out[len - 1]. The
// expressions are those of Lifting53, so the results are the same.
void Lifting53Split(std::int32_t* out, std::int32_t* lo, std::int32_t* hi, int parity, int len) {
  if (len <= 0) return;
  if (len == 1 || len > kSplitMaxLength) {
    Lifting53<std::int32_t>(out, lo, hi, parity, len);
    return;
  }
  const int h = (len - 1) >> 1;
  const bool even = (len & 1) == 0;
  ScaleSegment<std::int32_t>(lo, hi, parity, len);
  std::array<std::int32_t, kSplitMaxLength / 2 + 1> e;
  std::array<std::int32_t, kSplitMaxLength / 2 + 1> o;
  std::int32_t last = 0;  // out[len - 1] for an even length
  if (parity == 1) {
    if (even) last = lo[len / 2 - 1] - ((hi[len / 2 - 1] + 1) >> 1);
    for (int i = 0; i < h; ++i) o[i] = lo[i] - ((hi[i] + hi[i + 1] + 2) >> 2);
    if (len > 2) {
      // out[len - 2] (even) or out[len - 1] (odd), both position 2h.
      e[h] = even ? hi[len / 2 - 1] + ((o[h - 1] + last) >> 1) : o[h - 1] + hi[len >> 1];
    }
    for (int i = 1; i < h; ++i) e[i] = hi[i] + ((o[i - 1] + o[i]) >> 1);
    e[0] = (h >= 1 ? o[0] : last) + hi[0];
  } else {
    if (len > 2) {
      e[h] = even ? lo[len / 2 - 1] - ((hi[len / 2 - 2] + hi[len / 2 - 1] + 2) >> 2)
                  : lo[len >> 1] - ((hi[(len >> 1) - 1] + 1) >> 1);
    }
    for (int i = 1; i < h; ++i) e[i] = lo[i] - ((hi[i - 1] + hi[i] + 2) >> 2);
    e[0] = lo[0] - ((hi[0] + 1) >> 1);
    if (even) last = hi[len / 2 - 1] + e[h];
    for (int i = 0; i < h; ++i) o[i] = hi[i] + ((e[i] + e[i + 1]) >> 1);
  }
  for (int i = 0; i < h; ++i) {
    out[2 * i] = e[i];
    out[2 * i + 1] = o[i];
  }
  out[2 * h] = e[h];
  if (even) out[len - 1] = last;
}

// Step 1 of the 1-D inverse: the rebuilt mask of n (even) values.
void RebuildMask(const std::int32_t* mask, std::size_t n, bool vertical, std::int32_t* rebuilt) {
  const std::size_t half = n / 2;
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
}

// Calls run(start, length) for every run of 1s of the rebuilt mask.
template <typename F>
void ForEachRun(const std::int32_t* rebuilt, std::size_t n, F&& run) {
  std::size_t i = 0;
  while (i < n) {
    if (rebuilt[i] != 1) {
      ++i;
      continue;
    }
    const std::size_t s = i;
    while (i < n && rebuilt[i] == 1) ++i;
    run(s, i - s);
  }
}

// Step 3 of the 1-D inverse for one run: its low and high values in `in`
// (scaled there in place), its samples written to out[s .. s+len-1].
template <typename T>
void InverseRun(std::int32_t* out, std::int32_t* in, std::size_t half, std::size_t s,
                std::size_t len) {
  const std::size_t low_at = len == 1 ? s >> 1 : (s + 1) >> 1;
  const std::size_t high_at = half + (s >> 1);
  if constexpr (sizeof(T) == sizeof(std::int64_t)) {
    Lifting53<T>(out + s, in + low_at, in + high_at, static_cast<int>(s & 1),
                 static_cast<int>(len));
  } else {
    Lifting53Split(out + s, in + low_at, in + high_at, static_cast<int>(s & 1),
                   static_cast<int>(len));
  }
}

// True when every value lies strictly between -kNarrowBound and
// kNarrowBound; one unsigned compare per value, so the loop vectorises.
bool FitsNarrow(const std::int32_t* in, std::size_t n) {
  std::uint32_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    outside |= static_cast<std::uint32_t>(in[i]) + (kNarrowBound - 1) >= 2 * kNarrowBound - 1;
  }
  return outside == 0;
}

// The largest magnitude of n values.
std::uint64_t MaxMagnitude(const std::int32_t* values, std::size_t n) {
  std::int32_t low = 0, high = 0;  // 32-bit, so that the loop vectorises
  for (std::size_t i = 0; i < n; ++i) {
    low = std::min(low, values[i]);
    high = std::max(high, values[i]);
  }
  return static_cast<std::uint64_t>(std::max(-std::int64_t{low}, std::int64_t{high}));
}

}  // namespace

std::int32_t RoundScaled(std::int32_t sample, double k) {
  return Saturate(RoundScaledWide(sample, k));
}

void InverseLifting53(std::int32_t* out, std::int32_t* lo, std::int32_t* hi, int parity,
                      int len) {
  Lifting53<std::int64_t>(out, lo, hi, parity, len);
}

void Inverse1D(std::span<std::int32_t> values, std::span<std::int32_t> mask, bool vertical) {
  const std::size_t n = std::min(values.size(), mask.size()) & ~std::size_t{1};
  std::vector<std::int32_t> in(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::int32_t> rebuilt(n);
  RebuildMask(mask.data(), n, vertical, rebuilt.data());
  // Positions outside runs of 1 become 0; each run goes through the segment
  // inverse.
  std::fill(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), 0);
  ForEachRun(rebuilt.data(), n, [&](std::size_t s, std::size_t len) {
    InverseRun<std::int64_t>(values.data(), in.data(), n / 2, s, len);
  });
  std::copy(rebuilt.begin(), rebuilt.end(), mask.begin());
}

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
  InverseTransformPlanned(InversePlan(decomposed, g), coefficients, object_mask, samples);
}

InversePlan::InversePlan(std::span<const std::int32_t> decomposed, PlaneGeometry g)
    : geometry_(g) {
  const int W = g.width, H = g.height;
  const std::size_t n = static_cast<std::size_t>(std::max(W, 0)) * std::max(H, 0);
  if (W <= 0 || H <= 0 || W > 0xFFFF || H > 0xFFFF || decomposed.size() < n || g.levels < 0 ||
      g.levels > 15) {
    return;
  }
  valid_ = true;
  decomposed_.assign(decomposed.begin(), decomposed.begin() + static_cast<std::ptrdiff_t>(n));
  // The working mask M evolves the same way for every component.
  std::vector<std::int32_t> m = decomposed_;
  std::vector<std::int32_t> line_mask(static_cast<std::size_t>(std::max(W, H)));
  std::vector<std::int32_t> rebuilt(line_mask.size());
  const std::size_t stride = line_mask.size() + 16;  // breaks the power-of-two spacing
  std::vector<std::int32_t> columns(kColumnBatch * stride);
  // Rebuilds the mask of one line into `rebuilt` and records its runs.
  auto add_line = [&](bool vertical, int index, const std::int32_t* mask, std::size_t length) {
    Line line{vertical, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(length),
              static_cast<std::uint32_t>(runs_.size()), 0};
    RebuildMask(mask, length, vertical, rebuilt.data());
    ForEachRun(rebuilt.data(), length, [&](std::size_t s, std::size_t len) {
      runs_.push_back({static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(len)});
    });
    line.end_run = static_cast<std::uint32_t>(runs_.size());
    lines_.push_back(line);
  };
  for (int l = g.levels; l >= 1; --l) {
    const std::size_t w = static_cast<std::size_t>(W >> (l - 1));
    const std::size_t h = static_cast<std::size_t>(H >> (l - 1));
    for (std::size_t x0 = 0; x0 < w; x0 += kColumnBatch) {
      const std::size_t count = std::min(kColumnBatch, w - x0);
      GatherColumns(m.data(), static_cast<std::size_t>(W), x0, count, h, columns.data(), stride);
      for (std::size_t k = 0; k < count; ++k) {
        std::int32_t* column = columns.data() + k * stride;
        std::int32_t any = 0;
        for (std::size_t y = 0; y < h; ++y) any |= column[y];
        if (any == 0) continue;
        add_line(true, static_cast<int>(x0 + k), column, h);
        std::copy(rebuilt.begin(), rebuilt.begin() + static_cast<std::ptrdiff_t>(h), column);
      }
      ScatterColumns(columns.data(), stride, x0, count, h, m.data(), static_cast<std::size_t>(W));
    }
    for (std::size_t y = 0; y < h; ++y) {
      std::int32_t* row = m.data() + y * W;
      if (std::all_of(row, row + w, [](std::int32_t v) { return v == 0; })) continue;
      add_line(false, static_cast<int>(y), row, w);
      std::copy(rebuilt.begin(), rebuilt.begin() + static_cast<std::ptrdiff_t>(w), row);
    }
  }
}

void InverseTransformPlanned(const InversePlan& plan, std::span<std::int32_t> coefficients,
                             std::span<const std::int32_t> object_mask,
                             std::span<std::uint8_t> samples) {
  const PlaneGeometry g = plan.geometry();
  const std::size_t W = static_cast<std::size_t>(std::max(g.width, 0));
  const std::size_t H = static_cast<std::size_t>(std::max(g.height, 0));
  const std::size_t n = W * H;
  if (!plan.valid() || coefficients.size() < n || object_mask.size() < n || samples.size() < n) {
    return;
  }
  // Working plane R: the coefficients where the decomposed mask is above 0.
  const std::span<const std::int32_t> d = plan.decomposed();
  std::vector<std::int32_t> r(n);
  // (Both sides are read unconditionally so the loops vectorise.)
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t c = coefficients[i];
    r[i] = d[i] > 0 ? c : 0;
  }

  // Each line: its values copied to an input buffer (the runs scale their
  // low and high values there), the samples written to an output buffer, 0
  // outside the runs. A line whose values all lie below kNarrowBound is
  // computed in 32 bits.
  const std::size_t longest = std::max(W, H);
  const std::span<const InversePlan::Run> runs = plan.runs();
  auto inverse_line = [&](const InversePlan::Line& line, std::int32_t* in, std::int32_t* out,
                          bool narrow) {
    // The runs lie in order and each writes exactly its own positions, so
    // only the gaps between them are set to 0.
    const std::size_t len = line.length;
    std::size_t done = 0;
    for (std::uint32_t k = line.first_run; k < line.end_run; ++k) {
      if (runs[k].start > done) std::fill(out + done, out + runs[k].start, 0);
      if (narrow) {
        InverseRun<std::int32_t>(out, in, len / 2, runs[k].start, runs[k].length);
      } else {
        InverseRun<std::int64_t>(out, in, len / 2, runs[k].start, runs[k].length);
      }
      done = static_cast<std::size_t>(runs[k].start) + runs[k].length;
    }
    if (len > done) std::fill(out + done, out + len, 0);
  };

  // Columns go in batches of up to kColumnBatch of one level (see
  // plane_columns.h).
  const std::size_t stride = longest + 16;  // breaks the power-of-two spacing
  std::vector<std::int32_t> batch_in(kColumnBatch * stride);
  std::vector<std::int32_t> batch_out(kColumnBatch * stride);
  std::vector<std::int32_t> row_in(longest);

  // Which lines may take the 32-bit form. `bound` is above every magnitude in
  // R. A 1-D step turns inputs below B into outputs below 3.12 B + 4 (the
  // scaled high values reach 1.42 B, each output adds at most a scaled value
  // and an average of neighbours), so the bound follows the steps without a
  // look at the values; only when it reaches kNarrowBound is R measured again,
  // and only a step whose measured bound is still too large checks each line.
  std::uint64_t bound = MaxMagnitude(r.data(), n) + std::uint64_t{1};
  bool step_narrow = false;
  const InversePlan::Line* step = nullptr;  // first line of the current step
  auto start_line = [&](const InversePlan::Line& line) {
    if (step != nullptr && step->vertical == line.vertical && step->length == line.length) return;
    if (step != nullptr) bound = std::min<std::uint64_t>(bound * 13 / 4 + 4, std::uint64_t{1} << 40);
    step = &line;
    if (bound >= kNarrowBound) bound = MaxMagnitude(r.data(), n) + std::uint64_t{1};
    step_narrow = bound < kNarrowBound;
  };

  const std::span<const InversePlan::Line> lines = plan.lines();
  std::size_t li = 0;
  while (li < lines.size()) {
    const InversePlan::Line& line = lines[li];
    const std::size_t len = line.length;
    start_line(line);
    if (!line.vertical) {
      std::int32_t* row = r.data() + line.index * W;
      std::copy(row, row + len, row_in.begin());
      inverse_line(line, row_in.data(), row, step_narrow || FitsNarrow(row_in.data(), len));
      ++li;
      continue;
    }
    std::size_t end = li + 1;
    while (end < lines.size() && end - li < kColumnBatch && lines[end].vertical &&
           lines[end].length == len) {
      ++end;
    }
    const std::size_t count = end - li;
    std::array<std::size_t, kColumnBatch> column{};
    for (std::size_t k = 0; k < count; ++k) column[k] = lines[li + k].index;
    // Mostly a batch of adjacent columns: a plain copy per row.
    const bool adjacent = column[count - 1] - column[0] == count - 1;
    if (adjacent) {
      GatherColumns(r.data(), W, column[0], count, len, batch_in.data(), stride);
    } else {
      for (std::size_t y = 0; y < len; ++y) {
        const std::int32_t* row = r.data() + y * W;
        for (std::size_t k = 0; k < count; ++k) batch_in[k * stride + y] = row[column[k]];
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::int32_t* in = batch_in.data() + k * stride;
      inverse_line(lines[li + k], in, batch_out.data() + k * stride,
                   step_narrow || FitsNarrow(in, len));
    }
    if (adjacent) {
      ScatterColumns(batch_out.data(), stride, column[0], count, len, r.data(), W);
    } else {
      for (std::size_t y = 0; y < len; ++y) {
        std::int32_t* row = r.data() + y * W;
        for (std::size_t k = 0; k < count; ++k) row[column[k]] = batch_out[k * stride + y];
      }
    }
    li = end;
  }

  const std::size_t rows = std::min<std::size_t>(H, kPictureHeight);
  const std::size_t columns = std::min<std::size_t>(W, kPictureWidth);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < columns; ++x) {
      const std::size_t at = y * W + x;
      coefficients[at] = std::clamp(r[at], 0, 255);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t low = static_cast<std::uint8_t>(coefficients[i] & 0xFF);
    samples[i] = object_mask[i] > 0 ? low : 0;
  }
}

}  // namespace portrait
