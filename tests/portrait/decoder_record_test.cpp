// Whole records: a synthetic portrait decodes to the exact bitmap, record
// checks and unserviceable records fail with the output untouched, and
// decodings on several threads agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "decoder_support.h"
#include "portrait/bmp.h"
#include "portrait/colour.h"
#include "portrait/portrait.h"
#include "portrait/record.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::DecodePortrait;
using portrait::DecodeStatus;
using portrait::kBmpSize;
using portrait::kPictureHeight;
using portrait::kPictureWidth;
using portrait_test::Flags;
using portrait_test::PutU32;
using portrait_test::ShapeSpec;
using portrait_test::StoredRecord;

// Planes and masks below are row-major with this many entries, 102 x 126 = 12852; pixel (x, y) is
// at index y * 102 + x.
constexpr std::size_t kPixels = static_cast<std::size_t>(kPictureWidth) * kPictureHeight;

// A portrait without wavelet levels (L = 0, padded size = picture size), so
// the decoded samples are the coded values themselves and the expected
// bitmap follows from the colour stage and the bitmap writer alone.
struct FlatPortrait {
  ShapeSpec shape;
  // Goes into the header byte only. Record() works out the mask's own mode from `shape`, so a test
  // that sets region_flag must set this to 2 as well.
  int shape_mode_flag = 1;  // header shape mode
  // Empty by default; Record() and ExpectedBmp() index all three planes up to kPixels, so fill
  // them before calling either.
  std::array<std::vector<std::int32_t>, 3> ycc;  // 102 x 126 each, per region pass
  // Record() hands the same values to the component encoder and to AppendPass, in both passes, so
  // the coded sections and the pass that carries them agree.
  std::array<int, 3> tops = {7, 7, 7};
  std::uint32_t pass_length = 0;  // 0: as large as fits

  // Builds the body in the order the decoder reads it: flags byte, shape length, shape section,
  // then one pass per region. The mask is also returned through `mask_out`, so that ExpectedBmp()
  // works from the same object pixels that were coded.
  std::vector<std::uint8_t> Record(std::vector<std::int32_t>* mask_out = nullptr) const {
    std::vector<std::uint8_t> body = {Flags(3, shape_mode_flag, 0)};
    const std::vector<std::uint8_t> section = portrait_test::EncodeShape(shape);
    PutU32(body, static_cast<std::uint32_t>(section.size()));
    body.insert(body.end(), section.begin(), section.end());
    // Taken from the shape, not from shape_mode_flag: 0 without contours, 2 when the region flag
    // is set, otherwise 1.
    const int shape_mode = shape.contours.empty() ? 0 : shape.region_flag ? 2 : 1;
    const std::vector<std::uint8_t> mask8 =
        portrait::BuildObjectMask(shape.contours, shape_mode, shape.region_rows);
    std::vector<std::int32_t> mask(mask8.begin(), mask8.end());
    if (mask_out) *mask_out = mask;
    // Mask value 1 belongs to the first pass and 2 to the second, so a mask with two regions needs
    // two passes.
    const int passes = shape_mode == 2 ? 2 : 1;
    for (int pass = 1; pass <= passes; ++pass) {
      std::array<std::vector<std::uint8_t>, 3> sections;
      for (int c = 0; c < 3; ++c) {
        // Samples of the other region and of the background stay 0 here; a pass carries only the
        // pixels whose mask value equals its number.
        std::vector<std::int32_t> target(kPixels, 0);
        for (std::size_t i = 0; i < kPixels; ++i) {
          if (mask[i] == pass) target[i] = ycc[static_cast<std::size_t>(c)][i];
        }
        sections[static_cast<std::size_t>(c)] =
            portrait_test::EncodeFlatComponent(target, mask, pass, tops[static_cast<std::size_t>(c)]);
      }
      // Each pass takes its share of what is left.
      const std::size_t left = portrait::kRecordSize - 10 - body.size();
      // The remaining room is divided by the passes still to come, less 30 bytes. With 1000 bytes
      // left and two passes, the first gets 1000 / 2 - 30 = 470; the last pass divides by 1.
      const std::uint32_t n = pass_length ? pass_length
                                          : static_cast<std::uint32_t>(left / (passes - pass + 1) - 30);
      // EXPECT rather than ASSERT, here and below: gtest's ASSERT macros return without a value,
      // which does not compile in a function that returns a vector.
      EXPECT_TRUE(portrait_test::AppendPass(body, n, tops, sections)) << "pass " << pass << " does not fit";
    }
    // The body begins at stored byte 10, so this is all the room there is behind the leading
    // bytes.
    EXPECT_LE(body.size(), portrait::kRecordSize - 10);
    return StoredRecord(body);
  }

