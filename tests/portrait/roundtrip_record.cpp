// Whole synthetic portraits: the test encoder writes a 1024-byte record from
// an RGB picture and an object; the decoder must rebuild the mask and the
// exact coefficient planes stage by stage, and GetBmpByBuff must give a
// 102 x 126 bitmap whose object pixels are close to the picture and whose
// far background is the background colour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/portrait.h"
#include "portrait/record.h"
#include "portrait/shape.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/encoder/record_writer.h"

namespace {

using portrait_enc::EncodedPortrait;
using portrait_enc::kPicH;
using portrait_enc::kPicW;
using portrait_enc::PortraitSpec;
using Rgb3 = std::array<std::uint8_t, 3>;

// Reads four bytes, lowest first: CE 97 00 00 gives 0x97CE, which is 38862. The top byte is cast
// before its shift because a byte promotes to int, and a value of 128 or more shifted by 24 would
// run into the sign bit. The caller must make sure that at + 3 is inside the vector.
std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Picture row y counts from the top while the bitmap stores its bottom row first, so y = 125
// starts at offset 54 and y = 0 at 54 + 125 * 308 = 38554. A row takes 102 * 3 = 306 bytes,
// rounded up to 308 as bitmap rows must be a multiple of four. The bytes lie blue, green, red and
// are returned as red, green, blue.
Rgb3 PixelAt(const std::vector<std::uint8_t>& bmp, int x, int y) {
  const std::size_t at = 54 + static_cast<std::size_t>(kPicH - 1 - y) * 308 + static_cast<std::size_t>(x) * 3;
  return {bmp[at + 2], bmp[at + 1], bmp[at]};
}

// Runs the public entry the way a caller would. The record must not exceed 1024 bytes, since the
// copy starts at byte 1 of a 1025-byte buffer and has no bound of its own. The output starts as
// 0xCD, so a byte the decoder leaves unwritten shows up as 0xCD and cannot pass for a zero.
std::vector<std::uint8_t> DecodeThroughEntry(const std::vector<std::uint8_t>& record, std::int32_t& result) {
  std::vector<std::uint8_t> input(1025, 0xEE);  // byte 0 is not part of the record
  std::copy(record.begin(), record.end(), input.begin() + 1);
  std::vector<std::uint8_t> bmp(portrait::kBmpSize, 0xCD);
  result = portrait::GetBmpByBuff(input.data(), bmp.data());
  return bmp;
}

struct PortraitCase {
  const char* name;
  std::function<bool(int, int)> object;  // empty: no contour, the whole picture is object
  std::function<Rgb3(int, int)> colour;
  // Passed to the encoder and expected back in the header, where it decides the padding. The
  // number of coefficient passes follows the mode found by the shape stage instead, so a case can
  // have 2 here and still hold one region.
  int header_shape_mode;
  // Rows of the second region counted from the top of the picture, 0 for none. The case with 12
  // rows changes its colour at y = 12, so each region has a flat colour of its own.
  int region_rows;
  int levels;
  int max_error;      // per channel, object pixels (quantisation to fit the record)
  double mean_error;  // over all channels of the object pixels
};

bool Disc(int x, int y, double cx, double cy, double r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }

std::vector<PortraitCase> Cases() {
  return {
      {"FlatColourDisc", [](int x, int y) { return Disc(x, y, 51, 63, 34); },
       [](int, int) { return Rgb3{200, 120, 60}; }, 1, 0, 4, 3, 1.5},
      {"GradientWholePicture", nullptr,
       [](int x, int y) {
         // The largest values are 40 + 1.5 * 101 = 191, 30 + 1.4 * 125 = 205 and 100 + 226 / 4 =
         // 156, so the casts do not wrap and the gradient has no jumps.
         return Rgb3{static_cast<std::uint8_t>(40 + 1.5 * x), static_cast<std::uint8_t>(30 + 1.4 * y),
                     static_cast<std::uint8_t>(100 + (x + y) / 4)};
       },
       1, 0, 5, 24, 6.0},
      {"ShadedHeadAndShoulders",
       [](int x, int y) { return Disc(x, y, 51, 45, 26) || (y >= 72 && std::abs(x - 51) <= 18 + (y - 72)); },
       [](int x, int y) {
         // The colour changes where the head meets the shoulders: the disc ends at row 45 + 26 =
         // 71, and row 72 starts the shoulders 18 pixels to each side of x = 51. The two shapes
         // touch there and form one object.
         return y < 72 ? Rgb3{static_cast<std::uint8_t>(190 + x / 10), 150, 120}
                       : Rgb3{40, 60, static_cast<std::uint8_t>(120 + y / 3)};
       },
       1, 0, 4, 40, 6.0},
      {"TwoFlatDiscs", [](int x, int y) { return Disc(x, y, 28, 32, 18) || Disc(x, y, 70, 92, 24); },
       // Two colours far apart: the colour-difference planes take coarse
       // quantisation to fit their 8 % and 7 % of the pass.
       [](int x, int) { return x < 50 ? Rgb3{230, 230, 40} : Rgb3{30, 90, 210}; }, 1, 0, 4, 36, 2.5},
      {"SecondRegionTwoPasses", [](int x, int y) { return x >= 26 && x <= 76 && y <= 110; },
       [](int, int y) { return y < 12 ? Rgb3{60, 40, 30} : Rgb3{210, 170, 140}; }, 2, 12, 3, 16, 2.5},
      {"ModeTwoPaddingOneRegion", [](int x, int y) { return Disc(x, y, 51, 63, 40); },
       [](int, int) { return Rgb3{128, 128, 128}; }, 2, 0, 3, 3, 1.5},
  };
}

// Parameterised tests are registered with the instantiation prefix, as
// Portraits/PortraitRecordRoundTrip, so the plain TESTs below can use the same suite name without
// clashing with this fixture.
class PortraitRecordRoundTrip : public ::testing::TestWithParam<PortraitCase> {};

// Decodes each record twice: first through the single stages, where results must equal the
// encoder's exactly, then through the entry, where pixels are compared with the painted picture
// within the limits of the case. A failure in the first half points at a stage, and one only in
// the second half at the steps after the coefficients.
TEST_P(PortraitRecordRoundTrip, StagesAndBitmap) {
  const PortraitCase& k = GetParam();
  PortraitSpec spec;
  spec.rgb.resize(static_cast<std::size_t>(kPicW) * kPicH);
  // Starts as all object, so a case without an object function still has the right expectation for
  // the mask check below, while spec.object stays empty and no contour is coded.
  std::vector<std::uint8_t> painted(spec.rgb.size(), 1);
  for (int y = 0; y < kPicH; ++y) {
    for (int x = 0; x < kPicW; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kPicW + x;
      spec.rgb[i] = k.colour(x, y);
      if (k.object) painted[i] = k.object(x, y) ? 1 : 0;
    }
  }
  if (k.object) spec.object = painted;
  spec.header_shape_mode = k.header_shape_mode;
  spec.region_rows = k.region_rows;
  spec.levels = k.levels;
  // Three different values, so that swapped channels in the background would be noticed.
  spec.background = {17, 34, 51};
  const std::optional<EncodedPortrait> enc = portrait_enc::EncodePortrait(spec);
  ASSERT_TRUE(enc.has_value()) << "the picture does not fit a record";
  ASSERT_EQ(enc->record.size(), portrait::kRecordSize);

  // Stage by stage on the prepared record.
  portrait::PreparedRecord prepared(enc->record);
  const portrait::Header header = portrait::ReadHeader(prepared);
  EXPECT_EQ(header.components, 3);
  EXPECT_EQ(header.shape_mode, k.header_shape_mode);
  EXPECT_EQ(header.levels, k.levels);
  // The padded size depends on the mode and level count in the header. A mismatch ends the test
  // here, because the masks and planes below are laid out by this width and height.
  const portrait::PaddedSize padded =
      portrait::ComputePaddedSize(header.width, header.height, header.shape_mode, header.levels);
  ASSERT_EQ(padded.width, enc->geometry.width);
  ASSERT_EQ(padded.height, enc->geometry.height);
  portrait::ShapeResult shape;
  std::vector<std::int32_t> object_mask;
  ASSERT_EQ(portrait::ShapeStage(prepared, header.shape_mode, padded, shape, object_mask),
            portrait::DecodeStatus::kOk);
  // Compared with the encoder's result and not with the case, whose mode belongs to the header and
  // may differ when there is no second region.
  EXPECT_EQ(shape.shape_mode, enc->shape_mode);
  EXPECT_EQ(shape.mask, enc->mask);
  EXPECT_EQ(object_mask, enc->padded_mask);
  // The traced outlines rebuild the painted object (the second region of
  // these cases lies inside it).
  for (std::size_t i = 0; i < painted.size(); ++i) {
    // The test is for above 0 and not for 1 because pixels of the second region carry the value 2.
    // The mask has the picture's own width of 102, unlike object_mask, which has the padded size.
    ASSERT_EQ(shape.mask[i] > 0, painted[i] == 1) << "mask at (" << i % kPicW << ", " << i / kPicW << ")";
  }
  const portrait::PlaneGeometry g{padded.width, padded.height, header.levels};
  const std::vector<std::int32_t> dmask = portrait::DecomposeMask(object_mask, g);
  ASSERT_EQ(dmask, enc->decomposed_mask);
  std::array<std::vector<std::int32_t>, 3> planes;
  // The planes are sized and zeroed once, before the first pass. Both passes work on the same
  // planes, so clearing them inside the loop would lose what pass 1 had decoded.
  for (auto& p : planes) p.assign(object_mask.size(), 0);
  // Passes are numbered from 1, and the second runs only if the shape stage found a second region.
  for (int pass = 1; pass <= (shape.shape_mode == 2 ? 2 : 1); ++pass) {
    ASSERT_EQ(portrait::CoefficientPass(prepared, g, dmask, pass, 3, planes), portrait::DecodeStatus::kOk);
  }
  for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[c], enc->coefficients[c]) << "component " << c;

