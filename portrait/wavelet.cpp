// The inverse transform's vector steps (the plan's passes, the column and row
// steps, masking and clipping of rows) are written once on Highway and built
// for every target (this file is compiled once per target through
// foreach_target.h); the rest is plain code, compiled once.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "portrait/wavelet.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "portrait/portrait.h"
#include "portrait/scratch.h"
#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"

#ifndef PORTRAIT_WAVELET_PLAIN_STEPS
#define PORTRAIT_WAVELET_PLAIN_STEPS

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

using Flags = std::uint8_t;
constexpr Flags kIn = InversePlan::kIn;
constexpr Flags kLeft = InversePlan::kLeft;
constexpr Flags kRight = InversePlan::kRight;
constexpr Flags kShort = InversePlan::kShort;

std::size_t RoundUp16(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

// A mask value as the plan keeps it: clamped to 0-255. 1 and the markers keep
// their value; 0 and 255, where values outside the byte range end up, are
// neither, so the rebuild passes them on unchanged and they are no run, as the
// values they stand for.
std::uint8_t MaskByte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Flags of a line position from whether it (c) and its neighbours one (l1,
// r1) and two (l2, r2) positions away are in runs of 1 (each 0 or 1, 0
// outside the line). Its run has 3 or more values when a neighbour on each
// side, or two on one side, are in runs too.
inline Flags RunFlags(unsigned l2, unsigned l1, unsigned c, unsigned r1, unsigned r2) {
  const unsigned long_run = (l1 & r1) | (l1 & l2) | (r1 & r2);
  return static_cast<Flags>(c * (kIn | l1 << 1 | r1 << 2 | (long_run ^ 1u) << 3));
}

// The working arrays of the plan's passes (see InversePlan::Build).
struct PlanArrays {
  std::uint8_t* m;          // the working mask M, W x H
  std::uint8_t* rebuilt;    // the column step's rebuilt mask, W x H
  std::uint8_t* ones;       // which rebuilt values are 1: rows of ones_stride, two of 0 above
  std::size_t ones_stride;  // and below
  std::uint8_t* has_one;    // per rebuilt row: any 1
  std::uint8_t* even_ones;  // the row step's: two pairs of rows of RowOnesSpan(w) bytes, 0 when
  std::uint8_t* odd_ones;   // given
};
// Where one level's flags go.
struct LevelFlags {
  Flags* column;
  std::size_t column_stride;
  std::uint8_t* column_any;
  Flags* row;
  std::size_t row_stride, row_odd;
  std::uint8_t* row_any;
};
// The row step's ones arrays: one 0 before the w / 2 positions, and room
// behind them for the 16-byte blocks of a short row's flags, which read up
// to two bytes past a block that may start 15 bytes before the end.
inline constexpr std::size_t kFlagBlock = 16;
inline constexpr std::size_t kRowOnesSlack = 40;
static_assert(kRowOnesSlack >= 1 + (kFlagBlock - 1) + kFlagBlock + 1,
              "a short row's last flag block reads inside its ones array");
std::size_t RowOnesSpan(std::size_t w) { return w / 2 + kRowOnesSlack; }

// ---- 1-D steps driven by the plan's flags, for values below kNarrowBound.
//
// Inside a run of the rebuilt mask the segment inverse is the 5/3 inverse
// lifting on the natural interleaving (output 2k takes the low value in[k],
// output 2k + 1 the high value in[half + k]), with the run's ends mirrored:
//   even position q: out = Lo - ((H[q - 1] + H[q + 1] + 2) >> 2)
//   odd position q:  out = Hi + ((out[q - 1] + out[q + 1]) >> 1)
// on the scaled values, where a neighbour outside the run is replaced by the
// one on the other side. The segment inverse's end steps are these formulas
// with a mirrored neighbour: (Hi + 1) >> 1 equals (Hi + Hi + 2) >> 2, and
// out + Hi equals Hi + ((out + out) >> 1). Runs of 3 or more scale every value;
// runs of 1 and 2 (kShort) are computed apart: a run of 1 is its low value
// in[q >> 1] scaled (also at an odd position), a run of 2 is not scaled.
// Positions outside runs are 0.

inline std::int32_t ScaleLow(std::int32_t v) { return Scale<std::int32_t>(v, kLowScale); }
inline std::int32_t ScaleHigh(std::int32_t v) { return Scale<std::int32_t>(v, kHighScale); }

// An even position of a run of 3 or more: low scaled, h_left/h_right the
// scaled high values at q - 1 and q + 1.
inline std::int32_t EvenInRun(Flags f, std::int32_t low, std::int32_t h_left,
                              std::int32_t h_right) {
  const std::int32_t a = (f & kLeft) ? h_left : h_right;
  const std::int32_t b = (f & kRight) ? h_right : h_left;
  return low - ((a + b + 2) >> 2);
}

// An odd position of a run of 3 or more: high scaled, e_left/e_right the
// outputs at q - 1 and q + 1.
inline std::int32_t OddInRun(Flags f, std::int32_t high, std::int32_t e_left,
                             std::int32_t e_right) {
  const std::int32_t a = (f & kLeft) ? e_left : e_right;
  const std::int32_t b = (f & kRight) ? e_right : e_left;
  return high + ((a + b) >> 1);
}

// An even position of a run of 1 or 2, from the values as they came in: its
// low value and the high values of q - 1 and q + 1.
inline std::int32_t EvenShort(Flags f, std::int32_t low, std::int32_t high_left,
                              std::int32_t high_right) {
  if ((f & (kLeft | kRight)) == 0) return ScaleLow(low);
  return low - ((((f & kRight) ? high_right : high_left) + 1) >> 1);
}

// An odd position of a run of 1 or 2: in[q >> 1] (for a run of 1), its high
// value, and the outputs at q - 1 and q + 1 (the partner of a run of 2).
inline std::int32_t OddShort(Flags f, std::int32_t low, std::int32_t high, std::int32_t e_left,
                             std::int32_t e_right) {
  if ((f & (kLeft | kRight)) == 0) return ScaleLow(low);
  return high + ((f & kRight) ? e_right : e_left);
}

inline std::int32_t EvenAt(Flags f, std::int32_t low, std::int32_t h_left, std::int32_t h_right,
                           std::int32_t high_left, std::int32_t high_right) {
  if ((f & kIn) == 0) return 0;
  if (f & kShort) return EvenShort(f, low, high_left, high_right);
  return EvenInRun(f, ScaleLow(low), h_left, h_right);
}

inline std::int32_t OddAt(Flags f, std::int32_t h, std::int32_t e_left, std::int32_t e_right,
                          std::int32_t low, std::int32_t high) {
  if ((f & kIn) == 0) return 0;
  if (f & kShort) return OddShort(f, low, high, e_left, e_right);
  return OddInRun(f, h, e_left, e_right);
}

// Four flags read as one 32-bit word (in memory order): 0 means no position
// in a run, kInterior4 four positions inside runs with both neighbours.
[[maybe_unused]] constexpr std::uint32_t kInterior4 = 0x01010101u * (kIn | kLeft | kRight);
[[maybe_unused]] constexpr std::uint32_t kIn4 = 0x01010101u * kIn;
[[maybe_unused]] constexpr std::uint32_t kShort4 = 0x01010101u * kShort;

[[maybe_unused]] inline std::uint32_t Flags4(const Flags* f) {
  std::uint32_t v;
  std::memcpy(&v, f, sizeof v);
  return v;
}

// The flag word whose lane i (byte i in memory) holds `bits`, others 0.
[[maybe_unused]] constexpr std::uint32_t LaneBits(std::size_t i, Flags bits) {
  std::array<Flags, 4> b{};
  b[i] = bits;
  return std::bit_cast<std::uint32_t>(b);
}

// Called with each output row of the column step as soon as it is final.
struct RowDone {
  void (*call)(void* context, std::size_t row) = nullptr;
  void* context = nullptr;
  void operator()(std::size_t row) const {
    if (call != nullptr) call(context, row);
  }
};

// The last level's column step writes into a ring of kRingRows rows, row q
// at (q & kRingMask): a pass reads and writes only rows q - 2 to q + 1, and
// row q is final (taken by row_done) before row q + 3 is written.
inline constexpr std::size_t kRingRows = 4;
inline constexpr std::size_t kRingMask = kRingRows - 1;
static_assert((kRingRows & kRingMask) == 0, "the ring is indexed by a mask");
static_assert(kRingRows >= 4, "a column pass touches rows q - 2 to q + 1");

// Scratch of the row step: scaled high values (hs[-1] readable), even and odd
// outputs, each with room for the four-lane groups beyond w / 2.
struct RowScratch {
  explicit RowScratch(std::size_t longest)
      : hs_store(longest / 2 + 24, 0), even(longest / 2 + 24, 0), odd(longest / 2 + 24, 0) {}
  std::vector<std::int32_t> hs_store, even, odd;
  std::int32_t* hs() { return hs_store.data() + 4; }
};

// An output of the row step as stored: the value itself, or (for the
// picture's samples) the value clipped to 0-255.
[[gnu::always_inline]] inline void Put(std::int32_t* p, std::int32_t v) { *p = v; }
[[gnu::always_inline]] inline void Put(std::uint8_t* p, std::int32_t v) {
  *p = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// The runs of a line from its flags: run(start, length) for each.
template <typename FlagAt, typename F>
void ForEachFlaggedRun(std::size_t n, FlagAt flag_at, F&& run) {
  std::size_t q = 0;
  while (q < n) {
    if ((flag_at(q) & kIn) == 0) {
      ++q;
      continue;
    }
    const std::size_t s = q;
    while (flag_at(q) & kRight) ++q;
    ++q;
    run(s, q - s);
  }
}

// A line of a step whose values may not be narrow, as the segment inverse
// does it run by run: in 32 bits when the line's values are narrow, else in 64
// bits with saturation. `in` is scaled in place; out gets 0 outside the runs.
template <typename FlagAt>
void InverseLineWide(std::int32_t* in, std::int32_t* out, std::size_t len, FlagAt flag_at) {
  const bool narrow = FitsNarrow(in, len);
  std::fill(out, out + len, 0);
  ForEachFlaggedRun(len, flag_at, [&](std::size_t s, std::size_t run) {
    if (narrow) {
      InverseRun<std::int32_t>(out, in, len / 2, s, run);
    } else {
      InverseRun<std::int64_t>(out, in, len / 2, s, run);
    }
  });
}

// r = c where inside is 1, else 0; returns the OR of v ^ (v >> 31) (v, or
// -v - 1 below 0) over the values written, so every magnitude is at most that
// + 1. A plain loop, which the compiler vectorises (eight lanes in the AVX2
std::uint64_t MaxMagnitudeBlock(const std::int32_t* plane, std::size_t W, std::size_t w,
                                std::size_t h) {
  std::uint64_t m = 0;
  for (std::size_t y = 0; y < h; ++y) m = std::max(m, MaxMagnitude(plane + y * W, w));
  return m;
}

// What the inverse leaves behind: the full result (clipped coefficients and
// the sample plane by the object mask) or only the picture's samples.
struct Output {
  std::int32_t* coefficients = nullptr;        // null: the picture's samples only
  const std::int32_t* object_mask = nullptr;
  std::uint8_t* samples = nullptr;
};

// The input of the inverse: coefficients to be masked by the plan's `inside`,
// or (`masked` set) coefficients already 0 wherever `inside` is 0, with every
// magnitude below `limit`, which then serve as the working plane R themselves
// and are overwritten.
struct Input {
  const std::int32_t* coefficients = nullptr;
  std::int32_t* masked = nullptr;
  std::uint64_t limit = 0;
};

}  // namespace

// The plan's working planes, for the inverse.
struct InverseAccess {
  static std::int32_t* work(const InversePlan& plan) { return plan.work_.get(); }
};

}  // namespace portrait

#endif  // PORTRAIT_WAVELET_PLAIN_STEPS

HWY_BEFORE_NAMESPACE();
namespace portrait {
namespace HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;

// EMU128 (portable lanes, no vector unit assumed) takes the plain steps,
// which measured faster there: the compiler vectorises them for whatever
// the build's baseline has. So do targets without double lanes.
#undef PORTRAIT_WAVELET_LANES
#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR || !HWY_HAVE_FLOAT64
#define PORTRAIT_WAVELET_LANES 0
#else
#define PORTRAIT_WAVELET_LANES 1
#endif

#if PORTRAIT_WAVELET_LANES
// Byte lanes of the plan's passes: 32 at a time where the target has them,
// else 16; shorter lines take 16 or 8.
using Bytes = hn::CappedTag<std::uint8_t, 32>;
using Bytes16 = hn::CappedTag<std::uint8_t, 16>;
using Bytes8 = hn::CappedTag<std::uint8_t, 8>;

// The next block start after x in a line of n >= Lanes(d) bytes: a line that
// is not a multiple of the block ends with a block overlapping the one
// before. The passes only read what they rebuild from, so a block done twice
// gives the same bytes.
template <class D>
HWY_INLINE std::size_t NextBlock(D d, std::size_t x, std::size_t n) {
  const std::size_t N = hn::Lanes(d);
  return (x + 2 * N <= n || x + N == n) ? x + N : n - N;
}

template <class D>
HWY_INLINE bool AnyLane(D d, hn::Vec<D> v) {
  return !hn::AllTrue(d, hn::Eq(v, hn::Zero(d)));
}

// RunFlags on a vector of positions (bytes 0 or 1).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V RunFlagsV(D d, V l2, V l1, V c, V r1, V r2) {
  const V zero = hn::Zero(d);
  const V long_run = hn::Or(hn::And(l1, r1), hn::Or(hn::And(l1, l2), hn::And(r1, r2)));
  V f = hn::Or(hn::Set(d, kIn), hn::Add(l1, l1));  // kLeft is 2
  f = hn::Or(f, hn::And(hn::Sub(zero, r1), hn::Set(d, kRight)));
  f = hn::Or(f, hn::AndNot(hn::Sub(zero, long_run), hn::Set(d, kShort)));
  return hn::And(f, hn::Sub(zero, c));
}

// Whether the n bytes at a and b are the same.
HWY_INLINE bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const Bytes d;
  if (n < hn::Lanes(d)) return std::memcmp(a, b, n) == 0;
  auto differ = hn::Zero(d);
  for (std::size_t x = 0; x < n; x = NextBlock(d, x, n)) {
    differ = hn::Or(differ, hn::Xor(hn::LoadU(d, a + x), hn::LoadU(d, b + x)));
  }
  return !AnyLane(d, differ);
}