  // Skips the entropy coding and starts from the samples themselves. Colour conversion and bitmap
  // writing are the decoder's own functions, so a comparison with this result tests the stages
  // before them; the spot checks in the first test look at pixels directly.
  std::vector<std::uint8_t> ExpectedBmp() const {
    std::vector<std::int32_t> mask;
    // Called only for the mask; the record itself is dropped.
    Record(&mask);
    std::array<std::vector<std::uint8_t>, 3> planes;
    for (int c = 0; c < 3; ++c) {
      planes[static_cast<std::size_t>(c)].assign(kPixels, 0);
      for (std::size_t i = 0; i < kPixels; ++i) {
        // Both regions count as object. Outside, the planes stay 0, and the mask tells the colour
        // stage where to put the background.
        if (mask[i] > 0) {
          // The clamp must come before the cast, which would wrap: 300 would turn into 44 instead
          // of 255.
          planes[static_cast<std::size_t>(c)][i] = static_cast<std::uint8_t>(
              std::clamp(ycc[static_cast<std::size_t>(c)][i], 0, 255));
        }
      }
    }
    std::vector<std::uint8_t> rgb(kPixels * 3);
    portrait::ColourPlaneOutput(planes[0], planes[1], planes[2], kPictureWidth, mask,
                                {shape.background[0], shape.background[1], shape.background[2]}, rgb);
    std::vector<std::uint8_t> bmp(kBmpSize);
    portrait::BmpWrite(kPictureWidth, kPictureHeight, rgb, bmp);
    return bmp;
  }
};

// One object on a coloured background, coded in one pass. Luma climbs by 3 per column and 2 per
// row, from 60 to 60 + 45 + 14 = 119, so a sample that lands one pixel off or has x and y swapped
// changes the bitmap. Chroma is constant.
FlatPortrait Sample() {
  FlatPortrait p;
  p.shape.background = {10, 200, 30};
  p.shape.contours = {portrait_test::Rectangle(30, 40, 12, 10)};
  for (auto& plane : p.ycc) plane.assign(kPixels, 0);
  for (int y = 0; y < kPictureHeight; ++y) {
    for (int x = 0; x < kPictureWidth; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kPictureWidth + x;
      p.ycc[0][i] = 60 + 3 * (x % 16) + 2 * (y % 8);
      p.ycc[1][i] = 100;
      p.ycc[2][i] = 150;
    }
  }
  return p;
}

using portrait_test::NoisyRecord;

// The 0xCD fill is what comes back when a record is refused, since a refusal leaves the output
// alone. Callers that need to tell the two apart pass `status`.
std::vector<std::uint8_t> Decode(const std::vector<std::uint8_t>& record, DecodeStatus* status = nullptr) {
  std::vector<std::uint8_t> bmp(kBmpSize, 0xCD);
  const DecodeStatus s = DecodePortrait(record, bmp);
  if (status) *status = s;
  return bmp;
}

DecodeStatus StatusOf(const std::vector<std::uint8_t>& record) {
  DecodeStatus s;
  Decode(record, &s);
  return s;
}

