// The byte form of the mask decomposition against the plain line-by-line
// form, on the geometries the header allows and on masks built to hit every
// rule: scattered single pixels, blobs of both regions, noise of all byte
// values, and the markers themselves as input. Every test runs once per
// instruction target the line steps are built for and the processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "portrait/mask.h"
#include "portrait/record.h"
#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/every_target.h"

namespace {

using portrait::PlaneGeometry;

std::vector<std::int32_t> RandomMask(PlaneGeometry g, int kind, std::mt19937& rng) {
  std::vector<std::int32_t> m(static_cast<std::size_t>(g.width) * g.height, 0);
  auto at = [&](int x, int y) -> std::int32_t& {
    return m[static_cast<std::size_t>(y) * g.width + x];
  };
  const int pw = std::min(g.width, 102), ph = std::min(g.height, 126);
  switch (kind) {
    case 0:  // single pixels and small blobs of both regions
      for (int k = 0; k < 300; ++k) {
        const int x = static_cast<int>(rng() % pw), y = static_cast<int>(rng() % ph);
        const int r = static_cast<int>(rng() % 3);
        const std::int32_t v = rng() % 3 == 0 ? 2 : 1;
        for (int dy = 0; dy <= r && y + dy < ph; ++dy)
          for (int dx = 0; dx <= r && x + dx < pw; ++dx) at(x + dx, y + dy) = v;
      }
      break;
    case 1:  // dense noise of 0 and 1
      for (auto& v : m) v = static_cast<std::int32_t>(rng() % 2);
      break;
    case 2:  // any byte, often 0, 1 and the markers
      for (auto& v : m) {
        const unsigned r = rng() % 8;
        v = r < 3    ? 1
            : r < 5  ? 0
            : r == 5 ? static_cast<std::int32_t>(0x80 + rng() % 3)
                     : static_cast<std::int32_t>(rng() % 256);
      }
      break;
    case 3:  // an ellipse with a second region on top, as portraits are
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          const double dx = x - 51.0, dy = y - 50.0;
          if (dx * dx / 900.0 + dy * dy / 1600.0 <= 1.0) at(x, y) = y < 25 ? 2 : 1;
        }
      break;
    default:  // all object
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) at(x, y) = 1;
      break;
  }
  return m;
}

class PortraitDecoderMaskFast : public portrait_test::EveryTarget {};

TEST_P(PortraitDecoderMaskFast, BytesEqualPlainOnEveryHeaderGeometry) {
  std::mt19937 rng(21);
  for (int mode = 1; mode <= 3; ++mode) {
    for (int levels = 0; levels <= 7; ++levels) {
      const portrait::PaddedSize p = portrait::ComputePaddedSize(102, 126, mode, levels);
      if (p.width < 102 || p.height < 126) continue;
      const PlaneGeometry g{p.width, p.height, levels};
      ASSERT_TRUE(portrait::DecomposableInBytes(g));
      for (int kind = 0; kind <= 4; ++kind) {
        for (int trial = 0; trial < (kind <= 2 ? 3 : 1); ++trial) {
          const std::vector<std::int32_t> mask = RandomMask(g, kind, rng);
          const std::vector<std::int32_t> want = portrait::DecomposeMaskPlain(mask, g);
          ASSERT_EQ(portrait::DecomposeMask(mask, g), want)
              << "mode " << mode << " L" << levels << " kind " << kind;
          std::vector<std::uint8_t> bytes(mask.begin(), mask.end());
          std::vector<std::uint8_t> scratch(bytes.size());
          ASSERT_TRUE(portrait::DecomposeMaskBytes(bytes, g, scratch));
          ASSERT_EQ(std::vector<std::int32_t>(bytes.begin(), bytes.end()), want)
              << "mode " << mode << " L" << levels << " kind " << kind;
        }
      }
    }
  }
}

