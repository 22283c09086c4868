// The inverse transform works from per-position flags of the rebuilt masks
// (runs, neighbours in the same run, runs of 1 and 2), the column step on
// whole rows and the row step on the low and high halves. Here it is compared
// with the plain steps (Inverse1D: rebuild, runs, 64-bit segment inverse with
// saturation) on decomposed masks of every kind of value: runs of every length
// from both parities, the markers 0x80, 0x81 and 0x82 in both halves, region
// values 2 and values outside the byte range, over the decoder's padded sizes
// and levels, with coefficients that keep every step narrow, that make later
// steps wide, or that are wide from the start. The decoder's form (the
// picture's samples only) is compared with the same plain result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "portrait/portrait.h"
#include "portrait/record.h"
#include "portrait/wavelet.h"
#include "tests/portrait/every_target.h"
#include "portrait/reference/plain_inverse.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::PlaneGeometry;

// A decomposed mask made of runs: along each row, runs of 1 of length 1 to 6
// and gaps of 1 to 3 other values, with starts of both parities; `other`
// draws the gap values.
template <typename Other>
std::vector<std::int32_t> RunMask(std::size_t W, std::size_t H, std::mt19937& rng, Other other) {
  std::vector<std::int32_t> d(W * H);
  for (std::size_t y = 0; y < H; ++y) {
    std::size_t x = rng() % 3;
    for (std::size_t i = 0; i < x; ++i) d[y * W + i] = other();
    while (x < W) {
      const std::size_t run = 1 + rng() % 6, gap = 1 + rng() % 3;
      for (std::size_t i = 0; i < run && x < W; ++i, ++x) d[y * W + x] = 1;
      for (std::size_t i = 0; i < gap && x < W; ++i, ++x) d[y * W + x] = other();
    }
  }
  return d;
}

// InverseTransformPicture on `coefficients` (the input): the picture's
// positions of its sample plane hold the bytes of `want` (the plain result's
// clipped coefficients); the rows below the picture and the input are left
// alone (the picture's rows may be written past its last column).
void ExpectPictureSamples(const std::vector<std::int32_t>& coefficients,
                          const std::vector<std::int32_t>& decomposed, PlaneGeometry g,
                          const std::vector<std::int32_t>& want, const std::string& where) {
  const std::size_t W = static_cast<std::size_t>(g.width), H = static_cast<std::size_t>(g.height);
  std::vector<std::int32_t> input = coefficients;
  std::vector<std::uint8_t> samples(W * H, 0xCD);
  portrait::InverseTransformPicture(portrait::InversePlan(decomposed, g), input, samples);
  ASSERT_EQ(input, coefficients) << where;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      if (y < portrait::kPictureHeight && x >= portrait::kPictureWidth) continue;
      const std::uint8_t expected =
          y < portrait::kPictureHeight ? static_cast<std::uint8_t>(want[y * W + x]) : 0xCD;
      ASSERT_EQ(samples[y * W + x], expected) << where << " at " << x << "," << y;
    }
  }
}

// Every test here runs once per target of the vectorised steps.
class PortraitDecoderInverseFlags : public portrait_test::EveryTarget {};