TEST(PortraitDecoderRecord, SyntheticPortraitDecodesExactly) {
  const FlatPortrait p = Sample();
  DecodeStatus status;
  const std::vector<std::uint8_t> bmp = Decode(p.Record(), &status);
  ASSERT_EQ(status, DecodeStatus::kOk);
  EXPECT_EQ(bmp, p.ExpectedBmp());
  // Spot checks that do not go through the stages: background far away, an
  // object pixel (x 35, y 45: Y 60 + 9 + 10 = 79, Cb 100, Cr 150).
  auto pixel = [&](int x, int y) {
    // Rows are stored bottom-up after 54 header bytes, and 102 * 3 = 306 bytes are padded to 308,
    // a multiple of 4. Pixel (35, 45) is at 54 + 80 * 308 + 105 = 24799.
    const std::size_t at = 54 + static_cast<std::size_t>(kPictureHeight - 1 - y) * 308 + 3 * x;
    // A 24-bit bitmap stores blue, green, red; the order is turned round to compare as red, green,
    // blue.
    return std::array<int, 3>{bmp[at + 2], bmp[at + 1], bmp[at]};
  };
  EXPECT_EQ(pixel(0, 0), (std::array<int, 3>{10, 200, 30}));
  const portrait::Rgb object = portrait::YccToRgb(79, 100, 150);
  EXPECT_EQ(pixel(35, 45), (std::array<int, 3>{object.r, object.g, object.b}));
}

TEST(PortraitDecoderRecord, SecondRegionTakesTheSecondPass) {
  FlatPortrait p = Sample();
  p.shape.contours = {portrait_test::Rectangle(30, 0, 8, 8)};  // touches row 0
  std::fill(p.ycc[1].begin(), p.ycc[1].end(), 64);
  std::fill(p.ycc[2].begin(), p.ycc[2].end(), 192);
  // The region flag makes Record() build a two-valued mask and two passes; the header mode set
  // below has to say the same.
  p.shape.region_flag = 1;
  p.shape.region_rows = 4;
  p.shape_mode_flag = 2;
  std::vector<std::int32_t> mask;
  const std::vector<std::uint8_t> record = p.Record(&mask);
  // With region_rows 4, row 2 of the rectangle falls in the second region and row 6 stays in the
  // first, so both passes have pixels to carry.
  EXPECT_EQ(mask[2 * kPictureWidth + 35], 2);
  EXPECT_EQ(mask[6 * kPictureWidth + 35], 1);
  // Header shape mode 2 with L = 0 pads to 103 x 127; the padding holds no
  // object, so the scan meets the same positions in the same order and the
  // bitmap equals the flat expectation.
  DecodeStatus status;
  const std::vector<std::uint8_t> bmp = Decode(record, &status);
  ASSERT_EQ(status, DecodeStatus::kOk);
  EXPECT_EQ(bmp, p.ExpectedBmp());
}

TEST(PortraitDecoderRecord, BitmapFields) {
  DecodeStatus status;
  const std::vector<std::uint8_t> bmp = Decode(NoisyRecord(1), &status);
  ASSERT_EQ(status, DecodeStatus::kOk);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  // Little-endian. The top byte is widened to unsigned before its shift, because as an int a value
  // of 0x80 or more would reach the sign bit.
  auto u32 = [&](std::size_t at) {
    return bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | static_cast<std::uint32_t>(bmp[at + 3]) << 24;
  };
  // File size: 54 header bytes plus 126 rows of 308 bytes, 54 + 38808 = 38862.
  EXPECT_EQ(u32(2), 38862u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(18), 102u);
  // A positive height means that the rows run from the bottom up.
  EXPECT_EQ(u32(22), 126u);
  EXPECT_EQ(bmp[28], 24);
  for (int row = 0; row < 126; ++row) {
    // One past the end of the row. Row 0 ends at 54 + 308 = 362, so its two padding bytes are 360
    // and 361.
    const std::size_t end = 54 + static_cast<std::size_t>(row + 1) * 308;
    ASSERT_EQ(bmp[end - 1], 0);
    ASSERT_EQ(bmp[end - 2], 0);
  }
}

TEST(PortraitDecoderRecord, UnusedStoredBytesDoNotMatter) {
  for (unsigned seed : {1u, 2u}) {
    std::vector<std::uint8_t> record = NoisyRecord(seed);
    const std::vector<std::uint8_t> want = Decode(record);
    // Bytes 0, 1, 2 and 6 are left out because the decoder checks them:
    // RefusedRecordsLeaveOutputUntouched expects kNotARecord when one of them is changed.
    for (std::size_t i : {3u, 4u, 5u, 7u, 8u, 9u}) record[i] = static_cast<std::uint8_t>(0x5A + i);
    EXPECT_EQ(Decode(record), want);
  }
}