// The plan's column step on lines of Lanes(d) or more: a block of columns at
// a time down the rows, with the ones of the last four rebuilt rows kept in
// registers (never stored and reloaded). Rows 2k - 2 and 2k - 1 get their
// flags as soon as rows 2k and 2k + 1 are rebuilt; the rows past either end
// are 0. A row's flags are not 0 exactly where it has a 1 (kIn), so its `any`
// byte is whether it has a 1. Every row's flags are written.
template <class D>
HWY_INLINE void ColumnPlanBlocks(D d, const PlanArrays& b, const LevelFlags& o, std::size_t Ws,
                                 std::size_t w, std::size_t h) {
  using V = hn::Vec<D>;
  assert(w >= hn::Lanes(d) && h >= 2);  // one whole block; rows 2k and 2k + 1
  const std::size_t half = h / 2;
  const V zero = hn::Zero(d), one = hn::Set(d, 1);
  const V row_mark = hn::Set(d, static_cast<std::uint8_t>(kMarkRow));
  const V column_mark = hn::Set(d, static_cast<std::uint8_t>(kMarkColumn));
  const V row_column_mark = hn::Set(d, static_cast<std::uint8_t>(kMarkRowColumn));
  for (std::size_t x = 0; x < w; x = NextBlock(d, x, w)) {
    V r0 = zero, r1 = zero, r2 = zero, r3 = zero;  // the ones of rows 2k - 4 .. 2k - 1
    for (std::size_t k = 0; k < half; ++k) {
      const V lo = hn::LoadU(d, b.m + k * Ws + x), hi = hn::LoadU(d, b.m + (half + k) * Ws + x);
      const auto both = hn::Eq(hi, row_column_mark);
      const auto mark = hn::Or(hn::Eq(hi, column_mark), both);
      const V lo2 = hn::IfThenElse(mark, hn::IfThenElseZero(both, row_mark), lo);
      const V hi2 = hn::IfThenElse(mark, one, hi);
      hn::StoreU(lo2, d, b.rebuilt + 2 * k * Ws + x);
      hn::StoreU(hi2, d, b.rebuilt + (2 * k + 1) * Ws + x);
      const V e = hn::IfThenElseZero(hn::Eq(lo2, one), one);
      const V f = hn::IfThenElseZero(hn::Eq(hi2, one), one);
      o.column_any[2 * k] |= AnyLane(d, e);
      o.column_any[2 * k + 1] |= AnyLane(d, f);
      if (k > 0) {
        hn::StoreU(RunFlagsV(d, r0, r1, r2, r3, e), d, o.column + (2 * k - 2) * o.column_stride + x);
        hn::StoreU(RunFlagsV(d, r1, r2, r3, e, f), d, o.column + (2 * k - 1) * o.column_stride + x);
      }
      r0 = r2;
      r1 = r3;
      r2 = e;
      r3 = f;
    }
    hn::StoreU(RunFlagsV(d, r0, r1, r2, r3, zero), d, o.column + (h - 2) * o.column_stride + x);
    hn::StoreU(RunFlagsV(d, r1, r2, r3, zero, zero), d, o.column + (h - 1) * o.column_stride + x);
  }
}