TEST_P(PortraitDecoderInverseFlags, MatchesThePlainStepsOnEveryKindOfMask) {
  std::mt19937 rng(2024);
  // The padded sizes the decoder can see: shape modes 1 and 2 (the two sizes
  // of each level) at every level that still covers the picture.
  std::vector<PlaneGeometry> geometries;
  for (int mode = 1; mode <= 2; ++mode) {
    for (int levels = 1; levels <= 6; ++levels) {
      const portrait::PaddedSize p = portrait::ComputePaddedSize(
          portrait::kPictureWidth, portrait::kPictureHeight, mode, levels);
      if (p.width >= portrait::kPictureWidth && p.height >= portrait::kPictureHeight) {
        geometries.push_back({p.width, p.height, levels});
      }
    }
  }
  ASSERT_GE(geometries.size(), 8u);

  const std::int32_t kOthers[] = {0, 0, 0, 2, portrait::kMarkRow, portrait::kMarkColumn,
                                  portrait::kMarkRowColumn, -3, 0x181, 255, 256};
  struct Magnitude {
    const char* name;
    std::int64_t bound;  // coefficients drawn from (-bound, bound)
  };
  const Magnitude magnitudes[] = {
      {"narrow", 5000},
      {"narrow at first, wide later", 1 << 24},
      {"wide", std::int64_t{1} << 29},  // (saturation: PortraitDecoderInverseFast)
  };
  for (const PlaneGeometry& g : geometries) {
    const std::size_t W = static_cast<std::size_t>(g.width), H = static_cast<std::size_t>(g.height);
    const std::size_t n = W * H;
    for (int kind = 0; kind < 3; ++kind) {
      // 0: runs with markers and other values in the gaps; 1: scattered
      // values of every kind; 2: the two-valued mask of a blob, decomposed.
      std::vector<std::int32_t> decomposed;
      if (kind == 0) {
        decomposed = RunMask(W, H, rng, [&] { return kOthers[rng() % std::size(kOthers)]; });
      } else if (kind == 1) {
        decomposed.resize(n);
        for (auto& v : decomposed) v = rng() % 2 ? 1 : kOthers[rng() % std::size(kOthers)];
      } else {
        std::vector<std::int32_t> object(n, 0);
        for (int y = 0; y < portrait::kPictureHeight; ++y) {
          for (int x = 0; x < portrait::kPictureWidth; ++x) {
            const bool blob = (x - 50) * (x - 50) + (y - 60) * (y - 60) < 45 * 45;
            object[static_cast<std::size_t>(y) * W + x] = blob || rng() % 11 == 0 ? 1 : 0;
          }
        }
        decomposed = portrait::DecomposeObjectMask(object, g);
      }
      std::vector<std::int32_t> object_mask(n);
      for (auto& v : object_mask) v = static_cast<std::int32_t>(rng() % 3) - 1;
      for (const Magnitude& mag : magnitudes) {
        std::uniform_int_distribution<std::int64_t> value(-mag.bound + 1, mag.bound - 1);
        std::vector<std::int32_t> coefficients(n);
        for (auto& v : coefficients) v = static_cast<std::int32_t>(value(rng));
        std::vector<std::int32_t> want = coefficients;
        std::vector<std::uint8_t> want_samples(n, 0xAB);
        portrait::reference::PlainInverse(want, decomposed, object_mask, g, want_samples);

        ExpectPictureSamples(coefficients, decomposed, g, want,
                             std::to_string(g.width) + "x" + std::to_string(g.height) + " L" +
                                 std::to_string(g.levels) + " mask kind " +
                                 std::to_string(kind) + ", " + mag.name);
        std::vector<std::uint8_t> samples(n, 0xCD);
        portrait::InverseTransformDecomposed(coefficients, object_mask, decomposed, g, samples);
        ASSERT_EQ(coefficients, want) << g.width << "x" << g.height << " L" << g.levels
                                      << " mask kind " << kind << ", " << mag.name;
        ASSERT_EQ(samples, want_samples) << g.width << "x" << g.height << " L" << g.levels
                                         << " mask kind " << kind << ", " << mag.name;
      }
    }
  }
}