TEST(PortraitDecoderRecord, EntryPoints) {
  const std::vector<std::uint8_t> record = NoisyRecord(3);
  const std::vector<std::uint8_t> want = Decode(record);
  // GetBmpByBuff: the record starts at input byte 1; byte 0 is not read.
  std::vector<std::uint8_t> input(1025);
  input[0] = 0x99;
  std::memcpy(input.data() + 1, record.data(), record.size());
  std::vector<std::uint8_t> out(kBmpSize, 0);
  // The return value is the bitmap's size in bytes, or 0 on failure.
  EXPECT_EQ(portrait::GetBmpByBuff(input.data(), out.data()), 38862);
  EXPECT_EQ(out, want);
  // PortraitRecordToBmp decodes over its own buffer.
  std::vector<std::uint8_t> buffer(kBmpSize, 0);
  std::memcpy(buffer.data(), record.data(), record.size());
  // The buffer has to hold the whole bitmap, although the record takes up only its beginning.
  EXPECT_EQ(portrait::PortraitRecordToBmp(buffer.data(), buffer.size()), 38862);
  EXPECT_EQ(buffer, want);
  EXPECT_EQ(portrait::GetBmpByBuff(nullptr, out.data()), 0);
  // A buffer one byte short of the bitmap is refused and left as it was.
  std::vector<std::uint8_t> short_buffer(kBmpSize - 1, 0);
  std::memcpy(short_buffer.data(), record.data(), record.size());
  const std::vector<std::uint8_t> before = short_buffer;
  EXPECT_EQ(portrait::PortraitRecordToBmp(short_buffer.data(), short_buffer.size()), 0);
  EXPECT_EQ(short_buffer, before);
  EXPECT_EQ(portrait::PortraitRecordToBmp(nullptr, kBmpSize), 0);
}

