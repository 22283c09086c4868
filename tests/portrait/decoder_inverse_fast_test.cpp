// The 2-D inverse transform computes the lines it can in 32 bits, in a split
// form of the lifting, with column batches and a plan shared between the
// components. Here it is compared with the plain steps: Inverse1D (64-bit
// lifting with saturation) on every column and then every row of each level,
// over random masks and coefficient planes whose values lie well inside the
// 32-bit form's range, near its limit, or beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/portrait.h"
#include "portrait/wavelet.h"
#include "tests/portrait/every_target.h"
#include "portrait/reference/plain_inverse.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::PlaneGeometry;

// The inverse transform written straight from its steps.
void ReferenceInverse(std::vector<std::int32_t>& coefficients,
                      const std::vector<std::int32_t>& object_mask, PlaneGeometry g,
                      std::vector<std::uint8_t>& samples) {
  portrait::reference::PlainInverse(coefficients, portrait::DecomposeObjectMask(object_mask, g),
                              object_mask, g, samples);
}

// Every test here runs once per target of the vectorised steps.
class PortraitDecoderInverseFast : public portrait_test::EveryTarget {};

TEST_P(PortraitDecoderInverseFast, MatchesThePlainSteps) {
  struct Case {
    const char* name;
    PlaneGeometry g;
    std::int32_t magnitude;  // coefficients drawn from (-magnitude, magnitude)
  };
  const Case cases[] = {
      {"small values, 3 levels", {104, 128, 3}, 4096},
      {"small values, 5 levels", {128, 128, 5}, 300},
      {"small values, 1 level", {104, 128, 1}, 70000},
      {"near the 32-bit form's limit", {112, 136, 3}, (1 << 26) - 1},
      {"beyond it (64-bit lines)", {104, 128, 2}, (1 << 29)},
      {"saturating values", {104, 128, 3}, 0x7FFFFFFF},
      {"largest plane", {192, 192, 6}, 1 << 20},
  };
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    const std::size_t n = static_cast<std::size_t>(c.g.width) * c.g.height;
    for (int trial = 0; trial < 6; ++trial) {
      // Masks from scattered pixels (many short runs of both parities) to
      // solid blobs (long runs), inside the picture only.
      std::vector<std::int32_t> mask(n, 0);
      const unsigned density = 1 + static_cast<unsigned>(trial) % 5;
      for (int y = 0; y < portrait::kPictureHeight; ++y) {
        for (int x = 0; x < portrait::kPictureWidth; ++x) {
          const bool blob = (x - 50) * (x - 50) + (y - 60) * (y - 60) < 40 * 40;
          const bool on = trial % 2 == 0 ? (rng() % 5) < density : blob || rng() % 17 == 0;
          mask[static_cast<std::size_t>(y) * c.g.width + x] = on ? 1 + static_cast<int>(rng() % 2) : 0;
        }
      }
      std::vector<std::int32_t> coefficients(n);
      std::uniform_int_distribution<std::int64_t> value(-std::int64_t{c.magnitude} + 1,
                                                        std::int64_t{c.magnitude} - 1);
      for (auto& v : coefficients) v = static_cast<std::int32_t>(value(rng));

      std::vector<std::int32_t> want_coefficients = coefficients;
      std::vector<std::uint8_t> want_samples(n, 0xAB);
      ReferenceInverse(want_coefficients, mask, c.g, want_samples);

      std::vector<std::uint8_t> samples(n, 0xCD);
      portrait::FastInverseTransform(coefficients, mask, c.g, samples);
      ASSERT_EQ(coefficients, want_coefficients) << c.name << ", trial " << trial;
      ASSERT_EQ(samples, want_samples) << c.name << ", trial " << trial;
    }
  }
}

PORTRAIT_EVERY_TARGET(PortraitDecoderInverseFast);

}  // namespace
