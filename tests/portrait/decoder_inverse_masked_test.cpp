// With one region, the decoder hands the coefficient planes to the inverse
// without its masking pass (InverseTransformPictureMasked): the scan writes a
// value other than 0 only where its decomposed mask is 1, and the inverse's
// plan comes from that same mask, so masking would change nothing. Checked
// here on the planes the decoder's own stages produce from many records
// (noise-coded at every shape mode and level, with top bit-planes up to the
// largest, and damaged copies): every value outside the plan's `inside` is 0,
// and the samples equal those of the masking form. (The test encoder's
// portraits go through this path in the golden checksums and the round
// trips.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/colour.h"
#include "portrait/mask.h"
#include "portrait/portrait.h"
#include "portrait/record.h"
#include "portrait/shape.h"
#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/decoder_support.h"

namespace {

using portrait::PlaneGeometry;

// What the decoder holds before its inverse transform.
struct Decoded {
  PlaneGeometry geometry;
  portrait::ShapeResult shape;
  bool two_regions = false;
  std::vector<std::uint8_t> decomposed;  // the scan's decomposed mask
  std::array<std::vector<std::int32_t>, 3> planes;
  std::array<int, 3> tops{};  // each component's largest top bit-plane
};

// The decoder's stages up to the coefficient planes (as DecodePortrait runs
// them); nothing for a record it refuses.
std::optional<Decoded> DecodeToPlanes(const std::vector<std::uint8_t>& stored) {
  if (stored.size() < portrait::kRecordSize || !portrait::CheckRecord(stored)) return std::nullopt;
  portrait::PreparedRecord prepared(
      std::span<const std::uint8_t>(stored).first(portrait::kRecordSize));
  const portrait::Header header = portrait::ReadHeader(prepared);
  if (portrait::CheckHeader(header) != portrait::DecodeStatus::kOk) return std::nullopt;
  const portrait::PaddedSize padded = portrait::ComputePaddedSize(
      header.width, header.height, header.shape_mode, header.levels);
  Decoded d;
  d.geometry = {padded.width, padded.height, header.levels};
  portrait::ShapeResult& shape = d.shape;
  if (portrait::ShapeStage(prepared, header.shape_mode, shape) != portrait::DecodeStatus::kOk ||
      shape.seed_flag == 1) {
    return std::nullopt;
  }
  d.two_regions = std::memchr(shape.mask.data(), 2, shape.mask.size()) != nullptr;
  d.decomposed = portrait::DecomposePictureMaskBytes(shape.mask, portrait::kPictureWidth,
                                                     portrait::kPictureHeight, d.geometry, false);
  const std::size_t n = static_cast<std::size_t>(padded.width) * padded.height;
  for (auto& plane : d.planes) plane.assign(n, 0);
  for (int pass = 1; pass <= (shape.shape_mode == 2 ? 2 : 1); ++pass) {
    // The pass's top bit-planes, read from a copy ahead of it.
    portrait::PreparedRecord ahead = prepared;
    const portrait::Budgets b = portrait::ComputeBudgets(ahead.ReadU32());
    for (std::size_t c = 0; c < 3; ++c) {
      d.tops[c] = std::max<int>(d.tops[c], ahead.ReadU8());
      ahead.ReadSection(static_cast<std::uint64_t>(b.b[c] - 1));
    }
    if (portrait::CoefficientPass(prepared, d.geometry, d.decomposed, pass, header.components,
                                  d.planes) != portrait::DecodeStatus::kOk) {
      return std::nullopt;
    }
  }
  return d;
}

// The stored byte that holds component c's top bit-plane in the first pass
// of a noise record (`pass_at`: the prepared position of its length field).
std::size_t TopByte(std::size_t pass_at, const portrait::Budgets& b, int c) {
  std::size_t at = pass_at + 4;
  for (int k = 0; k < c; ++k) at += static_cast<std::size_t>(b.b[k]);
  return at - 6 + 10;  // prepared byte i (i >= 6) is stored byte i + 4
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Records() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  std::mt19937 rng(515);
  for (int mode = 1; mode <= 3; ++mode) {
    for (int levels = 0; levels <= 7; ++levels) {
      for (unsigned seed = 1; seed <= (mode == 1 ? 2u : 1u); ++seed) {
        const std::string name = "noisy mode " + std::to_string(mode) + " L" +
                                 std::to_string(levels) + " seed " + std::to_string(seed);
        std::vector<std::uint8_t> record =
            portrait_test::NoisyRecord(seed + 10 * levels, mode, levels);
        out.emplace_back(name, record);
        // Larger top bit-planes (up to the largest allowed): wide values.
        portrait::PreparedRecord prepared{std::span<const std::uint8_t>(record)};
        const portrait::Header header = portrait::ReadHeader(prepared);
        portrait::ShapeResult shape;
        if (portrait::CheckHeader(header) == portrait::DecodeStatus::kOk &&
            portrait::ShapeStage(prepared, header.shape_mode, shape) ==
                portrait::DecodeStatus::kOk) {
          const std::size_t pass_at = prepared.position();
          const portrait::Budgets b = portrait::ComputeBudgets(prepared.ReadU32());
          std::vector<std::uint8_t> wide = record;
          for (int c = 0; c < 3; ++c) {
            const int top = c == 0 ? 30 : static_cast<int>(10 + rng() % 21);
            const std::size_t at = TopByte(pass_at, b, c);
            if (at < wide.size()) wide[at] = static_cast<std::uint8_t>(top) ^ portrait::kRecordMask;
          }
          out.emplace_back(name + ", top bit-planes up to 30", wide);
        }
        // Damaged: bytes XORed in the shape and coefficient sections.
        std::vector<std::uint8_t> damaged = record;
        for (int k = 0; k < 8; ++k) {
          damaged[10 + rng() % 1000] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        out.emplace_back(name + ", damaged", damaged);
      }
    }
  }
  return out;
}

TEST(PortraitDecoderInverseMasked, MaskingTheScannedPlanesChangesNothing) {
  int one_region = 0, wide = 0;
  for (const auto& [name, record] : Records()) {
    std::optional<Decoded> d = DecodeToPlanes(record);
    if (!d || d->two_regions) continue;  // two regions: the decoder masks
    const portrait::InversePlan plan(std::span<const std::uint8_t>(d->decomposed), d->geometry);
    ASSERT_TRUE(plan.valid()) << name;
    const std::span<const std::uint8_t> inside = plan.inside();
    // The decoder's plan for one region: no `inside`, only the masked form.
    const portrait::InversePlan skipping(std::span<const std::uint8_t>(d->decomposed),
                                         d->geometry, portrait::InversePlan::Inside::kSkip);
    ASSERT_TRUE(skipping.valid()) << name;
    ASSERT_TRUE(skipping.inside().empty()) << name;
    ++one_region;
    for (int c = 0; c < 3; ++c) {
      std::vector<std::int32_t>& plane = d->planes[static_cast<std::size_t>(c)];
      const int top = d->tops[static_cast<std::size_t>(c)];
      const std::int64_t limit = std::int64_t{2} << top;
      for (std::size_t i = 0; i < plane.size(); ++i) {
        if (inside[i] == 0) {
          ASSERT_EQ(plane[i], 0) << name << ", component " << c << " at " << i;
        }
        ASSERT_LT(std::abs(std::int64_t{plane[i]}), limit) << name << ", component " << c;
        wide += plane[i] >= (1 << 24) || plane[i] <= -(1 << 24);
      }
      std::vector<std::uint8_t> want(plane.size(), 0xCD), got(plane.size(), 0xCD),
          got_skipping(plane.size(), 0xCD), untouched(plane.size(), 0xCD);
      portrait::InverseTransformPicture(plan, plane, want);
      // A plan without `inside` cannot mask: the masking form leaves the
      // samples as they are.
      portrait::InverseTransformPicture(skipping, plane, untouched);
      ASSERT_EQ(untouched, std::vector<std::uint8_t>(plane.size(), 0xCD)) << name;
      std::vector<std::int32_t> copy = plane;
      portrait::InverseTransformPictureMasked(plan, plane, top, got);
      portrait::InverseTransformPictureMasked(skipping, copy, top, got_skipping);
      for (std::size_t y = 0; y < portrait::kPictureHeight; ++y) {
        const std::size_t row = y * static_cast<std::size_t>(d->geometry.width);
        for (std::size_t x = 0; x < portrait::kPictureWidth; ++x) {
          ASSERT_EQ(got[row + x], want[row + x]) << name << ", component " << c << " at " << x
                                                 << "," << y;
          ASSERT_EQ(got_skipping[row + x], want[row + x])
              << name << ", component " << c << " at " << x << "," << y << " (no inside)";
        }
      }
    }
  }
  EXPECT_GE(one_region, 30);
  EXPECT_GT(wide, 0);  // some planes take the wide steps
}

}  // namespace

namespace {

// The decoder (which skips the masking pass with one region and takes the
// bound from the top bit-planes) against its stages put together with the
// masking form of the inverse, on the same records, two regions included.
TEST(PortraitDecoderInverseMasked, TheDecoderMatchesItsStagesWithTheMaskingInverse) {
  int compared = 0;
  for (const auto& [name, record] : Records()) {
    std::optional<Decoded> d = DecodeToPlanes(record);
    if (!d) continue;
    const std::vector<std::uint8_t> inverse_mask =
        d->two_regions
            ? portrait::DecomposePictureMaskBytes(d->shape.mask, portrait::kPictureWidth,
                                                  portrait::kPictureHeight, d->geometry, true)
            : d->decomposed;
    const portrait::InversePlan plan(std::span<const std::uint8_t>(inverse_mask), d->geometry);
    const std::size_t n = d->planes[0].size();
    std::vector<std::uint8_t> samples(3 * n, 0);
    for (std::size_t c = 0; c < 3; ++c) {
      portrait::InverseTransformPicture(plan, d->planes[c],
                                        std::span<std::uint8_t>(samples).subspan(c * n, n));
    }
    std::vector<std::uint8_t> want(portrait::kBmpSize, 0), got(portrait::kBmpSize, 1);
    const std::span<const std::uint8_t> all(samples);
    ASSERT_TRUE(portrait::ColourPlaneToBmp(
        all.subspan(0, n), all.subspan(n, n), all.subspan(2 * n, n), d->geometry.width,
        d->shape.mask, {d->shape.background[0], d->shape.background[1], d->shape.background[2]},
        want));
    ASSERT_EQ(portrait::DecodePortrait(record, got), portrait::DecodeStatus::kOk) << name;
    ASSERT_EQ(got, want) << name;
    ++compared;
  }
  EXPECT_GE(compared, 40);
}

}  // namespace
