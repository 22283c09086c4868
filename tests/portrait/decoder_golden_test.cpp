// Fixed outputs of the decoder: a set of synthetic records (noise-coded
// sections at every padded geometry, portraits from the test encoder, and
// damaged copies of both) decoded through GetBmpByBuff, each bitmap reduced
// to a 64-bit FNV-1a checksum. The checksums were taken from the decoder as
// first built; any change to the decoder (a speed-up, a refactoring) must
// give every record the very same bytes and the same result.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "portrait/portrait.h"
#include "tests/portrait/decoder_support.h"
#include "tests/portrait/encoder/record_writer.h"

namespace {

using Rgb3 = std::array<std::uint8_t, 3>;

std::uint64_t Fnv1a64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

struct Named {
  std::string name;
  std::vector<std::uint8_t> record;
};

// Portraits from the test encoder: smooth and textured pictures, one and two
// regions, several level counts.
std::vector<Named> EncodedRecords() {
  struct Picture {
    const char* name;
    int shape_mode;
    int region_rows;
    int levels;
    bool whole;  // no contour: the whole picture is object
  };
  const Picture pictures[] = {
      {"encoded_disc_l4", 1, 0, 4, false},
      {"encoded_whole_l5", 1, 0, 5, true},
      {"encoded_region_l3", 2, 12, 3, false},
      {"encoded_ellipses_l6", 1, 0, 6, false},
  };
  std::vector<Named> out;
  std::mt19937 rng(77);
  for (const Picture& p : pictures) {
    portrait_enc::PortraitSpec spec;
    spec.header_shape_mode = p.shape_mode;
    spec.region_rows = p.region_rows;
    spec.levels = p.levels;
    spec.background = {20, 140, 230};
    spec.rgb.resize(static_cast<std::size_t>(portrait::kPictureWidth) * portrait::kPictureHeight);
    if (!p.whole) spec.object.assign(spec.rgb.size(), 0);
    for (int y = 0; y < portrait::kPictureHeight; ++y) {
      for (int x = 0; x < portrait::kPictureWidth; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * portrait::kPictureWidth + x;
        const int noise = static_cast<int>(rng() % 24);
        spec.rgb[at] = Rgb3{static_cast<std::uint8_t>(60 + x + noise),
                            static_cast<std::uint8_t>(40 + y + noise / 2),
                            static_cast<std::uint8_t>(200 - (x + y) / 2)};
        if (p.whole) continue;
        const double dx = x - 51.0, dy = y - 50.0;
        bool inside = dx * dx / (30.0 * 30.0) + dy * dy / (38.0 * 38.0) <= 1.0;
        if (p.levels == 6) {
          inside = inside || ((x - 20) * (x - 20) + (y - 105) * (y - 105) <= 15 * 15) ||
                   (y >= 90 && x >= 60 && x <= 95);
        }
        spec.object[at] = inside ? 1 : 0;
      }
    }
    const auto encoded = portrait_enc::EncodePortrait(spec);
    if (encoded) out.push_back({p.name, encoded->record});
  }
  return out;
}

std::vector<Named> GoldenRecords() {
  std::vector<Named> out;
  struct Noisy {
    unsigned seed;
    int shape_mode;
    int levels;
  };
  const Noisy noisy[] = {{1, 1, 3}, {2, 2, 3}, {3, 3, 5}, {4, 1, 0}, {5, 1, 7},
                         {6, 2, 6}, {7, 3, 2}, {8, 1, 1}, {9, 2, 1}, {10, 1, 4}};
  for (const Noisy& n : noisy) {
    out.push_back({"noisy_" + std::to_string(n.seed) + "_mode" + std::to_string(n.shape_mode) +
                       "_l" + std::to_string(n.levels),
                   portrait_test::NoisyRecord(n.seed, n.shape_mode, n.levels)});
  }
  for (Named& e : EncodedRecords()) out.push_back(std::move(e));

  // Damaged copies: bytes XORed at spread offsets, in the shape section, the
  // pass headers and the coefficient data; some decode, some are refused.
  const std::size_t valid = out.size();
  std::mt19937 rng(4242);
  for (std::size_t i = 0; i < valid; ++i) {
    for (int variant = 0; variant < 2; ++variant) {
      Named damaged{out[i].name + "_damaged" + std::to_string(variant), out[i].record};
      const std::size_t start = 10 + rng() % 200 + static_cast<std::size_t>(variant) * 300;
      const std::size_t count = 1 + rng() % 12;
      for (std::size_t k = 0; k < count && start + k * 7 < damaged.record.size(); ++k) {
        damaged.record[start + k * 7] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
      out.push_back(std::move(damaged));
    }
  }
  return out;
}

struct Expected {
  const char* name;
  std::int32_t result;
  std::uint64_t checksum;
};

// Taken from the decoder before any optimisation.
constexpr Expected kExpected[] = {
    {"noisy_1_mode1_l3", 38862, 0x242B68147B3030B3ull},
    {"noisy_2_mode2_l3", 38862, 0xDE11525BA8F9B027ull},
    {"noisy_3_mode3_l5", 38862, 0x393F973181256E26ull},
    {"noisy_4_mode1_l0", 38862, 0xA8660DC53AFD210Eull},
    {"noisy_5_mode1_l7", 38862, 0x1B4DC752A545A15Eull},
    {"noisy_6_mode2_l6", 38862, 0x34A7C29B64F51E44ull},
    {"noisy_7_mode3_l2", 38862, 0x9B361388EC52FF4Aull},
    {"noisy_8_mode1_l1", 38862, 0x5E3B8E1A78D0B2CAull},
    {"noisy_9_mode2_l1", 38862, 0xB65C3274681F8021ull},
    {"noisy_10_mode1_l4", 38862, 0x1319E48AAF58263Dull},
    {"encoded_disc_l4", 38862, 0xD8449A5BDF0D74B5ull},
    {"encoded_whole_l5", 38862, 0xB51D1F4215F31F1Cull},
    {"encoded_region_l3", 38862, 0x22347484929C9593ull},
    {"encoded_ellipses_l6", 38862, 0x6FC850458FD37982ull},
    {"noisy_1_mode1_l3_damaged0", 0, 0xEA11ABF3A67B2E93ull},
    {"noisy_1_mode1_l3_damaged1", 38862, 0x9239B0EAD26D6517ull},
    {"noisy_2_mode2_l3_damaged0", 38862, 0xC3B5DF8B9484F066ull},
    {"noisy_2_mode2_l3_damaged1", 38862, 0x600A3D25BEE052E8ull},
    {"noisy_3_mode3_l5_damaged0", 38862, 0x9D6026B93F51CEBCull},
    {"noisy_3_mode3_l5_damaged1", 38862, 0xC1B9748791EE4E76ull},
    {"noisy_4_mode1_l0_damaged0", 38862, 0xF9515184A12569F6ull},
    {"noisy_4_mode1_l0_damaged1", 38862, 0x67629ECED9199F57ull},
    {"noisy_5_mode1_l7_damaged0", 38862, 0xD7C1F32E146764E1ull},
    {"noisy_5_mode1_l7_damaged1", 38862, 0x1B4DC752A545A15Eull},
    {"noisy_6_mode2_l6_damaged0", 38862, 0xD4448852A6A626D4ull},
    {"noisy_6_mode2_l6_damaged1", 38862, 0x552398C70343BD98ull},
    {"noisy_7_mode3_l2_damaged0", 38862, 0x04A5F58C7655B214ull},
    {"noisy_7_mode3_l2_damaged1", 38862, 0xAEB9D7B321C439ECull},
    {"noisy_8_mode1_l1_damaged0", 38862, 0xCE3A006A3D8661CCull},
    {"noisy_8_mode1_l1_damaged1", 38862, 0x7840B60B90BE83EDull},
    {"noisy_9_mode2_l1_damaged0", 0, 0xEA11ABF3A67B2E93ull},
    {"noisy_9_mode2_l1_damaged1", 38862, 0x31D3EA43FFEA746Bull},
    {"noisy_10_mode1_l4_damaged0", 38862, 0xBA8D22B6C08323D0ull},
    {"noisy_10_mode1_l4_damaged1", 38862, 0x7CC2BD7B003AB473ull},
    {"encoded_disc_l4_damaged0", 38862, 0x6D39288CF74E2B75ull},
    {"encoded_disc_l4_damaged1", 38862, 0xB5D0181BF014E1BEull},
    {"encoded_whole_l5_damaged0", 38862, 0xB51D1F4215F31F1Cull},
    {"encoded_whole_l5_damaged1", 38862, 0xB51D1F4215F31F1Cull},
    {"encoded_region_l3_damaged0", 38862, 0x86E6DAB523FC1B43ull},
    {"encoded_region_l3_damaged1", 38862, 0xAE3B1233111B93B2ull},
    {"encoded_ellipses_l6_damaged0", 38862, 0x5D49A37F794764FBull},
    {"encoded_ellipses_l6_damaged1", 38862, 0x49CC43F679FE8AEDull},
};

TEST(PortraitDecoderGolden, EveryRecordKeepsItsBitmap) {
  const std::vector<Named> records = GoldenRecords();
  ASSERT_EQ(records.size(), std::size(kExpected));
  int decoded = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Expected& expected = kExpected[i];
    SCOPED_TRACE(records[i].name);
    std::vector<std::uint8_t> input(1 + portrait::kRecordSize, 0x5A);
    std::copy(records[i].record.begin(), records[i].record.end(), input.begin() + 1);
    std::vector<std::uint8_t> bmp(portrait::kBmpSize, 0xCD);
    const std::int32_t result = portrait::GetBmpByBuff(input.data(), bmp.data());
    const std::uint64_t checksum = Fnv1a64(bmp);
    EXPECT_EQ(records[i].name, expected.name);
    EXPECT_EQ(result, expected.result);
    EXPECT_EQ(checksum, expected.checksum)
        << "now {\"" << records[i].name << "\", " << result << ", 0x" << std::hex << checksum << "ull}";
    decoded += result != 0;
  }
  // The set must exercise the whole decoder, not only its refusals.
  EXPECT_GE(decoded, 20);
}

}  // namespace
