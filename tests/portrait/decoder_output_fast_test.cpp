// The colour stage's fast forms: the 16-bit row conversion against YccToRgb
// on every input, and the stage written straight into the bitmap against
// ColourPlaneOutput followed by BmpWrite.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <hwy/targets.h>

#include "portrait/bmp.h"
#include "portrait/colour.h"
#include "portrait/dispatch.h"
#include "portrait/portrait.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::Rgb;

using portrait::ColourKernel;
constexpr ColourKernel kKernels[] = {ColourKernel::kBest, ColourKernel::kBaseline};

// A single row holds Y 0 to 255, so one call covers every Y for one Cb/Cr pair, and the 65536
// pairs complete the 2^24 inputs. The mask is all 1, which keeps the background colour out of the
// comparison.
void ExpectYccToRgbOnAllInputs(ColourKernel kernel) {
  constexpr int n = 256;
  std::vector<std::uint8_t> y(n), cb(n), cr(n), mask(n, 1), bgr(3 * n + 2);
  for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  int mismatches = 0;
  for (int b = 0; b < 256; ++b) {
    for (int r = 0; r < 256; ++r) {
      std::fill(cb.begin(), cb.end(), static_cast<std::uint8_t>(b));
      std::fill(cr.begin(), cr.end(), static_cast<std::uint8_t>(r));
      portrait::YccRowToBgr(y.data(), cb.data(), cr.data(), mask.data(), n, {1, 2, 3}, bgr.data(),
                            kernel);
      for (int i = 0; i < n; ++i) {
        const Rgb want = portrait::YccToRgb(i, b, r);
        const std::uint8_t* p = bgr.data() + 3 * i;
        if (p[0] != want.b || p[1] != want.g || p[2] != want.r) {
          // Only the first five mismatches are printed, since a wrong kernel could otherwise
          // report millions; the total is still checked at the end.
          if (++mismatches <= 5) ADD_FAILURE() << "Y " << i << " Cb " << b << " Cr " << r;
        }
      }
      // A failed ASSERT returns from this helper only, so the calling test still goes on to its
      // next target.
      ASSERT_EQ(bgr[3 * n], 0);
      ASSERT_EQ(bgr[3 * n + 1], 0);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Every target the processor runs (EMU128 included), each on its own.
TEST(PortraitDecoderColourFast, RowConversionEqualsYccToRgbOnAllInputs) {
  for (const std::int64_t target : portrait::DispatchTargets()) {
    SCOPED_TRACE(portrait::DispatchTargetName(target));
    // Limits dispatch to this one target, so kBest has to run it even where the processor offers a
    // better one.
    hwy::SetSupportedTargetsForTest(target);
    ExpectYccToRgbOnAllInputs(ColourKernel::kBest);
  }
  // Zero lifts the override. Without it, later tests in the same process would stay on the last
  // target of the loop.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(PortraitDecoderColourFast, BaselineRowConversionEqualsYccToRgbOnAllInputs) {
  ExpectYccToRgbOnAllInputs(ColourKernel::kBaseline);
}

TEST(PortraitDecoderColourFast, RowConversionLengthsAndBackground) {
  std::mt19937 rng(7);
  const Rgb background{11, 22, 33};
  // Every length up to 48 (all remainders of the blocks), the picture's and
  // rows longer than the background pattern; masks mixed (0, 1, 2), all
  // background, all object.
  std::vector<int> lengths = {101, 102, 128, 129, 200};
  for (int n = 1; n <= 48; ++n) lengths.push_back(n);
  for (ColourKernel kernel : kKernels)
    for (int n : lengths)
      for (int fill : {-1, 0, 1}) {
        std::vector<std::uint8_t> y(n), cb(n), cr(n), mask(n);
        for (int i = 0; i < n; ++i) {
          y[i] = static_cast<std::uint8_t>(rng());
          cb[i] = static_cast<std::uint8_t>(rng());
          cr[i] = static_cast<std::uint8_t>(rng());
          // With fill -1 the mask mixes 0, 1 and 2. Only 0 selects the background; 2 must convert
          // like 1, as the expected value below assumes.
          mask[i] = static_cast<std::uint8_t>(fill >= 0 ? fill : static_cast<int>(rng() % 3));
        }
        // Eight bytes follow the pixels: two for the zeros that end a row and six that must keep
        // 0xEE, so a vector store running past the row's end is noticed. The zeros number two at
        // any length: for n = 102 they fill the row to 308 bytes, for n = 101 to 305.
        std::vector<std::uint8_t> bgr(3 * n + 8, 0xEE);
        portrait::YccRowToBgr(y.data(), cb.data(), cr.data(), mask.data(), n, background,
                              bgr.data(), kernel);
        for (int i = 0; i < n; ++i) {
          const Rgb want = mask[i] == 0 ? background : portrait::YccToRgb(y[i], cb[i], cr[i]);
          const std::uint8_t* p = bgr.data() + 3 * i;
          EXPECT_EQ((Rgb{p[2], p[1], p[0]}), want) << "n " << n << " mask " << fill << " x " << i;
        }
        // Two zeros of padding, nothing beyond.
        const std::vector<std::uint8_t> tail(bgr.begin() + 3 * n, bgr.end());
        EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}))
            << "n " << n << " mask " << fill;
      }
}