// Every refusal returns 0 and leaves the output as it was.
TEST(PortraitDecoderRecord, RefusedRecordsLeaveOutputUntouched) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    DecodeStatus want;
  };
  // Takes the record by value, so `good` stays intact for the cases that follow.
  auto edit = [](std::vector<std::uint8_t> r, std::size_t at, std::uint8_t v) {
    r[at] = v;
    return r;
  };
  // Only the three header fields vary; the shape is valid and the pass length is 100. The same
  // helper builds records that are served at the end of the test, so a refusal here comes from the
  // header fields.
  auto flags = [](int components, int shape_mode, int levels) {
    std::vector<std::uint8_t> body = {Flags(components, shape_mode, levels)};
    ShapeSpec s;
    s.contours = {portrait_test::Rectangle(5, 5, 4, 4)};
    const auto section = portrait_test::EncodeShape(s);
    PutU32(body, static_cast<std::uint32_t>(section.size()));
    body.insert(body.end(), section.begin(), section.end());
    PutU32(body, 100);
    return StoredRecord(body);
  };
  // The header is one that is served (three components, mode 1, L 3), which leaves the shape
  // section as the reason for refusal.
  auto with_shape = [](const ShapeSpec& s) {
    std::vector<std::uint8_t> body = {Flags(3, 1, 3)};
    const auto section = portrait_test::EncodeShape(s);
    PutU32(body, static_cast<std::uint32_t>(section.size()));
    body.insert(body.end(), section.begin(), section.end());
    PutU32(body, 100);
    return StoredRecord(body);
  };
  // `n` and `tops` apply to the last pass. With shape mode 2 an ordinary first pass of length 100
  // and bit-planes 3 comes before it, so the decoder has to get through that one before it meets
  // the bad value.
  auto with_pass = [](std::uint32_t n, std::array<int, 3> tops, int shape_mode) {
    std::vector<std::uint8_t> body = {Flags(3, shape_mode, 3)};
    ShapeSpec s;
    s.contours = {portrait_test::Rectangle(5, 5, 40, 40)};
    s.region_flag = shape_mode == 2;
    s.region_rows = shape_mode == 2 ? 2 : 0;
    const auto section = portrait_test::EncodeShape(s);
    PutU32(body, static_cast<std::uint32_t>(section.size()));
    body.insert(body.end(), section.begin(), section.end());
    for (int pass = 1; pass <= shape_mode; ++pass) {
      const std::uint32_t len = pass == shape_mode ? n : 100;
      PutU32(body, len);
      // Lengths below 4 are the ones under test, but the bytes behind them still need a layout, so
      // the budgets are computed for 4 instead.
      const portrait::Budgets b = portrait::ComputeBudgets(len < 4 ? 4 : len);
      for (int c = 0; c < 3; ++c) {
        body.push_back(static_cast<std::uint8_t>(pass == shape_mode ? tops[static_cast<std::size_t>(c)] : 3));
        // The bit-plane byte counts towards the component's budget, so budget - 1 filler bytes
        // follow and the next component's bit-plane byte lands where its own budget starts. A
        // budget of 0 would underflow the size.
        body.insert(body.end(), static_cast<std::size_t>(b.b[c] - 1), 0x3C);
      }
    }
    return StoredRecord(body);
  };
  ShapeSpec seeds;
  seeds.seed_flag = 1;
  seeds.contours = {portrait_test::Rectangle(5, 5, 4, 4)};
  ShapeSpec many;
  // No contours are added; the count alone is set to 21.
  many.count_override = 21;
  const std::vector<std::uint8_t> good = NoisyRecord(4);
  // The refused levels sit just past a common limit: mode + L may reach 8 (1 + 7, 2 + 6 and 3 + 5
  // are served below) but not 9. Likewise a pass length must be at least 4 and a bit-plane at most
  // 30.
  const Case cases[] = {
      {"first byte 0x58", edit(good, 0, 0x58), DecodeStatus::kNotARecord},
      {"second byte", edit(good, 1, 0x4D), DecodeStatus::kNotARecord},
      {"width byte", edit(good, 2, 0x67), DecodeStatus::kNotARecord},
      {"version byte", edit(good, 6, 0x31), DecodeStatus::kNotARecord},
      {"grey", flags(1, 1, 3), DecodeStatus::kUnsupportedHeader},
      {"no components", flags(0, 1, 3), DecodeStatus::kUnsupportedHeader},
      {"two components", flags(2, 1, 3), DecodeStatus::kUnsupportedHeader},
      {"shape mode 0", flags(3, 0, 3), DecodeStatus::kUnsupportedHeader},
      {"shape mode 1, L 8", flags(3, 1, 8), DecodeStatus::kUnsupportedHeader},
      {"shape mode 1, L 15", flags(3, 1, 15), DecodeStatus::kUnsupportedHeader},
      {"shape mode 2, L 7", flags(3, 2, 7), DecodeStatus::kUnsupportedHeader},
      {"shape mode 3, L 6", flags(3, 3, 6), DecodeStatus::kUnsupportedHeader},
      {"seed records", with_shape(seeds), DecodeStatus::kSeedRecords},
      {"21 contours", with_shape(many), DecodeStatus::kShapeOutOfBounds},
      {"pass length 3", with_pass(3, {5, 5, 5}, 1), DecodeStatus::kBadPassLength},
      {"pass length 0", with_pass(0, {5, 5, 5}, 1), DecodeStatus::kBadPassLength},
      {"second pass length 2", with_pass(2, {5, 5, 5}, 2), DecodeStatus::kBadPassLength},
      {"Y bit-plane 31", with_pass(100, {31, 5, 5}, 1), DecodeStatus::kBadBitPlane},
      {"Cr bit-plane 255", with_pass(100, {5, 5, 255}, 1), DecodeStatus::kBadBitPlane},
      {"second pass bit-plane 31", with_pass(100, {5, 31, 5}, 2), DecodeStatus::kBadBitPlane},
  };
  for (const Case& k : cases) {
    std::vector<std::uint8_t> out(kBmpSize, 0xCD);
    EXPECT_EQ(DecodePortrait(k.record, out), k.want) << k.name;
    EXPECT_EQ(out, std::vector<std::uint8_t>(kBmpSize, 0xCD)) << k.name;
    std::vector<std::uint8_t> input(1025, 0);
    std::memcpy(input.data() + 1, k.record.data(), k.record.size());
    // `out` is not refilled: it must still hold its 0xCD bytes from the call before, and again
    // after this one.
    EXPECT_EQ(portrait::GetBmpByBuff(input.data(), out.data()), 0) << k.name;
    EXPECT_EQ(out, std::vector<std::uint8_t>(kBmpSize, 0xCD)) << k.name;
  }
  // The limits themselves are served.
  EXPECT_EQ(StatusOf(with_pass(100, {30, 30, 30}, 1)), DecodeStatus::kOk);
  EXPECT_EQ(StatusOf(with_pass(4, {5, 5, 5}, 1)), DecodeStatus::kOk);
  EXPECT_EQ(StatusOf(flags(3, 1, 7)), DecodeStatus::kOk);
  EXPECT_EQ(StatusOf(flags(3, 2, 6)), DecodeStatus::kOk);
  EXPECT_EQ(StatusOf(flags(3, 3, 5)), DecodeStatus::kOk);
  std::vector<std::uint8_t> small(kBmpSize - 1, 0xCD);
  EXPECT_EQ(DecodePortrait(good, small), DecodeStatus::kBufferTooSmall);
  EXPECT_EQ(small, std::vector<std::uint8_t>(kBmpSize - 1, 0xCD));
}