// The row step's rebuild of one row of n = 2 row_half bytes (row_half at
// least Lanes(d)) from `in` into `out`, with which rebuilt values are 1 at
// even (e1) and odd (d1) positions. Returns whether there is any 1.
template <class D>
HWY_INLINE std::uint8_t RebuildRowBlocks(D d, const std::uint8_t* in, std::uint8_t* out,
                                         std::uint8_t* e1, std::uint8_t* d1,
                                         std::size_t row_half) {
  using V = hn::Vec<D>;
  assert(row_half >= hn::Lanes(d));  // the overlapping last block needs one whole block
  const V one = hn::Set(d, 1), row_mark = hn::Set(d, static_cast<std::uint8_t>(kMarkRow));
  V seen = hn::Zero(d);
  for (std::size_t k = 0; k < row_half; k = NextBlock(d, k, row_half)) {
    const V lo = hn::LoadU(d, in + k), hi = hn::LoadU(d, in + row_half + k);
    const auto mark = hn::Eq(hi, row_mark);
    const V lo2 = hn::IfThenZeroElse(mark, lo);
    const V hi2 = hn::IfThenElse(mark, one, hi);
    hn::StoreInterleaved2(lo2, hi2, d, out + 2 * k);  // lo2[0], hi2[0], lo2[1], ...
    const V even = hn::IfThenElseZero(hn::Eq(lo2, one), one);
    const V odd = hn::IfThenElseZero(hn::Eq(hi2, one), one);
    hn::StoreU(even, d, e1 + k);
    hn::StoreU(odd, d, d1 + k);
    seen = hn::Or(seen, hn::Or(even, odd));
  }
  return AnyLane(d, seen);
}

// A row step's flags of the Lanes(d) even and odd positions from k on, from
// which rebuilt values are 1 at even (e) and odd (od) positions; returns the
// OR of the flags written.
template <class D>
HWY_INLINE hn::Vec<D> RowFlagBlock(D d, const std::uint8_t* e, const std::uint8_t* od,
                                   Flags* fe, Flags* fo, std::size_t k) {
  const auto even_flags = RunFlagsV(d, hn::LoadU(d, e + k - 1), hn::LoadU(d, od + k - 1),
                                    hn::LoadU(d, e + k), hn::LoadU(d, od + k),
                                    hn::LoadU(d, e + k + 1));
  const auto odd_flags = RunFlagsV(d, hn::LoadU(d, od + k - 1), hn::LoadU(d, e + k),
                                   hn::LoadU(d, od + k), hn::LoadU(d, e + k + 1),
                                   hn::LoadU(d, od + k + 1));
  hn::StoreU(even_flags, d, fe + k);
  hn::StoreU(odd_flags, d, fo + k);
  return hn::Or(even_flags, odd_flags);
}
#else
inline bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return std::memcmp(a, b, n) == 0;
}
#endif

}  // namespace

// The four passes of one level (w x h): the column step's rebuild of M and
// its flags, then the row step's rebuild back into M and its flags.
void PlanLevel(const PlanArrays arrays, const LevelFlags level, std::size_t Ws, std::size_t w,
               std::size_t h) {
  // Copies the byte stores below cannot alias.
  const PlanArrays b = arrays;
  const LevelFlags o = level;
  auto ones_row = [&](std::size_t q) { return b.ones + (q + 2) * b.ones_stride; };
  // Column step: rebuild each column (low k and high half + k become rows
  // 2k and 2k + 1). Lines of 16 or more go a block of columns at a time
  // (ColumnPlanBlocks); shorter ones by rows, through `ones`.
  const std::size_t half = h / 2;
  bool blocks = false;
#if PORTRAIT_WAVELET_LANES
  if (w >= hn::Lanes(Bytes())) {
    ColumnPlanBlocks(Bytes(), b, o, Ws, w, h);
    blocks = true;
  } else if (w >= hn::Lanes(Bytes16())) {
    ColumnPlanBlocks(Bytes16(), b, o, Ws, w, h);
    blocks = true;
  }
#endif
  for (std::size_t k = 0; k < half && !blocks; ++k) {
    const std::uint8_t* low = b.m + k * Ws;
    const std::uint8_t* high = b.m + (half + k) * Ws;
    std::uint8_t* even = b.rebuilt + 2 * k * Ws;
    std::uint8_t* odd = even + Ws;
    std::uint8_t* even_one = ones_row(2 * k);
    std::uint8_t* odd_one = ones_row(2 * k + 1);
    std::uint8_t seen_even = 0, seen_odd = 0;
    for (std::size_t x = 0; x < w; ++x) {
      const bool column_mark = high[x] == kMarkColumn;
      const bool row_column_mark = high[x] == kMarkRowColumn;
      const std::uint8_t lo = column_mark ? 0 : row_column_mark ? kMarkRow : low[x];
      const std::uint8_t hi = column_mark || row_column_mark ? 1 : high[x];
      even[x] = lo;
      odd[x] = hi;
      even_one[x] = lo == 1;
      odd_one[x] = hi == 1;
      seen_even |= even_one[x];
      seen_odd |= odd_one[x];
    }
    b.has_one[2 * k] = seen_even;
    b.has_one[2 * k + 1] = seen_odd;
  }
  for (std::size_t q = 0; q < h && !blocks; ++q) {
    const std::uint8_t *l2 = ones_row(q - 2), *l1 = ones_row(q - 1), *c = ones_row(q),
                       *r1 = ones_row(q + 1), *r2 = ones_row(q + 2);
    // A row without 1s has only zero flags: its `any` byte stays 0.
    if (!b.has_one[q]) continue;
    Flags* f = o.column + q * o.column_stride;
    Flags seen = 0;
    for (std::size_t x = 0; x < w; ++x) {
      f[x] = RunFlags(l2[x], l1[x], c[x], r1[x], r2[x]);
      seen |= f[x];
    }
    o.column_any[q] = seen != 0;
  }
  // Row step: rebuild each row back into M; the flags of the even positions
  // and of the odd ones come from which rebuilt values are 1, in two arrays
  // with room for a 0 on either side. Rows alternate between two such pairs
  // of arrays, and a row's flags are made after the next row is rebuilt:
  // loads right behind the stores they read (at other offsets) would wait
  // for them.
  const std::size_t row_half = w / 2;
  const std::size_t ones_span = RowOnesSpan(w);
  auto flag_row = [&](std::size_t y) HWY_ATTR {
    Flags* fe = o.row + y * o.row_stride;
    Flags* fo = fe + o.row_odd;
    const std::uint8_t* e = b.even_ones + (y & 1) * ones_span + 1;   // e[k]: position 2k
    const std::uint8_t* od = b.odd_ones + (y & 1) * ones_span + 1;   // od[k]: position 2k + 1
#if PORTRAIT_WAVELET_LANES
    const Bytes d;
    if (row_half >= hn::Lanes(d)) {
      auto flagged = hn::Zero(d);
      for (std::size_t k = 0; k < row_half; k = NextBlock(d, k, row_half)) {
        flagged = hn::Or(flagged, RowFlagBlock(d, e, od, fe, fo, k));
      }
      o.row_any[y] = AnyLane(d, flagged);
      return;
    }
    // Blocks of 16 past w / 2 see only zeros and write 0 into the padding
    // (the ones' arrays and the flag rows have room for them).
    const Bytes16 d16;
    assert(hn::Lanes(d16) <= kFlagBlock);
    assert(RoundUp16(row_half) <= o.row_odd);
    auto flagged = hn::Zero(d16);
    for (std::size_t k = 0; k < row_half; k += hn::Lanes(d16)) {
      flagged = hn::Or(flagged, RowFlagBlock(d16, e, od, fe, fo, k));
    }
    o.row_any[y] = AnyLane(d16, flagged);
#else
    Flags flagged = 0;
    for (std::size_t k = 0; k < row_half; ++k) {
      fe[k] = RunFlags(*(e + k - 1), *(od + k - 1), e[k], od[k], e[k + 1]);
      fo[k] = RunFlags(*(od + k - 1), e[k], od[k], e[k + 1], od[k + 1]);
      flagged |= fe[k] | fo[k];
    }
    o.row_any[y] = flagged != 0;
#endif
  };
  // A rebuilt row equal to the one two rows up (inside an object rows repeat,
  // often in turns of two) gives the same M row and the same flags, which are
  // copied. (The flags of row y - 2 are made by then: only row y - 1's can be
  // due.)
  std::uint8_t seen_before = 0;  // any 1 in row y - 1, whose flags are due
  const bool keep_m = w < Ws;  // M is read again by the next level (not after level 1)
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* in = b.rebuilt + y * Ws;
    std::uint8_t* out = b.m + y * Ws;
    if (y >= 2 && SameBytes(in, in - 2 * Ws, w)) {
      if (seen_before) flag_row(y - 1);
      seen_before = 0;
      if (keep_m) std::memcpy(out, out - 2 * Ws, w);
      if (o.row_any[y - 2]) {
        std::memcpy(o.row + y * o.row_stride, o.row + (y - 2) * o.row_stride, o.row_stride);
        o.row_any[y] = 1;
      }
      continue;
    }
    std::uint8_t* e1 = b.even_ones + (y & 1) * ones_span + 1;
    std::uint8_t* d1 = b.odd_ones + (y & 1) * ones_span + 1;
    std::uint8_t seen = 0;
    std::size_t k = 0;
#if PORTRAIT_WAVELET_LANES
    // The widest block that fits the half row (two overlapping blocks of 8
    // for 8 to 15 positions).
    if (row_half >= hn::Lanes(Bytes())) {
      seen = RebuildRowBlocks(Bytes(), in, out, e1, d1, row_half);
      k = row_half;
    } else if (row_half >= hn::Lanes(Bytes16())) {
      seen = RebuildRowBlocks(Bytes16(), in, out, e1, d1, row_half);
      k = row_half;
    } else if (row_half >= hn::Lanes(Bytes8())) {
      seen = RebuildRowBlocks(Bytes8(), in, out, e1, d1, row_half);
      k = row_half;
    }
#endif
    for (; k < row_half; ++k) {
      const bool row_mark = in[row_half + k] == kMarkRow;
      const std::uint8_t lo = row_mark ? 0 : in[k];
      const std::uint8_t hi = row_mark ? 1 : in[row_half + k];
      out[2 * k] = lo;
      out[2 * k + 1] = hi;
      e1[k] = lo == 1;
      d1[k] = hi == 1;
      seen |= e1[k] | d1[k];
    }
    if (y > 0 && seen_before) flag_row(y - 1);
    seen_before = seen;
  }
  if (h > 0 && seen_before) flag_row(h - 1);  // (no 1 in a row: its flags stay 0)
}

