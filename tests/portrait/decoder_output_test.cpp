// Colour conversion, the colour stage with its edge mean, and the bitmap.
#include <gtest/gtest.h>

#include <cstring>

#include "portrait/bmp.h"
#include "portrait/colour.h"
#include "portrait/portrait.h"

namespace {

using portrait::Rgb;
using portrait::YccToRgb;

TEST(PortraitDecoderColour, YccToRgbValues) {
  struct Case {
    int y, cb, cr;
    Rgb want;
  };
  // The results are truncated and clamped to 0..255. With the usual factor 1.772, blue in the
  // fourth case is 100 + 1.772 * (150 - 128) = 138.98 and gives 138. Equal chroma of 128 leaves Y
  // as a grey.
  const Case cases[] = {
      {128, 128, 128, {128, 128, 128}},
      {255, 255, 255, {255, 120, 255}},  // G truncated from 120.598
      {0, 0, 0, {0, 135, 0}},
      {100, 150, 90, {46, 119, 138}},
      {0, 255, 0, {0, 47, 225}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YccToRgb(c.y, c.cb, c.cr), c.want) << c.y << "," << c.cb << "," << c.cr;
  }
}

constexpr int kW = 104, kH = 128;

// Inputs and output of one run. As built, every pixel is background with grey samples underneath;
// a test marks object pixels at y * kW + x, calls Run, then reads with At.
struct Stage {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(kW * kH, 128);
  std::vector<std::uint8_t> cb = std::vector<std::uint8_t>(kW * kH, 128);
  std::vector<std::uint8_t> cr = std::vector<std::uint8_t>(kW * kH, 128);
  std::vector<std::int32_t> mask = std::vector<std::int32_t>(kW * kH, 0);
  std::vector<std::uint8_t> rgb = std::vector<std::uint8_t>(102 * 126 * 3, 0xEE);
  void Run(Rgb background) {
    portrait::ColourPlaneOutput(y, cb, cr, kW, mask, background, rgb);
  }
  Rgb At(int x, int yy) const {
    // The output is packed at 102 pixels a row, unlike the planes, whose stride is kW.
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(yy) * 102 + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

TEST(PortraitDecoderColour, EdgeMeanRunsInPlace) {
  Stage s;
  s.mask[60 * kW + 50] = 1;
  s.y[60 * kW + 50] = 100;
  s.cb[60 * kW + 50] = 150;
  s.cr[60 * kW + 50] = 90;
  s.Run({10, 20, 30});
  EXPECT_EQ(s.At(50, 60), (Rgb{46, 119, 138}));  // object keeps its colour
  // First neighbour in scan order: eight background pixels and the object.
  EXPECT_EQ(s.At(49, 59), (Rgb{(8 * 10 + 46) / 9, (8 * 20 + 119) / 9, (8 * 30 + 138) / 9}));
  // The next one already sees the averaged (49, 59).
  const Rgb first = s.At(49, 59);
  // By numbers, (49, 59) becomes (126 / 9, 279 / 9, 378 / 9) = (14, 31, 42). This pixel then gives
  // (130 / 9, 290 / 9, 390 / 9) = (14, 32, 43); a mean over the unaveraged picture would repeat
  // (14, 31, 42), so green and blue show the difference.
  EXPECT_EQ(s.At(50, 59), (Rgb{static_cast<std::uint8_t>((7 * 10 + first.r + 46) / 9),
                                static_cast<std::uint8_t>((7 * 20 + first.g + 119) / 9),
                                static_cast<std::uint8_t>((7 * 30 + first.b + 138) / 9)}));
  // Background away from the object keeps the background colour.
  EXPECT_EQ(s.At(47, 60), (Rgb{10, 20, 30}));
  EXPECT_EQ(s.At(0, 0), (Rgb{10, 20, 30}));
}

// Every border pixel checked here has an object neighbour, and the object is grey 128 on black, so
// averaging it would give a value above 0.
TEST(PortraitDecoderColour, BorderPixelsAreNeverAveraged) {
  Stage s;
  for (int y = 0; y < 126; ++y) s.mask[y * kW + 1] = 1;    // column 1
  for (int x = 0; x < 102; ++x) s.mask[124 * kW + x] = 1;  // row 124
  s.mask[50 * kW + 100] = 1;                               // next to the right border
  s.Run({0, 0, 0});
  EXPECT_EQ(s.At(0, 40), (Rgb{0, 0, 0}));    // left border column
  EXPECT_EQ(s.At(40, 125), (Rgb{0, 0, 0}));  // bottom row
  EXPECT_EQ(s.At(101, 50), (Rgb{0, 0, 0}));  // right border column
  EXPECT_NE(s.At(2, 40), (Rgb{0, 0, 0}));    // inside, next to column 1
  EXPECT_NE(s.At(40, 123), (Rgb{0, 0, 0}));
}

TEST(PortraitDecoderColour, SecondRegionIsObject) {
  Stage s;
  s.mask[10 * kW + 10] = 2;
  s.Run({1, 2, 3});
  EXPECT_EQ(s.At(10, 10), (Rgb{128, 128, 128}));
  // The neighbour is averaged too: its red is (8 * 1 + 128) / 9 = 15, no longer 1.
  EXPECT_NE(s.At(9, 9), (Rgb{1, 2, 3}));
}

TEST(PortraitDecoderBmp, LayoutOfASmallPicture) {
  // 2 x 2 picture, rows top first: red, green / blue, white.
  const std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  std::vector<std::uint8_t> out(70, 0xAA);
  // Each row takes 6 pixel bytes and 2 of padding, so the file is 54 + 2 * 8 = 70 bytes. Rows are
  // stored bottom first and pixels as blue, green, red.
  ASSERT_EQ(portrait::BmpWrite(2, 2, rgb, out), 70u);
  const std::vector<std::uint8_t> pixels(out.begin() + 54, out.end());
  const std::vector<std::uint8_t> want = {255, 0, 0, 255, 255, 255, 0, 0,   // bottom row: blue, white
                                          0, 0, 255, 0, 255, 0, 0, 0};      // top row: red, green
  EXPECT_EQ(pixels, want);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_EQ(out[2], 70);
}

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian. The top byte is cast before its shift because it would otherwise be promoted to
  // a signed int, which bytes from 0x80 up overflow.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(PortraitDecoderBmp, PortraitSizeHeader) {
  EXPECT_EQ(portrait::BmpStride(102), 308u);
  EXPECT_EQ(portrait::BmpFileSize(102, 126), portrait::kBmpSize);
  std::vector<std::uint8_t> rgb(102 * 126 * 3, 7);
  std::vector<std::uint8_t> out(portrait::kBmpSize);
  ASSERT_EQ(portrait::BmpWrite(102, 126, rgb, out), portrait::kBmpSize);
  // The size is 54 + 126 * 308 = 38862. The positive height at offset 22 marks rows stored bottom
  // first, and the image size at 34 may be 0 for uncompressed pixels.
  const struct {
    std::size_t offset;
    std::uint32_t value;
  } fields[] = {{2, 38862}, {6, 0}, {10, 54}, {14, 40}, {18, 102}, {22, 126},
                {30, 0},    {34, 0}, {38, 0}, {42, 0},  {46, 0},   {50, 0}};
  for (const auto& f : fields) EXPECT_EQ(U32(out, f.offset), f.value) << f.offset;
  EXPECT_EQ(out[26] | out[27] << 8, 1);
  EXPECT_EQ(out[28] | out[29] << 8, 24);
  for (int row = 0; row < 126; ++row) {
    // One past the row's last byte. The row has 102 * 3 = 306 pixel bytes, so the two before end
    // are padding and the third is still a pixel's 7.
    const std::size_t end = 54 + static_cast<std::size_t>(row + 1) * 308;
    EXPECT_EQ(out[end - 2], 0);
    EXPECT_EQ(out[end - 1], 0);
    EXPECT_EQ(out[end - 3], 7);
  }
}

TEST(PortraitDecoderBmp, TooSmallBuffersWriteNothing) {
  std::vector<std::uint8_t> rgb(102 * 126 * 3, 7);
  std::vector<std::uint8_t> out(portrait::kBmpSize - 1, 0xAA);
  EXPECT_EQ(portrait::BmpWrite(102, 126, rgb, out), 0u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(portrait::kBmpSize - 1, 0xAA));
  std::vector<std::uint8_t> big(portrait::kBmpSize, 0xAA);
  // Here the output is large enough and the input is short: 100 bytes of the 38556 needed.
  EXPECT_EQ(portrait::BmpWrite(102, 126, std::span(rgb).first(100), big), 0u);
  EXPECT_EQ(big, std::vector<std::uint8_t>(portrait::kBmpSize, 0xAA));
}

}  // namespace
