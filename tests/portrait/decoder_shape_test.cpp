// Shape stage: contour rasterisation, object mask, second region, the
// section values and the limits of damaged sections.
#include <gtest/gtest.h>

#include <random>

#include "decoder_support.h"
#include "portrait/record.h"
#include "portrait/shape.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::Contour;
using portrait::ContourFill;
using portrait::DecodeStatus;
using portrait::QmRegisters;
using portrait::kPictureHeight;
using portrait::kPictureWidth;
using portrait_test::EncodeShape;
using portrait_test::Rectangle;
using portrait_test::ShapeSpec;

std::uint8_t MaskAt(const std::vector<std::uint8_t>& mask, int x, int y) {
  return mask[static_cast<std::size_t>(y) * kPictureWidth + x];
}

// Decodes an encoded shape section with a fresh decoder.
DecodeStatus Decode(const std::vector<std::uint8_t>& section, portrait::ShapeResult& out) {
  portrait::QmDecoder d(section, section.size());
  return portrait::ContourShapeDecode(d, out);
}

TEST(PortraitDecoderShape, SquareContourFillsItsBlock) {
  Contour square;
  square.x0 = 10;
  square.y0 = 10;
  for (int dir : {0, 2, 4, 6}) square.codes.insert(square.codes.end(), 4, static_cast<std::uint8_t>(dir));
  const portrait::FilledContour f = ContourFill(square, 0xFF);
  EXPECT_EQ(f.min_x, 10);
  EXPECT_EQ(f.min_y, 10);
  ASSERT_EQ(f.width, 5);
  ASSERT_EQ(f.height, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) EXPECT_EQ(f.at(x, y), 0xFF) << x << "," << y;
  }
  // The same square walked the other way round fills the same block.
  Contour reverse;
  reverse.x0 = 10;
  reverse.y0 = 10;
  for (int dir : {2, 0, 6, 4}) reverse.codes.insert(reverse.codes.end(), 4, static_cast<std::uint8_t>(dir));
  const portrait::FilledContour g = ContourFill(reverse, 0xFF);
  EXPECT_EQ(g.image, f.image);
}

TEST(PortraitDecoderShape, FillLeavesConcaveNotchOpen) {
  // A U open at the top: columns 0-6, rows 0-4, notch columns 2-4 rows 0-2.
  Contour u;
  u.x0 = 0;
  u.y0 = 0;
  auto go = [&](int dir, int n) { u.codes.insert(u.codes.end(), static_cast<std::size_t>(n), static_cast<std::uint8_t>(dir)); };
  go(0, 1);  // (1,0)
  go(2, 2);  // (1,2)
  go(0, 4);  // (5,2)
  go(6, 2);  // (5,0)
  go(0, 1);  // (6,0)
  go(2, 4);  // (6,4)
  go(4, 6);  // (0,4)
  go(6, 4);  // (0,0)
  const portrait::FilledContour f = ContourFill(u, 1);
  ASSERT_EQ(f.width, 7);
  ASSERT_EQ(f.height, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool notch = y < 2 && x >= 2 && x <= 4;
      EXPECT_EQ(f.at(x, y), notch ? 0 : 1) << x << "," << y;
    }
  }
}

