// The byte decomposition's line steps are written once on Highway and built
// for every target (this file is compiled once per target through
// foreach_target.h); the rest is plain code, compiled once.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "portrait/mask.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cassert>
#include <memory>

#include "portrait/mask.h"
#include "portrait/plane_columns.h"
#include "portrait/portable_target.h"
#include "portrait/test_hooks.h"

#ifndef PORTRAIT_MASK_PLAIN_STEPS
#define PORTRAIT_MASK_PLAIN_STEPS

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

// The byte forms below use what SplitAndMark does with a run of exactly one 1
// at i, j = i >> 1, the low position out[j] still holding in[2j] (no other
// run reaches j):
// - i = 2j: out[j] is that 1, so neither rule changes anything;
// - i = 2j + 1, so in[2j] != 1, in[2j + 1] == 1 and in[2j + 2] != 1 (or
//   2j + 2 == n): rule R turns a low 0 into 1 and the high value into 0x80;
//   rule C makes the high value 0x81 over a low 0, 0x82 over a low 0x80 and
//   leaves it 1 otherwise, and the low value becomes 1.
// So each output pair (out[j], out[half + j]) follows from in[2j], in[2j + 1]
// and in[2j + 2] alone, without a run search.

// Rule R for one pair: a, b, c = in[2j], in[2j + 1], in[2j + 2].
inline void SplitPairRow(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t& low,
                         std::uint8_t& high) {
  const bool mark = (b == 1) & (a == 0) & (c != 1);
  low = mark ? std::uint8_t{1} : a;
  high = mark ? std::uint8_t{kMarkRow} : b;
}

// A row of n bytes (n even) split with rule R from in to out.
void SplitRowPlain(const std::uint8_t* in, std::uint8_t* out, int n) {
  const int half = n / 2;
  for (int j = 0; j < half - 1; ++j) {
    SplitPairRow(in[2 * j], in[2 * j + 1], in[2 * j + 2], out[j], out[half + j]);
  }
  SplitPairRow(in[n - 2], in[n - 1], 0, out[half - 1], out[n - 1]);
}

// Rule C for the columns of one pair of output rows: rows a, b, c of the
// input (c may be a row of zeros) give output rows low and high, w bytes each.
void SplitColumnsPlain(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                       std::uint8_t* low, std::uint8_t* high, int w) {
  for (int x = 0; x < w; ++x) {
    const std::uint8_t va = a[x], vb = b[x];
    const bool single = (vb == 1) & (va != 1) & (c[x] != 1);
    const std::uint8_t marked = va == 0          ? std::uint8_t{kMarkColumn}
                                : va == kMarkRow ? std::uint8_t{kMarkRowColumn}
                                                 : std::uint8_t{1};
    low[x] = single ? std::uint8_t{1} : va;
    high[x] = single ? marked : vb;
  }
}

}  // namespace

}  // namespace portrait

#endif  // PORTRAIT_MASK_PLAIN_STEPS

