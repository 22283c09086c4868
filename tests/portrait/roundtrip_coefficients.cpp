// Round trips of the wavelet coefficient stage: the mask decomposition of the
// test encoder against the decoder's, coefficient planes coded in the
// decoder's scan order and decoded by DecodeComponent (one and two passes,
// with and without zerotrees), and sections cut short by the budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/encoder/coefficient_encoder.h"
#include "tests/portrait/encoder/shape_encoder.h"
#include "tests/portrait/encoder/wavelet_encoder.h"

namespace {

using portrait_enc::Geometry;
using Plane = std::vector<std::int32_t>;

portrait::PlaneGeometry ToDecoder(const Geometry& g) { return {g.width, g.height, g.levels}; }

// A padded object mask: an ellipse inside the picture, a band of second-region
// rows on top where the ellipse meets row 0 (region_rows > 0), 0 outside.
Plane ObjectMask(const Geometry& g, double cx, double cy, double rx, double ry, int region_rows) {
  Plane m(static_cast<std::size_t>(g.width) * g.height, 0);
  for (int y = 0; y < 126; ++y)
    for (int x = 0; x < 102; ++x)
      if (std::pow((x - cx) / rx, 2) + std::pow((y - cy) / ry, 2) <= 1.0) m[static_cast<std::size_t>(y) * g.width + x] = 1;
  for (int r = 0; r < region_rows; ++r)
    for (int x = 0; x < 102; ++x)
      if (m[static_cast<std::size_t>(x)] != 0) m[static_cast<std::size_t>(r) * g.width + x] = 2;
  return m;
}

// Coefficients at every coded position: large in the LL band, sparser and
// smaller at finer levels, in clusters so whole subtrees are zero.
Plane RandomCoefficients(const Geometry& g, const Plane& dmask, int max_bits, double density, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Plane c(dmask.size(), 0);
  const int llw = g.width >> g.levels, llh = g.height >> g.levels;
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * g.width + x;
      if (dmask[i] != 1 && dmask[i] != 2) continue;
      int level = 0;  // 0 = LL, else the level of the band holding (y, x)
      if (!(y < llh && x < llw)) {
        level = 1;
        while (level < g.levels && y < (g.height >> level) && x < (g.width >> level)) ++level;
      }
      const bool cluster = ((y >> 2) * 7 + (x >> 2) * 3 + static_cast<int>(seed)) % 5 < 2;
      const double p = level == 0 ? 1.0 : (cluster ? density : density / 8);
      if (std::uniform_real_distribution<double>(0, 1)(rng) >= p) continue;
      const int bits = level == 0 ? max_bits : std::max(1, max_bits - 2 * (g.levels - level + 1));
      std::int32_t v = static_cast<std::int32_t>(rng() % (1u << bits));
      if (v == 0) v = 1;
      c[i] = (rng() & 1) ? v : -v;
    }
  }
  return c;
}

struct CoefficientCase {
  const char* name;
  int header_shape_mode;
  int levels;
  int region_rows;    // > 0: second region, two passes
  int max_bits;       // magnitudes below 2^max_bits
  double density;
  bool zerotrees;
  std::uint32_t seed;
};

class PortraitCoefficientRoundTrip : public ::testing::TestWithParam<CoefficientCase> {};