namespace {

#if PORTRAIT_WAVELET_LANES
// Four positions at a time. A group of four flags is read as one 32-bit
// word: 0 means no position in a run, kInterior4 four positions inside runs
// with both neighbours; other groups take the general form with lane masks,
// and their kShort lanes are overwritten one by one afterwards.
using D4 = hn::FixedTag<std::int32_t, 4>;
using V4 = hn::Vec<D4>;
HWY_INLINE V4 Load4(const std::int32_t* p) { return hn::LoadU(D4(), p); }
HWY_INLINE void Store4(std::int32_t* p, V4 v) { hn::StoreU(v, D4(), p); }
HWY_INLINE V4 Zero4() { return hn::Zero(D4()); }

// Scale<std::int32_t> on four values: the same double product, the same
// copysign(0.5) sum and the same truncation, four doubles per instruction
// where the target has 256-bit vectors, two halves otherwise.
HWY_INLINE V4 Scale4(V4 v, double k) {
#if HWY_CAP_GE256
  const hn::Rebind<double, D4> dd;
  const auto product = hn::Mul(hn::PromoteTo(dd, v), hn::Set(dd, k));
  return hn::DemoteTo(D4(), hn::Add(product, hn::CopySign(hn::Set(dd, 0.5), product)));
#else
  const hn::Half<D4> dh;
  const hn::Rebind<double, decltype(dh)> dd;
  const auto scale = [&](hn::Vec<decltype(dh)> half) HWY_ATTR {
    const auto product = hn::Mul(hn::PromoteTo(dd, half), hn::Set(dd, k));
    return hn::DemoteTo(dh, hn::Add(product, hn::CopySign(hn::Set(dd, 0.5), product)));
  };
  return hn::Combine(D4(), scale(hn::UpperHalf(dh, v)), scale(hn::LowerHalf(dh, v)));
#endif
}

struct LaneMasks {
  hn::Mask<D4> in, left, right;
};
// The lane masks of a flag word (flags not 0 have kIn).
HWY_INLINE LaneMasks Masks4(std::uint32_t f4) {
  const D4 d;
  const hn::RebindToUnsigned<D4> du;
  alignas(16) static constexpr std::uint32_t kInBits[4] = {LaneBits(0, kIn), LaneBits(1, kIn),
                                                           LaneBits(2, kIn), LaneBits(3, kIn)};
  alignas(16) static constexpr std::uint32_t kLeftBits[4] = {
      LaneBits(0, kLeft), LaneBits(1, kLeft), LaneBits(2, kLeft), LaneBits(3, kLeft)};
  alignas(16) static constexpr std::uint32_t kRightBits[4] = {
      LaneBits(0, kRight), LaneBits(1, kRight), LaneBits(2, kRight), LaneBits(3, kRight)};
  const auto f = hn::Set(du, f4);
  return {hn::RebindMask(d, hn::TestBit(f, hn::Load(du, kInBits))),
          hn::RebindMask(d, hn::TestBit(f, hn::Load(du, kLeftBits))),
          hn::RebindMask(d, hn::TestBit(f, hn::Load(du, kRightBits)))};
}

// EvenInRun on four lanes (f4 not 0); lanes outside runs give 0.
HWY_INLINE V4 Even4(std::uint32_t f4, V4 low, V4 h_left, V4 h_right) {
  const V4 two = hn::Set(D4(), 2);
  if (f4 == kInterior4) {
    return hn::Sub(low, hn::ShiftRight<2>(hn::Add(hn::Add(h_left, h_right), two)));
  }
  const LaneMasks m = Masks4(f4);
  const V4 a = hn::IfThenElse(m.left, h_left, h_right);
  const V4 b = hn::IfThenElse(m.right, h_right, h_left);
  return hn::IfThenElseZero(m.in, hn::Sub(low, hn::ShiftRight<2>(hn::Add(hn::Add(a, b), two))));
}

// OddInRun on four lanes (f4 not 0); lanes outside runs give 0.
HWY_INLINE V4 Odd4(std::uint32_t f4, V4 high, V4 e_left, V4 e_right) {
  if (f4 == kInterior4) return hn::Add(high, hn::ShiftRight<1>(hn::Add(e_left, e_right)));
  const LaneMasks m = Masks4(f4);
  const V4 a = hn::IfThenElse(m.left, e_left, e_right);
  const V4 b = hn::IfThenElse(m.right, e_right, e_left);
  return hn::IfThenElseZero(m.in, hn::Add(high, hn::ShiftRight<1>(hn::Add(a, b))));
}

// The four values one position earlier than `v`, the first taken from the
// last of `before`; and one position later, the last taken from the first of
// `after`. (From registers, not from loads of the stored values, which would
// wait for the stores.)
HWY_INLINE V4 ShiftInLast(V4 v, V4 before) {
  return hn::CombineShiftRightBytes<12>(D4(), v, before);
}
HWY_INLINE V4 ShiftInFirst(V4 v, V4 after) {
  return hn::CombineShiftRightBytes<4>(D4(), after, v);
}
#endif

// The column step of a level on rows: src holds the step's input (rows k <
// h/2 the low values, rows h/2 + k the high values of every column), dst
// receives the h x w outputs. Row by row: the scaled high values go to the odd
// output rows, then each even row is computed from its low row and the odd
// rows around it, then the odd row above it is finished (the three in one
// pass over the columns when any of them has a position in a run).
//
// Output row q goes to dst + (q & ring) * W: ring is all ones for a whole
// plane, or 3 for four rows reused in turn when each row is taken by
// row_done as soon as it is final (a pass reads and writes only rows q - 2 to
// q + 1, and row q is final before row q + 3 is written).
//
// `read_later`, when given, says per output row whether anything reads it
// after the step (the row step's `any`). An empty row (no flag) that is not
// read later is then not written: within the step, values of an empty row
// are read only in lanes that are masked away or in groups that are not in
// a run (a neighbour in the same run is in a run), so what it holds does not
// matter as long as it is a value; the caller clears the ring once.
void ColumnStepNarrow(const InversePlan::Step& step, const std::int32_t* src, std::int32_t* dst,
                      std::size_t W, std::size_t w, std::size_t h, RowDone row_done,
                      std::size_t ring = ~std::size_t{0},
                      const std::uint8_t* read_later = nullptr) {
  const std::size_t half = h / 2;
  auto fill_empty = [&](std::int32_t* out, std::size_t q) __attribute__((always_inline)) HWY_ATTR {
    if (read_later == nullptr || read_later[q]) std::fill(out, out + w, 0);
  };
  auto flags = [&](std::size_t q) __attribute__((always_inline)) HWY_ATTR {
    return step.flags + q * step.stride;
  };
  auto row = [&](std::size_t q) __attribute__((always_inline)) HWY_ATTR {
    return dst + (q & ring) * W;
  };
  // Writes every position of the odd row (0 outside runs), so that the even
  // rows around it read only values of this step.
  auto scale_high_row = [&](std::size_t j) __attribute__((always_inline)) HWY_ATTR {
    const Flags* f = flags(2 * j + 1);
    const std::int32_t* in = src + (half + j) * W;
    std::int32_t* out = row(2 * j + 1);
    if (!step.any[2 * j + 1]) {
      fill_empty(out, 2 * j + 1);
      return;
    }
    std::size_t x = 0;
#if PORTRAIT_WAVELET_LANES
    for (; x + 4 <= w; x += 4) {
      Store4(out + x, Flags4(f + x) != 0 ? Scale4(Load4(in + x), kHighScale) : Zero4());
    }
#endif
    for (; x < w; ++x) out[x] = (f[x] & kIn) ? ScaleHigh(in[x]) : 0;
  };
  auto even_row = [&](std::size_t j) __attribute__((always_inline)) HWY_ATTR {
    const std::size_t q = 2 * j;
    const Flags* f = flags(q);
    const std::int32_t* low = src + j * W;
    const std::int32_t* high_right = src + (half + j) * W;
    const std::int32_t* high_left = j > 0 ? high_right - W : high_right;
    const std::int32_t* h_right = row(q + 1);
    const std::int32_t* h_left = q > 0 ? row(q - 1) : h_right;
    std::int32_t* out = row(q);
    if (!step.any[q]) {
      fill_empty(out, q);
      return;
    }
    std::size_t x = 0;
#if PORTRAIT_WAVELET_LANES
    for (; x + 4 <= w; x += 4) {
      const std::uint32_t f4 = Flags4(f + x);
      if (f4 == 0) {
        Store4(out + x, Zero4());
        continue;
      }
      Store4(out + x, Even4(f4, Scale4(Load4(low + x), kLowScale), Load4(h_left + x),
                            Load4(h_right + x)));
      if (f4 & kShort4) {
        for (std::size_t i = x; i < x + 4; ++i) {
          if (f[i] & kShort) out[i] = EvenShort(f[i], low[i], high_left[i], high_right[i]);
        }
      }
    }
#endif
    for (; x < w; ++x) {
      out[x] = EvenAt(f[x], low[x], h_left[x], h_right[x], high_left[x], high_right[x]);
    }
  };
  auto odd_row = [&](std::size_t j) __attribute__((always_inline)) HWY_ATTR {
    const std::size_t q = 2 * j + 1;
    const Flags* f = flags(q);
    const std::int32_t* low = src + j * W;
    const std::int32_t* high = src + (half + j) * W;
    std::int32_t* out = row(q);  // holds the scaled high values
    const std::int32_t* e_left = row(q - 1);
    const std::int32_t* e_right = q + 1 < h ? row(q + 1) : e_left;
    if (!step.any[q]) return;  // scale_high_row left it 0 (or as it was, see read_later)
    std::size_t x = 0;
#if PORTRAIT_WAVELET_LANES
    for (; x + 4 <= w; x += 4) {
      const std::uint32_t f4 = Flags4(f + x);
      if (f4 == 0) {
        Store4(out + x, Zero4());
        continue;
      }
      Store4(out + x, Odd4(f4, Load4(out + x), Load4(e_left + x), Load4(e_right + x)));
      if (f4 & kShort4) {
        for (std::size_t i = x; i < x + 4; ++i) {
          if (f[i] & kShort) out[i] = OddShort(f[i], low[i], high[i], e_left[i], e_right[i]);
        }
      }
    }
#endif
    for (; x < w; ++x) out[x] = OddAt(f[x], out[x], e_left[x], e_right[x], low[x], high[x]);
  };
  // Rows 2j + 1 (scaled highs), 2j and 2j - 1 at once, column by column: the
  // same values as scale_high_row(j), even_row(j), odd_row(j - 1) in turn
  // (each column's values depend only on that column), with each value loaded
  // once. Flags of empty rows are read from the plan's row of zeros.
  auto fused_rows = [&](std::size_t j) __attribute__((always_inline)) HWY_ATTR {
    const std::size_t q = 2 * j;
    const Flags* fa = step.any[q + 1] ? flags(q + 1) : step.zero;
    const Flags* fb = step.any[q] ? flags(q) : step.zero;
    const Flags* fc = step.any[q - 1] ? flags(q - 1) : step.zero;
    const std::int32_t* low = src + j * W;  // row 2j's low values
    const std::int32_t* high = src + (half + j) * W;
    const std::int32_t* low_before = low - W;  // row 2j - 1's
    const std::int32_t* high_before = high - W;
    std::int32_t* scaled = row(q + 1);
    std::int32_t* even = row(q);
    std::int32_t* odd = row(q - 1);  // holds its scaled high values
    const std::int32_t* even_before = row(q - 2);
    std::size_t x = 0;
#if PORTRAIT_WAVELET_LANES
    for (; x + 4 <= w; x += 4) {
      const std::uint32_t a4 = Flags4(fa + x), b4 = Flags4(fb + x), c4 = Flags4(fc + x);
      const V4 s = a4 != 0 ? Scale4(Load4(high + x), kHighScale) : Zero4();
      Store4(scaled + x, s);
      const V4 h = Load4(odd + x);
      V4 e = Zero4();
      if (b4 != 0) e = Even4(b4, Scale4(Load4(low + x), kLowScale), h, s);
      Store4(even + x, e);
      if (b4 & kShort4) {
        for (std::size_t i = x; i < x + 4; ++i) {
          if (fb[i] & kShort) even[i] = EvenShort(fb[i], low[i], high_before[i], high[i]);
        }
        e = Load4(even + x);
      }
      V4 o = Zero4();
      if (c4 != 0) o = Odd4(c4, h, Load4(even_before + x), e);
      Store4(odd + x, o);
      if (c4 & kShort4) {
        for (std::size_t i = x; i < x + 4; ++i) {
          if (fc[i] & kShort) {
            odd[i] = OddShort(fc[i], low_before[i], high_before[i], even_before[i], even[i]);
          }
        }
      }
    }
#endif
    for (; x < w; ++x) {
      scaled[x] = (fa[x] & kIn) ? ScaleHigh(high[x]) : 0;
      even[x] = EvenAt(fb[x], low[x], odd[x], scaled[x], high_before[x], high[x]);
      odd[x] = OddAt(fc[x], odd[x], even_before[x], even[x], low_before[x], high_before[x]);
    }
  };
  for (std::size_t j = 0; j < half; ++j) {
    if (j > 0 && (step.any[2 * j + 1] | step.any[2 * j] | step.any[2 * j - 1])) {
      fused_rows(j);
      row_done(2 * j);
      row_done(2 * j - 1);
      continue;
    }
    scale_high_row(j);
    even_row(j);
    row_done(2 * j);
    if (j > 0) {
      odd_row(j - 1);
      row_done(2 * j - 1);
    }
  }
  if (half > 0) {
    odd_row(half - 1);
    row_done(h - 1);
  }
}// The row step on one row: src holds the low values (k < w/2) then the high
// values, dst receives the w outputs (32-bit, or clipped to bytes), in one
// pass over groups of four (see below).
template <typename Out>
[[gnu::always_inline]] inline void RowNarrowBody(const Flags* fe, const Flags* fo,
                                                 const std::int32_t* src, Out* dst, std::size_t w,
                                                 RowScratch& scratch) {
  const std::size_t half = w / 2;
  std::int32_t* e = scratch.even.data();
  const std::int32_t* high = src + half;
#if PORTRAIT_WAVELET_LANES
  std::int32_t* o = scratch.odd.data();
  // Groups of four below `full`, then the last few positions as one more
  // group whose lanes past the row are empty (see below). One pass: group k gets its scaled high
  // values and its even outputs, then the odd outputs of group k - 4 (which
  // need the even outputs up to k) are finished and stored with their even
  // neighbours. The values stay in registers; the scratch arrays keep copies
  // for the kShort lanes.
  const std::size_t full = half & ~std::size_t{3};
  // The odd group at k, from its scaled highs, its even outputs and the next
  // group's; stored interleaved with the even ones.
  auto odd_group = [&](std::size_t k, V4 hsk, V4 ek, V4 e_next)
                       __attribute__((always_inline)) HWY_ATTR {
    const std::uint32_t f4 = Flags4(fo + k);
    V4 ok = Zero4();
    if (f4 != 0) {
      ok = Odd4(f4, hsk, ek, ShiftInFirst(ek, e_next));  // e[k + 1 .. k + 4]
      if (f4 & kShort4) {
        // The even outputs these lanes read are their partners in runs of 2,
        // kShort lanes too, whose groups were stored by the even fix-up.
        Store4(o + k, ok);
        for (std::size_t i = k; i < k + 4; ++i) {
          if (fo[i] & kShort) o[i] = OddShort(fo[i], src[i], high[i], e[i], e[i + 1]);
        }
        ok = Load4(o + k);
      }
    }
    if constexpr (sizeof(Out) == 1) {
      // Saturating demotions clamp to 0-255, stored interleaved.
      const hn::Rebind<std::uint8_t, D4> d8;
      hn::StoreInterleaved2(hn::DemoteTo(d8, ek), hn::DemoteTo(d8, ok), d8, dst + 2 * k);
    } else {
      hn::StoreInterleaved2(ek, ok, D4(), dst + 2 * k);
    }
  };
  V4 hs_before = Zero4(), e_before = Zero4();
  for (std::size_t k = 0; k < full; k += 4) {
    // Groups without a position in a run get 0 (no lane of another group
    // reads them: a neighbour in the same run is in a run).
    const V4 hsk = (Flags4(fo + k) & kIn4) ? Scale4(Load4(high + k), kHighScale)
                                                : Zero4();
    const std::uint32_t f4 = Flags4(fe + k);
    V4 ek = Zero4();
    if (f4 != 0) {
      const V4 h_left = ShiftInLast(hsk, hs_before);  // hs[k - 1 .. k + 2]
      ek = Even4(f4, Scale4(Load4(src + k), kLowScale), h_left, hsk);
    }
    if (f4 & kShort4) {
      Store4(e + k, ek);
      for (std::size_t i = k; i < k + 4; ++i) {
        if (fe[i] & kShort) e[i] = EvenShort(fe[i], src[i], *(high + i - 1), high[i]);
      }
      ek = Load4(e + k);
    }
    if (k > 0) odd_group(k - 4, hs_before, e_before, ek);
    hs_before = hsk;
    e_before = ek;
  }
  if (full == half) {
    if (full > 0) odd_group(full - 4, hs_before, e_before, Zero4());  // e[half] = 0
    return;
  }
  // The last 1-3 positions as a group of four: their inputs copied into
  // zeroed lanes and their flags with 0 in the lanes past the row (the plan
  // does not write the flag bytes past w / 2, and the inputs past the row
  // belong to other bands). A lane whose flag is 0 gives 0 and is read by no
  // lane in a run, so the group computes what the positions one by one would;
  // its first empty lane is e[half], which the last odd position reads.
  const std::size_t tail = half - full;
  // (Loaded straight into registers: a vector load over scalar stores just
  // made would wait for them.)
  auto load_tail = [&](const std::int32_t* p) __attribute__((always_inline)) HWY_ATTR {
    V4 v = hn::InsertLane(Zero4(), 0, p[0]);
    if (tail >= 2) v = hn::InsertLane(v, 1, p[1]);
    if (tail == 3) v = hn::InsertLane(v, 2, p[2]);
    return v;
  };
  std::array<Flags, 4> fe_tail{}, fo_tail{};
  for (std::size_t i = 0; i < tail; ++i) {
    fe_tail[i] = fe[full + i];
    fo_tail[i] = fo[full + i];
  }
  const std::uint32_t fe4 = std::bit_cast<std::uint32_t>(fe_tail);
  const std::uint32_t fo4 = std::bit_cast<std::uint32_t>(fo_tail);
  const V4 hsk = (fo4 & kIn4) ? Scale4(load_tail(high + full), kHighScale) : Zero4();
  V4 ek = Zero4();
  if (fe4 != 0) ek = Even4(fe4, Scale4(load_tail(src + full), kLowScale), ShiftInLast(hsk, hs_before), hsk);
  if ((fe4 | fo4) & kShort4) {
    // Also e[half] = 0 for the odd fix-ups below.
    Store4(e + full, ek);
    for (std::size_t i = full; i < half; ++i) {
      if (fe[i] & kShort) e[i] = EvenShort(fe[i], src[i], *(high + i - 1), high[i]);
    }
    ek = Load4(e + full);
  }
  if (full > 0) odd_group(full - 4, hs_before, e_before, ek);
  V4 ok = Zero4();
  if (fo4 != 0) {
    ok = Odd4(fo4, hsk, ek, ShiftInFirst(ek, Zero4()));
    if (fo4 & kShort4) {
      Store4(o + full, ok);
      for (std::size_t i = full; i < half; ++i) {
        if (fo[i] & kShort) o[i] = OddShort(fo[i], src[i], high[i], e[i], e[i + 1]);
      }
      ok = Load4(o + full);
    }
  }
  // The 2 x (1-3) outputs, interleaved.
  alignas(16) std::int32_t values[8];
  hn::StoreInterleaved2(ek, ok, D4(), values);
  for (std::size_t i = 0; i < 2 * tail; ++i) Put(dst + 2 * full + i, values[i]);
#else
  std::int32_t* hs = scratch.hs();
  for (std::size_t k = 0; k < half; ++k) {
    if (fo[k] & kIn) hs[k] = ScaleHigh(high[k]);
  }
  e[half] = 0;
  for (std::size_t k = 0; k < half; ++k) {
    e[k] = EvenAt(fe[k], src[k], *(hs + k - 1), hs[k], k > 0 ? *(high + k - 1) : 0, high[k]);
  }
  for (std::size_t k = 0; k < half; ++k) {
    Put(dst + 2 * k, e[k]);
    Put(dst + 2 * k + 1, OddAt(fo[k], hs[k], e[k], e[k + 1], src[k], high[k]));
  }
#endif
}

void RowNarrow(const Flags* fe, const Flags* fo, const std::int32_t* src, std::int32_t* dst,
               std::size_t w, RowScratch& scratch) {
  RowNarrowBody(fe, fo, src, dst, w, scratch);
}

// RowNarrow with the outputs clipped to 0-255, as bytes.
void RowNarrowBytes(const Flags* fe, const Flags* fo,
                                          const std::int32_t* src, std::uint8_t* dst,
                                          std::size_t w, RowScratch& scratch) {
  RowNarrowBody(fe, fo, src, dst, w, scratch);
}
// r = c where inside is 1, else 0; returns the OR of v ^ (v >> 31) (v, or
// -v - 1 below 0) over the values written, so every magnitude is at most that
// + 1. A plain loop, which the compiler vectorises for the target.
std::uint32_t MaskPlane(const std::int32_t* c, const std::uint8_t* inside, std::size_t n,
                        std::int32_t* r) {
  std::uint32_t spread = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = c[i] & -static_cast<std::int32_t>(inside[i]);
    r[i] = v;
    spread |= static_cast<std::uint32_t>(v ^ (v >> 31));
  }
  return spread;
}

