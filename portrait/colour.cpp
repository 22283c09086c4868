#include "portrait/colour.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "portrait/bmp.h"
#include "portrait/portrait.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace portrait {

namespace {

// Below 0 gives 0, above 255 gives 255, otherwise truncated toward zero
// (a clamp and a truncation, without branches).
std::uint8_t ClampTruncate(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

#if defined(__SSE2__)
// YccToRgb of 8 pixels in 16-bit lanes, with exact integer forms of the
// double formulas (PortraitDecoderColourFast checks all 2^24 inputs):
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
// Values below 0 or above 255 saturate in the final pack, as the clamp does.
// Writes 8 pixels (B, G, R) and two zero bytes: out[0 .. 25]. With
// kMixed the background colour goes where the mask is 0 (otherwise the mask
// is not read: every pixel is object).
template <bool kMixed>
[[gnu::always_inline]] inline void YccToBgr8(const std::uint8_t* y, const std::uint8_t* cb,
                                             const std::uint8_t* cr, const std::uint8_t* mask,
                                             __m128i bg_b, __m128i bg_g, __m128i bg_r,
                                             std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  auto load8 = [](const std::uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i cb8 = load8(cb), cr8 = load8(cr);
  const __m128i luma = _mm_unpacklo_epi8(load8(y), zero);
  const __m128i cb16 = _mm_unpacklo_epi8(cb8, zero), cr16 = _mm_unpacklo_epi8(cr8, zero);
  const __m128i k128 = _mm_set1_epi16(128);
  const __m128i c = _mm_sub_epi16(cb16, k128);
  const __m128i r = _mm_sub_epi16(cr16, k128);

  __m128i red = _mm_add_epi16(_mm_add_epi16(luma, r), _mm_mulhi_epi16(r, _mm_set1_epi16(26345)));
  __m128i blue = _mm_add_epi16(_mm_add_epi16(luma, _mm_add_epi16(c, c)),
                               _mm_mulhi_epi16(c, _mm_set1_epi16(-14942)));

  // N = 17207 (c + 2r) + 1293 r, one multiply-add per pair of 16-bit lanes.
  const __m128i u = _mm_add_epi16(c, _mm_add_epi16(r, r));
  // -N, then floor(-N / 50000) + 140 = floor((Z + 437500) / 3125) with
  // Z = -N >> 4 (437500 = 140 x 3125 keeps the sum positive, so truncation
  // is the floor; Z + 437500.5 is exact in a float).
  const __m128i k = _mm_set1_epi32(static_cast<int>((-17207 & 0xFFFF) | (-1293 * 65536)));
  auto quotient = [](__m128i minus_n) {
    const __m128i z = _mm_srai_epi32(minus_n, 4);
    const __m128 f = _mm_add_ps(_mm_cvtepi32_ps(z), _mm_set1_ps(437500.5f));
    return _mm_cvttps_epi32(_mm_mul_ps(f, _mm_set1_ps(1.0f / 3125.0f)));
  };
  const __m128i q = _mm_packs_epi32(quotient(_mm_madd_epi16(_mm_unpacklo_epi16(u, r), k)),
                                    quotient(_mm_madd_epi16(_mm_unpackhi_epi16(u, r), k)));
  __m128i green = _mm_add_epi16(luma, _mm_sub_epi16(q, _mm_set1_epi16(140)));
  // The correction for (Cb, Cr) = (28, 228), found through Cb | Cr << 8.
  const __m128i pair = _mm_cmpeq_epi16(_mm_unpacklo_epi8(cb8, cr8),
                                       _mm_set1_epi16(static_cast<short>(28 | 228 << 8)));
  if (_mm_movemask_epi8(pair) != 0) {
    const __m128i below =
        _mm_and_si128(pair, _mm_and_si128(_mm_cmpgt_epi16(luma, _mm_set1_epi16(93)),
                                          _mm_cmplt_epi16(luma, _mm_set1_epi16(166))));
    green = _mm_add_epi16(green, below);  // -1 in those lanes
  }

  if constexpr (kMixed) {
    // The background colour where the mask is 0.
    const __m128i background = _mm_cmpeq_epi16(_mm_unpacklo_epi8(load8(mask), zero), zero);
    auto pick = [&](__m128i value, __m128i bg) {
      return _mm_or_si128(_mm_andnot_si128(background, value), _mm_and_si128(background, bg));
    };
    red = pick(red, bg_r);
    green = pick(green, bg_g);
    blue = pick(blue, bg_b);
  }

  // Saturate to bytes, interleave to B G R 0 per 32-bit lane, then drop the
  // zero byte: in each 64-bit half, pixel p0 | p1 << 32 becomes p0 | p1 << 24
  // (6 bytes followed by two zeros), stored 6 bytes apart.
  const __m128i bg8 = _mm_packus_epi16(blue, green);  // B0..B7 G0..G7
  const __m128i r8 = _mm_packus_epi16(red, zero);
  const __m128i bgx = _mm_unpacklo_epi8(bg8, _mm_srli_si128(bg8, 8));
  const __m128i rx = _mm_unpacklo_epi8(r8, zero);
  const __m128i low24 = _mm_set1_epi64x(0xFFFFFF);
  const __m128i high24 = _mm_set1_epi64x(0xFFFFFF000000);
  auto squeeze = [&](__m128i p) {
    return _mm_or_si128(_mm_and_si128(p, low24), _mm_and_si128(_mm_srli_epi64(p, 8), high24));
  };
  const __m128i first = squeeze(_mm_unpacklo_epi16(bgx, rx));
  const __m128i second = squeeze(_mm_unpackhi_epi16(bgx, rx));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm_srli_si128(first, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), second);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 18), _mm_srli_si128(second, 8));
}
#endif

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define PORTRAIT_COLOUR_AVX2 1
// Byte shuffle indices of YccToBgr16 (-1 gives 0): output byte k of a half
// (pixel k / 3, channel k % 3) comes from B0..B7 G0..G7 (blue, green) or from
// R0..R7 (red).
constexpr std::int8_t BgrSource(int k, bool from_red) {
  const int i = k / 3, channel = k % 3;
  if (from_red) return static_cast<std::int8_t>(channel == 2 ? i : -1);
  return static_cast<std::int8_t>(channel == 0 ? i : channel == 1 ? 8 + i : -1);
}
// first: output bytes of the first half's lanes; second: of the second's.
// `tail` is o[16..23] then nothing in the first half, o[10..23] then two
// zeros in the second.
constexpr std::array<std::int8_t, 32> BgrIndices(bool from_red, bool tail) {
  std::array<std::int8_t, 32> idx{};
  for (int j = 0; j < 16; ++j) {
    if (!tail) {
      idx[static_cast<std::size_t>(j)] = BgrSource(j, from_red);
      idx[static_cast<std::size_t>(16 + j)] = BgrSource(j, from_red);
    } else {
      idx[static_cast<std::size_t>(j)] = j < 8 ? BgrSource(16 + j, from_red) : std::int8_t{-1};
      idx[static_cast<std::size_t>(16 + j)] =
          j < 14 ? BgrSource(10 + j, from_red) : std::int8_t{-1};
    }
  }
  return idx;
}
alignas(32) constexpr std::array<std::int8_t, 32> kHeadFromBg = BgrIndices(false, false);
alignas(32) constexpr std::array<std::int8_t, 32> kHeadFromR = BgrIndices(true, false);
alignas(32) constexpr std::array<std::int8_t, 32> kTailFromBg = BgrIndices(false, true);
alignas(32) constexpr std::array<std::int8_t, 32> kTailFromR = BgrIndices(true, true);