TEST_P(PortraitDecoderMaskFast, SmallPlanesAndOtherShapes) {
  std::mt19937 rng(22);
  const PlaneGeometry shapes[] = {{2, 2, 1},   {2, 8, 1},  {8, 2, 1}, {4, 4, 2},
                                  {16, 16, 4}, {32, 8, 3}, {2, 2, 0}, {256, 16, 4}};
  for (const PlaneGeometry& g : shapes) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::int32_t> mask(static_cast<std::size_t>(g.width) * g.height);
      for (auto& v : mask) v = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 3 : rng() % 2);
      ASSERT_EQ(portrait::DecomposeMask(mask, g), portrait::DecomposeMaskPlain(mask, g))
          << g.width << "x" << g.height << " L" << g.levels << " trial " << trial;
    }
  }
}

// Masks the byte form cannot hold, and geometries it does not serve, take
// the plain form: the results stay equal, including short and long spans.
TEST_P(PortraitDecoderMaskFast, OtherInputsTakeThePlainForm) {
  std::mt19937 rng(23);
  const PlaneGeometry g{16, 16, 3};
  std::vector<std::int32_t> mask = RandomMask(g, 1, rng);
  for (std::int32_t odd : {256, -1, 0x101, std::int32_t{-2147483647 - 1}}) {
    std::vector<std::int32_t> m = mask;
    m[37] = odd;
    EXPECT_EQ(portrait::DecomposeMask(m, g), portrait::DecomposeMaskPlain(m, g)) << odd;
  }
  EXPECT_EQ(portrait::DecomposeMask(std::span(mask).first(100), g),
            portrait::DecomposeMaskPlain(std::span(mask).first(100), g));
  std::vector<std::int32_t> longer = mask;
  longer.resize(mask.size() + 9, 1);
  EXPECT_EQ(portrait::DecomposeMask(longer, g), portrait::DecomposeMaskPlain(longer, g));

  for (const PlaneGeometry& other : {PlaneGeometry{12, 16, 3}, PlaneGeometry{16, 12, 3},
                                     PlaneGeometry{16, 16, 5}, PlaneGeometry{0, 16, 1}}) {
    EXPECT_FALSE(portrait::DecomposableInBytes(other));
    EXPECT_EQ(portrait::DecomposeMask(mask, other), portrait::DecomposeMaskPlain(mask, other))
        << other.width << "x" << other.height << " L" << other.levels;
    std::vector<std::uint8_t> bytes(mask.begin(), mask.end()), scratch(bytes.size());
    const std::vector<std::uint8_t> before = bytes;
    EXPECT_FALSE(portrait::DecomposeMaskBytes(bytes, other, scratch));
    EXPECT_EQ(bytes, before);
  }
  std::vector<std::uint8_t> bytes(255), scratch(256);
  EXPECT_FALSE(portrait::DecomposeMaskBytes(bytes, g, scratch));
  bytes.resize(256);
  EXPECT_FALSE(portrait::DecomposeMaskBytes(bytes, g, std::span(scratch).first(255)));
}

// The decoder's decompositions from the picture's byte mask: the padded
// 32-bit mask decomposed plainly, and for the inverse transform the
// two-valued one that DecomposeObjectMask gives.
TEST_P(PortraitDecoderMaskFast, PictureMaskEqualsPaddedPlainAndObjectMask) {
  std::mt19937 rng(24);
  for (int mode = 1; mode <= 3; ++mode) {
    for (int levels = 0; levels <= 7; ++levels) {
      const portrait::PaddedSize p = portrait::ComputePaddedSize(102, 126, mode, levels);
      if (p.width < 102 || p.height < 126) continue;
      const PlaneGeometry g{p.width, p.height, levels};
      for (int kind = 0; kind <= 4; ++kind) {
        if (kind == 2) continue;  // the picture mask holds 0, 1 and 2 only
        std::vector<std::int32_t> padded = RandomMask(g, kind, rng);
        for (int y = 0; y < g.height; ++y)  // the decoder's mask is 0 outside the picture
          for (int x = 0; x < g.width; ++x)
            if (x >= 102 || y >= 126) padded[static_cast<std::size_t>(y) * g.width + x] = 0;
        std::vector<std::uint8_t> picture(102 * 126);
        for (int y = 0; y < 126; ++y)
          for (int x = 0; x < 102; ++x)
            picture[static_cast<std::size_t>(y) * 102 + x] =
                static_cast<std::uint8_t>(padded[static_cast<std::size_t>(y) * g.width + x]);
        ASSERT_EQ(portrait::DecomposePictureMask(picture, 102, 126, g, false),
                  portrait::DecomposeMaskPlain(padded, g))
            << "mode " << mode << " L" << levels << " kind " << kind;
        const std::vector<std::int32_t> object = portrait::DecomposeObjectMask(padded, g);
        ASSERT_EQ(portrait::DecomposePictureMask(picture, 102, 126, g, true), object)
            << "mode " << mode << " L" << levels << " kind " << kind;
        const std::vector<std::uint8_t> bytes =
            portrait::DecomposePictureMaskBytes(picture, 102, 126, g, true);
        ASSERT_EQ(std::vector<std::int32_t>(bytes.begin(), bytes.end()), object)
            << "mode " << mode << " L" << levels << " kind " << kind;
      }
    }
  }
}