// Rows of the last level's column step with no position in a run, several in
// a row after rows that have runs, whose row step still has runs (of 1, from
// row markers), so it reads the column step's zeros there. The decomposed
// masks are runs as above, but in both halves rows k and k + 1 (k = 2, 8,
// 14, ...) hold no 1, only row markers in their right half.
TEST_P(PortraitDecoderInverseFlags, EmptyColumnRowsThatTheRowStepReads) {
  std::mt19937 rng(77);
  for (const PlaneGeometry g : {PlaneGeometry{104, 128, 1}, PlaneGeometry{104, 128, 3},
                                PlaneGeometry{112, 128, 2}, PlaneGeometry{128, 128, 1}}) {
    const std::size_t W = static_cast<std::size_t>(g.width), H = static_cast<std::size_t>(g.height);
    std::vector<std::int32_t> decomposed = RunMask(W, H, rng, [&] { return rng() % 4 == 0 ? 2 : 0; });
    for (std::size_t k = 2; k + 1 < H / 2; k += 6) {
      for (const std::size_t y : {k, k + 1, H / 2 + k, H / 2 + k + 1}) {
        for (std::size_t x = 0; x < W; ++x) {
          decomposed[y * W + x] = x >= W / 2 && rng() % 3 == 0 ? portrait::kMarkRow : 0;
        }
      }
    }
    std::vector<std::int32_t> object_mask(W * H);
    for (auto& v : object_mask) v = static_cast<std::int32_t>(rng() % 3) - 1;
    std::vector<std::int32_t> coefficients(W * H);
    for (auto& v : coefficients) v = static_cast<std::int32_t>(rng() % 20001) - 10000;
    std::vector<std::int32_t> want = coefficients;
    std::vector<std::uint8_t> want_samples(W * H, 0xAB);
    portrait::reference::PlainInverse(want, decomposed, object_mask, g, want_samples);
    const std::string where = std::to_string(g.width) + "x" + std::to_string(g.height) + " L" +
                              std::to_string(g.levels);
    ExpectPictureSamples(coefficients, decomposed, g, want, where);
    std::vector<std::uint8_t> samples(W * H, 0xCD);
    portrait::InverseTransformDecomposed(coefficients, object_mask, decomposed, g, samples);
    ASSERT_EQ(coefficients, want) << where;
    ASSERT_EQ(samples, want_samples) << where;
  }
}

// Coefficients that are small in the last level's block and wide only below
// it: a bound measured on an earlier step says nothing about a level's high
// bands, which no step has touched yet, so the column steps must still take
// them into account (else the 32-bit form overflows on them). Every form of
// the inverse against the plain steps; the object is the whole plane, so the
// form for coefficients already masked applies too.
TEST_P(PortraitDecoderInverseFlags, WideCoefficientsBelowANarrowTopBlock) {
  struct Case {
    PlaneGeometry g;
    std::int32_t wide;  // magnitude of the coefficients below the top block
    int top_bitplane;   // above every magnitude
  };
  const Case cases[] = {
      {{104, 128, 2}, (1 << 30) - 1, 29}, {{104, 128, 3}, (1 << 30) - 1, 29},
      {{112, 128, 4}, (1 << 29) - 1, 28}, {{104, 128, 3}, (1 << 28) + 5, 28},
      {{40, 24, 2}, (1 << 30) - 1, 29},
  };
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    const PlaneGeometry g = c.g;
    const std::size_t W = static_cast<std::size_t>(g.width), H = static_cast<std::size_t>(g.height);
    const std::size_t n = W * H;
    const std::size_t top_w = W >> (g.levels - 1), top_h = H >> (g.levels - 1);
    std::vector<std::int32_t> object(n, 1), coefficients(n);
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        coefficients[y * W + x] =
            x < top_w && y < top_h
                ? static_cast<std::int32_t>(rng() % 21) - 10
                : (rng() % 2 ? 1 : -1) * (c.wide - static_cast<std::int32_t>(rng() % 1000));
      }
    }
    const std::vector<std::int32_t> decomposed = portrait::DecomposeObjectMask(object, g);
    std::vector<std::int32_t> want = coefficients;
    std::vector<std::uint8_t> want_samples(n);
    portrait::reference::PlainInverse(want, decomposed, object, g, want_samples);
    const std::string where = std::to_string(g.width) + "x" + std::to_string(g.height) + " L" +
                              std::to_string(g.levels) + ", " + std::to_string(c.wide);

    std::vector<std::int32_t> full = coefficients;
    std::vector<std::uint8_t> samples(n);
    portrait::InverseTransformDecomposed(full, object, decomposed, g, samples);
    ASSERT_EQ(full, want) << where;
    ASSERT_EQ(samples, want_samples) << where;
    ExpectPictureSamples(coefficients, decomposed, g, want, where);
    std::vector<std::int32_t> masked = coefficients;
    std::vector<std::uint8_t> picture(n, 0xCD);
    portrait::InverseTransformPictureMasked(portrait::InversePlan(decomposed, g), masked,
                                            c.top_bitplane, picture);
    for (std::size_t y = 0; y < std::min<std::size_t>(H, portrait::kPictureHeight); ++y) {
      for (std::size_t x = 0; x < std::min<std::size_t>(W, portrait::kPictureWidth); ++x) {
        ASSERT_EQ(picture[y * W + x], static_cast<std::uint8_t>(want[y * W + x]))
            << where << " at " << x << "," << y;
      }
    }
  }
}