// YccToBgr8 on 16 pixels in the 256-bit registers of AVX2: the same
// operations lane by lane (the unpack and pack pairs work within each
// 128-bit half, so pixels 0-7 and 8-15 come out in order in the two halves).
// Writes 16 pixels and two zero bytes: out[0 .. 49].
template <bool kMixed>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void YccToBgr16(
    const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, const std::uint8_t* mask,
    std::uint8_t* out, Rgb bg) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
  const __m256i cb16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)));
  const __m256i cr16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)));
  const __m256i k128 = _mm256_set1_epi16(128);
  const __m256i c = _mm256_sub_epi16(cb16, k128);
  const __m256i r = _mm256_sub_epi16(cr16, k128);
  __m256i red =
      _mm256_add_epi16(_mm256_add_epi16(luma, r), _mm256_mulhi_epi16(r, _mm256_set1_epi16(26345)));
  __m256i blue = _mm256_add_epi16(_mm256_add_epi16(luma, _mm256_add_epi16(c, c)),
                                  _mm256_mulhi_epi16(c, _mm256_set1_epi16(-14942)));
  const __m256i u = _mm256_add_epi16(c, _mm256_add_epi16(r, r));
  const __m256i k = _mm256_set1_epi32(static_cast<int>((-17207 & 0xFFFF) | (-1293 * 65536)));
  const __m256 bias = _mm256_set1_ps(437500.5f), scale = _mm256_set1_ps(1.0f / 3125.0f);
  const __m256i q_low = _mm256_cvttps_epi32(
      _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(
                                      _mm256_madd_epi16(_mm256_unpacklo_epi16(u, r), k), 4)),
                                  bias),
                    scale));
  const __m256i q_high = _mm256_cvttps_epi32(
      _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(
                                      _mm256_madd_epi16(_mm256_unpackhi_epi16(u, r), k), 4)),
                                  bias),
                    scale));
  const __m256i q = _mm256_packs_epi32(q_low, q_high);
  __m256i green = _mm256_add_epi16(luma, _mm256_sub_epi16(q, _mm256_set1_epi16(140)));
  const __m256i pair = _mm256_cmpeq_epi16(_mm256_or_si256(cb16, _mm256_slli_epi16(cr16, 8)),
                                          _mm256_set1_epi16(static_cast<short>(28 | 228 << 8)));
  if (!_mm256_testz_si256(pair, pair)) {
    const __m256i below =
        _mm256_and_si256(pair, _mm256_and_si256(_mm256_cmpgt_epi16(luma, _mm256_set1_epi16(93)),
                                                _mm256_cmpgt_epi16(_mm256_set1_epi16(166), luma)));
    green = _mm256_add_epi16(green, below);
  }
  if constexpr (kMixed) {
    const __m256i background = _mm256_cmpeq_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask))), zero);
    red = _mm256_blendv_epi8(red, _mm256_set1_epi16(bg.r), background);
    green = _mm256_blendv_epi8(green, _mm256_set1_epi16(bg.g), background);
    blue = _mm256_blendv_epi8(blue, _mm256_set1_epi16(bg.b), background);
  }
  // Per 128-bit half (8 pixels, 24 output bytes o[0..23], o[3i] = B_i,
  // o[3i + 1] = G_i, o[3i + 2] = R_i): byte shuffles of B0..B7 G0..G7 and
  // R0..R7 give o[0..15]; a second pair gives o[16..23] (first half) and
  // o[10..23] followed by two zeros (second half, ending the block).
  const __m256i bg8 = _mm256_packus_epi16(blue, green);  // per half: B0..B7 G0..G7
  const __m256i r8 = _mm256_packus_epi16(red, zero);     // per half: R0..R7, zeros
  const __m256i head = _mm256_or_si256(
      _mm256_shuffle_epi8(bg8,
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(kHeadFromBg.data()))),
      _mm256_shuffle_epi8(r8,
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(kHeadFromR.data()))));
  const __m256i tail = _mm256_or_si256(
      _mm256_shuffle_epi8(bg8,
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(kTailFromBg.data()))),
      _mm256_shuffle_epi8(r8,
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(kTailFromR.data()))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(head));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(tail));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(head, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 34), _mm256_extracti128_si256(tail, 1));
}
#endif