HWY_BEFORE_NAMESPACE();
namespace portrait {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The portable target (portable lanes, no vector unit assumed) takes the
// plain steps, which measured faster there: the compiler vectorises them for
// whatever the build's baseline has.
#if PORTRAIT_PORTABLE_TARGET

void SplitRow(const std::uint8_t* in, std::uint8_t* out, int n) { SplitRowPlain(in, out, n); }

void SplitColumns(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                  std::uint8_t* low, std::uint8_t* high, int w) {
  SplitColumnsPlain(a, b, c, low, high, w);
}

#else

// Rule R on a block of Lanes(d) pairs: v0, v1 the block's input bytes, c the
// even bytes of the next pairs (in[2j + 2]). A pair is marked where its odd
// byte is 1, its even byte 0 and the next even byte not 1.
template <class D, class V>
HWY_INLINE void SplitPairs(D d, V v0, V v1, V c, V& low, V& high) {
  const V a = hn::ConcatEven(d, v1, v0), b = hn::ConcatOdd(d, v1, v0);
  const V one = hn::Set(d, 1);
  const auto mark = hn::AndNot(hn::Eq(c, one), hn::And(hn::Eq(b, one), hn::Eq(a, hn::Zero(d))));
  low = hn::IfThenElse(mark, one, a);
  high = hn::IfThenElse(mark, hn::Set(d, static_cast<std::uint8_t>(kMarkRow)), b);
}

// A row of n bytes split with rule R, Lanes(d) pairs at a time over pairs 0
// to n / 2 - 2 (at least Lanes(d) of them), the last block overlapping the
// one before when the count is not a multiple; the next pairs' even bytes
// are loaded from the row two bytes further on, which stays inside the row
// (the last of them is byte n - 2). The row's last pair, whose next pair lies
// past the row (a 0), is done on its own.
template <class D>
HWY_INLINE void SplitRowBlocks(D d, const std::uint8_t* HWY_RESTRICT in,
                               std::uint8_t* HWY_RESTRICT out, int n) {
  const int N = static_cast<int>(hn::Lanes(d));
  const int half = n / 2, pairs = half - 1;
  // The overlapping last block needs one whole block before the last pair.
  assert(n % 2 == 0 && pairs >= N);
  const auto zero = hn::Zero(d);
  for (int j0 = 0;; j0 += N) {
    if (j0 > pairs - N) j0 = pairs - N;
    const std::uint8_t* p = in + 2 * j0;
    const auto v0 = hn::LoadU(d, p), v1 = hn::LoadU(d, p + N);
    if (hn::AllTrue(d, hn::Eq(hn::Or(v0, v1), zero))) {
      // Zeros split into zeros (no 1 to mark).
      hn::StoreU(zero, d, out + j0);
      hn::StoreU(zero, d, out + half + j0);
    } else {
      const auto c = hn::ConcatEven(d, hn::LoadU(d, p + N + 2), hn::LoadU(d, p + 2));
      hn::Vec<D> low, high;
      SplitPairs(d, v0, v1, c, low, high);
      hn::StoreU(low, d, out + j0);
      hn::StoreU(high, d, out + half + j0);
    }
    if (j0 == pairs - N) break;
  }
  SplitPairRow(in[n - 2], in[n - 1], 0, out[half - 1], out[n - 1]);
}

void SplitRow(const std::uint8_t* in, std::uint8_t* out, int n) {
  const hn::ScalableTag<std::uint8_t> d;
  const hn::CappedTag<std::uint8_t, 16> d16;
  const int pairs = n / 2 - 1;
  if (pairs >= static_cast<int>(hn::Lanes(d))) {
    SplitRowBlocks(d, in, out, n);
  } else if (pairs >= static_cast<int>(hn::Lanes(d16))) {
    SplitRowBlocks(d16, in, out, n);
  } else {
    SplitRowPlain(in, out, n);
  }
}

// Rule C on whole rows, Lanes(d) columns at a time (w at least Lanes(d)), the
// last block overlapping the one before.
template <class D>
HWY_INLINE void SplitColumnBlocks(D d, const std::uint8_t* a, const std::uint8_t* b,
                                  const std::uint8_t* c, std::uint8_t* HWY_RESTRICT low,
                                  std::uint8_t* HWY_RESTRICT high, int w) {
  const int N = static_cast<int>(hn::Lanes(d));
  assert(w >= N);  // the overlapping last block needs one whole block
  const auto zero = hn::Zero(d), one = hn::Set(d, 1);
  const auto mark_row = hn::Set(d, static_cast<std::uint8_t>(kMarkRow));
  const auto mark_column = hn::Set(d, static_cast<std::uint8_t>(kMarkColumn));
  const auto mark_row_column = hn::Set(d, static_cast<std::uint8_t>(kMarkRowColumn));
  for (int x = 0;; x += N) {
    if (x > w - N) x = w - N;
    const auto va = hn::LoadU(d, a + x), vb = hn::LoadU(d, b + x);
    if (hn::AllTrue(d, hn::Eq(hn::Or(va, vb), zero))) {
      // Zeros in both rows give zeros (no 1 to mark).
      hn::StoreU(zero, d, low + x);
      hn::StoreU(zero, d, high + x);
    } else {
      const auto vc = hn::LoadU(d, c + x);
      const auto single =
          hn::AndNot(hn::Or(hn::Eq(va, one), hn::Eq(vc, one)), hn::Eq(vb, one));
      // 0x81 over a 0, 0x82 over a 0x80, else 1.
      const auto marked = hn::IfThenElse(hn::Eq(va, zero), mark_column,
                                         hn::IfThenElse(hn::Eq(va, mark_row), mark_row_column, one));
      hn::StoreU(hn::IfThenElse(single, one, va), d, low + x);
      hn::StoreU(hn::IfThenElse(single, marked, vb), d, high + x);
    }
    if (x == w - N) return;
  }
}

void SplitColumns(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                  std::uint8_t* low, std::uint8_t* high, int w) {
  const hn::ScalableTag<std::uint8_t> d;
  const hn::CappedTag<std::uint8_t, 16> d16;
  if (w >= static_cast<int>(hn::Lanes(d))) {
    SplitColumnBlocks(d, a, b, c, low, high, w);
  } else if (w >= static_cast<int>(hn::Lanes(d16))) {
    SplitColumnBlocks(d16, a, b, c, low, high, w);
  } else {
    SplitColumnsPlain(a, b, c, low, high, w);
  }
}

#endif  // PORTRAIT_PORTABLE_TARGET

// All levels of the byte decomposition: `plane` is the mask (W x H bytes,
// row stride W), `split` the scratch plane, `zeros` a row of W zeros.
void SplitLevels(std::uint8_t* plane, std::uint8_t* split, PlaneGeometry g,
                 const std::uint8_t* zeros) {
  const std::size_t W = static_cast<std::size_t>(g.width);
  for (int l = 1; l <= g.levels; ++l) {
    const int w = g.width >> (l - 1), h = g.height >> (l - 1);
    for (int y = 0; y < h; ++y) SplitRow(plane + y * W, split + y * W, w);
    // The column pass over whole rows: output rows k and h/2 + k come from
    // input rows 2k, 2k + 1 and 2k + 2 (zeros past the end).
    const int half = h / 2;
    for (int k = 0; k < half; ++k) {
      const std::uint8_t* next = k + 1 < half ? split + (2 * k + 2) * W : zeros;
      SplitColumns(split + (2 * k) * W, split + (2 * k + 1) * W, next, plane + k * W,
                   plane + (half + k) * W, w);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace portrait
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace portrait {

HWY_EXPORT(SplitLevels);

bool DecomposableInBytes(PlaneGeometry g) {
  if (g.width <= 0 || g.height <= 0 || g.levels < 0 || g.levels > 15) return false;
  const int block = 1 << g.levels;
  return g.width % block == 0 && g.height % block == 0;
}

bool DecomposeMaskBytes(std::span<std::uint8_t> mask, PlaneGeometry g,
                        std::span<std::uint8_t> scratch) {
  if (!DecomposableInBytes(g)) return false;
  const std::size_t W = static_cast<std::size_t>(g.width);
  const std::size_t n = W * static_cast<std::size_t>(g.height);
  if (mask.size() < n || scratch.size() < n) return false;
  // The row below the last one of a column pass: zeros (a constant row for
  // the decoder's widths).
  static constexpr std::uint8_t kZeroRow[256] = {};
  std::vector<std::uint8_t> wide_zeros;
  if (W > sizeof kZeroRow) wide_zeros.assign(W, 0);
  const std::uint8_t* const zeros = wide_zeros.empty() ? kZeroRow : wide_zeros.data();
  HWY_DYNAMIC_DISPATCH(SplitLevels)(mask.data(), scratch.data(), g, zeros);
  return true;
}

std::vector<std::int32_t> DecomposeMask(std::span<const std::int32_t> mask,
                                        PlaneGeometry geometry) {
  if (!DecomposableInBytes(geometry)) return DecomposeMaskPlain(mask, geometry);
  const std::size_t n = static_cast<std::size_t>(geometry.width) * geometry.height;
  const std::size_t m = std::min(n, mask.size());
  std::vector<std::uint8_t> bytes(2 * n, 0);
  std::uint32_t outside = 0;  // bits above the low byte of any value
  for (std::size_t i = 0; i < m; ++i) {
    outside |= static_cast<std::uint32_t>(mask[i]) & ~0xFFu;
    bytes[i] = static_cast<std::uint8_t>(mask[i]);
  }
  if (outside != 0) return DecomposeMaskPlain(mask, geometry);
  DecomposeMaskBytes(std::span(bytes).first(n), geometry, std::span(bytes).subspan(n));
  return std::vector<std::int32_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

// The picture's mask placed at the top left of the padded W x H plane `out`
// (every byte written: zeros around the picture and past the end of
// picture_mask), non-zero values taken as 1 when two_valued.
void PadPictureMask(std::span<const std::uint8_t> picture_mask, int width, int height,
                    PlaneGeometry g, bool two_valued, std::uint8_t* out) {
  const std::size_t W = static_cast<std::size_t>(std::max(g.width, 0));
  const int H = std::max(g.height, 0);
  const int rows = std::min(height, H);
  for (int y = 0; y < H; ++y) {
    std::uint8_t* to = out + static_cast<std::size_t>(y) * W;
    std::size_t columns = 0;
    const std::size_t start =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(std::max(width, 0));
    if (y < rows && width > 0 && start < picture_mask.size()) {
      columns = std::min<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(width), W),
                                      picture_mask.size() - start);
      const std::uint8_t* from = picture_mask.data() + start;
      if (two_valued) {
        for (std::size_t x = 0; x < columns; ++x) to[x] = from[x] != 0 ? 1 : 0;
      } else {
        std::copy(from, from + columns, to);
      }
    }
    std::fill(to + columns, to + W, 0);
  }
}

}  // namespace

void DecomposePictureMaskInto(std::span<const std::uint8_t> picture_mask, int width, int height,
                              PlaneGeometry g, bool two_valued, std::span<std::uint8_t> out,
                              std::span<std::uint8_t> scratch) {
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) *
                        static_cast<std::size_t>(std::max(g.height, 0));
  if (out.size() < n || scratch.size() < n) return;
  PadPictureMask(picture_mask, width, height, g, two_valued, out.data());
  if (!DecomposeMaskBytes(out.first(n), g, scratch.first(n))) {
    // Values of a byte mask stay bytes through the decomposition.
    const std::vector<std::int32_t> plain =
        DecomposeMaskPlain(std::vector<std::int32_t>(out.begin(), out.begin() + n), g);
    std::copy(plain.begin(), plain.end(), out.begin());
  }
}

std::vector<std::uint8_t> DecomposePictureMaskBytes(std::span<const std::uint8_t> picture_mask,
                                                    int width, int height, PlaneGeometry g,
                                                    bool two_valued) {
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) *
                        static_cast<std::size_t>(std::max(g.height, 0));
  std::vector<std::uint8_t> out(n);
  const std::unique_ptr<std::uint8_t[]> scratch = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  DecomposePictureMaskInto(picture_mask, width, height, g, two_valued, out,
                           std::span<std::uint8_t>(scratch.get(), n));
  return out;
}

std::vector<std::int32_t> DecomposePictureMask(std::span<const std::uint8_t> picture_mask,
                                               int width, int height, PlaneGeometry g,
                                               bool two_valued) {
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) *
                        static_cast<std::size_t>(std::max(g.height, 0));
  // The padded mask, then the scratch plane; every byte of the first is
  // written, the second is written before it is read.
  const std::unique_ptr<std::uint8_t[]> bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(2 * n);
  PadPictureMask(picture_mask, width, height, g, two_valued, bytes.get());
  if (!DecomposeMaskBytes(std::span<std::uint8_t>(bytes.get(), n), g,
                          std::span<std::uint8_t>(bytes.get() + n, n))) {
    return DecomposeMaskPlain(std::vector<std::int32_t>(bytes.get(), bytes.get() + n), g);
  }
  return std::vector<std::int32_t>(bytes.get(), bytes.get() + n);
}

std::vector<std::int32_t> DecomposeMaskPlain(std::span<const std::int32_t> mask,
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
#endif  // HWY_ONCE