// One row of the result: c = v clipped to 0-255 in the first `picture`
// columns; s = the low byte of c where the object mask m is above 0, else 0.
void FinishRow(const std::int32_t* v, const std::int32_t* m, std::size_t picture, std::size_t W,
               std::int32_t* c, std::uint8_t* s) {
  std::size_t x = 0;
#if PORTRAIT_WAVELET_LANES
  const hn::ScalableTag<std::int32_t> d;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const auto zero = hn::Zero(d), top = hn::Set(d, 255);
  for (; x + hn::Lanes(d) <= picture; x += hn::Lanes(d)) {
    const auto clipped = hn::Min(hn::Max(hn::LoadU(d, v + x), zero), top);
    hn::StoreU(clipped, d, c + x);
    const auto object = hn::Gt(hn::LoadU(d, m + x), zero);
    hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(object, clipped)), d8, s + x);
  }
#endif
  for (; x < picture; ++x) {
    const std::int32_t clipped = std::clamp(v[x], 0, 255);
    c[x] = clipped;
    s[x] = m[x] > 0 ? static_cast<std::uint8_t>(clipped) : 0;
  }
  for (x = picture; x < W; ++x) {
    s[x] = m[x] > 0 ? static_cast<std::uint8_t>(c[x] & 0xFF) : 0;
  }
}

