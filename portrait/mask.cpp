#include "portrait/mask.h"

#include <algorithm>
#include <memory>

#include "portrait/plane_columns.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

#if defined(__SSE2__)
// SplitPairRow on 16 lanes: the pairs' even bytes a, odd bytes b and the
// next pairs' even bytes c give the low and high outputs. A pair is marked
// where b == 1, a == 0 and c != 1.
[[gnu::always_inline]] inline void SplitPairLanes(__m128i a, __m128i b, __m128i c, __m128i& low,
                                                 __m128i& high) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  const __m128i mark_row = _mm_set1_epi8(static_cast<char>(kMarkRow));
  const __m128i mark = _mm_andnot_si128(
      _mm_cmpeq_epi8(c, one), _mm_and_si128(_mm_cmpeq_epi8(b, one), _mm_cmpeq_epi8(a, zero)));
  low = _mm_or_si128(a, _mm_and_si128(mark, one));  // a is 0 where marked
  high = _mm_or_si128(_mm_andnot_si128(mark, b), _mm_and_si128(mark, mark_row));
}
#endif

// A row of n bytes (n even) split with rule R from in to out.
[[gnu::always_inline]] inline void SplitRowBytes(const std::uint8_t* in, std::uint8_t* out,
                                                int n) {
  const int half = n / 2;
#if defined(__SSE2__)
  if (half >= 16) {
    // 16 pairs at a time: the even and odd bytes of 32 by masking and
    // shifting the 16-bit lanes and packing; in[2j + 2] is the even bytes
    // moved down one lane with the next block's first even byte on top (0
    // after the row's last pair). The last block may overlap the one before.
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    for (int j0 = 0;; j0 += 16) {
      if (j0 > half - 16) j0 = half - 16;
      const std::uint8_t* p = in + 2 * j0;
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v0, v1), zero)) == 0xFFFF) {
        // 32 zeros split into zeros (no 1 to mark).
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j0), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + half + j0), zero);
        if (j0 == half - 16) return;
        continue;
      }
      const __m128i a =
          _mm_packus_epi16(_mm_and_si128(v0, low_bytes), _mm_and_si128(v1, low_bytes));
      const __m128i b = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
      const int next = j0 + 16 < half ? p[32] : 0;
      const __m128i c =
          _mm_or_si128(_mm_srli_si128(a, 1), _mm_slli_si128(_mm_cvtsi32_si128(next), 15));
      __m128i low, high;
      SplitPairLanes(a, b, c, low, high);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j0), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + half + j0), high);
      if (j0 == half - 16) return;
    }
  }
  if (half >= 8) {
    // Shorter rows: 8 pairs at a time from 16 bytes, the same steps on the
    // low halves.
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    for (int j0 = 0;; j0 += 8) {
      if (j0 > half - 8) j0 = half - 8;
      const std::uint8_t* p = in + 2 * j0;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i a = _mm_packus_epi16(_mm_and_si128(v, low_bytes), zero);
      const __m128i b = _mm_packus_epi16(_mm_srli_epi16(v, 8), zero);
      const int next = j0 + 8 < half ? p[16] : 0;
      const __m128i c =
          _mm_or_si128(_mm_srli_si128(a, 1), _mm_slli_si128(_mm_cvtsi32_si128(next), 7));
      __m128i low, high;
      SplitPairLanes(a, b, c, low, high);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j0), low);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + half + j0), high);
      if (j0 == half - 8) return;
    }
  }
#endif
  for (int j = 0; j < half - 1; ++j) {
    SplitPairRow(in[2 * j], in[2 * j + 1], in[2 * j + 2], out[j], out[half + j]);
  }
  SplitPairRow(in[n - 2], in[n - 1], 0, out[half - 1], out[n - 1]);
}