  // The whole decoding through the entry.
  std::int32_t result = 0;
  const std::vector<std::uint8_t> bmp = DecodeThroughEntry(enc->record, result);
  // 54 header bytes and 126 rows of 308 bytes make 54 + 38808 = 38862.
  ASSERT_EQ(result, 38862);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(U32At(bmp, 2), 38862u);
  EXPECT_EQ(U32At(bmp, 10), 54u);
  EXPECT_EQ(U32At(bmp, 14), 40u);
  EXPECT_EQ(U32At(bmp, 18), 102u);
  // A positive height means that the rows are stored bottom-up, which PixelAt relies on.
  EXPECT_EQ(U32At(bmp, 22), 126u);
  EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
  EXPECT_EQ(bmp[28] | bmp[29] << 8, 24);
  for (int row = 0; row < kPicH; ++row) {
    // Bytes 306 and 307 of a row are padding. The buffer was filled with 0xCD, so zeros here show
    // that the decoder wrote them.
    EXPECT_EQ(bmp[54 + static_cast<std::size_t>(row) * 308 + 306], 0);
    EXPECT_EQ(bmp[54 + static_cast<std::size_t>(row) * 308 + 307], 0);
  }

  int worst = 0;
  double total = 0;
  int object_pixels = 0;
  for (int y = 0; y < kPicH; ++y) {
    for (int x = 0; x < kPicW; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kPicW + x;
      const Rgb3 got = PixelAt(bmp, x, y);
      if (enc->mask[i] > 0) {
        for (int ch = 0; ch < 3; ++ch) {
          const int err = std::abs(int(got[ch]) - int(spec.rgb[i][ch]));
          worst = std::max(worst, err);
          total += err;
        }
        ++object_pixels;
        continue;
      }
      // Looks for an object pixel among the up to eight neighbours inside the picture. A
      // background pixel next to the object may be blended with it, so its colour is not fixed.
      bool touches = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < kPicW && ny < kPicH && enc->mask[static_cast<std::size_t>(ny) * kPicW + nx] > 0)
            touches = true;
        }
      const bool border = x == 0 || y == 0 || x == kPicW - 1 || y == kPicH - 1;
      // Pixels on the picture's edge are held to the exact background even beside the object. With
      // the object at x 26 to 76 from row 0 down, (25, 0) is checked and (25, 5) is skipped.
      if (!touches || border) {
        ASSERT_EQ(got, spec.background) << "background at (" << x << ", " << y << ")";
      }
    }
  }
  // Without object pixels the worst error would stay 0 and prove nothing, and the mean below would
  // divide by zero.
  ASSERT_GT(object_pixels, 0);
  EXPECT_LE(worst, k.max_error) << k.name << " (quantisation shifts " << enc->quant_shift[0] << ", "
                                << enc->quant_shift[1] << ", " << enc->quant_shift[2] << ")";
  // The total holds three errors for each object pixel, one per channel, hence the factor of 3.
  EXPECT_LE(total / (3.0 * object_pixels), k.mean_error) << k.name;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Portraits, PortraitRecordRoundTrip, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PortraitCase>& info) { return info.param.name; });

