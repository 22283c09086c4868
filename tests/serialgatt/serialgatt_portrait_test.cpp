// SerialGATT's portrait-to-bitmap operation on a record made by the test
// encoder, fed the way the driver holds it: the 1024-byte portrait field of an
// id2Info, which starts one byte before the record and so lacks its last byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "portrait/portrait.h"
#include "records/id2_info.h"
#include "records/security_module_response.h"
#include "serialgatt/serialgatt.h"
#include "sim/serialgatt/card_reply.h"
#include "tests/portrait/encoder/record_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 1024-byte record of a shaded picture, from the test encoder.
Bytes encodedRecord() {
  portrait_enc::PortraitSpec spec;
  spec.rgb.resize(static_cast<std::size_t>(portrait_enc::kPicW) * portrait_enc::kPicH);
  for (int y = 0; y < portrait_enc::kPicH; ++y)
    for (int x = 0; x < portrait_enc::kPicW; ++x)
      spec.rgb[static_cast<std::size_t>(y) * portrait_enc::kPicW + x] = {
          static_cast<std::uint8_t>(40 + 2 * x), static_cast<std::uint8_t>(30 + y),
          static_cast<std::uint8_t>(100 + (x + y) / 4)};
  const auto enc = portrait_enc::EncodePortrait(spec);
  if (!enc) return {};
  return enc->record;
}

Bytes bitmapOf(const Bytes& record) {
  Bytes bmp(portrait::kBmpSize);
  if (portrait::DecodePortrait(record, bmp) != portrait::DecodeStatus::kOk) return {};
  return bmp;
}

TEST(SerialGattPortrait, Id2InfoPortraitFieldGivesTheRecordsBitmap) {
  const Bytes record = encodedRecord();
  ASSERT_EQ(record.size(), portrait::kRecordSize) << "the picture does not fit a record";
  // The field drops the record's last byte; the id2Info's second flag (0)
  // stands in for it.
  Bytes lastZero = record;
  lastZero.back() = 0;
  const Bytes expected = bitmapOf(lastZero);
  ASSERT_EQ(expected.size(), portrait::kBmpSize);

  const Bytes response = records::buildSecurityModuleResponse(
      records::buildId2Txt(sim::serialgatt::defaultCard()), record);
  const auto info = records::id2InfoFromSecurityModuleResponse(response);
  ASSERT_TRUE(info);
  const Bytes field(info->portrait.begin(), info->portrait.end());
  ASSERT_EQ(field.size(), 1024u);

  Bytes whole{0x20};  // the id2Txt's last byte, then the whole record
  whole.insert(whole.end(), record.begin(), record.end());
  Bytes longer = whole;
  longer.push_back(0x7E);  // bytes after the record are not read

  struct Case {
    const char* name;
    Bytes input;
    Bytes bitmap;  // empty: refused
  };
  const Case cases[] = {
      {"the id2Info's 1024-byte field", field, expected},
      {"1025 bytes: the whole record", whole, bitmapOf(record)},
      {"more than 1025 bytes", longer, bitmapOf(record)},
      {"1023 bytes", Bytes(field.begin(), field.end() - 1), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(portrait::kBmpSize, 0xEE);
    const std::int64_t n = SerialGATT::id2GetBmpBuff(c.input, out);
    if (c.bitmap.empty()) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(out, Bytes(portrait::kBmpSize, 0xEE)) << "output untouched";
    } else {
      EXPECT_EQ(n, static_cast<std::int64_t>(portrait::kBmpSize));
      EXPECT_EQ(out, c.bitmap);
    }
  }
  Bytes small(100, 0xEE);
  EXPECT_EQ(SerialGATT::id2GetBmpBuff(field, small), 0);
  EXPECT_EQ(small, Bytes(100, 0xEE));
}

TEST(SerialGattPortrait, RecordTheDecoderRejectsLeavesTheOutputUntouched) {
  // The simulated reader's record is filler behind a valid header.
  const auto reply = sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard());
  for (std::size_t size : {1024u, 1025u}) {
    const Bytes input(reply.begin() + 284, reply.begin() + 284 + static_cast<std::ptrdiff_t>(size));
    Bytes bmp(portrait::kBmpSize, 0xEE);
    EXPECT_EQ(SerialGATT::id2GetBmpBuff(input, bmp), 0) << size;
    EXPECT_EQ(bmp, Bytes(portrait::kBmpSize, 0xEE)) << size;
  }
}

}  // namespace