// YccRowToBgr with the background's byte patterns made once per picture.
class RowConverter {
 public:
  explicit RowConverter(Rgb background) : background_(background) {
#if defined(__SSE2__)
    bg_b_ = _mm_set1_epi16(background.b);
    bg_g_ = _mm_set1_epi16(background.g);
    bg_r_ = _mm_set1_epi16(background.r);
    // pattern[i]: byte i of a run of background pixels (B, G, R, B, ...).
    alignas(16) std::uint8_t pattern[64] = {};
    for (int i = 0; i < 48; ++i) {
      pattern[i] = i % 3 == 0 ? background.b : i % 3 == 1 ? background.g : background.r;
    }
    for (int k = 0; k < 3; ++k) {
      run_[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + 16 * k));
    }
    // Bytes 1 to 14 of a run, then two zeros.
    pattern[15] = 0;
    pattern[16] = 0;
    row_end_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern + 1));
    // 8 pixels and two zeros: bytes 0-15 and 10-25 of a run.
    for (int i = 15; i < 24; ++i) {
      pattern[i] = i % 3 == 0 ? background.b : i % 3 == 1 ? background.g : background.r;
    }
    pattern[24] = 0;
    pattern[25] = 0;
    block_first_ = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
    block_last_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern + 10));