TEST(PortraitDecoderShape, ContourWithoutCodesMarksOnlyItsStart) {
  Contour dot;
  dot.x0 = 7;
  dot.y0 = 9;
  const portrait::FilledContour f = ContourFill(dot, 0xFF);
  EXPECT_EQ(f.width, 1);
  // A chain beyond the format's length gives nothing instead of a huge box.
  Contour endless;
  endless.codes.assign(portrait::kMaxContourCodes + 1, 1);
  const portrait::FilledContour none = ContourFill(endless, 0xFF);
  EXPECT_EQ(none.width, 0);
  EXPECT_TRUE(none.image.empty());
  EXPECT_EQ(f.height, 1);
  EXPECT_EQ(f.at(0, 0), 0xFF);

  // In a section a contour of 0 codes carries no direction symbol: the
  // contour after it decodes intact.
  ShapeSpec spec;
  spec.background = {1, 2, 3};
  spec.contours = {dot, Rectangle(20, 30, 6, 4)};
  portrait::ShapeResult r;
  ASSERT_EQ(Decode(EncodeShape(spec), r), DecodeStatus::kOk);
  ASSERT_EQ(r.contours.size(), 2u);
  EXPECT_TRUE(r.contours[0].codes.empty());
  EXPECT_EQ(r.contours[1].codes, spec.contours[1].codes);
  EXPECT_EQ(r.shape_mode, 1);
  int object = 0;
  for (std::uint8_t v : r.mask) object += v;
  EXPECT_EQ(object, 1 + 6 * 4);
  EXPECT_EQ(MaskAt(r.mask, 7, 9), 1);
}

TEST(PortraitDecoderShape, SectionValuesRoundTrip) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    ShapeSpec spec;
    spec.background = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                       static_cast<std::uint8_t>(rng())};
    const int contours = 1 + static_cast<int>(rng() % portrait::kMaxContours);
    for (int c = 0; c < contours; ++c) {
      // A random walk that stays inside the picture.
      Contour walk;
      walk.x0 = static_cast<int>(rng() % kPictureWidth);
      walk.y0 = static_cast<int>(rng() % kPictureHeight);
      int x = walk.x0, y = walk.y0;
      const int n = static_cast<int>(rng() % 300);
      while (static_cast<int>(walk.codes.size()) < n) {
        const int dir = static_cast<int>(rng() % 8);
        const int nx = x + portrait::kDirectionDx[static_cast<std::size_t>(dir)];
        const int ny = y + portrait::kDirectionDy[static_cast<std::size_t>(dir)];
        if (nx < 0 || ny < 0 || nx >= kPictureWidth || ny >= kPictureHeight) continue;
        walk.codes.push_back(static_cast<std::uint8_t>(dir));
        x = nx;
        y = ny;
      }
      spec.contours.push_back(walk);
    }
    spec.region_flag = static_cast<int>(rng() & 1);
    spec.region_rows = spec.region_flag ? static_cast<int>(rng() % 127) : 0;
    portrait::ShapeResult r;
    ASSERT_EQ(Decode(EncodeShape(spec), r), DecodeStatus::kOk) << trial;
    EXPECT_EQ(r.seed_flag, 0);
    EXPECT_EQ(r.background, spec.background);
    ASSERT_EQ(r.contours.size(), spec.contours.size());
    for (std::size_t c = 0; c < spec.contours.size(); ++c) {
      EXPECT_EQ(r.contours[c].x0, spec.contours[c].x0);
      EXPECT_EQ(r.contours[c].y0, spec.contours[c].y0);
      EXPECT_EQ(r.contours[c].codes, spec.contours[c].codes);
    }
    EXPECT_EQ(r.shape_mode, spec.region_flag ? 2 : 1);
    EXPECT_EQ(r.region_rows, spec.region_rows);
    EXPECT_EQ(r.mask, portrait::BuildObjectMask(spec.contours, r.shape_mode, r.region_rows));
  }
}

