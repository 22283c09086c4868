// The server's card message: its place in the card payload and its decoding.
#include <gtest/gtest.h>

#include "SYDIDCardReader/dc_card_message.h"
#include "dc_test_support.h"
#include "records/id2txt.h"

namespace {

// The text length sits in bytes 1 and 2, high byte first, and is overwritten after building, so a
// test can make it disagree with the real text. The default 256 gives 01 00.
Bytes cardMessage(const records::Id2Txt& t, std::uint8_t status = 0, std::uint16_t textLen = 256) {
  Bytes portrait(1024);
  // The cast keeps the low eight bits, so the pattern wraps: byte 1 is 7 and byte 37 is 259 - 256
  // = 3.
  for (int i = 0; i < 1024; ++i) portrait[i] = static_cast<std::uint8_t>(i * 7);
  Bytes m = dccard::buildCardMessage(status, records::buildId2Txt(t), portrait);
  m[1] = static_cast<std::uint8_t>(textLen >> 8);
  m[2] = static_cast<std::uint8_t>(textLen);
  return m;
}

// Blanks are placed at the ends of the name, address and authority to be trimmed, and inside the
// name, address and ID number to be kept.
records::Id2Txt card() {
  records::Id2Txt t{.name = "  李 四", .sexCode = "2", .nationCode = "36", .birthYear = "1985",
                    .birthMonth = "12", .birthDay = "31", .address = "  某地 某街 ",
                    .idNumber = "1101011985123100 X", .authority = " 某分局", .validFrom = "20150101",
                    .validTo = "长期"};
  return t;
}

TEST(DcCardMessage, DecodesTheDictionaryAndPortrait) {
  const Bytes m = cardMessage(card(), 0, /*text length ignored*/ 0);
  const dccard::DecodedCard d = dccard::decodeCardMessage(m);
  ASSERT_EQ(d.error, dccard::CardError::None);
  EXPECT_EQ(d.text.at("Name"), "李 四");          // blanks at both ends only
  EXPECT_EQ(d.text.at("Sex"), "女");
  // The code 36 is looked up and comes out as the nation's name.
  EXPECT_EQ(d.text.at("Nation"), "毛难族");
  EXPECT_EQ(d.text.at("Born"), "19851231");
  EXPECT_EQ(d.text.at("Address"), "某地 某街");
  EXPECT_EQ(d.text.at("CardNo"), "1101011985123100 X");  // kept as it is
  EXPECT_EQ(d.text.at("IssuedAt"), "某分局");
  EXPECT_EQ(d.text.at("EffectedDate"), "20150101");
  // Two characters of three UTF-8 bytes each make six bytes; only this start is compared, so what
  // follows it is left open.
  EXPECT_EQ(d.text.at("ExpiredDate").substr(0, 6), "长期");
  EXPECT_EQ(d.text.size(), 9u);
  ASSERT_EQ(d.portrait.size(), 1024u);
  EXPECT_EQ(d.portrait[1], 7);
}

TEST(DcCardMessage, SexCodesAndFailures) {
  records::Id2Txt t = card();
  t.sexCode = "9";
  EXPECT_EQ(dccard::decodeCardMessage(cardMessage(t)).text.at("Sex"), "未知");
  EXPECT_EQ(dccard::decodeCardMessage(cardMessage(t, 1)).error, dccard::CardError::Status);
  const Bytes m = cardMessage(t);
  // 1284 bytes exceed the 256 of text plus 1024 of portrait, 1280 together, and are still too
  // short: the bytes in front of them count too.
  EXPECT_EQ(dccard::decodeCardMessage(std::span(m).first(1284)).error, dccard::CardError::Short);
  EXPECT_EQ(dccard::decodeCardMessage({}).error, dccard::CardError::Short);
}

TEST(DcCardMessage, PayloadBounds) {
  EXPECT_TRUE(dccard::isCardPayload(hexBytes("7E0404")));
  EXPECT_FALSE(dccard::isCardPayload(hexBytes("7E0403")));
  EXPECT_FALSE(dccard::isCardPayload(hexBytes("7E04")));
  // After 7E 04 04 comes the length, low byte first: 03 00 is 3, so the message is AA BB CC and
  // the closing 7F stays out.
  const Bytes p = hexBytes("7E 04 04 0300 AABBCC 7F");
  auto msg = dccard::cardMessageOfPayload(p);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(Bytes(msg->begin(), msg->end()), hexBytes("AABBCC"));
  // Length 4 with three bytes left gives no message, and neither does a length field cut after one
  // byte.
  EXPECT_FALSE(dccard::cardMessageOfPayload(hexBytes("7E 04 04 0400 AABBCC")).has_value());
  EXPECT_FALSE(dccard::cardMessageOfPayload(hexBytes("7E 04 04 03")).has_value());
}

}  // namespace