// Small planes: rows and columns shorter than a group of four, partial groups
// at every level, all in the step's one-by-one paths. Rows end after 1, 2
// or 3 positions of a last group, with and without full groups before it
// (30 and 60 wide: 15 positions per row step).
TEST_P(PortraitDecoderInverseFlags, SmallPlanesMatchThePlainSteps) {
  const PlaneGeometry geometries[] = {{2, 2, 1},   {4, 2, 1}, {6, 10, 1},  {4, 4, 2},
                                      {12, 20, 2}, {8, 8, 3}, {24, 40, 3}, {40, 24, 2},
                                      {30, 8, 1},  {60, 16, 2}};
  std::mt19937 rng(99);
  const std::int32_t kOthers[] = {0, 0, 2, portrait::kMarkRow, portrait::kMarkColumn,
                                  portrait::kMarkRowColumn};
  for (const PlaneGeometry& g : geometries) {
    const std::size_t n = static_cast<std::size_t>(g.width) * g.height;
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<std::int32_t> decomposed(n), object_mask(n), coefficients(n);
      for (auto& v : decomposed) v = rng() % 2 ? 1 : kOthers[rng() % std::size(kOthers)];
      for (auto& v : object_mask) v = static_cast<std::int32_t>(rng() % 2);
      for (auto& v : coefficients) v = static_cast<std::int32_t>(rng() % 2001) - 1000;
      std::vector<std::int32_t> want = coefficients;
      std::vector<std::uint8_t> want_samples(n), samples(n);
      portrait::reference::PlainInverse(want, decomposed, object_mask, g, want_samples);
      ExpectPictureSamples(coefficients, decomposed, g, want,
                           std::to_string(g.width) + "x" + std::to_string(g.height));
      portrait::InverseTransformDecomposed(coefficients, object_mask, decomposed, g, samples);
      ASSERT_EQ(coefficients, want) << g.width << "x" << g.height << " L" << g.levels;
      ASSERT_EQ(samples, want_samples) << g.width << "x" << g.height << " L" << g.levels;
    }
  }
}

// One plan serves the three components in turn (it keeps the working planes):
// each result is the one a fresh plan gives.
TEST_P(PortraitDecoderInverseFlags, APlanServesSeveralComponents) {
  const PlaneGeometry g{104, 128, 4};
  const std::size_t n = 104 * 128;
  std::mt19937 rng(7);
  std::vector<std::int32_t> object(n, 0);
  for (int y = 10; y < 120; ++y)
    for (int x = 5; x < 95; ++x) object[static_cast<std::size_t>(y) * 104 + x] = rng() % 9 ? 1 : 0;
  const std::vector<std::int32_t> decomposed = portrait::DecomposeObjectMask(object, g);
  const portrait::InversePlan shared(decomposed, g);
  for (int component = 0; component < 3; ++component) {
    std::vector<std::int32_t> coefficients(n);
    for (auto& v : coefficients) v = static_cast<std::int32_t>(rng() % 4001) - 2000;
    std::vector<std::int32_t> fresh_coefficients = coefficients;
    std::vector<std::uint8_t> samples(n), fresh_samples(n);
    portrait::InverseTransformPlanned(shared, coefficients, object, samples);
    portrait::InverseTransformPlanned(portrait::InversePlan(decomposed, g), fresh_coefficients,
                                      object, fresh_samples);
    ASSERT_EQ(coefficients, fresh_coefficients) << "component " << component;
    ASSERT_EQ(samples, fresh_samples) << "component " << component;
  }
}