// Rule C for the columns of one pair of output rows: rows a, b, c of the
// input (c may be a row of zeros) give output rows low and high, w bytes each.
[[gnu::always_inline]] inline void SplitRowsColumn(const std::uint8_t* a, const std::uint8_t* b,
                                                  const std::uint8_t* c, std::uint8_t* low,
                                                  std::uint8_t* high, int w) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  const __m128i mark_row = _mm_set1_epi8(static_cast<char>(kMarkRow));
  // 0x81 over a 0, 0x82 over a 0x80, else 1: 1 + 0x80 or 1 + 0x81.
  const __m128i over_zero = _mm_set1_epi8(static_cast<char>(kMarkColumn - 1));
  const __m128i over_row = _mm_set1_epi8(static_cast<char>(kMarkRowColumn - 1));
  // The output pair of 16 (or 8) columns from the input rows.
  auto split = [&](__m128i va, __m128i vb, __m128i vc, __m128i& lo, __m128i& hi) {
    const __m128i single = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpeq_epi8(va, one), _mm_cmpeq_epi8(vc, one)), _mm_cmpeq_epi8(vb, one));
    const __m128i marked =
        _mm_add_epi8(one, _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(va, zero), over_zero),
                                       _mm_and_si128(_mm_cmpeq_epi8(va, mark_row), over_row)));
    lo = _mm_or_si128(_mm_andnot_si128(single, va), _mm_and_si128(single, one));
    hi = _mm_or_si128(_mm_andnot_si128(single, vb), _mm_and_si128(single, marked));
  };
  if (w >= 16) {
    // 16 columns at a time, the last block overlapping the one before.
    auto load = [](const std::uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    for (int x = 0;; x += 16) {
      if (x > w - 16) x = w - 16;
      const __m128i va = load(a + x), vb = load(b + x);
      __m128i lo = zero, hi = zero;
      // Zeros in both rows give zeros (no 1 to mark).
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(va, vb), zero)) != 0xFFFF) {
        split(va, vb, load(c + x), lo, hi);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(low + x), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(high + x), hi);
      if (x == w - 16) return;
    }
  }
  if (w >= 8) {
    // Narrower rows: 8 columns at a time.
    auto load = [](const std::uint8_t* p) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    };
    for (int x = 0;; x += 8) {
      if (x > w - 8) x = w - 8;
      __m128i lo, hi;
      split(load(a + x), load(b + x), load(c + x), lo, hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(low + x), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(high + x), hi);
      if (x == w - 8) return;
    }
  }
#endif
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

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define PORTRAIT_MASK_AVX2 1
// SplitRowBytes with 32 pairs at a time in AVX2 (shorter rows take the SSE2
// form). The packs work within each 128-bit half, so a 64-bit permute puts
// the pairs back in order; in[2j + 2] is the even bytes moved down one byte
// across the halves (alignr over the upper half and zeros).
// The input bytes are in[k], or with kKeep in[k] & keep[k] (and with
// kTwoValued then 1 for any non-zero byte).
enum class RowInput { kPlain, kKeep, kTwoValued };

template <RowInput kInput>
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void SplitRowBytesAvx2With(
    const std::uint8_t* in, const std::uint8_t* keep, std::uint8_t* out, int n) {
  const int half = n / 2;
  const __m256i one_byte = _mm256_set1_epi8(1);
  auto load = [&](int k) __attribute__((target("avx2"))) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k));
    if constexpr (kInput != RowInput::kPlain) {
      v = _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + k)));
    }
    if constexpr (kInput == RowInput::kTwoValued) v = _mm256_min_epu8(v, one_byte);
    return v;
  };
  auto byte = [&](int k) -> int {
    if constexpr (kInput == RowInput::kPlain) return in[k];
    if constexpr (kInput == RowInput::kKeep) return in[k] & keep[k];
    return (in[k] & keep[k]) != 0 ? 1 : 0;
  };
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  const __m256i mark_row = _mm256_set1_epi8(static_cast<char>(kMarkRow));
  for (int j0 = 0;; j0 += 32) {
    if (j0 > half - 32) j0 = half - 32;
    const __m256i v0 = load(2 * j0);
    const __m256i v1 = load(2 * j0 + 32);
    __m256i low = zero, high = zero;
    const __m256i any = _mm256_or_si256(v0, v1);
    if (!_mm256_testz_si256(any, any)) {
      const __m256i a = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(_mm256_and_si256(v0, low_bytes), _mm256_and_si256(v1, low_bytes)),
          0xD8);
      const __m256i b = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(_mm256_srli_epi16(v0, 8), _mm256_srli_epi16(v1, 8)), 0xD8);
      const int next = j0 + 32 < half ? byte(2 * j0 + 64) : 0;
      __m256i c = _mm256_alignr_epi8(_mm256_permute2x128_si256(a, a, 0x81), a, 1);
      c = _mm256_insert_epi8(c, static_cast<char>(next), 31);
      const __m256i mark = _mm256_andnot_si256(
          _mm256_cmpeq_epi8(c, one),
          _mm256_and_si256(_mm256_cmpeq_epi8(b, one), _mm256_cmpeq_epi8(a, zero)));
      low = _mm256_or_si256(a, _mm256_and_si256(mark, one));
      high = _mm256_blendv_epi8(b, mark_row, mark);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j0), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + half + j0), high);
    if (j0 == half - 32) return;
  }
}

