// An allocation failure in the decoder is a refusal: DecodePortrait answers
// kOutOfMemory, GetBmpByBuff and PortraitRecordToBmp answer 0, the output
// (for PortraitRecordToBmp the record itself) is left as it was, and no
// exception leaves the entry point. Each working-buffer allocation of a
// decoding is made to fail in turn, on records with one region and with two
// (which take different inverse forms and buffers).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "portrait/portrait.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/decoder_support.h"

namespace {

using portrait::DecodeStatus;
using portrait::kBmpSize;
using portrait::kRecordSize;

// One entry point run on `record`: whether it decoded, and whether the
// caller's buffer is as it was before the call when it did not.
struct Outcome {
  bool decoded;
  bool untouched;
  std::vector<std::uint8_t> bmp;
};
using Entry = std::function<Outcome(const std::vector<std::uint8_t>& record)>;

TEST(PortraitDecoderMemory, EveryFailedAllocationIsARefusal) {
  const std::pair<const char*, Entry> entries[] = {
      {"DecodePortrait",
       [](const std::vector<std::uint8_t>& record) {
         std::vector<std::uint8_t> bmp(kBmpSize, 0xA5);
         const DecodeStatus status = portrait::DecodePortrait(record, bmp);
         EXPECT_TRUE(status == DecodeStatus::kOk || status == DecodeStatus::kOutOfMemory)
             << static_cast<int>(status);
         const bool untouched = bmp == std::vector<std::uint8_t>(kBmpSize, 0xA5);
         return Outcome{status == DecodeStatus::kOk, untouched, bmp};
       }},
      {"GetBmpByBuff",
       [](const std::vector<std::uint8_t>& record) {
         std::vector<std::uint8_t> input(1, 0x00);
         input.insert(input.end(), record.begin(), record.end());
         std::vector<std::uint8_t> bmp(kBmpSize, 0x5A);
         const std::int32_t n = portrait::GetBmpByBuff(input.data(), bmp.data());
         EXPECT_TRUE(n == 0 || n == static_cast<std::int32_t>(kBmpSize)) << n;
         const bool untouched = bmp == std::vector<std::uint8_t>(kBmpSize, 0x5A);
         return Outcome{n != 0, untouched, bmp};
       }},
      {"PortraitRecordToBmp",
       [](const std::vector<std::uint8_t>& record) {
         std::vector<std::uint8_t> buffer = record;
         buffer.resize(kBmpSize, 0x3C);
         const std::vector<std::uint8_t> before = buffer;
         const std::int32_t n = portrait::PortraitRecordToBmp(buffer.data(), buffer.size());
         EXPECT_TRUE(n == 0 || n == static_cast<std::int32_t>(kBmpSize)) << n;
         return Outcome{n != 0, buffer == before, buffer};
       }},
  };
  for (const int shape_mode : {1, 2}) {
    const std::vector<std::uint8_t> record = portrait_test::NoisyRecord(11, shape_mode, 3);
    ASSERT_EQ(record.size(), kRecordSize);
    std::vector<std::uint8_t> want(kBmpSize);
    ASSERT_EQ(portrait::DecodePortrait(record, want), DecodeStatus::kOk);
    for (const auto& [name, entry] : entries) {
      SCOPED_TRACE(std::string(name) + ", shape mode " + std::to_string(shape_mode));
      int refusals = 0;
      for (int succeed_first = 0;; ++succeed_first) {
        const portrait::ScopedScratchFailure failure(succeed_first);
        Outcome outcome;
        ASSERT_NO_THROW(outcome = entry(record));
        if (failure.allocations() <= succeed_first) {
          // No allocation failed: the decoding went through.
          EXPECT_TRUE(outcome.decoded);
          EXPECT_EQ(outcome.bmp, want);
          break;
        }
        EXPECT_FALSE(outcome.decoded) << "allocation " << succeed_first << " failed";
        EXPECT_TRUE(outcome.untouched) << "allocation " << succeed_first << " failed";
        ++refusals;
        ASSERT_LT(refusals, 100);
      }
      // The decoding's working buffers: masks, coefficient planes, the
      // scan's arrays and cooked sections, the inverse plan's, the samples.
      EXPECT_GE(refusals, 8);
    }
  }
}

}  // namespace