// Random objects (unions of ellipses), level counts up to what each header
// shape mode can pad (7 and 6), random second regions and smooth colours:
// every record decodes, and the passes carry exactly what was coded.
TEST(PortraitRecordRoundTrip, RandomPortraitsDecodeStageByStage) {
  // With a fixed seed the engine gives the same sequence on every platform. An added, removed or
  // moved draw changes all portraits after it, which can also change whether they fit a record.
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 6; ++trial) {
    PortraitSpec spec;
    spec.header_shape_mode = trial % 2 == 0 ? 1 : 2;
    spec.levels = 1 + static_cast<int>(rng() % (spec.header_shape_mode == 1 ? 7 : 6));
    struct Blob {
      double cx, cy, rx, ry;
    };
    std::vector<Blob> blobs;
    // The limit is drawn anew at each check. The first check always passes, as the limit is at
    // least 1, and b = 3 always fails, so there are one to three blobs.
    for (int b = 0; b < 1 + static_cast<int>(rng() % 3); ++b) {
      // Centres are whole pixels inside the picture and radii are at least 8, so the object always
      // holds at least the centre pixels and is never empty.
      blobs.push_back({static_cast<double>(rng() % 102), static_cast<double>(rng() % 126),
                       8.0 + rng() % 30, 8.0 + rng() % 40});
    }
    const double phase = static_cast<double>(rng() % 100);
    spec.rgb.resize(static_cast<std::size_t>(kPicW) * kPicH);
    spec.object.resize(spec.rgb.size());
    for (int y = 0; y < kPicH; ++y) {
      for (int x = 0; x < kPicW; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * kPicW + x;
        bool in = false;
        for (const Blob& b : blobs) in = in || std::pow((x - b.cx) / b.rx, 2) + std::pow((y - b.cy) / b.ry, 2) <= 1;
        spec.object[i] = in ? 1 : 0;
        // The waves stay between 38 and 218 and the third channel between 60 and 60 + 226 / 2 =
        // 173, so no cast wraps.
        spec.rgb[i] = {static_cast<std::uint8_t>(128 + 90 * std::sin((x + phase) / 15.0)),
                       static_cast<std::uint8_t>(128 + 90 * std::cos((y + phase) / 21.0)),
                       static_cast<std::uint8_t>(60 + (x + y) / 2)};
      }
    }
    // A draw of 0 is possible in mode 2 as well, which gives mode 2 padding with a single region.
    spec.region_rows = spec.header_shape_mode == 2 ? static_cast<int>(rng() % 20) : 0;
    spec.background = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                       static_cast<std::uint8_t>(rng())};
    const auto enc = portrait_enc::EncodePortrait(spec);
    ASSERT_TRUE(enc.has_value()) << "trial " << trial;

    portrait::PreparedRecord prepared(enc->record);
    const portrait::Header header = portrait::ReadHeader(prepared);
    const portrait::PaddedSize padded =
        portrait::ComputePaddedSize(header.width, header.height, header.shape_mode, header.levels);
    portrait::ShapeResult shape;
    std::vector<std::int32_t> object_mask;
    ASSERT_EQ(portrait::ShapeStage(prepared, header.shape_mode, padded, shape, object_mask),
              portrait::DecodeStatus::kOk)
        << "trial " << trial;
    // Compared with the encoder's mask and not with the painted object: the second region carries
    // the columns of row 0 downwards, and for a random object it can cover pixels that were not
    // painted.
    ASSERT_EQ(shape.mask, enc->mask) << "trial " << trial;
    const portrait::PlaneGeometry g{padded.width, padded.height, header.levels};
    const std::vector<std::int32_t> dmask = portrait::DecomposeMask(object_mask, g);
    std::array<std::vector<std::int32_t>, 3> planes;
    for (auto& p : planes) p.assign(object_mask.size(), 0);
    for (int pass = 1; pass <= (shape.shape_mode == 2 ? 2 : 1); ++pass) {
      ASSERT_EQ(portrait::CoefficientPass(prepared, g, dmask, pass, 3, planes), portrait::DecodeStatus::kOk);
    }
    for (int c = 0; c < 3; ++c) {
      // The exact comparison is made here and not on the bitmap, so no error limit has to be
      // chosen for random pictures.
      ASSERT_EQ(planes[c], enc->coefficients[c]) << "trial " << trial << " component " << c << " (L "
                                                  << spec.levels << ", mode " << spec.header_shape_mode << ")";
    }

    std::int32_t result = 0;
    const std::vector<std::uint8_t> bmp = DecodeThroughEntry(enc->record, result);
    ASSERT_EQ(result, 38862) << "trial " << trial;
    // A corner pixel is never averaged: the background colour unless object.
    if (enc->mask[0] == 0) {
      EXPECT_EQ(PixelAt(bmp, 0, 0), spec.background) << "trial " << trial;
    }
  }
}

}  // namespace