[[gnu::always_inline]] inline __attribute__((target("avx2"))) void SplitRowBytesAvx2(
    const std::uint8_t* in, std::uint8_t* out, int n) {
  if (n / 2 < 32) {
    SplitRowBytes(in, out, n);
    return;
  }
  SplitRowBytesAvx2With<RowInput::kPlain>(in, nullptr, out, n);
}

// SplitRowsColumn with 32 columns at a time in AVX2 (narrower rows take the
// SSE2 form).
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void SplitRowsColumnAvx2(const std::uint8_t* a,
                                                         const std::uint8_t* b,
                                                         const std::uint8_t* c, std::uint8_t* low,
                                                         std::uint8_t* high, int w) {
  if (w < 32) {
    SplitRowsColumn(a, b, c, low, high, w);
    return;
  }
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  const __m256i mark_row = _mm256_set1_epi8(static_cast<char>(kMarkRow));
  const __m256i over_zero = _mm256_set1_epi8(static_cast<char>(kMarkColumn - 1));
  const __m256i over_row = _mm256_set1_epi8(static_cast<char>(kMarkRowColumn - 1));
  for (int x = 0;; x += 32) {
    if (x > w - 32) x = w - 32;
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
    __m256i lo = zero, hi = zero;
    const __m256i any = _mm256_or_si256(va, vb);
    if (!_mm256_testz_si256(any, any)) {
      const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + x));
      const __m256i single = _mm256_andnot_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(va, one), _mm256_cmpeq_epi8(vc, one)),
          _mm256_cmpeq_epi8(vb, one));
      const __m256i marked = _mm256_add_epi8(
          one, _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(va, zero), over_zero),
                               _mm256_and_si256(_mm256_cmpeq_epi8(va, mark_row), over_row)));
      lo = _mm256_blendv_epi8(va, one, single);
      hi = _mm256_blendv_epi8(vb, marked, single);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + x), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + x), hi);
    if (x == w - 32) return;
  }
}
#endif

// The levels of DecomposeMaskBytes with the line steps inlined: `plane` is
// the mask (W x H bytes, row stride W), `split` the scratch plane, `zeros` a
// row of W zeros.
// With `first_rows_split`, the row pass of level 1 is already in `split`.
template <auto kSplitRow, auto kSplitColumns>
[[gnu::always_inline]] inline void SplitLevels(std::uint8_t* plane, std::uint8_t* split,
                                               PlaneGeometry g, const std::uint8_t* zeros,
                                               bool first_rows_split = false) {
  const std::size_t W = static_cast<std::size_t>(g.width);
  for (int l = 1; l <= g.levels; ++l) {
    const int w = g.width >> (l - 1), h = g.height >> (l - 1);
    for (int y = 0; y < h && !(l == 1 && first_rows_split); ++y) {
      kSplitRow(plane + y * W, split + y * W, w);
    }
    // The column pass over whole rows: output rows k and h/2 + k come from
    // input rows 2k, 2k + 1 and 2k + 2 (zeros past the end).
    const int half = h / 2;
    for (int k = 0; k < half; ++k) {
      const std::uint8_t* next = k + 1 < half ? split + (2 * k + 2) * W : zeros;
      kSplitColumns(split + (2 * k) * W, split + (2 * k + 1) * W, next, plane + k * W,
                    plane + (half + k) * W, w);
    }
  }
}

void SplitLevelsBaseline(std::uint8_t* plane, std::uint8_t* split, PlaneGeometry g,
                         const std::uint8_t* zeros) {
  SplitLevels<SplitRowBytes, SplitRowsColumn>(plane, split, g, zeros);
}

