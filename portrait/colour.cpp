// The colour rows are written once on Highway and built for every target
// (this file is compiled once per target through foreach_target.h); the rest
// is plain code, compiled once.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "portrait/colour.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "portrait/bmp.h"
#include "portrait/colour.h"
#include "portrait/portable_target.h"
#include "portrait/portrait.h"
#include "portrait/test_hooks.h"

#ifndef PORTRAIT_COLOUR_PLAIN
#define PORTRAIT_COLOUR_PLAIN

namespace portrait {

namespace {

// Below 0 gives 0, above 255 gives 255, otherwise truncated toward zero
// (a clamp and a truncation, without branches).
std::uint8_t ClampTruncate(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

inline Rgb YccToRgbInline(int y, int cb, int cr) {
  const double c = static_cast<double>(cb - 128);
  const double r = static_cast<double>(cr - 128);
  const double luma = static_cast<double>(y);
  const double red = luma + 1.402 * r;
  double green = luma - 0.34414 * c;
  green = green - 0.71414 * r;
  const double blue = luma + 1.772 * c;
  return {ClampTruncate(red), ClampTruncate(green), ClampTruncate(blue)};
}

// The background's bytes for a row of up to kMaxPatternPixels pixels (B, G,
// R, B, ...), made once per picture.
inline constexpr int kMaxPatternPixels = 128;
struct Background {
  explicit Background(Rgb c) : rgb(c) {
    for (int i = 0; i < kMaxPatternPixels; ++i) {
      row[3 * i] = c.b;
      row[3 * i + 1] = c.g;
      row[3 * i + 2] = c.r;
    }
  }
  Rgb rgb;
  std::uint8_t row[3 * kMaxPatternPixels];
};

// Rows of planes converted into bitmap rows: row k reads the planes at
// k x plane_stride and the mask at k x mask_stride, and writes at
// first_out + k x out_step; object_row[k] tells whether it holds object.
struct RowsJob {
  const Background* background;
  const std::uint8_t* y;
  const std::uint8_t* cb;
  const std::uint8_t* cr;
  std::size_t plane_stride;
  const std::uint8_t* mask;
  std::size_t mask_stride;
  int n;
  int rows;
  std::uint8_t* first_out;
  std::ptrdiff_t out_step;
  bool* object_row;
};

// Non-zero exactly when some byte of m is 0: a byte of m - 0x01..01 has
// its top bit set where the byte was 0 (or borrowed from a 0 below it).
inline std::uint64_t HasZeroByte(std::uint64_t m) {
  return (m - 0x0101010101010101u) & ~m & 0x8080808080808080u;
}

inline std::uint64_t Load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A row one pixel at a time (rows shorter than a block).
bool RowPlain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
              const std::uint8_t* mask, int n, Rgb background, std::uint8_t* bgr) {
  bool any = false;
  for (int x = 0; x < n; ++x) {
    any |= mask[x] != 0;
    const Rgb p = mask[x] == 0 ? background : YccToRgbInline(y[x], cb[x], cr[x]);
    bgr[3 * x + 0] = p.b;
    bgr[3 * x + 1] = p.g;
    bgr[3 * x + 2] = p.r;
  }
  bgr[3 * n] = 0;
  bgr[3 * n + 1] = 0;
  return any;
}

}  // namespace
}  // namespace portrait

#endif  // PORTRAIT_COLOUR_PLAIN