#endif
  }

  // Returns true when some pixel of the row is object.
  [[gnu::always_inline]] bool Row(const std::uint8_t* y, const std::uint8_t* cb,
                                  const std::uint8_t* cr, const std::uint8_t* mask, int n,
                                  std::uint8_t* bgr) const {
#if defined(__SSE2__)
    if (n >= 8) {
      std::uint64_t any = 0, some_zero = 0;
      Scan(mask, n, any, some_zero);
      if (some_zero == 0) {
        // A row of object pixels only.
        for (int x = 0;; x += 8) {
          if (x > n - 8) x = n - 8;
          YccToBgr8<false>(y + x, cb + x, cr + x, mask + x, bg_b_, bg_g_, bg_r_, bgr + 3 * x);
          if (x == n - 8) return true;
        }
      }
      if (any == 0) {
        BackgroundRow(n, bgr);
        return false;
      }
      // Blocks of 8 in order, each writing two zeros past its last pixel
      // that the next block overwrites; the last block ends at n (it may
      // repeat a few pixels of the one before with the same values). Blocks
      // wholly background or wholly object take the shorter ways.
      for (int x = 0;; x += 8) {
        if (x > n - 8) x = n - 8;
        const std::uint64_t m = Load8(mask + x);
        std::uint8_t* out = bgr + 3 * x;
        if (m == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block_first_);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 10), block_last_);
        } else if (HasZeroByte(m) != 0) {
          YccToBgr8<true>(y + x, cb + x, cr + x, mask + x, bg_b_, bg_g_, bg_r_, out);
        } else {
          YccToBgr8<false>(y + x, cb + x, cr + x, mask + x, bg_b_, bg_g_, bg_r_, out);
        }
        if (x == n - 8) return true;
      }
    }
#endif
    bool any = false;
    for (int x = 0; x < n; ++x) {
      any |= mask[x] != 0;
      const Rgb p = mask[x] == 0 ? background_ : YccToRgb(y[x], cb[x], cr[x]);
      bgr[3 * x + 0] = p.b;
      bgr[3 * x + 1] = p.g;
      bgr[3 * x + 2] = p.r;
    }
    bgr[3 * n] = 0;
    bgr[3 * n + 1] = 0;
    return any;
  }

#if defined(PORTRAIT_COLOUR_AVX2)
  // Row with blocks of 16 pixels in AVX2 (rows below 16 pixels take Row).
  // `bits`, when given, is the row's object mask as a bit set (bit x of
  // word x / 64 set where mask[x] is not 0, n <= 128): the row and its blocks
  // are told apart from it instead of from the mask bytes.
  [[gnu::always_inline]] __attribute__((target("avx2"))) bool RowAvx2(
      const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
      const std::uint8_t* mask, int n, std::uint8_t* bgr, const std::uint64_t* bits) const {
    if (n < 16) return Row(y, cb, cr, mask, n, bgr);
    std::uint64_t any = 0, some_zero = 0;
    if (bits != nullptr) {
      any = bits[0] | bits[1];
      const std::uint64_t full0 = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
      const std::uint64_t full1 = n >= 128  ? ~std::uint64_t{0}
                                  : n > 64 ? (std::uint64_t{1} << (n - 64)) - 1
                                           : 0;
      some_zero = static_cast<std::uint64_t>(bits[0] != full0 || bits[1] != full1);
    } else {
      Scan(mask, n, any, some_zero);
    }
    if (some_zero == 0) {
      for (int x = 0;; x += 16) {
        if (x > n - 16) x = n - 16;
        YccToBgr16<false>(y + x, cb + x, cr + x, mask + x, bgr + 3 * x, background_);
        if (x == n - 16) return true;
      }
    }
    if (any == 0) {
      BackgroundRow(n, bgr);
      return false;
    }
    for (int x = 0;; x += 16) {
      if (x > n - 16) x = n - 16;
      bool background, mixed;
      if (bits != nullptr) {
        const unsigned block = Bits16(bits, x);
        background = block == 0;
        mixed = block != 0xFFFF;
      } else {
        const std::uint64_t m0 = Load8(mask + x), m1 = Load8(mask + x + 8);
        background = (m0 | m1) == 0;
        mixed = (HasZeroByte(m0) | HasZeroByte(m1)) != 0;
      }
      std::uint8_t* out = bgr + 3 * x;
      if (background) {
        // 16 background pixels (48 bytes) and two zeros.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), run_[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), run_[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), run_[2]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 34), block_last_);
      } else if (mixed) {
        YccToBgr16<true>(y + x, cb + x, cr + x, mask + x, out, background_);
      } else {
        YccToBgr16<false>(y + x, cb + x, cr + x, mask + x, out, background_);
      }
      if (x == n - 16) return true;
    }
  }