TEST(PortraitDecoderShape, SeedRecordsRoundTrip) {
  ShapeSpec spec;
  spec.seed_flag = 1;
  spec.seeds = {{{511, 0, 0xBEEF, 255}, {1, 2, 3, 4}, {300, 400, 0x0102, 77}, {0, 511, 0xFFFF, 0}}};
  spec.contours = {Rectangle(5, 5, 10, 10)};
  portrait::ShapeResult r;
  ASSERT_EQ(Decode(EncodeShape(spec), r), DecodeStatus::kOk);
  EXPECT_EQ(r.seed_flag, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.seeds[static_cast<std::size_t>(i)].a, spec.seeds[static_cast<std::size_t>(i)].a);
    EXPECT_EQ(r.seeds[static_cast<std::size_t>(i)].b, spec.seeds[static_cast<std::size_t>(i)].b);
    EXPECT_EQ(r.seeds[static_cast<std::size_t>(i)].c, spec.seeds[static_cast<std::size_t>(i)].c);
    EXPECT_EQ(r.seeds[static_cast<std::size_t>(i)].d, spec.seeds[static_cast<std::size_t>(i)].d);
  }
  EXPECT_EQ(r.background, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(PortraitDecoderShape, SecondRegionRowsFollowTheFirstRow) {
  // A flat contour along row 0 (columns 10-20: only row 0 is inside) and a
  // rectangle lower down.
  Contour flat;
  flat.x0 = 10;
  flat.y0 = 0;
  flat.codes.assign(10, 0);
  flat.codes.insert(flat.codes.end(), 10, 4);
  const std::vector<Contour> contours = {flat, Rectangle(40, 50, 20, 20)};
  const std::vector<std::uint8_t> mask = portrait::BuildObjectMask(contours, 2, 3);
  for (int y = 0; y < kPictureHeight; ++y) {
    for (int x = 0; x < kPictureWidth; ++x) {
      std::uint8_t want = 0;
      if (y < 3 && x >= 10 && x <= 20) {
        want = 2;  // rows 1 and 2 are outside the union, and still 2
      } else if (x >= 40 && x < 60 && y >= 50 && y < 70) {
        want = 1;
      }
      ASSERT_EQ(MaskAt(mask, x, y), want) << x << "," << y;
    }
  }
  // Shape mode 1 or K = 0: no second region.
  EXPECT_EQ(portrait::BuildObjectMask(contours, 1, 3), portrait::BuildObjectMask(contours, 2, 0));
  EXPECT_EQ(MaskAt(portrait::BuildObjectMask(contours, 1, 3), 15, 0), 1);
}

// The shape stage on a prepared record (flags byte, then the section).
struct StageRun {
  DecodeStatus status;
  portrait::ShapeResult result;
  std::vector<std::int32_t> padded_mask;
  std::uint64_t position_after_header;
  std::uint64_t position_after_stage;
};

StageRun RunStage(int header_shape_mode, const std::vector<std::uint8_t>& section,
                  portrait::PaddedSize padded) {
  std::vector<std::uint8_t> body = {portrait_test::Flags(3, header_shape_mode, 3)};
  portrait_test::PutU32(body, static_cast<std::uint32_t>(section.size()));
  body.insert(body.end(), section.begin(), section.end());
  portrait::PreparedRecord record(portrait_test::StoredRecord(body));
  portrait::ReadHeader(record);
  StageRun run;
  run.position_after_header = record.position();
  run.status = portrait::ShapeStage(record, header_shape_mode, padded, run.result, run.padded_mask);
  run.position_after_stage = record.position();
  return run;
}

TEST(PortraitDecoderShape, HeaderShapeModeZeroReadsNothing) {
  ShapeSpec spec;
  spec.contours = {Rectangle(5, 5, 3, 3)};
  const StageRun run = RunStage(0, EncodeShape(spec), {104, 128});
  ASSERT_EQ(run.status, DecodeStatus::kOk);
  EXPECT_EQ(run.position_after_stage, run.position_after_header);
  EXPECT_EQ(run.result.shape_mode, 0);
  EXPECT_EQ(run.result.seed_flag, 0);
  ASSERT_EQ(run.padded_mask.size(), 104u * 128u);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 104; ++x) {
      const bool inside = x < kPictureWidth && y < kPictureHeight;
      ASSERT_EQ(run.padded_mask[static_cast<std::size_t>(y) * 104 + x], inside ? 1 : 0);
    }
  }
}

