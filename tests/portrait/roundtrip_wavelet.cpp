// Round trips of the wavelet stage: the test encoder's forward lifting and
// transform against the decoder's InverseLifting53 and FastInverseTransform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/encoder/wavelet_encoder.h"

namespace {

using portrait_enc::Geometry;
using Plane = std::vector<std::int32_t>;

// Every run length and parity: the segment inverse undoes the forward
// lifting exactly where no scaling happens (lengths 1 and 2) and to within
// the rounding of the scaled high values elsewhere.
TEST(PortraitWaveletRoundTrip, SegmentForwardThenInverse) {
  std::mt19937 rng(3);
  for (int len = 1; len <= 33; ++len) {
    for (int parity = 0; parity <= 1; ++parity) {
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<std::int32_t> x(static_cast<std::size_t>(len));
        for (auto& v : x) v = static_cast<std::int32_t>(rng() % 2001) - 1000;
        std::vector<std::int32_t> lo, hi;
        portrait_enc::ForwardSegment(x.data(), len, parity, lo, hi);
        std::vector<std::int32_t> out(static_cast<std::size_t>(len), 12345);
        portrait::InverseLifting53(out.data(), lo.data(), hi.data(), parity, len);
        for (int i = 0; i < len; ++i) {
          const int err = std::abs(out[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i)]);
          if (len <= 2) {
            ASSERT_EQ(err, 0) << "len " << len << " parity " << parity << " at " << i;
          } else {
            ASSERT_LE(err, 2) << "len " << len << " parity " << parity << " at " << i;
          }
        }
      }
    }
  }
}

// A constant run has only zero high values and the low scaling round-trips,
// so the inverse brings it back exactly.
TEST(PortraitWaveletRoundTrip, ConstantSegmentsComeBackExactly) {
  for (int len = 1; len <= 40; ++len) {
    for (int parity = 0; parity <= 1; ++parity) {
      std::vector<std::int32_t> x(static_cast<std::size_t>(len), 173);
      std::vector<std::int32_t> lo, hi;
      portrait_enc::ForwardSegment(x.data(), len, parity, lo, hi);
      for (std::int32_t h : hi) ASSERT_EQ(h, 0);
      std::vector<std::int32_t> out(static_cast<std::size_t>(len), -1);
      portrait::InverseLifting53(out.data(), lo.data(), hi.data(), parity, len);
      EXPECT_EQ(out, x) << "len " << len << " parity " << parity;
    }
  }
}

struct MaskCase {
  const char* name;
  int shape_mode;
  int levels;
  int kind;  // 0 disc, 1 scattered pixels and thin lines, 2 whole picture, 3 two blobs touching the border
};

Plane MakeMask(const MaskCase& k, const Geometry& g) {
  Plane m(static_cast<std::size_t>(g.width) * g.height, 0);
  std::mt19937 rng(7);
  for (int y = 0; y < 126; ++y) {
    for (int x = 0; x < 102; ++x) {
      bool in = false;
      switch (k.kind) {
        case 0: in = (x - 50) * (x - 50) + (y - 61) * (y - 61) <= 40 * 40; break;
        case 1: in = (rng() % 9 == 0) || x == 30 || y == 77 || (x + y) % 37 == 0; break;
        case 2: in = true; break;
        default: in = (x < 20 && y < 30) || (x > 60 && y > 80) || (x == 101); break;
      }
      m[static_cast<std::size_t>(y) * g.width + x] = in ? 1 : 0;
    }
  }
  return m;
}

class PortraitTransformRoundTrip : public ::testing::TestWithParam<MaskCase> {};

// A flat solid object comes back exactly through every level (high values
// are 0 and the low scaling round-trips); a smooth picture, or any picture
// on scattered runs, to within a few levels.
TEST_P(PortraitTransformRoundTrip, ForwardThenInverseTransform) {
  const MaskCase& k = GetParam();
  const Geometry g = portrait_enc::PaddedGeometry(k.shape_mode, k.levels);
  const Plane mask = MakeMask(k, g);
  const portrait::PlaneGeometry pg{g.width, g.height, g.levels};

  for (int picture = 0; picture < 2; ++picture) {
    Plane samples(mask.size(), 0);
    for (int y = 0; y < 126; ++y)
      for (int x = 0; x < 102; ++x)
        samples[static_cast<std::size_t>(y) * g.width + x] =
            picture == 0 ? 201 : static_cast<std::int32_t>(128 + 60 * std::sin(x / 13.0) + 50 * std::cos(y / 17.0));
    Plane coefficients = portrait_enc::ForwardTransform(samples, mask, g);
    std::vector<std::uint8_t> plane(mask.size(), 0xEE);
    portrait::FastInverseTransform(coefficients, mask, pg, plane);

    int worst = 0;
    for (int y = 0; y < g.height; ++y) {
      for (int x = 0; x < g.width; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * g.width + x;
        if (mask[i] > 0) {
          worst = std::max(worst, std::abs(coefficients[i] - samples[i]));
          ASSERT_EQ(plane[i], static_cast<std::uint8_t>(coefficients[i]));
        } else {
          ASSERT_EQ(plane[i], 0) << "sample plane outside the object at (" << x << ", " << y << ")";
        }
      }
    }
    if (picture == 0 && k.kind != 1) {
      // Runs of length 2 are not scaled while others are, so after a level of
      // scattered runs the low band is no longer flat; only solid shapes stay exact.
      EXPECT_EQ(worst, 0) << k.name << ": flat object";
    } else {
      EXPECT_LE(worst, 2 + k.levels) << k.name << ": smooth object";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, PortraitTransformRoundTrip,
                         ::testing::Values(MaskCase{"DiscOneLevel", 1, 1, 0}, MaskCase{"DiscFourLevels", 1, 4, 0},
                                           MaskCase{"DiscModeTwo", 2, 3, 0},
                                           MaskCase{"ScatteredThreeLevels", 1, 3, 1},
                                           MaskCase{"ScatteredSixLevels", 1, 6, 1},
                                           MaskCase{"WholePictureFiveLevels", 1, 5, 2},
                                           MaskCase{"BorderBlobsModeTwo", 2, 4, 3}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

}  // namespace