TEST_P(PortraitCoefficientRoundTrip, PlanesComeBackExactly) {
  const CoefficientCase& k = GetParam();
  const Geometry g = portrait_enc::PaddedGeometry(k.header_shape_mode, k.levels);
  const Plane mask = ObjectMask(g, 50.5, 55.0, 38.0, k.region_rows > 0 ? 60.0 : 50.0, k.region_rows);
  const Plane dmask = portrait_enc::DecomposeMaskEnc(mask, g);
  ASSERT_EQ(dmask, portrait::DecomposeMask(mask, ToDecoder(g)));
  const Plane coefficients = RandomCoefficients(g, dmask, k.max_bits, k.density, k.seed);

  const int passes = k.region_rows > 0 ? 2 : 1;
  Plane decoded(coefficients.size(), 0);
  for (int pass = 1; pass <= passes; ++pass) {
    portrait_enc::ScanOptions options;
    options.use_zerotrees = k.zerotrees;
    const portrait_enc::ComponentCode code =
        portrait_enc::EncodeComponent(coefficients, g, dmask, pass, -1, options);
    const Plane before = decoded;
    const portrait::ComponentDecodeResult r =
        portrait::DecodeComponent(code.section.bytes, static_cast<std::int64_t>(code.section.bytes.size()),
                                  code.top_bitplane, ToDecoder(g), dmask, pass, decoded);
    EXPECT_FALSE(r.exhausted) << "pass " << pass;
    EXPECT_EQ(r.last_bitplane, 0);
    EXPECT_EQ(r.consumed, code.section.final_count) << "pass " << pass;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (dmask[i] == pass) {
        ASSERT_EQ(decoded[i], coefficients[i]) << "pass " << pass << " at (" << i % g.width << ", "
                                               << i / g.width << ")";
      } else {
        // A pass writes only its own positions; what earlier passes left stays.
        ASSERT_EQ(decoded[i], before[i]) << "pass " << pass << " touched (" << i % g.width << ", "
                                         << i / g.width << ") of mask " << dmask[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortraitCoefficientRoundTrip,
    ::testing::Values(
        CoefficientCase{"NoLevels", 1, 0, 0, 9, 0.3, true, 12},   // the whole plane is the LL band
        CoefficientCase{"OneLevel", 1, 1, 0, 10, 0.3, true, 1},
        CoefficientCase{"ThreeLevels", 1, 3, 0, 12, 0.2, true, 2},
        CoefficientCase{"FiveLevels", 1, 5, 0, 14, 0.2, true, 3},
        CoefficientCase{"SixLevelsDense", 1, 6, 0, 9, 0.9, true, 4},
        CoefficientCase{"NoZerotrees", 1, 4, 0, 11, 0.15, false, 5},
        CoefficientCase{"TopPlaneZero", 1, 3, 0, 1, 0.3, true, 6},   // values -1, 0, 1: T0 = 0
        CoefficientCase{"LargeMagnitudes", 1, 3, 0, 22, 0.1, true, 7},
        CoefficientCase{"ModeTwoPaddingOneRegion", 2, 3, 0, 10, 0.2, true, 8},
        CoefficientCase{"SecondRegionTwoPasses", 2, 3, 12, 10, 0.25, true, 9},
        CoefficientCase{"SecondRegionDeep", 2, 5, 40, 12, 0.2, true, 10},
        CoefficientCase{"SecondRegionNoZerotrees", 2, 4, 20, 8, 0.3, false, 11}),
    [](const ::testing::TestParamInfo<CoefficientCase>& info) { return info.param.name; });

// A component with nothing to code still runs its bit-plane: every symbol
// is "insignificant", and the plane stays 0.
TEST(PortraitCoefficientRoundTrip, AllZeroComponent) {
  const Geometry g = portrait_enc::PaddedGeometry(1, 4);
  const Plane mask = ObjectMask(g, 50, 60, 30, 40, 0);
  const Plane dmask = portrait_enc::DecomposeMaskEnc(mask, g);
  const Plane zeros(dmask.size(), 0);
  const auto code = portrait_enc::EncodeComponent(zeros, g, dmask, 1);
  EXPECT_EQ(code.top_bitplane, 0);
  Plane decoded(zeros.size(), 0);
  const auto r = portrait::DecodeComponent(code.section.bytes, static_cast<std::int64_t>(code.section.bytes.size()),
                                           0, ToDecoder(g), dmask, 1, decoded);
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(decoded, zeros);
}

// The decomposition of masks with both regions agrees with the decoder's on
// many random blob masks and every level count the header can ask for, and
// on a hand-made column where an isolated 1 follows a 2 (rule C's last step
// then sets the low position to 1).
TEST(PortraitMaskDecomposition, EncoderAndDecoderAgree) {
  std::mt19937 rng(5);
  for (int mode = 1; mode <= 2; ++mode) {
    for (int levels = 0; levels <= (mode == 1 ? 7 : 6); ++levels) {
      const Geometry g = portrait_enc::PaddedGeometry(mode, levels);
      for (int trial = 0; trial < 6; ++trial) {
        Plane m(static_cast<std::size_t>(g.width) * g.height, 0);
        // Scattered pixels and small blobs make many isolated samples.
        for (int k = 0; k < 300; ++k) {
          const int x = static_cast<int>(rng() % 102), y = static_cast<int>(rng() % 126);
          const int r = static_cast<int>(rng() % 3);
          const std::int32_t v = (rng() % 3 == 0) ? 2 : 1;
          for (int dy = 0; dy <= r; ++dy)
            for (int dx = 0; dx <= r; ++dx)
              if (x + dx < 102 && y + dy < 126) m[static_cast<std::size_t>(y + dy) * g.width + x + dx] = v;
        }
        ASSERT_EQ(portrait_enc::DecomposeMaskEnc(m, g), portrait::DecomposeMask(m, ToDecoder(g)))
            << "mode " << mode << " levels " << levels << " trial " << trial;
      }
    }
  }

  const Geometry tiny{2, 4, 1};
  const Plane column = {2, 2,  //
                        1, 1,  //
                        0, 0,  //
                        0, 0};
  const Plane expected = {1, 1,  //
                          0, 0,  //
                          1, 1,  //
                          0, 0};
  EXPECT_EQ(portrait_enc::DecomposeMaskEnc(column, tiny), expected);
  EXPECT_EQ(portrait::DecomposeMask(column, ToDecoder(tiny)), expected);
}

// A section cut short: the decoder stops at the first symbol that needs a
// byte beyond the budget, discards it, and keeps every coefficient decoded
// before it. The cut is placed where the full section holds a zero byte, so
// the bytes the decoder sees are exactly those of the full section.
TEST(PortraitCoefficientRoundTrip, BudgetCutKeepsEverySymbolBeforeIt) {
  const Geometry g = portrait_enc::PaddedGeometry(1, 3);
  const Plane mask = ObjectMask(g, 50.5, 62, 45, 58, 0);
  const Plane dmask = portrait_enc::DecomposeMaskEnc(mask, g);
  int cuts = 0;
  for (std::uint32_t seed = 100; seed < 104; ++seed) {
    const Plane coefficients = RandomCoefficients(g, dmask, 12, 0.5, seed);
    const auto full = portrait_enc::EncodeComponent(coefficients, g, dmask, 1);
    const auto& bytes = full.section.bytes;
    int cuts_here = 0;
    for (std::size_t budget = 3; budget + 1 < full.section.final_count && cuts_here < 4; ++budget) {
      if (bytes[budget - 1] != 0) continue;
      ++cuts_here;
      std::int64_t k = 0;
      while (k < full.symbols && full.section.symbol_counts[static_cast<std::size_t>(k)] <= budget) ++k;
      portrait_enc::ScanOptions options;
      options.max_symbols = k;
      const auto prefix = portrait_enc::EncodeComponent(coefficients, g, dmask, 1, -1, options);

      const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(budget));
      Plane decoded(coefficients.size(), 0);
      const auto r = portrait::DecodeComponent(cut, static_cast<std::int64_t>(budget), full.top_bitplane,
                                               ToDecoder(g), dmask, 1, decoded);
      ASSERT_TRUE(r.exhausted) << "budget " << budget;
      ASSERT_EQ(decoded, prefix.reconstruction) << "seed " << seed << " budget " << budget << " symbols " << k;
      ++cuts;
    }
  }
  EXPECT_GE(cuts, 5);  // the data must offer enough cut points to mean something
}

}  // namespace