TEST(PortraitDecoderShape, NoContourMeansWholePictureAndNoSeeds) {
  ShapeSpec spec;
  spec.seed_flag = 1;  // reset to 0 when there is no contour
  spec.seeds[0] = {1, 2, 3, 4};
  const std::vector<std::uint8_t> section = EncodeShape(spec);
  const StageRun run = RunStage(1, section, {104, 128});
  ASSERT_EQ(run.status, DecodeStatus::kOk);
  EXPECT_EQ(run.result.shape_mode, 0);
  EXPECT_EQ(run.result.seed_flag, 0);
  EXPECT_EQ(run.position_after_stage, run.position_after_header + 4 + section.size());
  for (std::uint8_t v : run.result.mask) ASSERT_EQ(v, 1);
  EXPECT_EQ(run.padded_mask[103], 0);
  EXPECT_EQ(run.padded_mask[101], 1);
}

TEST(PortraitDecoderShape, PaddedMaskCopiesPictureMask) {
  ShapeSpec spec;
  spec.contours = {Rectangle(90, 120, 12, 6)};  // touches the right and bottom edges
  spec.region_flag = 1;
  spec.region_rows = 0;
  const StageRun run = RunStage(2, EncodeShape(spec), {112, 136});
  ASSERT_EQ(run.status, DecodeStatus::kOk);
  EXPECT_EQ(run.result.shape_mode, 2);
  for (int y = 0; y < 136; ++y) {
    for (int x = 0; x < 112; ++x) {
      const bool object = x >= 90 && x < 102 && y >= 120 && y < 126;
      ASSERT_EQ(run.padded_mask[static_cast<std::size_t>(y) * 112 + x], object ? 1 : 0)
          << x << "," << y;
    }
  }
}

// Damaged sections beyond the format's limits are refused; the limits
// themselves are accepted.
TEST(PortraitDecoderShape, Limits) {
  struct Case {
    const char* name;
    ShapeSpec spec;
    DecodeStatus want;
  };
  auto with = [](auto edit) {
    ShapeSpec s;
    s.contours = {Rectangle(10, 10, 5, 5)};
    edit(s);
    return s;
  };
  Contour long_chain;
  long_chain.x0 = 0;
  long_chain.y0 = 0;
  for (int i = 0; i < 1000; ++i) {
    long_chain.codes.push_back(0);
    long_chain.codes.push_back(4);
  }
  Contour too_long = long_chain;
  too_long.codes.push_back(0);
  Contour off_right;
  off_right.x0 = kPictureWidth - 1;
  off_right.y0 = 3;
  off_right.codes = {2, 0};
  Contour off_top;
  off_top.x0 = 3;
  off_top.y0 = 0;
  off_top.codes = {6};
  Contour start_outside;
  start_outside.x0 = kPictureWidth;
  start_outside.y0 = 0;
  Contour start_below;
  start_below.x0 = 0;
  start_below.y0 = kPictureHeight;
  const Case cases[] = {
      {"20 contours", with([](ShapeSpec& s) { s.contours.assign(20, Rectangle(1, 1, 2, 2)); }), DecodeStatus::kOk},
      {"21 contours", with([](ShapeSpec& s) { s.count_override = 21; }), DecodeStatus::kShapeOutOfBounds},
      {"255 contours", with([](ShapeSpec& s) { s.count_override = 255; }), DecodeStatus::kShapeOutOfBounds},
      {"2000 codes", with([&](ShapeSpec& s) { s.contours = {long_chain}; }), DecodeStatus::kOk},
      {"2001 codes", with([&](ShapeSpec& s) { s.contours = {too_long}; }), DecodeStatus::kShapeOutOfBounds},
      {"chain leaves right", with([&](ShapeSpec& s) { s.contours = {off_right}; }), DecodeStatus::kShapeOutOfBounds},
      {"chain leaves top", with([&](ShapeSpec& s) { s.contours = {off_top}; }), DecodeStatus::kShapeOutOfBounds},
      {"start x 102", with([&](ShapeSpec& s) { s.contours = {start_outside}; }), DecodeStatus::kShapeOutOfBounds},
      {"start y 126", with([&](ShapeSpec& s) { s.contours = {start_below}; }), DecodeStatus::kShapeOutOfBounds},
      {"K 126", with([](ShapeSpec& s) { s.region_flag = 1; s.region_rows = 126; }), DecodeStatus::kOk},
      {"K 127", with([](ShapeSpec& s) { s.region_flag = 1; s.region_rows = 127; }), DecodeStatus::kShapeOutOfBounds},
      {"K 32767", with([](ShapeSpec& s) { s.region_flag = 1; s.region_rows = 32767; }), DecodeStatus::kShapeOutOfBounds},
  };
  for (const Case& k : cases) {
    portrait::ShapeResult r;
    EXPECT_EQ(Decode(EncodeShape(k.spec), r), k.want) << k.name;
  }
}