#endif

 private:
#if defined(__SSE2__)
  // any: the OR of the row's mask bytes; some_zero: non-zero when some mask
  // byte is 0 (n >= 8, read 8 bytes at a time, the last word ending at n).
  [[gnu::always_inline]] static void Scan(const std::uint8_t* mask, int n, std::uint64_t& any,
                                          std::uint64_t& some_zero) {
    for (int x = 0; x < n; x += 8) {
      const std::uint64_t m = Load8(mask + std::min(x, n - 8));
      any |= m;
      some_zero |= HasZeroByte(m);
    }
  }

  // A row of background (n >= 8): 16 bytes of the run at a time up to at
  // least byte 3n - 14 (never past 3n + 1), then a last store of 14 bytes of
  // the run and the two zeros at 3n and 3n + 1.
  [[gnu::always_inline]] void BackgroundRow(int n, std::uint8_t* bgr) const {
    const int bytes = 3 * n;
    int i = 0;
    for (; i + 47 <= bytes; i += 48) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + i), run_[0]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + i + 16), run_[1]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + i + 32), run_[2]);
    }
    for (int k = 0; i + 15 <= bytes; i += 16, ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + i), run_[k]);
    }
    // 3n + 2 - 16 = 3(n - 5) + 1: the run's byte 1 starts this store.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + bytes + 2 - 16), row_end_);
  }
#endif

  // Non-zero exactly when some byte of m is 0: a byte of m - 0x01..01 has
  // its top bit set where the byte was 0 (or borrowed from a 0 below it).
  [[gnu::always_inline]] static std::uint64_t HasZeroByte(std::uint64_t m) {
    return (m - 0x0101010101010101u) & ~m & 0x8080808080808080u;
  }

#if defined(PORTRAIT_COLOUR_AVX2)
  // Bits x to x + 15 of a row's two-word bit set (x + 16 <= 128).
  [[gnu::always_inline]] static unsigned Bits16(const std::uint64_t* bits, int x) {
    const unsigned __int128 all = static_cast<unsigned __int128>(bits[1]) << 64 | bits[0];
    return static_cast<unsigned>(all >> x) & 0xFFFFu;
  }
#endif

  [[gnu::always_inline]] static std::uint64_t Load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  Rgb background_;
#if defined(__SSE2__)
  __m128i bg_b_, bg_g_, bg_r_;
  __m128i run_[3];                    // 16 pixels of background as 48 bytes
  __m128i row_end_;                   // see Row
  __m128i block_first_, block_last_;  // 8 pixels and two zeros
#endif
};

// Rows of planes converted into bitmap rows: row k reads the planes at
// k x plane_stride and the mask at k x mask_stride, and writes at
// first_out + k x out_step; object_row[k] tells whether it holds object.
struct RowsJob {
  const RowConverter* converter;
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
  const std::uint64_t* bits = nullptr;  // two words per row (see RowAvx2), or none
};

[[gnu::always_inline]] inline void ConvertRowsBody(const RowsJob& j) {
  for (int k = 0; k < j.rows; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * j.plane_stride;
    j.object_row[k] = j.converter->Row(j.y + at, j.cb + at, j.cr + at,
                                       j.mask + static_cast<std::size_t>(k) * j.mask_stride, j.n,
                                       j.first_out + k * j.out_step);
  }
}

void ConvertRowsBaseline(const RowsJob& j) { ConvertRowsBody(j); }

#if defined(PORTRAIT_COLOUR_AVX2)
__attribute__((target("avx2"))) void ConvertRowsAvx2(const RowsJob& j) {
  for (int k = 0; k < j.rows; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * j.plane_stride;
    j.object_row[k] = j.converter->RowAvx2(j.y + at, j.cb + at, j.cr + at,
                                           j.mask + static_cast<std::size_t>(k) * j.mask_stride,
                                           j.n, j.first_out + k * j.out_step,
                                           j.bits != nullptr ? j.bits + 2 * k : nullptr);
  }
}
#endif