// Masks of the shapes the stage meets: none, all, blobs with holes, noise,
// single pixels at the borders, a second region, and single pixels on a
// diagonal three rows and columns apart (each row's first edge pixel comes
// right after the last one of the row before, so results carried along a row
// must not cross into the next).
std::vector<std::int32_t> TestMask(int kind, int padded_width, int padded_height,
                                   std::mt19937& rng) {
  // Cells outside the 102 x 126 picture stay 0, whatever the padding. Kinds 0 and 5 set nothing in
  // the loop: 0 remains all background, and 5 gets its pixels afterwards.
  std::vector<std::int32_t> m(static_cast<std::size_t>(padded_width) * padded_height, 0);
  auto set = [&](int x, int y, std::int32_t v) {
    m[static_cast<std::size_t>(y) * padded_width + x] = v;
  };
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      const double dx = x - 51.0, dy = y - 50.0;
      // An ellipse around (51, 50) with half axes 30 and 40, as 900 = 30 * 30 and 1600 = 40 * 40;
      // d is 1 on its outline. Kind 2 also drops d below 0.2, which leaves a hole about 13 pixels
      // to each side and 17 up and down.
      const double d = dx * dx / 900.0 + dy * dy / 1600.0;
      switch (kind) {
        case 1:
          set(x, y, 1);
          break;
        case 2:
          set(x, y, d <= 1.0 && d >= 0.2 ? 1 : 0);
          break;
        case 3:
          set(x, y, static_cast<std::int32_t>(rng() % 4 == 0));
          break;
        // The ellipse starts at row 50 - 40 = 10, so rows 10 to 19 belong to region 2 and the rows
        // from 20 on to region 1, with the two regions touching.
        case 4:
          set(x, y, d <= 1.0 ? (y < 20 ? 2 : 1) : 0);
          break;
        // Object pixels are (1, 1), (4, 4) and so on to (100, 100). The neighbourhood of (1, 1)
        // ends at column 2 of row 2, and that of (4, 4) begins at column 3 of row 3.
        case 6:
          set(x, y, x == y && x % 3 == 1 ? 1 : 0);
          break;
        default:
          break;
      }
    }
  }
  // Pixels in two opposite corners, on the top row, and one step inside the left, right and bottom
  // borders, where a neighbourhood reaches the picture's edge. The one at (1, 1) has value 2 and
  // touches the corner pixel of value 1.
  if (kind == 5) {
    set(0, 0, 1);
    set(101, 125, 1);
    set(1, 1, 2);
    set(100, 60, 1);
    set(50, 124, 1);
    set(30, 0, 1);
  }
  return m;
}