// One row of the picture's samples: s = v clipped to 0-255 in the first
// `picture` columns (the same bytes FinishRow leaves there).
void ClipRow(const std::int32_t* v, std::size_t picture, std::uint8_t* s) {
  std::size_t x = 0;
#if PORTRAIT_WAVELET_LANES
  // Clamped before the demotion: Highway 1.0.3's demotion of 256- and
  // 512-bit vectors to bytes is wrong for values from 2^15 to 2^16 - 1.
  const hn::ScalableTag<std::int32_t> d;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t N = hn::Lanes(d);
  const auto zero = hn::Zero(d), top = hn::Set(d, 255);
  auto clip = [&](std::size_t at) HWY_ATTR {
    hn::StoreU(hn::DemoteTo(d8, hn::Min(hn::Max(hn::LoadU(d, v + at), zero), top)), d8, s + at);
  };
  for (; x + N <= picture; x += N) clip(x);
  // The last block overlaps the one before: the same bytes again.
  if (x < picture && picture >= N) {
    clip(picture - N);
    x = picture;
  }
#endif
  for (; x < picture; ++x) s[x] = static_cast<std::uint8_t>(std::clamp(v[x], 0, 255));
}

}  // namespace

void InverseCore(const InversePlan& plan, Input input, Output output) {
  const PlaneGeometry g = plan.geometry();
  const std::size_t W = static_cast<std::size_t>(g.width);
  const std::size_t H = static_cast<std::size_t>(g.height);
  const std::size_t n = W * H;
  const bool full = output.coefficients != nullptr;
  // Working plane R: the coefficients where the decomposed mask is above 0
  // (the coefficients themselves when they are 0 elsewhere already). The
  // column steps write into T and the row steps back into R; T, and R unless
  // it is the coefficients, are kept by the plan. Every step writes its whole
  // block before it is read, and no step reads past its block, so neither
  // plane needs clearing.
  const std::span<const std::uint8_t> inside = plan.inside();
  std::int32_t* const work = InverseAccess::work(plan);
  std::int32_t* const r = input.masked != nullptr ? input.masked : work;
  std::int32_t* const t = work + n;
  // Above every magnitude of R. MaskPlane's `spread` ORs v ^ (v >> 31) (v, or
  // -v - 1 below 0) over the plane, so every magnitude is at most spread + 1.
  const std::uint64_t limit =
      input.masked != nullptr
          ? input.limit
          : std::uint64_t{MaskPlane(input.coefficients, inside.data(), n, r)} + 2;

  // Which steps may take the 32-bit form. `bound` is above every magnitude of
  // the step's input. A 1-D step turns inputs below B into outputs below
  // 3.12 B + 4 (the scaled high values reach 1.42 B, each output adds at most
  // a scaled value and an average of neighbours), so the bound follows the
  // steps without a look at the values; only when it reaches kNarrowBound is
  // the input measured again. A column step's input also holds coefficients
  // no step has touched yet (the level's high bands), which only `limit`
  // bounds: its bound is at least that. A step whose measured bound is still
  // too large goes line by line as the segment inverse does, with saturation.
  std::uint64_t bound = limit;
  bool first_step = true;
  auto narrow_step = [&](const std::int32_t* in, std::size_t w, std::size_t h,
                         bool holds_coefficients) {
    if (!first_step) bound = std::min<std::uint64_t>(bound * 13 / 4 + 4, std::uint64_t{1} << 40);
    if (holds_coefficients) bound = std::max(bound, limit);
    first_step = false;
    if (bound >= kNarrowBound) bound = MaxMagnitudeBlock(in, W, w, h) + std::uint64_t{1};
    return bound < kNarrowBound;
  };

  // The last step's rows, while they are in cache: samples clipped to 0-255
  // inside the picture; the sample plane takes the low byte of every
  // coefficient where the object mask is above 0. For the picture's samples
  // only, rows below the picture are not needed.
  const std::size_t picture_rows = std::min<std::size_t>(H, kPictureHeight);
  const std::size_t picture_columns = std::min<std::size_t>(W, kPictureWidth);
  auto row_needed = [&](std::size_t y) { return full || y < picture_rows; };
  auto finish_row = [&](std::size_t y, const std::int32_t* v) {
    const std::size_t picture = y < picture_rows ? picture_columns : 0;
    std::uint8_t* s = output.samples + y * W;
    if (!full) {
      if (v != nullptr) {
        ClipRow(v, picture, s);
      } else {
        std::fill(s, s + picture, 0);
      }
      return;
    }
    std::int32_t* c = output.coefficients + y * W;
    const std::int32_t* m = output.object_mask + y * W;
    if (v != nullptr) {
      FinishRow(v, m, picture, W, c, s);
    } else {
      // A row of zeros: its clipped values and samples are 0 in the picture.
      std::fill(c, c + picture, 0);
      std::fill(s, s + picture, 0);
      FinishRow(nullptr, m + picture, 0, W - picture, c + picture, s + picture);
    }
  };

  const std::size_t longest = std::max(W, H);
  RowScratch scratch(longest);
  std::vector<std::int32_t> row_out(full ? W : 0);  // used only for the full result
  std::vector<std::int32_t> line_in, line_out;
  for (int l = g.levels; l >= 1; --l) {
    const std::size_t w = W >> (l - 1), h = H >> (l - 1);
    const InversePlan::Step columns = plan.column_step(l);
    const InversePlan::Step rows = plan.row_step(l);
    const bool columns_narrow = narrow_step(r, w, h, true);
    // The last level's rows go from the column step through the row step to
    // the result one by one, while they are in cache, when the row step is
    // known to be narrow without a look at its values.
    if (l == 1 && columns_narrow &&
        std::min<std::uint64_t>(bound * 13 / 4 + 4, std::uint64_t{1} << 40) < kNarrowBound) {
      auto done = [&](std::size_t y) {
        if (!row_needed(y)) return;
        const Flags* fe = rows.flags + y * rows.stride;
        const std::int32_t* in = t + (y & kRingMask) * W;  // the column step's ring of rows
        if (rows.any[y] && !full) {
          // Straight into the sample row: every column of it, clipped.
          RowNarrowBytes(fe, fe + rows.odd, in, output.samples + y * W, w, scratch);
        } else if (rows.any[y]) {
          RowNarrow(fe, fe + rows.odd, in, row_out.data(), w, scratch);
          finish_row(y, row_out.data());
        } else {
          finish_row(y, nullptr);
        }
      };
      // Empty rows that the row step does not read are left as they are
      // (never written: the ring is cleared here once so they hold values).
      std::fill(t, t + std::min<std::size_t>(h, kRingRows) * W, 0);
      ColumnStepNarrow(columns, r, t, W, w, h,
                       {[](void* f, std::size_t y) { (*static_cast<decltype(done)*>(f))(y); }, &done},
                       kRingMask, rows.any);
      narrow_step(t, w, h, false);  // the bound stays below kNarrowBound: no measurement of T
      continue;
    }
    if (columns_narrow) {
      ColumnStepNarrow(columns, r, t, W, w, h, {});
    } else {
      line_in.resize(h);
      line_out.resize(h);
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t y = 0; y < h; ++y) line_in[y] = r[y * W + x];
        InverseLineWide(line_in.data(), line_out.data(), h,
                        [&](std::size_t q) {
                          return columns.any[q] ? columns.flags[q * columns.stride + x] : Flags{0};
                        });
        for (std::size_t y = 0; y < h; ++y) t[y * W + x] = line_out[y];
      }
    }
    const bool narrow = narrow_step(t, w, h, false);
    for (std::size_t y = 0; y < h; ++y) {
      if (l == 1 && !row_needed(y)) continue;
      const Flags* fe = rows.flags + y * rows.stride;
      const Flags* fo = fe + rows.odd;
      const std::int32_t* in = t + y * W;
      std::int32_t* out = r + y * W;
      if (!rows.any[y]) {
        std::fill(out, out + w, 0);  // no position of the row lies in a run
      } else if (narrow) {
        RowNarrow(fe, fo, in, out, w, scratch);
      } else {
        line_in.assign(in, in + w);
        InverseLineWide(line_in.data(), out, w,
                        [&](std::size_t q) { return (q & 1) ? fo[q >> 1] : fe[q >> 1]; });
      }
      if (l == 1) finish_row(y, out);
    }
  }

  if (g.levels == 0) {
    for (std::size_t y = 0; y < H; ++y) {
      if (row_needed(y)) finish_row(y, r + y * W);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace portrait
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace portrait {

HWY_EXPORT(PlanLevel);
HWY_EXPORT(InverseCore);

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

void FastInverseTransform(std::span<std::int32_t> coefficients,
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
  if (!Fits(decomposed.size())) return;
  Build(
      [&](std::uint8_t* mp, std::uint8_t* in, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          mp[i] = MaskByte(decomposed[i]);
          in[i] = mp[i] != 0 ? 1 : 0;
        }
      },
      true);
}

InversePlan::InversePlan(std::span<const std::uint8_t> decomposed, PlaneGeometry g,
                         Inside inside)
    : geometry_(g) {
  if (!Fits(decomposed.size())) return;
  Build(
      [&](std::uint8_t* mp, std::uint8_t* in, std::size_t n) {
        std::memcpy(mp, decomposed.data(), n);
        if (in == nullptr) return;
        for (std::size_t i = 0; i < n; ++i) in[i] = std::min<std::uint8_t>(mp[i], 1);
      },
      inside == Inside::kKeep);
}

bool InversePlan::Fits(std::size_t size) const {
  const int W = geometry_.width, H = geometry_.height, L = geometry_.levels;
  const std::size_t n = static_cast<std::size_t>(std::max(W, 0)) * std::max(H, 0);
  return W > 0 && H > 0 && W <= 0xFFFF && H <= 0xFFFF && size >= n && L >= 0 && L <= 15 &&
         W % (1 << L) == 0 && H % (1 << L) == 0;
}

template <typename Fill>
void InversePlan::Build(Fill fill, bool keep_inside) {
  const PlaneGeometry g = geometry_;
  const int W = g.width, H = g.height, L = g.levels;
  const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  valid_ = true;
  const std::size_t Ws = static_cast<std::size_t>(W), Hs = static_cast<std::size_t>(H);
  std::size_t total = 0, any_total = 0;
  for (int l = 1; l <= L; ++l) {
    const std::size_t w = Ws >> (l - 1), h = Hs >> (l - 1);
    Offsets& o = levels_[static_cast<std::size_t>(l - 1)];
    o.column_stride = RoundUp16(w);
    o.row_odd = RoundUp16(w / 2 + 1);
    o.row_stride = 2 * o.row_odd;
    o.column = total;
    total += h * o.column_stride;
    o.row = total;
    total += h * o.row_stride;
    o.column_any = any_total;
    o.row_any = any_total + h;
    any_total += 2 * h;
  }
  // One block: the flag rows (only the rows whose `any` byte is 1 are written
  // and read), one row of zeros as long as the longest row, the `any` bytes
  // and `inside` if it is kept.
  const std::size_t zero_row = 2 * RoundUp16(Ws / 2 + 1);
  const std::size_t any_at = RoundUp16(total + zero_row);
  const std::size_t inside_at = RoundUp16(any_at + any_total);
  store_ = AllocateScratch<std::uint8_t>(inside_at + (keep_inside ? n : 0));
  flags_ = store_.get();
  zero_ = flags_ + total;
  std::fill(flags_ + total, flags_ + total + zero_row, 0);
  inside_ = keep_inside ? store_.get() + inside_at : nullptr;
  any_ = store_.get() + any_at;
  std::fill(any_, any_ + any_total, 0);
  work_ = AllocateScratch<std::int32_t>(2 * n);

  // The passes' working arrays, in one block:
  // - the working mask M, in bytes (clamped to 0-255); it evolves the same
  //   way for every component (written whole before it is read, as is
  //   `rebuilt`). `inside_` is 1 where M starts above 0;
  // - the column step's rebuilt mask (block rows with stride W);
  // - which of its values are 1, with two rows of 0 above and below (rows
  //   padded to a multiple of 16 bytes, which stay 0); only the column
  //   steps done by rows use it (lines under 16, every line on the plain
  //   steps);
  // - the row step's even and odd ones (cleared for each level);
  // - per rebuilt row: any 1.
  const std::size_t ones_stride = RoundUp16(Ws);
  const std::size_t ones_size = (Hs + 4) * ones_stride;
  const std::size_t row_ones = RoundUp16(2 * RowOnesSpan(Ws));
  const std::size_t rebuilt_at = RoundUp16(n), ones_at = rebuilt_at + RoundUp16(n);
  const std::size_t even_at = ones_at + ones_size, odd_at = even_at + row_ones;
  const std::size_t has_one_at = odd_at + row_ones;
  const auto temp = AllocateScratch<std::uint8_t>(has_one_at + Hs);
  std::uint8_t* const m = temp.get();
  std::uint8_t* const ones = temp.get() + ones_at;
  std::fill(ones, ones + ones_size, 0);
  fill(m, inside_, n);
  for (int l = L; l >= 1; --l) {
    const Offsets& o = levels_[static_cast<std::size_t>(l - 1)];
    const std::size_t w = Ws >> (l - 1), h = Hs >> (l - 1);
    std::fill(temp.get() + even_at, temp.get() + even_at + 2 * RowOnesSpan(w), 0);
    std::fill(temp.get() + odd_at, temp.get() + odd_at + 2 * RowOnesSpan(w), 0);
    HWY_DYNAMIC_DISPATCH(PlanLevel)({m, temp.get() + rebuilt_at, ones, ones_stride, temp.get() + has_one_at,
               temp.get() + even_at, temp.get() + odd_at},
              {flags_ + o.column, o.column_stride, any_ + o.column_any, flags_ + o.row,
               o.row_stride, o.row_odd, any_ + o.row_any},
              Ws, w, h);
  }
}

InversePlan::Step InversePlan::column_step(int level) const {
  const Offsets& o = levels_[static_cast<std::size_t>(level - 1)];
  return {flags_ + o.column, any_ + o.column_any, o.column_stride, 0, zero_};
}

InversePlan::Step InversePlan::row_step(int level) const {
  const Offsets& o = levels_[static_cast<std::size_t>(level - 1)];
  return {flags_ + o.row, any_ + o.row_any, o.row_stride, o.row_odd, zero_};
}

void InverseTransformPlanned(const InversePlan& plan, std::span<std::int32_t> coefficients,
                             std::span<const std::int32_t> object_mask,
                             std::span<std::uint8_t> samples) {
  const PlaneGeometry g = plan.geometry();
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) * std::max(g.height, 0);
  if (!plan.valid() || plan.inside().size() < n || coefficients.size() < n ||
      object_mask.size() < n || samples.size() < n) {
    return;
  }
  HWY_DYNAMIC_DISPATCH(InverseCore)(plan, {coefficients.data(), nullptr},
                                    {coefficients.data(), object_mask.data(), samples.data()});
}

void InverseTransformPicture(const InversePlan& plan, std::span<const std::int32_t> coefficients,
                             std::span<std::uint8_t> samples) {
  const PlaneGeometry g = plan.geometry();
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) * std::max(g.height, 0);
  if (!plan.valid() || plan.inside().size() < n || coefficients.size() < n ||
      samples.size() < n) {
    return;
  }
  HWY_DYNAMIC_DISPATCH(InverseCore)(plan, {coefficients.data(), nullptr},
                                    {nullptr, nullptr, samples.data()});
}

void InverseTransformPictureMasked(const InversePlan& plan, std::span<std::int32_t> coefficients,
                                   int top_bitplane, std::span<std::uint8_t> samples) {
  const PlaneGeometry g = plan.geometry();
  const std::size_t n = static_cast<std::size_t>(std::max(g.width, 0)) * std::max(g.height, 0);
  if (!plan.valid() || coefficients.size() < n || samples.size() < n) return;
  const std::uint64_t limit = std::uint64_t{2} << std::clamp(top_bitplane, 0, 30);
  HWY_DYNAMIC_DISPATCH(InverseCore)(plan, {nullptr, coefficients.data(), limit},
                                    {nullptr, nullptr, samples.data()});
}

}  // namespace portrait
#endif  // HWY_ONCE
