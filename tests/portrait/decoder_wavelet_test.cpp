// Inverse wavelet: rounding of scaled samples, the segment inverse, the 2-D
// driver with isolated samples, clipping and the sample plane.
#include <gtest/gtest.h>

#include <limits>

#include "portrait/portrait.h"
#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::InverseLifting53;
using portrait::PlaneGeometry;
using portrait::RoundScaled;

TEST(PortraitDecoderWavelet, RoundingHalvesAwayFromZero) {
  struct Case {
    std::int32_t sample;
    double k;
    std::int32_t want;
  };
  // The row -5 x 0.5 = -2.5 must give -3, where floor(x + 0.5) would give -2. The last two rows
  // pin saturation: an extreme int32 value times 1.41421 leaves the range and must come back as
  // the same extreme rather than wrap.
  const Case cases[] = {
      {100, 0.7071, 71},   {-100, 0.7071, -71}, {5, 0.5, 3},        {-5, 0.5, -3},
      {1, 1.41421, 1},     {-1, 1.41421, -1},   {3, 1.41421, 4},    {0, 1.41421, 0},
      {std::numeric_limits<std::int32_t>::max(), 1.41421, std::numeric_limits<std::int32_t>::max()},
      {std::numeric_limits<std::int32_t>::min(), 1.41421, std::numeric_limits<std::int32_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundScaled(c.sample, c.k), c.want) << c.sample << " x " << c.k;
}

TEST(PortraitDecoderWavelet, SegmentInverse) {
  // Parity 0 means the output starts with a low sample, parity 1 with a high one. A segment of
  // length 1 holds just a low sample under either parity, so hi is empty there.
  struct Case {
    const char* name;
    int parity;
    std::vector<std::int32_t> lo, hi, want;
  };
  // In the length 4 row the low samples become 71 - ((14 + 14 + 2) >> 2) = 64 and 141 - ((14 - 28
  // + 2) >> 2) = 144. The high samples then add the mean of their restored neighbours: 14 + 104 =
  // 118, and at the right end, where the single neighbour counts twice, -28 + 144 = 116.
  const Case cases[] = {
      {"length 1", 0, {100}, {}, {71}},
      {"length 1 negative", 1, {-100}, {}, {-71}},
      // Length 2 is not scaled.
      {"length 2 low first", 0, {10}, {4}, {8, 12}},
      {"length 2 high first", 1, {10}, {4}, {12, 8}},
      {"length 2 shifts floor", 0, {-10}, {-3}, {-9, -12}},
      // Scaled: lo (71, 141), hi (14, -28).
      {"length 4 low first", 0, {100, 200}, {10, -20}, {64, 118, 144, 116}},
      // Scaled: lo (35, 42), hi (6, -8, 11).
      {"length 5 high first", 1, {50, 60}, {4, -6, 8}, {41, 35, 30, 41, 52}},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> lo = c.lo, hi = c.hi;
    // One spare slot follows the band's values, so data() points at a real element even when hi is
    // empty.
    lo.resize(lo.size() + 1);
    hi.resize(hi.size() + 1);
    // The -999 fill makes a position that the inverse leaves unwritten show up in the comparison.
    std::vector<std::int32_t> out(c.want.size(), -999);
    InverseLifting53(out.data(), lo.data(), hi.data(), c.parity, static_cast<int>(out.size()));
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// A flat run reconstructs flat whatever its length and parity.
TEST(PortraitDecoderWavelet, FlatSegmentsStayFlat) {
  // Starts at 3 because a pair is not scaled and would stay at 141; in longer runs 141 x 0.7071 =
  // 99.7 rounds to 100.
  for (int len = 3; len <= 12; ++len) {
    for (int parity = 0; parity <= 1; ++parity) {
      std::vector<std::int32_t> lo(static_cast<std::size_t>(len), 141), hi(static_cast<std::size_t>(len), 0);
      std::vector<std::int32_t> out(static_cast<std::size_t>(len));
      InverseLifting53(out.data(), lo.data(), hi.data(), parity, len);
      EXPECT_EQ(out, std::vector<std::int32_t>(static_cast<std::size_t>(len), 100)) << len << " p" << parity;
    }
  }
}

// Row-major index with the row given first; the stride is the plane width (104 here), not the
// picture width.
std::size_t At(const PlaneGeometry& g, int y, int x) { return static_cast<std::size_t>(y) * g.width + x; }

TEST(PortraitDecoderWavelet, FlatObjectThroughThreeLevels) {
  // Both sides divide by 8, so three levels leave an LL band of 13 x 16. The value runs 800, 566,
  // 400, 283, 200, 141, 100, one rounding per direction and level.
  const PlaneGeometry g{104, 128, 3};
  const std::size_t n = 104 * 128;
  std::vector<std::int32_t> mask(n, 0), coef(n, 0);
  for (int y = 0; y < portrait::kPictureHeight; ++y)
    for (int x = 0; x < portrait::kPictureWidth; ++x) mask[At(g, y, x)] = 1;
  // Every LL coefficient 800: each level halves it (0.7071 twice, rounded).
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 13; ++x) coef[At(g, y, x)] = 800;
  coef[At(g, 127, 103)] = 77;  // outside the picture and the object
  // A nonzero fill, so the 0 expected outside the picture proves that the transform wrote there.
  std::vector<std::uint8_t> samples(n, 9);
  portrait::FastInverseTransform(coef, mask, g, samples);
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      ASSERT_EQ(coef[At(g, y, x)], 100) << x << "," << y;
      ASSERT_EQ(samples[At(g, y, x)], 100);
    }
  }
  EXPECT_EQ(coef[At(g, 127, 103)], 77);  // only picture positions are rewritten
  EXPECT_EQ(samples[At(g, 127, 103)], 0);
}