// A pass length too short for the luminance data: the record still decodes,
// the luminance plane holds exactly the symbols before the one that overran
// its budget (b0 - 1), and the colour planes, whose budgets still hold their
// sections, are complete. The cuts are placed on zero bytes of the full
// section, so the decoder sees the same bytes up to its budget.
TEST(PortraitRecordRoundTrip, ShortPassLengthCutsLuminanceAtItsBudget) {
  PortraitSpec spec;
  spec.rgb.resize(static_cast<std::size_t>(kPicW) * kPicH);
  spec.object.resize(spec.rgb.size());
  for (int y = 0; y < kPicH; ++y) {
    for (int x = 0; x < kPicW; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kPicW + x;
      spec.object[i] = Disc(x, y, 51, 63, 45) ? 1 : 0;
      // The remainder term adds 0 to 10 of fine pattern, which gives the luminance plane detail to
      // code. The largest value is 60 + 101 + 62 + 10 = 233, so the cast does not wrap.
      const auto grey = static_cast<std::uint8_t>(60 + x + y / 2 + ((x * 7 + y * 3) % 11));
      spec.rgb[i] = {grey, grey, grey};  // colour differences stay flat and small
    }
  }
  spec.levels = 3;
  spec.background = {1, 2, 3};
  // The first encoding supplies the coefficients, masks and geometry. The record's parts are then
  // built again by hand below, so that the pass length can be chosen freely.
  const auto enc = portrait_enc::EncodePortrait(spec);
  ASSERT_TRUE(enc.has_value());
  const portrait_enc::Geometry& g = enc->geometry;

  portrait_enc::RecordParts parts;
  parts.levels = spec.levels;
  portrait_enc::ShapeSpec shape;
  shape.background = spec.background;
  shape.contours = portrait_enc::TraceContours(spec.object);
  parts.shape_section = portrait_enc::EncodeShapeSection(shape).bytes;
  std::array<portrait_enc::ComponentCode, 3> full;
  std::vector<portrait_enc::ComponentSection> sections;
  for (int c = 0; c < 3; ++c) {
    // The complete code of each component is kept, because its byte counts per symbol later tell
    // which symbols fit within a shortened budget.
    full[c] = portrait_enc::EncodeComponent(enc->coefficients[c], g, enc->decomposed_mask, 1);
    sections.push_back({full[c].top_bitplane, full[c].section.bytes});
  }
  parts.passes = {sections};

  int cuts = 0;
  // Starts one below the length that fits all sections and goes down until three usable cuts have
  // been tested.
  for (std::uint32_t n = portrait_enc::PassLengthFor(sections) - 1; n >= 4 && cuts < 3; --n) {
    const auto b = portrait_enc::Budgets(n);
    // Ends the search instead of skipping the length: budgets shrink with the pass length, so once
    // a colour section no longer fits, shorter lengths will not hold it either.
    if (b[1] - 1 < static_cast<std::int64_t>(sections[1].bytes.size()) ||
        b[2] - 1 < static_cast<std::int64_t>(sections[2].bytes.size()))
      break;
    const auto budget = static_cast<std::uint64_t>(b[0] - 1);
    // Skips a length that would not cut the luminance data at all, and one whose last byte inside
    // the budget is not zero.
    if (budget >= full[0].section.final_count || full[0].section.bytes[budget - 1] != 0) continue;
    // Only the stated length changes; the sections in parts stay complete.
    parts.pass_lengths = {n};
    const auto record = portrait_enc::WriteRecord(parts);
    ASSERT_TRUE(record.has_value());

    // Counts the leading symbols whose running byte count stays within the budget. With counts 1,
    // 1, 2, 3 and a budget of 2, the loop stops at k = 3, so the first three symbols are expected
    // to survive.
    std::int64_t k = 0;
    while (k < full[0].symbols && full[0].section.symbol_counts[static_cast<std::size_t>(k)] <= budget) ++k;
    portrait_enc::ScanOptions options;
    // Encoding again with this limit gives the plane that results from the first k symbols alone,
    // which is what the decoder must reach.
    options.max_symbols = k;
    const auto prefix = portrait_enc::EncodeComponent(enc->coefficients[0], g, enc->decomposed_mask, 1, -1, options);

    portrait::PreparedRecord prepared(*record);
    const portrait::Header header = portrait::ReadHeader(prepared);
    const portrait::PaddedSize padded =
        portrait::ComputePaddedSize(header.width, header.height, header.shape_mode, header.levels);
    portrait::ShapeResult result;
    std::vector<std::int32_t> object_mask;
    ASSERT_EQ(portrait::ShapeStage(prepared, header.shape_mode, padded, result, object_mask),
              portrait::DecodeStatus::kOk);
    const portrait::PlaneGeometry pg{padded.width, padded.height, header.levels};
    std::array<std::vector<std::int32_t>, 3> planes;
    for (auto& p : planes) p.assign(object_mask.size(), 0);
    // Takes the encoder's decomposed mask directly, so this test depends only on how the pass
    // handles its budgets.
    ASSERT_EQ(portrait::CoefficientPass(prepared, pg, enc->decomposed_mask, 1, 3, planes),
              portrait::DecodeStatus::kOk);
    EXPECT_EQ(planes[0], prefix.reconstruction) << "pass length " << n << ", " << k << " of " << full[0].symbols
                                                << " luminance symbols";
    EXPECT_EQ(planes[1], enc->coefficients[1]);
    EXPECT_EQ(planes[2], enc->coefficients[2]);

    std::int32_t status = 0;
    // The bitmap is ignored on purpose: with luminance cut short its pixels have no simple
    // expected value, and only the full-size result matters.
    DecodeThroughEntry(*record, status);
    EXPECT_EQ(status, 38862);
    ++cuts;
  }
  // Lengths can be skipped above, so without this check the test could pass without having decoded
  // a single shortened record.
  EXPECT_GE(cuts, 1) << "no pass length put the cut on a zero byte";
}