TEST(PortraitDecoderRecord, PaddedSizes) {
  struct Case {
    int shape_mode, levels, width, height;
  };
  // The sizes other than 0 x 0 are 102 + (mode - 1) * 2^L and 126 + (mode - 1) * 2^L, each rounded
  // up to a multiple of 2^L. Mode 2 with L 3 gives 110 and 134, so 112 x 136; mode 0 with L 3
  // gives 94 and 118, so 96 x 120. Combinations with mode + L above 8 give 0 x 0.
  const Case cases[] = {
      {1, 0, 102, 126}, {1, 1, 102, 126}, {1, 2, 104, 128}, {1, 3, 104, 128}, {1, 4, 112, 128},
      {1, 5, 128, 128}, {1, 6, 128, 128}, {1, 7, 128, 128}, {1, 8, 0, 0},     {2, 0, 103, 127},
      {2, 3, 112, 136}, {2, 6, 192, 192}, {2, 7, 0, 0},     {3, 5, 192, 192}, {3, 6, 0, 0},
      {0, 0, 101, 125}, {0, 3, 96, 120},
  };
  for (const Case& c : cases) {
    const portrait::PaddedSize p = portrait::ComputePaddedSize(102, 126, c.shape_mode, c.levels);
    EXPECT_EQ(p.width, c.width) << "mode " << c.shape_mode << " L " << c.levels;
    EXPECT_EQ(p.height, c.height) << "mode " << c.shape_mode << " L " << c.levels;
  }
}

TEST(PortraitDecoderRecord, PreparedRecord) {
  std::vector<std::uint8_t> stored(1024);
  // 7 is odd, so the pattern repeats only after 256 bytes and a copy from a slightly wrong offset
  // shows.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 7);
  portrait::PreparedRecord p(stored);
  const auto& b = p.bytes();
  // These bytes do not come from the input, whose first byte is 0 here: the constructor puts them
  // in. 0x66 and 0x7E are the width 102 and the height 126, low byte first, as ReadHeader returns
  // them below.
  const std::uint8_t head[] = {0x57, 0x4C, 0x66, 0x00, 0x7E, 0x00};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(b[i], head[i]);
  // Stored bytes 10 to 1023 move down by 4 and are unmasked, which leaves the last 4 prepared
  // bytes as zeros.
  for (std::size_t i = 6; i < 1020; ++i) ASSERT_EQ(b[i], stored[i + 4] ^ portrait::kRecordMask) << i;
  for (std::size_t i = 1020; i < 1024; ++i) EXPECT_EQ(b[i], 0);
  const portrait::Header h = portrait::ReadHeader(p);
  EXPECT_EQ(h.width, 102);
  EXPECT_EQ(h.height, 126);
  // Reads past the end give zeros; sections keep their length in the position.
  std::uint8_t buf[4];
  // ReadHeader has consumed 7 bytes, the six fixed ones and the flags, so the position becomes 7 +
  // 1015 = 1022. The read of 4 that follows takes two bytes of the zero tail and two from beyond
  // the end.
  p.ReadSection(1015);
  EXPECT_EQ(p.position(), 1022u);
  p.Read(buf, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), std::vector<std::uint8_t>(4, 0));
  EXPECT_TRUE(p.ReadSection(0xFFFFFFFFu).empty());
  EXPECT_EQ(p.ReadU32(), 0u);

  // A shorter span: the missing stored bytes read as 0 before the mask.
  const portrait::PreparedRecord shorter{std::span(stored).first(600)};
  // The last byte taken from the input is stored[599], at i = 595; from i = 596 on the result is
  // the mask itself.
  for (std::size_t i = 6; i < 1020; ++i) {
    ASSERT_EQ(shorter.bytes()[i], (i + 4 < 600 ? stored[i + 4] : 0) ^ portrait::kRecordMask) << i;
  }
}