TEST_P(PortraitDecoderMaskFast, PictureMaskEdges) {
  const PlaneGeometry g{8, 8, 2};
  const std::vector<std::uint8_t> picture(6 * 7, 1);
  std::vector<std::int32_t> padded(64, 0);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 6; ++x) padded[static_cast<std::size_t>(y) * 8 + x] = 1;
  EXPECT_EQ(portrait::DecomposePictureMask(picture, 6, 7, g, false),
            portrait::DecomposeMaskPlain(padded, g));
  // A short mask: the missing bytes read as 0 (here the last row and a half).
  for (int x = 3; x < 6; ++x) padded[5 * 8 + x] = 0;
  for (int x = 0; x < 6; ++x) padded[6 * 8 + x] = 0;
  EXPECT_EQ(portrait::DecomposePictureMask(std::span(picture).first(33), 6, 7, g, false),
            portrait::DecomposeMaskPlain(padded, g));
  // A picture larger than the plane: only the plane's part counts.
  const std::vector<std::uint8_t> big(10 * 10, 1);
  EXPECT_EQ(portrait::DecomposePictureMask(big, 10, 10, g, true),
            portrait::DecomposeMaskPlain(std::vector<std::int32_t>(64, 1), g));
  // A geometry the byte form does not serve.
  const PlaneGeometry odd{6, 7, 1};
  std::vector<std::int32_t> whole(42, 1);
  EXPECT_EQ(portrait::DecomposePictureMask(picture, 6, 7, odd, false),
            portrait::DecomposeMaskPlain(whole, odd));
  const std::vector<std::uint8_t> odd_bytes =
      portrait::DecomposePictureMaskBytes(picture, 6, 7, odd, false);
  EXPECT_EQ(std::vector<std::int32_t>(odd_bytes.begin(), odd_bytes.end()),
            portrait::DecomposeMaskPlain(whole, odd));
}

// The form into caller buffers: every byte of the output written whatever it
// held (scratch left dirty between calls too), nothing written when a span is
// short, and rows wider than the constant zero row of the column pass.
TEST_P(PortraitDecoderMaskFast, PictureMaskIntoBuffers) {
  std::mt19937 rng(7);
  struct Case {
    PlaneGeometry g;
    int width, height;
  };
  for (const Case& c : {Case{{104, 128, 3}, 102, 126}, Case{{112, 128, 4}, 102, 126},
                        Case{{320, 8, 2}, 300, 8}, Case{{6, 7, 1}, 6, 7}}) {
    const std::size_t n = static_cast<std::size_t>(c.g.width) * c.g.height;
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(c.width) * c.height);
    for (auto& v : picture) v = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(1 + rng() % 2);
    std::vector<std::uint8_t> out(n + 5, 0xA5), scratch(n, 0x5A);
    for (const bool two_valued : {false, true}) {
      portrait::DecomposePictureMaskInto(picture, c.width, c.height, c.g, two_valued, out, scratch);
      const std::vector<std::uint8_t> expected =
          portrait::DecomposePictureMaskBytes(picture, c.width, c.height, c.g, two_valued);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
          << c.g.width << " x " << c.g.height << " two-valued " << two_valued;
      EXPECT_EQ(out[n], 0xA5);  // nothing past W x H
      std::vector<std::int32_t> padded(n, 0);
      for (int y = 0; y < std::min(c.height, c.g.height); ++y)
        for (int x = 0; x < std::min(c.width, c.g.width); ++x) {
          const std::uint8_t v = picture[static_cast<std::size_t>(y) * c.width + x];
          padded[static_cast<std::size_t>(y) * c.g.width + x] = two_valued && v != 0 ? 1 : v;
        }
      EXPECT_EQ(std::vector<std::int32_t>(expected.begin(), expected.end()),
                portrait::DecomposeMaskPlain(padded, c.g))
          << c.g.width << " x " << c.g.height << " two-valued " << two_valued;
    }
    // Short spans: nothing written.
    std::vector<std::uint8_t> short_out(n - 1, 0xA5), whole_out(n, 0xA5);
    portrait::DecomposePictureMaskInto(picture, c.width, c.height, c.g, false, short_out, scratch);
    EXPECT_TRUE(std::all_of(short_out.begin(), short_out.end(), [](std::uint8_t v) { return v == 0xA5; }));
    portrait::DecomposePictureMaskInto(picture, c.width, c.height, c.g, false, whole_out,
                                       std::span(scratch).first(n - 1));
    EXPECT_TRUE(std::all_of(whole_out.begin(), whole_out.end(), [](std::uint8_t v) { return v == 0xA5; }));
  }
}