// The shape stage reads the section's numbers in the written-out form (the
// context held outside the decoder); ContourShapeDecode reads them through
// the decoder's own model. Both must agree on every section: encoded ones
// (with and without seeds and second region), the same cut short at every
// few bytes, and garbage, incl. sections that stop at the limits.
TEST(PortraitDecoderShape, StageNumbersEqualTheModelNumbers) {
  std::mt19937 rng(29);
  std::vector<std::vector<std::uint8_t>> sections;
  for (int trial = 0; trial < 12; ++trial) {
    ShapeSpec spec;
    spec.seed_flag = trial % 3 == 2 ? 1 : 0;
    for (auto& seed : spec.seeds) {
      seed = {static_cast<int>(rng() % 512), static_cast<int>(rng() % 512),
              static_cast<int>(rng() % 65536), static_cast<int>(rng() % 256)};
    }
    spec.background = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                       static_cast<std::uint8_t>(rng())};
    const int contours = static_cast<int>(rng() % 4);
    for (int c = 0; c < contours; ++c) {
      const int x = static_cast<int>(rng() % 80), y = static_cast<int>(rng() % 100);
      spec.contours.push_back(Rectangle(x, y, 1 + static_cast<int>(rng() % 20),
                                        1 + static_cast<int>(rng() % 25)));
    }
    spec.region_flag = static_cast<int>(rng() & 1);
    spec.region_rows = spec.region_flag ? static_cast<int>(rng() % 140) : 0;  // > 126: refused
    const std::vector<std::uint8_t> full = EncodeShape(spec);
    sections.push_back(full);
    for (std::size_t cut = 0; cut < full.size(); cut += 1 + full.size() / 6) {
      sections.emplace_back(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    }
  }
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::uint8_t> bytes(rng() % 80);
    // Small bytes early keep the counts low, so more garbage gets to the chains.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i < 6 && trial % 2 ? rng() % 8 : rng());
    }
    sections.push_back(bytes);
  }
  int decoded = 0;
  for (std::size_t k = 0; k < sections.size(); ++k) {
    const std::vector<std::uint8_t>& section = sections[k];
    portrait::ShapeResult want;
    const DecodeStatus want_status = Decode(section, want);
    const StageRun run = RunStage(1, section, {104, 128});
    ASSERT_EQ(run.status, want_status) << k;
    EXPECT_EQ(run.position_after_stage, run.position_after_header + 4 + section.size()) << k;
    if (want_status != DecodeStatus::kOk) continue;
    ++decoded;
    const portrait::ShapeResult& got = run.result;
    EXPECT_EQ(got.shape_mode, want.shape_mode) << k;
    EXPECT_EQ(got.background, want.background) << k;
    EXPECT_EQ(got.region_rows, want.region_rows) << k;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got.seeds[i].a, want.seeds[i].a) << k;
      EXPECT_EQ(got.seeds[i].b, want.seeds[i].b) << k;
      EXPECT_EQ(got.seeds[i].c, want.seeds[i].c) << k;
      EXPECT_EQ(got.seeds[i].d, want.seeds[i].d) << k;
    }
    ASSERT_EQ(got.contours.size(), want.contours.size()) << k;
    for (std::size_t c = 0; c < want.contours.size(); ++c) {
      EXPECT_EQ(got.contours[c].x0, want.contours[c].x0) << k;
      EXPECT_EQ(got.contours[c].y0, want.contours[c].y0) << k;
      EXPECT_EQ(got.contours[c].codes, want.contours[c].codes) << k;
    }
    // With no contour the stage takes the whole picture and no seeds.
    if (want.shape_mode != 0) {
      EXPECT_EQ(got.seed_flag, want.seed_flag) << k;
      EXPECT_EQ(got.mask, want.mask) << k;
    }
  }
  EXPECT_GT(decoded, 20);
}