#if defined(PORTRAIT_MASK_AVX2)
__attribute__((target("avx2"))) void SplitLevelsAvx2(std::uint8_t* plane, std::uint8_t* split,
                                                     PlaneGeometry g, const std::uint8_t* zeros) {
  SplitLevels<SplitRowBytesAvx2, SplitRowsColumnAvx2>(plane, split, g, zeros);
}

// The decomposition of the picture's mask placed at the top left of the
// padded plane, without the padded copy: level 1's row pass reads the
// picture's rows themselves, bytes at columns >= `columns` cleared through
// `keep` (0xFF below `columns`, 0 from there to W), non-zero bytes made 1
// when two_valued; rows past `rows` split into zeros. The padded row the old
// copy made holds the same bytes, so the split rows are the same. A row whose
// W bytes run past the end of picture_mask is padded in `row` first. Needs
// 1 <= L, W / 2 >= 32 and W <= 256 (`keep` and `row` hold 256 bytes).
__attribute__((target("avx2"))) void DecomposePictureAvx2(
    std::span<const std::uint8_t> picture_mask, std::size_t width, int rows, std::size_t columns,
    PlaneGeometry g, bool two_valued, std::uint8_t* out, std::uint8_t* split,
    const std::uint8_t* zeros) {
  const std::size_t W = static_cast<std::size_t>(g.width);
  alignas(32) std::uint8_t keep[256], row[256];
  std::fill(keep, keep + columns, std::uint8_t{0xFF});
  std::fill(keep + columns, keep + W, std::uint8_t{0});
  for (int y = 0; y < g.height; ++y) {
    std::uint8_t* to = split + static_cast<std::size_t>(y) * W;
    const std::size_t start = static_cast<std::size_t>(y) * width;
    if (y >= rows || columns == 0 || start >= picture_mask.size()) {
      std::fill(to, to + W, std::uint8_t{0});
      continue;
    }
    const std::uint8_t* from = picture_mask.data() + start;
    if (picture_mask.size() - start < W) {
      // The last rows: only the bytes up to the mask's end exist.
      const std::size_t n = std::min(columns, picture_mask.size() - start);
      std::copy(from, from + n, row);
      std::fill(row + n, row + W, std::uint8_t{0});
      from = row;
    }
    if (two_valued) {
      SplitRowBytesAvx2With<RowInput::kTwoValued>(from, keep, to, static_cast<int>(W));
    } else {
      SplitRowBytesAvx2With<RowInput::kKeep>(from, keep, to, static_cast<int>(W));
    }
  }
  SplitLevels<SplitRowBytesAvx2, SplitRowsColumnAvx2>(out, split, g, zeros, true);
}
#endif

}  // namespace

bool DecomposableInBytes(PlaneGeometry g) {
  if (g.width <= 0 || g.height <= 0 || g.levels < 0 || g.levels > 15) return false;
  const int block = 1 << g.levels;
  return g.width % block == 0 && g.height % block == 0;
}

bool DecomposeMaskBytes(std::span<std::uint8_t> mask, PlaneGeometry g,
                        std::span<std::uint8_t> scratch, MaskKernel kernel) {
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
  // The steps of each line: AVX2 where the processor has it, else SSE2 (or
  // plain) — the same values.
#if defined(PORTRAIT_MASK_AVX2)
  if (kernel == MaskKernel::kBest && __builtin_cpu_supports("avx2")) {
    SplitLevelsAvx2(mask.data(), scratch.data(), g, zeros);
    return true;
  }
#endif
  (void)kernel;
  SplitLevelsBaseline(mask.data(), scratch.data(), g, zeros);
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
#if defined(PORTRAIT_MASK_AVX2)
  // The decoder's planes (W of 64 to 256): no padded copy, see
  // DecomposePictureAvx2.
  if (DecomposableInBytes(g) && g.levels >= 1 && g.width >= 64 && g.width <= 256 &&
      __builtin_cpu_supports("avx2")) {
    static constexpr std::uint8_t kZeroRow[256] = {};
    const std::size_t W = static_cast<std::size_t>(g.width);
    const std::size_t columns = width > 0 ? std::min(static_cast<std::size_t>(width), W) : 0;
    DecomposePictureAvx2(picture_mask, static_cast<std::size_t>(std::max(width, 0)),
                         std::min(height, g.height), columns, g, two_valued, out.data(),
                         scratch.data(), kZeroRow);
    return;
  }
#endif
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