TEST(PortraitDecoderColourFast, BitmapEqualsColourStageThenBmpWrite) {
  std::mt19937 rng(11);
  // Width 102 has no padding columns, while 104 and 112 do, so a mix-up of picture width and plane
  // stride changes the result.
  for (int padded_width : {102, 104, 112}) {
    const int padded_height = 128;
    const std::size_t n = static_cast<std::size_t>(padded_width) * padded_height;
    for (int kind = 0; kind <= 6; ++kind) {
      const std::vector<std::int32_t> mask = TestMask(kind, padded_width, padded_height, rng);
      std::vector<std::uint8_t> y(n), cb(n), cr(n);
      // The largest plane has 112 * 128 = 14336 samples, so Y reaches at most 14335 / 97 + 49 =
      // 196 and does not wrap.
      for (std::size_t i = 0; i < n; ++i) {
        // Smooth values with noise, so the edge means vary.
        y[i] = static_cast<std::uint8_t>(i / 97 + rng() % 50);
        cb[i] = static_cast<std::uint8_t>(rng());
        cr[i] = static_cast<std::uint8_t>(100 + rng() % 60);
      }
      const Rgb background{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                           static_cast<std::uint8_t>(rng())};
      std::vector<std::uint8_t> rgb(102 * 126 * 3);
      portrait::ColourPlaneOutput(y, cb, cr, padded_width, mask, background, rgb);
      std::vector<std::uint8_t> want(portrait::kBmpSize);
      ASSERT_EQ(portrait::BmpWrite(102, 126, rgb, want), portrait::kBmpSize);

      // The two paths take the mask in different forms: ColourPlaneOutput reads 32-bit values at
      // the padded stride, ColourPlaneToBmp bytes packed 102 to a row. The values are 0 to 2, so
      // narrowing loses nothing.
      std::vector<std::uint8_t> picture_mask(102 * 126);
      for (int yy = 0; yy < 126; ++yy) {
        for (int x = 0; x < 102; ++x) {
          picture_mask[static_cast<std::size_t>(yy) * 102 + x] =
              static_cast<std::uint8_t>(mask[static_cast<std::size_t>(yy) * padded_width + x]);
        }
      }
      for (ColourKernel kernel : kKernels) {
        std::vector<std::uint8_t> got(portrait::kBmpSize, 0xEE);
        ASSERT_TRUE(portrait::ColourPlaneToBmp(y, cb, cr, padded_width, picture_mask, background,
                                               got, kernel));
        // The whole file is compared, header and row padding included.
        EXPECT_EQ(got, want) << "padded width " << padded_width << " mask " << kind;
      }
    }
  }
}

TEST(PortraitDecoderColourFast, BitmapRefusesShortBuffers) {
  const std::size_t n = 104 * 128;
  const std::vector<std::uint8_t> plane(n, 128), mask(102 * 126, 1);
  std::vector<std::uint8_t> bmp(portrait::kBmpSize, 0xEE);
  const std::vector<std::uint8_t> untouched = bmp;
  const std::span<const std::uint8_t> p(plane);
  // A stride of 101 cannot hold a row of 102 pixels.
  EXPECT_FALSE(portrait::ColourPlaneToBmp(p, p, p, 101, mask, {}, bmp));
  // The last picture row starts at 104 * 125 and needs 102 samples, so this plane is exactly one
  // short. The rows below the picture are not what is missing.
  EXPECT_FALSE(portrait::ColourPlaneToBmp(p.first(104 * 125 + 101), p, p, 104, mask, {}, bmp));
  EXPECT_FALSE(portrait::ColourPlaneToBmp(p, p, p.first(100), 104, mask, {}, bmp));
  EXPECT_FALSE(
      portrait::ColourPlaneToBmp(p, p, p, 104, std::span(mask).first(102 * 126 - 1), {}, bmp));
  EXPECT_FALSE(portrait::ColourPlaneToBmp(p, p, p, 104, mask, {},
                                          std::span(bmp).first(portrait::kBmpSize - 1)));
  EXPECT_EQ(bmp, untouched);
  // The same arguments at full length succeed, so each refusal above came from the one argument
  // that was cut.
  EXPECT_TRUE(portrait::ColourPlaneToBmp(p, p, p, 104, mask, {}, bmp));
}

}  // namespace
