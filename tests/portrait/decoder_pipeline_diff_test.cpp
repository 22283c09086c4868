// The whole decoder against the plain pipeline (portrait/reference/), byte for
// byte and status for status, on portraits from the test encoder, noise-coded
// records and damaged copies of both, once for every instruction target the
// vectorised stages are built for that this processor runs (the portable
// form included), each target a test of its own.
//
// The record set is sized for the sanitizer builds; the optimised build's run
// (scripts/test.sh) asks for a larger one through ZIZAR_PORTRAIT_DIFF_RECORDS.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "portrait/dispatch.h"
#include "portrait/portrait.h"
#include "portrait/reference/reference_decoder.h"
#include "tests/portrait/decoder_support.h"
#include "tests/portrait/every_target.h"
#include "tests/portrait/encoder/record_writer.h"

namespace {

using portrait::DecodeStatus;

// Portraits of random pictures: a smooth or textured colour field, one or two
// regions or the whole picture as object, 1 to 6 levels.
std::vector<std::uint8_t> RandomPortrait(std::mt19937& rng) {
  portrait_enc::PortraitSpec spec;
  const int kind = static_cast<int>(rng() % 4);
  spec.levels = 1 + static_cast<int>(rng() % 6);
  spec.header_shape_mode = kind == 3 ? 2 : 1;
  spec.region_rows = kind == 3 ? 1 + static_cast<int>(rng() % 30) : 0;
  spec.background = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                     static_cast<std::uint8_t>(rng())};
  const std::size_t n = static_cast<std::size_t>(portrait::kPictureWidth) * portrait::kPictureHeight;
  spec.rgb.resize(n);
  if (kind != 1) spec.object.assign(n, 0);
  const int noise = 1 + static_cast<int>(rng() % 60);
  const double cx = 30 + rng() % 40, cy = 30 + rng() % 60, rx = 10 + rng() % 40, ry = 10 + rng() % 50;
  const int base = static_cast<int>(rng() % 128);
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * portrait::kPictureWidth + x;
      const int r = static_cast<int>(rng() % static_cast<unsigned>(noise));
      spec.rgb[at] = {static_cast<std::uint8_t>(base + x + r), static_cast<std::uint8_t>(40 + y + r / 2),
                      static_cast<std::uint8_t>(255 - (x + y) / 2 - r)};
      if (kind == 1) continue;
      const double dx = (x - cx) / rx, dy = (y - cy) / ry;
      spec.object[at] = dx * dx + dy * dy <= 1.0 || (kind == 2 && y > 100 && x > 10 && x < 90) ? 1 : 0;
    }
  }
  const auto encoded = portrait_enc::EncodePortrait(spec);
  return encoded ? encoded->record : std::vector<std::uint8_t>();
}

// Damage: bytes XORed at random places, a run of bytes overwritten, or the
// tail of the record zeroed.
std::vector<std::uint8_t> Damaged(std::vector<std::uint8_t> record, std::mt19937& rng) {
  switch (rng() % 3) {
    case 0:
      for (unsigned k = 1 + rng() % 8; k > 0; --k) {
        record[10 + rng() % (record.size() - 10)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
      break;
    case 1: {
      const std::size_t at = 10 + rng() % 300, count = 1 + rng() % 40;
      for (std::size_t i = at; i < std::min(record.size(), at + count); ++i) {
        record[i] = static_cast<std::uint8_t>(rng());
      }
      break;
    }
    default:
      std::fill(record.begin() + static_cast<std::ptrdiff_t>(40 + rng() % 900), record.end(),
                portrait::kRecordMask);
  }
  return record;
}

struct Case {
  std::vector<std::uint8_t> record;
  DecodeStatus status;
  std::vector<std::uint8_t> bmp;  // the reference's bitmap (kOk only)
};

// ZIZAR_PORTRAIT_DIFF_RECORDS sets how many noise-coded base records (each
// with two damaged copies) to make; the default keeps each target's test
// under the sanitizers short. Encoded portraits cost the most to make, so a
// few of them get many damaged copies each.
std::size_t NoisyBaseRecords() {
  const char* env = std::getenv("ZIZAR_PORTRAIT_DIFF_RECORDS");
  return env != nullptr ? static_cast<std::size_t>(std::strtoul(env, nullptr, 10)) : 40;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = [] {
    std::mt19937 rng(2026);
    std::vector<std::vector<std::uint8_t>> records;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::uint8_t> r = RandomPortrait(rng);
      if (r.empty()) continue;
      for (int k = 0; k < 24; ++k) records.push_back(Damaged(r, rng));
      records.push_back(std::move(r));
    }
    const std::size_t base = NoisyBaseRecords();
    for (std::size_t i = 0; i < base; ++i) {
      std::vector<std::uint8_t> r = portrait_test::NoisyRecord(
          static_cast<unsigned>(i), 1 + static_cast<int>(rng() % 3), static_cast<int>(rng() % 8));
      records.push_back(Damaged(r, rng));
      records.push_back(Damaged(r, rng));
      records.push_back(std::move(r));
    }
    std::vector<Case> out;
    for (auto& r : records) {
      Case c{std::move(r), DecodeStatus::kOk, std::vector<std::uint8_t>(portrait::kBmpSize, 0xEE)};
      c.status = portrait::reference::DecodePortrait(c.record, c.bmp);
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

class PortraitDecoderPipeline : public portrait_test::EveryTarget {};

// The set (made once per process, with the reference's results) must reach the
// whole pipeline, not only its refusals; the portable form is always a target.
TEST(PortraitDecoderPipelineSet, ReachesThePipelineAndThePortableForm) {
  const std::vector<Case>& cases = Cases();
  const std::size_t decoded = static_cast<std::size_t>(
      std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.status == DecodeStatus::kOk; }));
  EXPECT_GE(decoded, cases.size() / 2);
  EXPECT_LT(decoded, cases.size());
  const std::vector<std::int64_t> targets = portrait::DispatchTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_TRUE(targets.back() == HWY_EMU128 || targets.back() == HWY_SCALAR)
      << "the portable form must be among the targets";
}

TEST_P(PortraitDecoderPipeline, GivesTheReferenceBytes) {
  const std::vector<Case>& cases = Cases();
  std::printf("%zu records, target %s\n", cases.size(), portrait::DispatchTargetName(GetParam()).c_str());
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  std::size_t failures = 0;
  for (std::size_t i = 0; i < cases.size() && failures < 5; ++i) {
    std::fill(bmp.begin(), bmp.end(), 0xEE);
    const DecodeStatus status = portrait::DecodePortrait(cases[i].record, bmp);
    const bool same = status == cases[i].status && bmp == cases[i].bmp;
    EXPECT_TRUE(same) << "record " << i << ": status " << static_cast<int>(status) << ", reference "
                      << static_cast<int>(cases[i].status);
    failures += same ? 0 : 1;
  }
}

PORTRAIT_EVERY_TARGET(PortraitDecoderPipeline);

}  // namespace