TEST(PortraitDecoderRecord, DecodingsOnSeveralThreadsAgree) {
  std::vector<std::vector<std::uint8_t>> records = {NoisyRecord(5), NoisyRecord(6, 2), Sample().Record()};
  std::vector<std::vector<std::uint8_t>> want;
  for (const auto& r : records) {
    DecodeStatus s;
    want.push_back(Decode(r, &s));
    ASSERT_EQ(s, DecodeStatus::kOk);
  }
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share no element they write to; the counters are read
  // only after all joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Threads start at different records and move on in step: in round 0 they take records 0,
        // 1, 2 and 0. State shared between decodings would thus mix different pictures.
        const std::size_t k = static_cast<std::size_t>(round + t) % records.size();
        if (Decode(records[k]) != want[k]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Random damage to a valid record never breaks the decoder: it refuses the
// record or returns a bitmap, never anything else.
TEST(PortraitDecoderRecord, DamagedRecordsDecodeOrFail) {
  std::mt19937 rng(77);
  const std::vector<std::uint8_t> base = NoisyRecord(8);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<std::uint8_t> r = base;
    const int flips = 1 + static_cast<int>(rng() % 8);
    // Hits stored bytes 10 to 49, the start of the body, where the flags, the shape length and the
    // shape section lie.
    for (int f = 0; f < flips; ++f) r[10 + rng() % 40] = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> out(kBmpSize, 0xCD);
    const DecodeStatus s = DecodePortrait(r, out);
    if (s == DecodeStatus::kOk) {
      EXPECT_EQ(out[0], 'B');
    } else {
      EXPECT_EQ(out, std::vector<std::uint8_t>(kBmpSize, 0xCD));
    }
  }
}

#ifdef ZIZAR_PORTRAIT_DECODE_TOOL
#ifndef ZIZAR_PORTRAIT_DECODE_RUNNER
// Pasted directly in front of the quoted tool path, so a runner command has to end with a space.
#define ZIZAR_PORTRAIT_DECODE_RUNNER ""  // the tool runs as it is
#endif

// The process id keeps test processes that run at the same time from using each other's files.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/portrait-decoder-test-" + std::to_string(::getpid()) + "-" + name;
}

TEST(PortraitDecoderTool, WritesTheBitmapOrExplains) {
  const std::vector<std::uint8_t> record = NoisyRecord(9);
  const std::string in = TempPath("record.bin"), out = TempPath("out.bmp"), err = TempPath("err.txt");
  auto write = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  auto run = [&]() {
    const std::string cmd = std::string(ZIZAR_PORTRAIT_DECODE_RUNNER) + "'" + ZIZAR_PORTRAIT_DECODE_TOOL + "' '" + in +
                            "' '" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    // Exit codes are never negative, so -1 stands for a tool that did not exit normally, for
    // example one ended by a signal.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto read = [](const std::string& path) {
    // A file that does not exist reads as empty, which the check after the refused input relies
    // on.
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  write(in, record);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(read(out), Decode(record));
  // Without this the bitmap of the good run would still be there, and the check below could not
  // tell that a refusal writes none.
  std::remove(out.c_str());

  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  write(in, text);
  EXPECT_EQ(run(), 1);
  std::vector<std::uint8_t> message = read(err);
  EXPECT_NE(std::string(message.begin(), message.end()).find("not a portrait record"), std::string::npos);
  EXPECT_TRUE(read(out).empty());

  std::vector<std::uint8_t> bad = record;
  // Unlike the short text, this input has the full length and fails on its first byte alone.
  bad[0] = 0x58;
  write(in, bad);
  EXPECT_EQ(run(), 1);
  message = read(err);
  EXPECT_NE(std::string(message.begin(), message.end()).find("not a portrait record"), std::string::npos);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
}
#endif

}  // namespace