// A lone object pixel at odd coordinates travels to the LL band through
// rules R and C and comes back scaled twice (200 -> 141 -> 100).
TEST(PortraitDecoderWavelet, IsolatedPixel) {
  const PlaneGeometry g{104, 128, 1};
  const std::size_t n = 104 * 128;
  std::vector<std::int32_t> mask(n, 0), coef(n, 0);
  // Halving the odd coordinates (61, 51) gives row 30, column 25 of the LL band, which is where
  // the coefficient has to sit.
  mask[At(g, 61, 51)] = 1;
  coef[At(g, 30, 25)] = 200;
  coef[At(g, 30, 26)] = 55;  // not in the decomposed mask: ignored
  std::vector<std::uint8_t> samples(n, 0);
  portrait::FastInverseTransform(coef, mask, g, samples);
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      const bool pixel = x == 51 && y == 61;
      ASSERT_EQ(coef[At(g, y, x)], pixel ? 100 : 0) << x << "," << y;
      ASSERT_EQ(samples[At(g, y, x)], pixel ? 100 : 0);
    }
  }
}

TEST(PortraitDecoderWavelet, ClippingAndHugeValues) {
  const PlaneGeometry g{104, 128, 3};
  const std::size_t n = 104 * 128;
  std::vector<std::int32_t> mask(n, 0), coef(n, 0);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 102; ++x) mask[At(g, y, x)] = 1;
  // Neighbouring extremes of opposite sign push the lifting sums far outside the int32 range.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 13; ++x) coef[At(g, y, x)] = (x + y) % 2 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
  // The stride of 7 also lands on LL positions: index 13 + 7 * 13 = 104 is row 1, column 0.
  // Subtracting i cannot overflow, as n is just 13312.
  for (std::size_t i = 13; i < n; i += 7) coef[i] = std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(i);
  std::vector<std::uint8_t> samples(n, 0);
  portrait::FastInverseTransform(coef, mask, g, samples);
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      // Exact results are not pinned here, just the clip to 0..255 and the agreement of both
      // outputs inside the object.
      const std::int32_t v = coef[At(g, y, x)];
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 255);
      ASSERT_EQ(samples[At(g, y, x)], mask[At(g, y, x)] ? v : 0);
    }
  }
}

}  // namespace
