// Round trips of the shape section: object masks traced into chain codes by
// the test encoder, decoded by ContourShapeDecode, must come back as the same
// contours and the same object mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "portrait/qm_decoder.h"
#include "portrait/shape.h"
#include "tests/portrait/encoder/shape_encoder.h"

namespace {

using portrait_enc::ChainContour;
using portrait_enc::kPicH;
using portrait_enc::kPicW;
using Mask = std::vector<std::uint8_t>;

Mask Paint(const std::function<bool(int, int)>& inside) {
  Mask m(static_cast<std::size_t>(kPicW) * kPicH, 0);
  for (int y = 0; y < kPicH; ++y)
    for (int x = 0; x < kPicW; ++x) m[static_cast<std::size_t>(y) * kPicW + x] = inside(x, y) ? 1 : 0;
  return m;
}

bool InDisc(int x, int y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

struct ShapeCase {
  const char* name;
  std::function<bool(int, int)> inside;
  int region_rows;  // 0: shape mode 1; above 0: region flag 1 with K rows
};

std::vector<ShapeCase> ShapeCases() {
  return {
      {"Disc", [](int x, int y) { return InDisc(x, y, 51, 63, 30); }, 0},
      {"Rectangle", [](int x, int y) { return x >= 20 && x <= 80 && y >= 10 && y <= 110; }, 0},
      {"Ellipse",
       [](int x, int y) { return std::pow((x - 50.5) / 40.0, 2) + std::pow((y - 62.0) / 55.0, 2) <= 1.0; }, 0},
      {"HeadAndShoulders",
       [](int x, int y) {
         return InDisc(x, y, 51, 45, 26) || (y >= 78 && std::abs(x - 51) <= 20 + (y - 78)) ||
                (y >= 66 && y < 78 && std::abs(x - 51) <= 12);
       },
       0},
      {"TwoDiscs", [](int x, int y) { return InDisc(x, y, 25, 30, 12) || InDisc(x, y, 75, 95, 20); }, 0},
      {"SinglePixel", [](int x, int y) { return x == 40 && y == 50; }, 0},
      {"HorizontalLine", [](int x, int y) { return y == 70 && x >= 10 && x <= 90; }, 0},
      {"Diagonal", [](int x, int y) { return x == y && x >= 5 && x <= 60; }, 0},
      {"WholePicture", [](int, int) { return true; }, 0},
      {"Cross", [](int x, int y) { return (std::abs(x - 50) <= 8 && y >= 20 && y <= 100) ||
                                          (std::abs(y - 60) <= 8 && x >= 10 && x <= 90); }, 0},
      {"Staircase", [](int x, int y) { return y >= 20 && y <= 100 && x >= 10 && x <= 10 + (y - 20) / 3 * 3; }, 0},
      {"DiscWithSpikes", [](int x, int y) { return InDisc(x, y, 51, 70, 25) || (x == 51 && y >= 20) ||
                                                   (y == 70 && x >= 5 && x <= 95); }, 0},
      {"UShape", [](int x, int y) { return x >= 20 && x <= 80 && y >= 30 && y <= 100 && !(x > 35 && x < 65 && y < 80); }, 0},
      {"TopBlockWithRegion",
       [](int x, int y) { return x >= 20 && x <= 80 && y <= 100; }, 4},
      {"WiderBelowRowZeroWithRegion",
       [](int x, int y) { return (x >= 40 && x <= 60 && y <= 20) || (y > 20 && y < 90 && std::abs(x - 50) <= 30); },
       30},
  };
}

class PortraitShapeRoundTrip : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(PortraitShapeRoundTrip, MaskAndContoursComeBack) {
  const ShapeCase& c = GetParam();
  const Mask object = Paint(c.inside);

  portrait_enc::ShapeSpec spec;
  spec.background = {12, 200, 77};
  spec.contours = portrait_enc::TraceContours(object);
  spec.region_flag = c.region_rows > 0 ? 1 : 0;
  spec.region_rows = c.region_rows;
  const portrait_enc::CodedSection section = portrait_enc::EncodeShapeSection(spec, 0xC3);

  portrait::QmDecoder decoder(section.bytes, section.bytes.size());
  portrait::ShapeResult result;
  ASSERT_EQ(portrait::ContourShapeDecode(decoder, result), portrait::DecodeStatus::kOk);

  EXPECT_EQ(result.seed_flag, 0);
  EXPECT_EQ(result.background, spec.background);
  EXPECT_EQ(result.shape_mode, c.region_rows > 0 ? 2 : 1);
  EXPECT_EQ(result.region_rows, c.region_rows);
  ASSERT_EQ(result.contours.size(), spec.contours.size());
  for (std::size_t i = 0; i < spec.contours.size(); ++i) {
    EXPECT_EQ(result.contours[i].x0, spec.contours[i].x0);
    EXPECT_EQ(result.contours[i].y0, spec.contours[i].y0);
    EXPECT_EQ(result.contours[i].codes, spec.contours[i].codes) << "contour " << i;
  }

  // The rebuilt mask is the painted object, with the second region on top.
  Mask expected = object;
  if (c.region_rows > 0) {
    for (int r = 0; r < c.region_rows; ++r)
      for (int x = 0; x < kPicW; ++x)
        if (object[static_cast<std::size_t>(x)] == 1) expected[static_cast<std::size_t>(r) * kPicW + x] = 2;
  }
  ASSERT_EQ(result.mask.size(), expected.size());
  int wrong = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (result.mask[i] != expected[i] && wrong++ < 5) {
      ADD_FAILURE() << c.name << ": mask at (" << i % kPicW << ", " << i / kPicW << ") is "
                    << int(result.mask[i]) << ", painted " << int(expected[i]);
    }
  }
  EXPECT_EQ(wrong, 0);
  // The encoder's own prediction of the rebuilt mask (used to shape the
  // wavelet data of whole records) agrees with the decoder.
  EXPECT_EQ(portrait_enc::PredictObjectMask(spec.contours, result.shape_mode, result.region_rows),
            result.mask);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PortraitShapeRoundTrip, ::testing::ValuesIn(ShapeCases()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// Seed records (the other form of the background) travel with their field
// widths: 9, 9, 16 (low byte first) and 8 bits; the contours after them still
// decode.
TEST(PortraitShapeRoundTrip, SeedRecordsKeepTheirValues) {
  portrait_enc::ShapeSpec spec;
  spec.seed_flag = 1;
  spec.seeds = {{{511, 0, 0xABCD, 255}, {1, 510, 0x00FF, 0}, {256, 257, 0xFF00, 128}, {0, 0, 1, 7}}};
  spec.contours = portrait_enc::TraceContours(Paint([](int x, int y) { return InDisc(x, y, 50, 60, 10); }));
  const auto section = portrait_enc::EncodeShapeSection(spec);

  portrait::QmDecoder decoder(section.bytes, section.bytes.size());
  portrait::ShapeResult result;
  ASSERT_EQ(portrait::ContourShapeDecode(decoder, result), portrait::DecodeStatus::kOk);
  EXPECT_EQ(result.seed_flag, 1);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result.seeds[i].a, spec.seeds[i].a) << i;
    EXPECT_EQ(result.seeds[i].b, spec.seeds[i].b) << i;
    EXPECT_EQ(result.seeds[i].c, spec.seeds[i].c) << i;
    EXPECT_EQ(result.seeds[i].d, spec.seeds[i].d) << i;
  }
  EXPECT_EQ(result.background, (std::array<std::uint8_t, 3>{0, 0, 0}));
  ASSERT_EQ(result.contours.size(), 1u);
  EXPECT_EQ(result.contours[0].codes, spec.contours[0].codes);
}

// Contours that overlap are each filled on their own and then united: the
// overlap stays object (a fill of all chains into one image would cancel
// it), and a contour nested inside another adds nothing.
TEST(PortraitShapeRoundTrip, OverlappingContoursUnite) {
  const auto disc_a = [](int x, int y) { return InDisc(x, y, 40, 60, 22); };
  const auto disc_b = [](int x, int y) { return InDisc(x, y, 60, 66, 20); };
  const auto inner = [](int x, int y) { return InDisc(x, y, 42, 58, 6); };
  portrait_enc::ShapeSpec spec;
  for (const auto& part : {std::function<bool(int, int)>(disc_a), std::function<bool(int, int)>(disc_b),
                           std::function<bool(int, int)>(inner)}) {
    const auto traced = portrait_enc::TraceContours(Paint(part));
    ASSERT_EQ(traced.size(), 1u);
    spec.contours.push_back(traced[0]);
  }
  const auto section = portrait_enc::EncodeShapeSection(spec);
  portrait::QmDecoder decoder(section.bytes, section.bytes.size());
  portrait::ShapeResult result;
  ASSERT_EQ(portrait::ContourShapeDecode(decoder, result), portrait::DecodeStatus::kOk);
  EXPECT_EQ(result.mask, Paint([&](int x, int y) { return disc_a(x, y) || disc_b(x, y); }));
}

// Every turn from every direction is coded as a symbol whose turn the decoder
// applies, including the half turn (symbol 7, -4) and wrapping through 0.
TEST(PortraitShapeRoundTrip, EveryTurnFromEveryDirection) {
  ChainContour chain{60, 60, {}};
  for (int from = 0; from < 8; ++from) {
    for (int to = 0; to < 8; ++to) {
      chain.codes.push_back(static_cast<std::uint8_t>(from));
      chain.codes.push_back(static_cast<std::uint8_t>(to));
      // Step back so the chain stays near its start and inside the picture.
      chain.codes.push_back(static_cast<std::uint8_t>((to + 4) % 8));
      chain.codes.push_back(static_cast<std::uint8_t>((from + 4) % 8));
    }
  }
  portrait_enc::ShapeSpec spec;
  spec.contours = {chain};
  const auto section = portrait_enc::EncodeShapeSection(spec);
  portrait::QmDecoder decoder(section.bytes, section.bytes.size());
  portrait::ShapeResult result;
  ASSERT_EQ(portrait::ContourShapeDecode(decoder, result), portrait::DecodeStatus::kOk);
  ASSERT_EQ(result.contours.size(), 1u);
  EXPECT_EQ(result.contours[0].codes, chain.codes);
}

// The span fill of the encoder's prediction and the decoder's ContourFill
// agree on arbitrary closed and open chains, not only traced outlines.
TEST(PortraitShapeRoundTrip, PredictedFillMatchesContourFillOnRandomChains) {
  std::uint32_t state = 99;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  };
  for (int trial = 0; trial < 200; ++trial) {
    ChainContour chain{40 + static_cast<int>(next() % 20), 50 + static_cast<int>(next() % 20), {}};
    int x = chain.x0, y = chain.y0;
    const int n = static_cast<int>(next() % 60);
    for (int k = 0; k < n; ++k) {
      int d = static_cast<int>(next() % 8);
      if (x + portrait_enc::kDx[d] < 0 || x + portrait_enc::kDx[d] >= kPicW ||
          y + portrait_enc::kDy[d] < 0 || y + portrait_enc::kDy[d] >= kPicH)
        d = (d + 4) % 8;
      chain.codes.push_back(static_cast<std::uint8_t>(d));
      x += portrait_enc::kDx[d];
      y += portrait_enc::kDy[d];
    }
    portrait::Contour contour{chain.x0, chain.y0, chain.codes};
    const portrait::FilledContour filled = portrait::ContourFill(contour, 0xFF);
    const Mask predicted = portrait_enc::PredictObjectMask({chain}, 1, 0);
    for (int py = 0; py < kPicH; ++py) {
      for (int px = 0; px < kPicW; ++px) {
        const int bx = px - filled.min_x, by = py - filled.min_y;
        const bool in_box = bx >= 0 && by >= 0 && bx < filled.width && by < filled.height;
        const int decoded = in_box && filled.at(bx, by) == 0xFF ? 1 : 0;
        ASSERT_EQ(decoded, predicted[static_cast<std::size_t>(py) * kPicW + px])
            << "trial " << trial << " at (" << px << ", " << py << ")";
      }
    }
  }
}

}  // namespace
