// DecodeComponent (the fast scan, on the decomposed mask as 32-bit values and
// as bytes, in both instruction builds) against DecodeComponentPlain (the scan as first written, on the
// plain QM decoder): the same planes, bit-plane, exhaustion and byte count,
// for random and encoded sections, every budget kind, both passes, geometries
// from flat to deep and planes that already hold values. CoefficientPass on
// both mask forms against each other over whole records.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/mask.h"
#include "portrait/record.h"
#include "portrait/shape.h"
#include "portrait/reference/plain_stages.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/decoder_support.h"
#include "tests/portrait/encoder/coefficient_encoder.h"
#include "tests/portrait/encoder/wavelet_encoder.h"

namespace {

using portrait::ComponentDecodeResult;
using portrait::PlaneGeometry;
using Plane = std::vector<std::int32_t>;

void ExpectSameAsPlain(const std::vector<std::uint8_t>& section, std::int64_t budget, int top,
                       PlaneGeometry g, const Plane& dmask, int pass, const Plane& start,
                       const std::string& what) {
  Plane plain = start;
  const ComponentDecodeResult p =
      portrait::reference::DecodeComponentPlain(section, budget, top, g, dmask, pass, plain);
  // Every value of a decomposed mask fits a byte.
  const std::vector<std::uint8_t> bytes(dmask.begin(), dmask.end());
  // Both mask forms, and both builds of the scan (the baseline one too where
  // the processor has BMI2 and LZCNT).
  for (const auto& [byte_mask, kernel] :
       {std::pair{false, portrait::ScanKernel::kBest}, std::pair{true, portrait::ScanKernel::kBest},
        std::pair{true, portrait::ScanKernel::kBaseline}}) {
    Plane fast = start;
    const ComponentDecodeResult f =
        byte_mask ? portrait::DecodeComponent(section, budget, top, g,
                                              std::span<const std::uint8_t>(bytes), pass, fast,
                                              kernel)
                  : portrait::DecodeComponent(section, budget, top, g, dmask, pass, fast, kernel);
    const std::string where = what + (byte_mask ? " (byte mask)" : "") +
                              (kernel == portrait::ScanKernel::kBaseline ? " (baseline)" : "");
    EXPECT_EQ(f.exhausted, p.exhausted) << where;
    EXPECT_EQ(f.last_bitplane, p.last_bitplane) << where;
    EXPECT_EQ(f.consumed, p.consumed) << where;
    ASSERT_EQ(fast, plain) << where;
  }
}

// Object masks of regions 0, 1 and 2: random pixels (isolated samples and
// markers everywhere), a blob, or all object.
Plane MakeMask(PlaneGeometry g, int kind, std::mt19937& rng) {
  Plane m(static_cast<std::size_t>(g.width) * g.height, 0);
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      std::int32_t v = 1;
      if (kind == 0) v = static_cast<std::int32_t>(rng() % 3);
      if (kind == 1) {
        const double dx = (x - g.width * 0.45) / (g.width * 0.35);
        const double dy = (y - g.height * 0.5) / (g.height * 0.4);
        v = dx * dx + dy * dy <= 1.0 ? (y < g.height / 5 ? 2 : 1) : 0;
      }
      m[static_cast<std::size_t>(y) * g.width + x] = v;
    }
  }
  return m;
}