// Pictures read straight into the first level (no padded copy) on planes 64
// to 256 wide: pictures narrower and wider than the plane, shorter and taller,
// masks that end inside a row or rows early, no columns, and bytes beyond 0-2
// (the columns past the picture must read as 0, and as 1 only when
// two-valued and non-zero inside the picture). Output and scratch start dirty.
TEST_P(PortraitDecoderMaskFast, PictureMaskRowsReadInPlace) {
  std::mt19937 rng(31);
  struct Case {
    PlaneGeometry g;
    int width, height;
  };
  for (const Case& c :
       {Case{{104, 128, 3}, 102, 126}, Case{{128, 128, 7}, 102, 126}, Case{{64, 64, 1}, 63, 64},
        Case{{64, 32, 5}, 70, 40}, Case{{96, 16, 4}, 30, 9}, Case{{256, 8, 3}, 255, 8},
        Case{{256, 4, 2}, 300, 3}, Case{{128, 64, 3}, 64, 64}, Case{{64, 8, 1}, 0, 8}}) {
    const std::size_t n = static_cast<std::size_t>(c.g.width) * c.g.height;
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(c.width) * c.height);
    for (auto& v : picture) {
      const unsigned r = rng() % 8;
      v = r < 3 ? 1 : r < 6 ? 0 : r == 6 ? 2 : static_cast<std::uint8_t>(rng() % 256);
    }
    const std::size_t full = picture.size();
    for (const std::size_t size :
         {full, full - std::min<std::size_t>(full, 1), full - std::min<std::size_t>(full, 5),
          full / 2 + 3, std::size_t{7}, std::size_t{0}}) {
      const std::span<const std::uint8_t> part = std::span(picture).first(std::min(size, full));
      for (const bool two_valued : {false, true}) {
        std::vector<std::int32_t> padded(n, 0);
        for (int y = 0; y < std::min(c.height, c.g.height); ++y)
          for (int x = 0; x < std::min(c.width, c.g.width); ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * c.width + x;
            const std::uint8_t v = i < part.size() ? part[i] : 0;
            padded[static_cast<std::size_t>(y) * c.g.width + x] = two_valued && v != 0 ? 1 : v;
          }
        std::vector<std::uint8_t> out(n, 0xA5), scratch(n, 0x5A);
        portrait::DecomposePictureMaskInto(part, c.width, c.height, c.g, two_valued, out, scratch);
        ASSERT_EQ(std::vector<std::int32_t>(out.begin(), out.end()),
                  portrait::DecomposeMaskPlain(padded, c.g))
            << c.g.width << " x " << c.g.height << " L" << c.g.levels << " picture " << c.width
            << " x " << c.height << " size " << part.size() << " two-valued " << two_valued;
      }
    }
  }
}

PORTRAIT_EVERY_TARGET(PortraitDecoderMaskFast);

}  // namespace