// A section cut short or of garbage still ends, and within bounds.
TEST(PortraitDecoderShape, DamagedSectionsEnd) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::uint8_t> bytes(rng() % 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    portrait::QmDecoder d(bytes, trial % 2 ? bytes.size() : 100000);
    portrait::ShapeResult r;
    const DecodeStatus s = portrait::ContourShapeDecode(d, r);
    if (s == DecodeStatus::kOk) {
      EXPECT_EQ(r.mask.size(), static_cast<std::size_t>(kPictureWidth) * kPictureHeight);
      EXPECT_LE(r.contours.size(), 20u);
    } else {
      EXPECT_EQ(s, DecodeStatus::kShapeOutOfBounds);
    }
  }
}

}  // namespace

namespace {

// The object mask as the plain steps build it: every pixel of every filled
// contour's box that is 0xFF and inside the picture becomes 1, then the
// first K rows take 2 where the union's first row is 1.
std::vector<std::uint8_t> PlainObjectMask(const std::vector<Contour>& contours, int shape_mode,
                                          int region_rows) {
  if (contours.empty() || shape_mode == 0) {
    return std::vector<std::uint8_t>(kPictureWidth * kPictureHeight, 1);
  }
  std::vector<std::uint8_t> m(kPictureWidth * kPictureHeight, 0);
  for (const Contour& c : contours) {
    const portrait::FilledContour f = ContourFill(c, 0xFF);
    for (int by = 0; by < f.height; ++by)
      for (int bx = 0; bx < f.width; ++bx) {
        const int px = f.min_x + bx, py = f.min_y + by;
        if (f.at(bx, by) == 0xFF && px >= 0 && px < kPictureWidth && py >= 0 && py < kPictureHeight)
          m[static_cast<std::size_t>(py) * kPictureWidth + px] = 1;
      }
  }
  std::vector<std::uint8_t> mask = m;
  if (shape_mode == 2) {
    for (int r = 0; r < std::min(region_rows, kPictureHeight); ++r)
      for (int x = 0; x < kPictureWidth; ++x)
        if (m[static_cast<std::size_t>(x)] == 1) mask[static_cast<std::size_t>(r) * kPictureWidth + x] = 2;
  }
  return mask;
}

// Random closed and open chains, crossing each other and running along or
// past the picture's borders, with and without a second region.
TEST(PortraitDecoderShape, ObjectMaskEqualsThePlainUnion) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<Contour> contours(1 + rng() % 4);
    for (Contour& c : contours) {
      c.x0 = static_cast<int>(rng() % kPictureWidth);
      c.y0 = static_cast<int>(rng() % kPictureHeight);
      const int length = static_cast<int>(rng() % (trial % 5 == 0 ? 2001 : 300));
      int direction = static_cast<int>(rng() % 8);
      for (int k = 0; k < length; ++k) {
        direction = (direction + static_cast<int>(rng() % 3) + 7) % 8;  // turn -1, 0 or +1
        c.codes.push_back(static_cast<std::uint8_t>(direction));
      }
    }
    const int shape_mode = 1 + trial % 2;
    const int region_rows = static_cast<int>(rng() % 140);
    ASSERT_EQ(portrait::BuildObjectMask(contours, shape_mode, region_rows),
              PlainObjectMask(contours, shape_mode, region_rows))
        << "trial " << trial;
  }
}