TEST(PortraitDecoderFastScan, SameAsThePlainScanOnRandomSections) {
  std::mt19937 rng(2024);
  // Tall and wide planes give the finest level long columns and rows of
  // parents (more children in one sweep than the scan copies as a block).
  const PlaneGeometry shapes[] = {{8, 8, 0},     {8, 8, 3},     {16, 8, 2},
                                  {32, 32, 5},   {104, 128, 3}, {112, 136, 4},
                                  {128, 128, 6}, {8, 256, 2},   {256, 8, 2}};
  int case_no = 0;
  for (const PlaneGeometry& g : shapes) {
    const std::size_t n = static_cast<std::size_t>(g.width) * g.height;
    for (int mask_kind = 0; mask_kind < 3; ++mask_kind) {
      const Plane dmask = portrait::DecomposeMask(MakeMask(g, mask_kind, rng), g);
      for (int pass = 1; pass <= 2; ++pass) {
        for (int byte_kind = 0; byte_kind < 3; ++byte_kind) {
          ++case_no;
          std::vector<std::uint8_t> section(40 + rng() % 900);
          for (auto& b : section) {
            const unsigned r = rng();
            b = byte_kind == 0   ? static_cast<std::uint8_t>(r)
                : byte_kind == 1 ? static_cast<std::uint8_t>(r & 0x91)  // skewed decisions
                : r % 5 == 0     ? 0xFF                                 // stuffing, markers
                                 : static_cast<std::uint8_t>(r >> 8);
          }
          const std::int64_t size = static_cast<std::int64_t>(section.size());
          // Planes that start at 0 and planes holding values from elsewhere.
          Plane start(n, 0);
          if (case_no % 2 == 0) {
            for (auto& v : start) v = static_cast<std::int32_t>(rng() % 9) - 4;
          }
          const int top = static_cast<int>(rng() % 12);
          // Budgets: cut inside the section, the whole section, beyond it, and
          // the never-exhausted 0 and below (bounded by T0 and the plane).
          for (const std::int64_t budget : {size / 3, size, size + 25, std::int64_t{0},
                                            std::int64_t{-5}, std::int64_t{1}, std::int64_t{3}}) {
            ExpectSameAsPlain(section, budget, budget <= 0 ? std::min(top, 3) : top, g, dmask,
                              pass, start,
                              "case " + std::to_string(case_no) + " budget " +
                                  std::to_string(budget));
          }
        }
      }
    }
  }
}

// Sections of the test encoder: realistic zerotrees, long significant lists
// and every reordering case, decoded whole and cut short.
TEST(PortraitDecoderFastScan, SameAsThePlainScanOnEncodedSections) {
  std::mt19937 rng(77);
  for (int levels : {1, 3, 5}) {
    const portrait_enc::Geometry eg = portrait_enc::PaddedGeometry(1, levels);
    const PlaneGeometry g{eg.width, eg.height, eg.levels};
    const Plane mask = MakeMask(g, 1, rng);
    const Plane dmask = portrait::DecomposeMask(mask, g);
    Plane coefficients(dmask.size(), 0);
    for (std::size_t i = 0; i < dmask.size(); ++i) {
      if ((dmask[i] == 1 || dmask[i] == 2) && rng() % 3 == 0) {
        const std::int32_t v = static_cast<std::int32_t>(rng() % 300) + 1;
        coefficients[i] = rng() & 1 ? v : -v;
      }
    }
    for (int pass = 1; pass <= 2; ++pass) {
      const portrait_enc::ComponentCode code =
          portrait_enc::EncodeComponent(coefficients, eg, dmask, pass, -1, {});
      const std::vector<std::uint8_t>& bytes = code.section.bytes;
      const std::int64_t size = static_cast<std::int64_t>(bytes.size());
      for (const std::int64_t budget : {size, size / 2, size / 7 + 2, size + 3}) {
        ExpectSameAsPlain(bytes, budget, code.top_bitplane, g, dmask, pass,
                          Plane(dmask.size(), 0),
                          "levels " + std::to_string(levels) + " pass " + std::to_string(pass) +
                              " budget " + std::to_string(budget));
      }
    }
  }
}