// A plan from the decomposed mask as bytes works as the one from 32-bit
// values: the decomposed picture mask (two-valued, from one and two regions)
// and scattered values of every kind a byte holds, at every level of both
// padded sizes.
TEST_P(PortraitDecoderInverseFlags, APlanFromBytesMatchesTheOneFromValues) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> picture(portrait::kPictureWidth * portrait::kPictureHeight);
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      const bool blob = (x - 50) * (x - 50) + (y - 60) * (y - 60) < 42 * 42;
      picture[static_cast<std::size_t>(y) * portrait::kPictureWidth + x] =
          blob ? (y < 30 ? 2 : 1) : rng() % 13 == 0;
    }
  }
  const std::uint8_t kValues[] = {0, 1, 1, 1, 2, portrait::kMarkRow, portrait::kMarkColumn,
                                  portrait::kMarkRowColumn, 255};
  for (int mode = 1; mode <= 2; ++mode) {
    for (int levels = 1; levels <= 5; ++levels) {
      const portrait::PaddedSize p = portrait::ComputePaddedSize(
          portrait::kPictureWidth, portrait::kPictureHeight, mode, levels);
      const PlaneGeometry g{p.width, p.height, levels};
      const std::size_t n = static_cast<std::size_t>(g.width) * g.height;
      std::vector<std::uint8_t> scattered(n);
      for (auto& v : scattered) v = kValues[rng() % std::size(kValues)];
      const std::vector<std::uint8_t> masks[] = {
          portrait::DecomposePictureMaskBytes(picture, portrait::kPictureWidth,
                                              portrait::kPictureHeight, g, true),
          scattered};
      for (const std::vector<std::uint8_t>& bytes : masks) {
        const std::vector<std::int32_t> values(bytes.begin(), bytes.end());
        const portrait::InversePlan from_values(values, g), from_bytes(bytes, g);
        ASSERT_TRUE(from_values.valid() && from_bytes.valid());
        std::vector<std::int32_t> coefficients(n);
        for (auto& v : coefficients) v = static_cast<std::int32_t>(rng() % 8001) - 4000;
        std::vector<std::int32_t> a = coefficients, b = coefficients;
        std::vector<std::uint8_t> samples_a(n, 0), samples_b(n, 0);
        portrait::InverseTransformPicture(from_values, a, samples_a);
        portrait::InverseTransformPicture(from_bytes, b, samples_b);
        ASSERT_EQ(samples_a, samples_b) << "mode " << mode << ", " << levels << " levels";
      }
    }
  }
}

// Planes whose size is not divisible by 2^L have no plan: the outputs are left
// as they are.
TEST_P(PortraitDecoderInverseFlags, SizesNotDivisibleByTheLevelsAreLeftAlone) {
  const PlaneGeometry g{102, 126, 2};  // 102 and 126 are not multiples of 4
  const std::size_t n = 102 * 126;
  std::vector<std::int32_t> object(n, 1), coefficients(n, 300);
  std::vector<std::uint8_t> samples(n, 9);
  const portrait::InversePlan plan(object, g);
  EXPECT_FALSE(plan.valid());
  portrait::InverseTransformPlanned(plan, coefficients, object, samples);
  EXPECT_EQ(coefficients, std::vector<std::int32_t>(n, 300));
  EXPECT_EQ(samples, std::vector<std::uint8_t>(n, 9));
}

PORTRAIT_EVERY_TARGET(PortraitDecoderInverseFlags);

}  // namespace