void ConvertRows(const RowsJob& j, ColourKernel kernel) {
#if defined(PORTRAIT_COLOUR_AVX2)
  if (kernel == ColourKernel::kBest && __builtin_cpu_supports("avx2")) {
    ConvertRowsAvx2(j);
    return;
  }
#endif
  (void)kernel;
  ConvertRowsBaseline(j);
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

void YccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                 const std::uint8_t* mask, int n, Rgb background, std::uint8_t* bgr,
                 ColourKernel kernel) {
  const RowConverter converter(background);
  bool object = false;
  ConvertRows({&converter, y, cb, cr, 0, mask, 0, n, 1, bgr, 0, &object}, kernel);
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
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* m = picture_mask.data() + static_cast<std::size_t>(y) * W;
    std::uint64_t* bits = bits_of(y);
#if defined(__SSE2__)
    // 16 columns per movemask; the last block (86-101) overlaps the one
    // before, which the OR does not mind.
    const __m128i zero = _mm_setzero_si128();
    auto nonzero = [&](int x) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
      return static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFF);
    };
    bits[0] = nonzero(0) | nonzero(16) << 16 | nonzero(32) << 32 | nonzero(48) << 48;
    bits[1] = nonzero(64) | nonzero(80) << 16 | nonzero(W - 16) << (W - 16 - 64);
#else
    bits[0] = bits[1] = 0;
    for (int x = 0; x < W; ++x) {
      if (m[x] != 0) bits[x / 64] |= std::uint64_t{1} << (x % 64);
    }
#endif
  }

  const RowConverter converter(background);
  std::array<bool, H> object_row{};  // some object pixel in the row
  RowsJob job{&converter, y_plane.data(), cb_plane.data(), cr_plane.data(),
              static_cast<std::size_t>(padded_width), picture_mask.data(), W, W, H, bmp_row(0),
              -static_cast<std::ptrdiff_t>(kStride), object_row.data()};
  job.bits = object_bits.data();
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
#if defined(__SSE2__)
  // The eight sums of the three channels at once: 16 bytes of the rows above
  // and below from pixel x - 1 on, and of the pixel's own row from pixel x on
  // (moved up three bytes: loading from x - 1 would wait for the bytes just
  // written there), widened to 16 bits; lanes ch, ch + 3 and ch + 6 are then
  // added. The loads reach 13 bytes past pixel x + 1, so the last pixels of
  // the bitmap's last row (picture row 0, above y = 1) take the plain sums.
  const std::uint8_t* const bmp_end = bmp.data() + kBmpSize;
  auto mean = [&](std::uint8_t* row, int x) {
    std::uint8_t* p = row + 3 * x;
    if (p - 3 + kStride + 16 > bmp_end) {
      mean_plain(p);
      return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 3 + kStride));
    const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 3 - kStride));
    const __m128i mid = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 3);
    const __m128i low = _mm_add_epi16(
        _mm_add_epi16(_mm_unpacklo_epi8(up, zero), _mm_unpacklo_epi8(down, zero)),
        _mm_unpacklo_epi8(mid, zero));  // lanes 0-7: bytes 0-7
    const __m128i high = _mm_add_epi16(
        _mm_add_epi16(_mm_unpackhi_epi8(up, zero), _mm_unpackhi_epi8(down, zero)),
        _mm_unpackhi_epi8(mid, zero));  // lane 0: byte 8
    const __m128i sums =
        _mm_add_epi16(_mm_add_epi16(low, _mm_srli_si128(low, 6)),
                      _mm_or_si128(_mm_srli_si128(low, 12), _mm_slli_si128(high, 4)));
    const auto first_two = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums));
    const int third = _mm_extract_epi16(sums, 2);
    // Pixel x - 1 last, as in the plain form.
    p[0] = static_cast<std::uint8_t>((static_cast<int>(first_two & 0xFFFF) + p[-3]) / 9);
    p[1] = static_cast<std::uint8_t>((static_cast<int>(first_two >> 16) + p[-2]) / 9);
    p[2] = static_cast<std::uint8_t>((third + p[-1]) / 9);
  };
#else
  auto mean = [&](std::uint8_t* row, int x) { mean_plain(row + 3 * x); };
#endif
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