// Whole records (one and two passes, three components, planes shared by the
// passes and sections cut by the pass budgets): CoefficientPass on the byte
// mask reads the same sections and writes the same planes as on the 32-bit
// mask, and stops at the same record position with the same status.
TEST(PortraitDecoderFastScan, CoefficientPassSameOnBothMaskForms) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const int shape_mode = seed % 2 == 0 ? 2 : 1;
    const int levels = static_cast<int>(seed % 4) + 2;
    const std::vector<std::uint8_t> record =
        portrait_test::NoisyRecord(seed, shape_mode, levels);
    portrait::PreparedRecord prepared(std::span<const std::uint8_t>(record).first(portrait::kRecordSize));
    const portrait::Header header = portrait::ReadHeader(prepared);
    const portrait::PaddedSize padded = portrait::ComputePaddedSize(
        header.width, header.height, header.shape_mode, header.levels);
    const PlaneGeometry g{padded.width, padded.height, header.levels};
    portrait::ShapeResult shape;
    ASSERT_EQ(portrait::ShapeStage(prepared, header.shape_mode, shape), portrait::DecodeStatus::kOk);
    const Plane dmask = portrait::DecomposePictureMask(shape.mask, portrait::kPictureWidth,
                                                       portrait::kPictureHeight, g, false);
    const std::vector<std::uint8_t> bytes = portrait::DecomposePictureMaskBytes(
        shape.mask, portrait::kPictureWidth, portrait::kPictureHeight, g, false);
    ASSERT_EQ(Plane(bytes.begin(), bytes.end()), dmask);
    portrait::PreparedRecord by_words = prepared, by_bytes = prepared;
    std::array<Plane, 3> words_planes, bytes_planes;
    for (auto& p : words_planes) p.assign(dmask.size(), 0);
    bytes_planes = words_planes;
    for (int pass = 1; pass <= (shape.shape_mode == 2 ? 2 : 1); ++pass) {
      const auto w = portrait::CoefficientPass(by_words, g, dmask, pass, 3, words_planes);
      const auto b = portrait::CoefficientPass(by_bytes, g, std::span<const std::uint8_t>(bytes),
                                               pass, 3, bytes_planes);
      ASSERT_EQ(w, portrait::DecodeStatus::kOk) << seed;
      EXPECT_EQ(b, w) << seed;
      EXPECT_EQ(by_bytes.position(), by_words.position()) << seed;
    }
    bool any = false;
    for (const Plane& p : words_planes) {
      for (const std::int32_t v : p) any = any || v != 0;
    }
    EXPECT_TRUE(any) << seed;  // the sections decoded something
    EXPECT_EQ(bytes_planes, words_planes) << seed;

    // All passes in one call, on one set of working arrays (the decoder's
    // form; the last component of each pass works on the plan's own state),
    // on planes it zeroes itself.
    portrait::PreparedRecord together = prepared;
    std::array<Plane, 3> together_planes;
    for (auto& p : together_planes) p.assign(dmask.size(), 0x5A5A5A5A);
    const std::array<std::span<std::int32_t>, 3> spans{together_planes[0], together_planes[1],
                                                       together_planes[2]};
    std::array<int, 3> tops{-1, -1, -1};
    EXPECT_EQ(portrait::CoefficientPasses(together, g, bytes, shape.shape_mode == 2 ? 2 : 1, 3,
                                          spans, &tops),
              portrait::DecodeStatus::kOk)
        << seed;
    EXPECT_EQ(together.position(), by_words.position()) << seed;
    EXPECT_EQ(together_planes, words_planes) << seed;
    // The reported top bit-planes are the sections' own (6 to 9 in these
    // records) and bound every magnitude.
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_GE(tops[c], 6) << seed;
      EXPECT_LE(tops[c], 9) << seed;
      for (const std::int32_t v : together_planes[c]) {
        ASSERT_LT(std::abs(static_cast<std::int64_t>(v)), std::int64_t{2} << tops[c]) << seed;
      }
    }
  }
}

// CoefficientPasses refuses planes it cannot fill, before reading anything.
TEST(PortraitDecoderFastScan, CoefficientPassesNeedsWholePlanes) {
  const std::vector<std::uint8_t> record = portrait_test::NoisyRecord(3, 1, 3);
  portrait::PreparedRecord prepared(std::span<const std::uint8_t>(record).first(portrait::kRecordSize));
  const PlaneGeometry g{104, 128, 3};
  const std::vector<std::uint8_t> dmask(104 * 128, 1);
  Plane full(dmask.size(), 0), short_plane(dmask.size() - 1, 0);
  const std::uint64_t at = prepared.position();
  const std::array<std::span<std::int32_t>, 3> one_short{full, short_plane, full};
  EXPECT_EQ(portrait::CoefficientPasses(prepared, g, dmask, 1, 3, one_short),
            portrait::DecodeStatus::kBufferTooSmall);
  const std::array<std::span<std::int32_t>, 2> two{full, full};
  EXPECT_EQ(portrait::CoefficientPasses(prepared, g, dmask, 1, 3, two),
            portrait::DecodeStatus::kBufferTooSmall);
  EXPECT_EQ(prepared.position(), at);
}

}  // namespace