HWY_BEFORE_NAMESPACE();
namespace portrait {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The portable target (portable lanes) takes the plain conversion, which
// measured faster there.
#if PORTRAIT_PORTABLE_TARGET

bool Row(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
         const std::uint8_t* mask, int n, const Background& bg, std::uint8_t* bgr) {
  return RowPlain(y, cb, cr, mask, n, bg.rgb, bgr);
}

#else

// YccToRgb of Lanes(d16) pixels in 16-bit lanes, with exact integer forms of
// the double formulas (PortraitDecoderColourFast checks all 2^24 inputs):
//   R = Y + floor(1.402 r): 1.402 r = 701 r / 500 is never an integer for
//     r != 0 and lies at least 1/500 from one, far more than the double or
//     the 16-bit constant (floor(0.402 r) as r x 26345 >> 16) are off;
//   B = Y + floor(1.772 c) likewise (443 c / 250, 2c + floor(-0.228 c));
//   G = Y + floor(-N / 50000) with N = 17207 c + 35707 r exact in 32 bits
//     (0.34414 c + 0.71414 r = N / 50000); the quotient comes from floats
//     with a margin: floor(-N / 50000) = floor((-N >> 4) / 3125), and
//     (Z + 0.5) / 3125 for an integer Z stays at least 1.6e-4 away from every
//     integer while the float product is off by less than 4e-5. The one
//     place where the double sums fall below an exact integer (Cb 28,
//     Cr 228, G = Y - 37 for Y 94 to 165) is corrected.
// Values below 0 or above 255 saturate when narrowed to bytes, as the clamp
// does. Writes the pixels as B, G, R: out[0 .. 3 Lanes(d16) - 1]. With
// kMixed the background colour goes where the mask is 0 (otherwise the mask
// is not read: every pixel is object).
template <bool kMixed, class D16>
HWY_INLINE void YccToBgrBlock(D16 d16, const std::uint8_t* y, const std::uint8_t* cb,
                              const std::uint8_t* cr, const std::uint8_t* mask, Rgb bg,
                              std::uint8_t* HWY_RESTRICT out) {
  const hn::Rebind<std::uint8_t, D16> d8;
  using V16 = hn::Vec<D16>;
  const V16 luma = hn::PromoteTo(d16, hn::LoadU(d8, y));
  const V16 cb16 = hn::PromoteTo(d16, hn::LoadU(d8, cb));
  const V16 cr16 = hn::PromoteTo(d16, hn::LoadU(d8, cr));
  const V16 k128 = hn::Set(d16, 128);
  const V16 c = hn::Sub(cb16, k128), r = hn::Sub(cr16, k128);
  V16 red = hn::Add(hn::Add(luma, r), hn::MulHigh(r, hn::Set(d16, 26345)));
  V16 blue = hn::Add(hn::Add(luma, hn::Add(c, c)), hn::MulHigh(c, hn::Set(d16, -14942)));
  // -N = -17207 (c + 2r) - 1293 r, then floor(-N / 50000) + 140 =
  // floor((Z + 437500) / 3125) with Z = -N >> 4 (437500 = 140 x 3125 keeps
  // the sum positive, so truncation is the floor; Z + 437500.5 is exact in a
  // float).
  // -N per pixel as one multiply-add of the pair (u, r) = (c + 2r, r) with
  // (-17207, -1293): the pairs interleaved within each 128-bit block, the
  // quotients narrowed back in the same block order (ReorderDemote2To).
  const V16 u = hn::Add(c, hn::Add(r, r));
  const hn::Repartition<std::int32_t, D16> d32;
  const hn::Repartition<float, D16> df;
  const V16 k = hn::BitCast(d16, hn::Set(d32, static_cast<std::int32_t>(
                                               (-17207 & 0xFFFF) | (-1293 * 65536))));
  auto quotient = [&](V16 pairs) {
    auto odd = hn::Zero(d32);
    const auto even = hn::ReorderWidenMulAccumulate(d32, pairs, k, hn::Zero(d32), odd);
    const auto minus_n = hn::RearrangeToOddPlusEven(even, odd);
    const auto f = hn::Add(hn::ConvertTo(df, hn::ShiftRight<4>(minus_n)), hn::Set(df, 437500.5f));
    return hn::ConvertTo(d32, hn::Mul(f, hn::Set(df, 1.0f / 3125.0f)));
  };
  const V16 q = hn::ReorderDemote2To(d16, quotient(hn::InterleaveLower(d16, u, r)),
                                     quotient(hn::InterleaveUpper(d16, u, r)));
  V16 green = hn::Add(luma, hn::Sub(q, hn::Set(d16, 140)));
  // The correction for (Cb, Cr) = (28, 228), found through Cb | Cr << 8.
  const auto pair = hn::Eq(hn::Or(cb16, hn::ShiftLeft<8>(cr16)),
                           hn::Set(d16, static_cast<std::int16_t>(28 | 228 << 8)));
  if (!hn::AllFalse(d16, pair)) {
    const auto below = hn::And(pair, hn::And(hn::Gt(luma, hn::Set(d16, 93)),
                                             hn::Lt(luma, hn::Set(d16, 166))));
    green = hn::IfThenElse(below, hn::Sub(green, hn::Set(d16, 1)), green);
  }
  if constexpr (kMixed) {
    const auto background = hn::Eq(hn::PromoteTo(d16, hn::LoadU(d8, mask)), hn::Zero(d16));
    red = hn::IfThenElse(background, hn::Set(d16, bg.r), red);
    green = hn::IfThenElse(background, hn::Set(d16, bg.g), green);
    blue = hn::IfThenElse(background, hn::Set(d16, bg.b), blue);
  }
  hn::StoreInterleaved3(hn::DemoteTo(d8, blue), hn::DemoteTo(d8, green), hn::DemoteTo(d8, red),
                        d8, out);
}

// One row of the colour stage in bitmap order, blocks of Lanes(d16) pixels
// (the last one overlapping the one before when n is not a multiple: the
// same pixels again with the same values), then the two zero bytes of the
// row's padding. Rows and blocks wholly background are copied from the
// background pattern (rows up to kMaxPatternPixels; longer ones take the
// blocks that select the background), blocks wholly object skip the mask.
// Returns whether some pixel is object.
bool Row(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
         const std::uint8_t* mask, int n, const Background& bg, std::uint8_t* bgr) {
  // At most 16 pixels a block: a picture row of 102 pixels wastes fewer
  // lanes in its overlapping last block (32-pixel blocks measured slower).
  const hn::CappedTag<std::int16_t, 16> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const int N = static_cast<int>(hn::Lanes(d16));
  if (n < N) return RowPlain(y, cb, cr, mask, n, bg.rgb, bgr);
  const bool pattern = n <= kMaxPatternPixels;
  std::uint64_t any = 0, some_zero = 0;
  for (int x = 0; x < n; x += 8) {
    const std::uint64_t m = Load8(mask + std::min(x, n - 8));
    any |= m;
    some_zero |= HasZeroByte(m);
  }
  bgr[3 * n] = 0;
  bgr[3 * n + 1] = 0;
  if (any == 0 && pattern) {
    std::memcpy(bgr, bg.row, static_cast<std::size_t>(3 * n));
    return false;
  }
  for (int x = 0;; x += N) {
    if (x > n - N) x = n - N;
    std::uint8_t* out = bgr + 3 * x;
    if (some_zero == 0) {
      YccToBgrBlock<false>(d16, y + x, cb + x, cr + x, mask + x, bg.rgb, out);
    } else {
      const auto object = hn::Ne(hn::LoadU(d8, mask + x), hn::Zero(d8));
      if (hn::AllFalse(d8, object) && pattern) {
        std::memcpy(out, bg.row, static_cast<std::size_t>(3 * N));
      } else if (hn::AllTrue(d8, object)) {
        YccToBgrBlock<false>(d16, y + x, cb + x, cr + x, mask + x, bg.rgb, out);
      } else {
        YccToBgrBlock<true>(d16, y + x, cb + x, cr + x, mask + x, bg.rgb, out);
      }
    }
    if (x == n - N) return any != 0;
  }
}

#endif  // PORTRAIT_PORTABLE_TARGET

void ConvertRows(const RowsJob& j) {
  for (int k = 0; k < j.rows; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * j.plane_stride;
    j.object_row[k] = Row(j.y + at, j.cb + at, j.cr + at,
                          j.mask + static_cast<std::size_t>(k) * j.mask_stride, j.n,
                          *j.background, j.first_out + k * j.out_step);
  }
}

// The picture's object mask (102 x 126 bytes) as a bit set per row: bit x of
// bits[2y] for x below 64, bit x - 64 of bits[2y + 1] above. A block of up to
// 64 columns at a time (its mask bits stored as one word), the last block
// ending at the row's end and overlapping the one before (the OR does not
// mind).
void PictureMaskBits(const std::uint8_t* mask, std::uint64_t* bits) {
  constexpr int W = kPictureWidth;
  static_assert(W <= 128);
#if PORTRAIT_PORTABLE_TARGET
  // The plain loop (faster than portable lanes).
  for (int y = 0; y < kPictureHeight; ++y) {
    const std::uint8_t* m = mask + static_cast<std::size_t>(y) * W;
    std::uint64_t words[2] = {0, 0};
    for (int x = 0; x < W; ++x) words[x / 64] |= std::uint64_t{m[x] != 0} << (x % 64);
    bits[2 * y] = words[0];
    bits[2 * y + 1] = words[1];
  }
#else
  const hn::CappedTag<std::uint8_t, 64> d;
  const int N = static_cast<int>(hn::Lanes(d));
  for (int y = 0; y < kPictureHeight; ++y) {
    const std::uint8_t* m = mask + static_cast<std::size_t>(y) * W;
    std::uint64_t low = 0, high = 0;
    for (int x = 0;; x += N) {
      if (x > W - N) x = W - N;
      HWY_ALIGN std::uint64_t word = 0;
      hn::StoreMaskBits(d, hn::Ne(hn::LoadU(d, m + x), hn::Zero(d)),
                        reinterpret_cast<std::uint8_t*>(&word));
      low |= x < 64 ? word << x : 0;
      high |= x == 0 ? 0 : x < 64 ? word >> (64 - x) : word << (x - 64);
      if (x == W - N) break;
    }
    bits[2 * y] = low;
    bits[2 * y + 1] = high;
  }
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace portrait
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace portrait {

HWY_EXPORT(ConvertRows);
HWY_EXPORT(PictureMaskBits);

namespace {

void ConvertRows(const RowsJob& j, ColourKernel kernel) {
  if (kernel == ColourKernel::kBaseline) {
    PORTRAIT_PORTABLE_NAMESPACE::ConvertRows(j);
  } else {
    HWY_DYNAMIC_DISPATCH(ConvertRows)(j);
  }
}

}  // namespace

Rgb YccToRgb(int y, int cb, int cr) { return YccToRgbInline(y, cb, cr); }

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

void YccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                 const std::uint8_t* mask, int n, Rgb background, std::uint8_t* bgr) {
  YccRowToBgr(y, cb, cr, mask, n, background, bgr, ColourKernel::kBest);
}

bool ColourPlaneToBmp(std::span<const std::uint8_t> y_plane, std::span<const std::uint8_t> cb_plane,
                      std::span<const std::uint8_t> cr_plane, int padded_width,
                      std::span<const std::uint8_t> picture_mask, Rgb background,
                      std::span<std::uint8_t> bmp) {
  return ColourPlaneToBmp(y_plane, cb_plane, cr_plane, padded_width, picture_mask, background, bmp,
                          ColourKernel::kBest);
}

void YccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                 const std::uint8_t* mask, int n, Rgb background, std::uint8_t* bgr,
                 ColourKernel kernel) {
  const Background pattern(background);
  bool object = false;
  ConvertRows({&pattern, y, cb, cr, 0, mask, 0, n, 1, bgr, 0, &object}, kernel);
}

bool ColourPlaneToBmp(std::span<const std::uint8_t> y_plane, std::span<const std::uint8_t> cb_plane,
                      std::span<const std::uint8_t> cr_plane, int padded_width,
                      std::span<const std::uint8_t> picture_mask, Rgb background,
                      std::span<std::uint8_t> bmp, ColourKernel kernel) {
  constexpr int W = kPictureWidth, H = kPictureHeight;
  constexpr std::size_t kStride = 308;
  static_assert(54 + kStride * H == kBmpSize && 3 * W + 2 == kStride);
  const std::size_t last = static_cast<std::size_t>(H - 1) * padded_width + (W - 1);
  if (padded_width < W || y_plane.size() <= last || cb_plane.size() <= last ||
      cr_plane.size() <= last || picture_mask.size() < static_cast<std::size_t>(W) * H ||
      bmp.size() < kBmpSize) {
    return false;
  }
  BmpWriteHeader(W, H, bmp.data());
  // Row y of the picture is bitmap row H - 1 - y (rows bottom-up).
  auto bmp_row = [&](int y) {
    return bmp.data() + 54 + static_cast<std::size_t>(H - 1 - y) * kStride;
  };
  // The object pixels of each row as a bit set (bit x of words[0] for x
  // below 64, bit x - 64 of words[1] above): the rows' conversion tells
  // background, mixed and object blocks apart from them, the edge mean finds
  // its candidates in them.
  std::array<std::uint64_t, 2 * H> object_bits;
  auto bits_of = [&](int y) { return object_bits.data() + 2 * static_cast<std::size_t>(y); };
  HWY_DYNAMIC_DISPATCH(PictureMaskBits)(picture_mask.data(), object_bits.data());

  const Background pattern(background);
  std::array<bool, H> object_row{};  // some object pixel in the row
  RowsJob job{&pattern, y_plane.data(), cb_plane.data(), cr_plane.data(),
              static_cast<std::size_t>(padded_width), picture_mask.data(), W, W, H, bmp_row(0),
              -static_cast<std::ptrdiff_t>(kStride), object_row.data()};
  ConvertRows(job, kernel);

  // Edge mean in place, as in ColourPlaneOutput; the three channels are
  // averaged separately, so their order in the bitmap does not matter.
  // mid[0] (pixel x - 1) may have been written just before: added last.
  auto mean_plain = [&](std::uint8_t* p) {
    for (int ch = 0; ch < 3; ++ch) {
      const std::uint8_t* up = p + ch - 3 + kStride;  // picture row y - 1
      const std::uint8_t* mid = p + ch - 3;
      const std::uint8_t* down = p + ch - 3 - kStride;  // picture row y + 1
      const int sum = up[0] + up[3] + up[6] + down[0] + down[3] + down[6] + mid[3] + mid[6];
      p[ch] = static_cast<std::uint8_t>((sum + mid[0]) / 9);
    }
  };
  // Few pixels are candidates; the plain sums measured as fast as 16-byte
  // vectors.
  auto mean = [&](std::uint8_t* row, int x) { mean_plain(row + 3 * x); };
  // Candidates, left to right: background pixels of columns 1 to W - 2 with
  // an object pixel among their 3 x 3 neighbours (the OR of three rows,
  // widened by one column each way).
  const std::uint64_t interior[2] = {~std::uint64_t{1}, (std::uint64_t{1} << (W - 1 - 64)) - 1};
  for (int y = 1; y <= H - 2; ++y) {
    const std::uint64_t* above = bits_of(y - 1);
    const std::uint64_t* here = bits_of(y);
    const std::uint64_t* below = bits_of(y + 1);
    const std::uint64_t n0 = above[0] | here[0] | below[0];
    const std::uint64_t n1 = above[1] | here[1] | below[1];
    if ((n0 | n1) == 0) continue;
    const std::uint64_t around0 = n0 | n0 << 1 | n0 >> 1 | n1 << 63;
    const std::uint64_t around1 = n1 | n1 << 1 | n0 >> 63 | n1 >> 1;
    std::uint64_t cand0 = around0 & ~here[0] & interior[0];
    std::uint64_t cand1 = around1 & ~here[1] & interior[1];
    std::uint8_t* row = bmp_row(y);
    for (; cand0 != 0; cand0 &= cand0 - 1) mean(row, std::countr_zero(cand0));
    for (; cand1 != 0; cand1 &= cand1 - 1) mean(row, 64 + std::countr_zero(cand1));
  }
  return true;
}

}  // namespace portrait
#endif  // HWY_ONCE