// Chains that stay inside the picture (as every decoded chain does), crossing
// and overlapping each other, in numbers around the groups of eight chains
// that share the mask's bits, some with one chain leaving the picture, one
// longer than allowed, or codes 8-255 (which step like their low three bits).
TEST(PortraitDecoderShape, ObjectMaskOfManyChainsInsideThePicture) {
  std::mt19937 rng(77);
  const int counts[] = {1, 2, 3, 7, 8, 9, 10, 15, 16, 17, 20};
  for (int trial = 0; trial < 66; ++trial) {
    const int count = counts[trial % 11];
    std::vector<Contour> contours(static_cast<std::size_t>(count));
    for (Contour& c : contours) {
      // Starts near the middle keep many chains crossing.
      c.x0 = 20 + static_cast<int>(rng() % 62);
      c.y0 = 20 + static_cast<int>(rng() % 86);
      const int length = static_cast<int>(rng() % (trial % 6 == 0 ? 2001 : 400));
      int x = c.x0, y = c.y0, direction = static_cast<int>(rng() % 8);
      for (int k = 0; k < length; ++k) {
        direction = (direction + static_cast<int>(rng() % 3) + 7) % 8;
        int nx = x + portrait::kDirectionDx[static_cast<std::size_t>(direction)];
        int ny = y + portrait::kDirectionDy[static_cast<std::size_t>(direction)];
        if (nx < 0 || nx >= kPictureWidth || ny < 0 || ny >= kPictureHeight) {
          direction = (direction + 4) % 8;  // back the way it came
          nx = x + portrait::kDirectionDx[static_cast<std::size_t>(direction)];
          ny = y + portrait::kDirectionDy[static_cast<std::size_t>(direction)];
        }
        x = nx;
        y = ny;
        c.codes.push_back(static_cast<std::uint8_t>(direction));
      }
    }
    Contour& last = contours.back();
    if (trial % 4 == 1) last.x0 = -3;  // box leaves the picture on the left
    if (trial % 7 == 2) last.codes.assign(2001, 0);  // too long: fills nothing
    if (trial % 5 == 3) {
      for (std::uint8_t& code : last.codes) code = static_cast<std::uint8_t>(code + 8 * (rng() % 32));
    }
    const int shape_mode = 1 + trial % 2;
    const int region_rows = static_cast<int>(rng() % 130);
    ASSERT_EQ(portrait::BuildObjectMask(contours, shape_mode, region_rows),
              PlainObjectMask(contours, shape_mode, region_rows))
        << "trial " << trial << ", " << count << " chains";
  }
}

}  // namespace

namespace {

// The padded mask overwrites every value of its buffer: the picture's values
// at the top left, zeros around them (also over a buffer full of other
// values); a short picture mask gives zeros, a short buffer is left alone.
TEST(PortraitDecoderShape, PaddedMaskWritesEveryValue) {
  std::vector<std::uint8_t> picture(kPictureWidth * kPictureHeight);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i % 3);
  const portrait::PaddedSize padded{104, 128};
  std::vector<std::int32_t> out(104 * 128, -7);
  portrait::WritePaddedMask(picture, padded, out);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 104; ++x) {
      const std::int32_t want =
          x < kPictureWidth && y < kPictureHeight ? picture[static_cast<std::size_t>(y) * kPictureWidth + x] : 0;
      ASSERT_EQ(out[static_cast<std::size_t>(y) * 104 + x], want) << x << "," << y;
    }
  std::fill(out.begin(), out.end(), -7);
  portrait::WritePaddedMask(std::span(picture).first(100), padded, out);
  EXPECT_EQ(out, std::vector<std::int32_t>(104 * 128, 0));
  std::vector<std::int32_t> small(104 * 128 - 1, -7);
  portrait::WritePaddedMask(picture, padded, small);
  EXPECT_EQ(small, std::vector<std::int32_t>(104 * 128 - 1, -7));
}

// Every padded size the headers give and a few more, over random bytes (the
// row after each picture row starts with non-zero bytes, which must not leak
// into the padding), from a picture mask of exactly the picture's size and
// from a longer span whose extra bytes are not the picture's.
TEST(PortraitDecoderShape, PaddedMaskOfEverySize) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> longer(kPictureWidth * kPictureHeight + 64);
  for (std::uint8_t& b : longer) b = static_cast<std::uint8_t>(1 + rng() % 255);
  const std::vector<std::uint8_t> exact(longer.begin(), longer.begin() + kPictureWidth * kPictureHeight);
  const portrait::PaddedSize sizes[] = {{102, 126}, {104, 128}, {103, 127}, {106, 126},
                                        {109, 130}, {110, 126}, {112, 128}, {128, 128},
                                        {96, 120},  {8, 4},     {1, 1}};
  for (const portrait::PaddedSize padded : sizes) {
    for (const std::span<const std::uint8_t> picture :
         {std::span<const std::uint8_t>(exact), std::span<const std::uint8_t>(longer)}) {
      std::vector<std::int32_t> out(static_cast<std::size_t>(padded.width) * padded.height, -7);
      portrait::WritePaddedMask(picture, padded, out);
      for (int y = 0; y < padded.height; ++y)
        for (int x = 0; x < padded.width; ++x) {
          const std::int32_t want =
              x < kPictureWidth && y < kPictureHeight
                  ? picture[static_cast<std::size_t>(y) * kPictureWidth + x]
                  : 0;
          ASSERT_EQ(out[static_cast<std::size_t>(y) * padded.width + x], want)
              << padded.width << "x" << padded.height << " at " << x << "," << y << ", span "
              << picture.size();
        }
    }
  }
}

}  // namespace

namespace {

// The written-out direction walk makes the same decisions in the same
// contexts as the general tree walk of an 8-symbol model: the same symbols,
// decoder registers and byte count after every symbol, the same contexts at
// the end; over uniform, skewed and 0xFF-rich sections, past their limit too.
TEST(PortraitDecoderShape, DirectionWalkEqualsTheTreeWalk) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(800);
    for (std::uint8_t& b : bytes) {
      const unsigned r = rng();
      b = seed % 3 == 0 ? static_cast<std::uint8_t>(r)
                        : static_cast<std::uint8_t>(r & (seed % 3 == 1 ? 0x81u : 0x10u));
      if (r % 53 == 0) b = 0xFF;
    }
    portrait::QmDecoder tree_walk(bytes, bytes.size() - 100);
    portrait::QmDecoder written_out(bytes, bytes.size() - 100);
    portrait::SymbolModel a(8), b(8);
    for (int i = 0; i < 5000; ++i) {
      const int expected = tree_walk.DecodeSymbol(a);
      ASSERT_EQ(portrait::DecodeDirection(written_out, b), expected) << "seed " << seed << ", symbol " << i;
      ASSERT_EQ(QmRegisters::a(written_out), QmRegisters::a(tree_walk));
      ASSERT_EQ(QmRegisters::c(written_out), QmRegisters::c(tree_walk));
      ASSERT_EQ(written_out.count(), tree_walk.count());
    }
    for (std::size_t k = 0; k < a.contexts().size(); ++k) {
      EXPECT_EQ(b.contexts()[k].state, a.contexts()[k].state);
      EXPECT_EQ(b.contexts()[k].mps, a.contexts()[k].mps);
    }
  }
}

}  // namespace
