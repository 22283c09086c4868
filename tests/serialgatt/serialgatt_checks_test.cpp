/*
 * Checks how raw reader replies are validated and how a card reply becomes an Id2Info and then
 * XML. The reply checks share one scale: 0 for a good reply, 1 for wrong marker bytes at the start
 * or end, 2 for a length that doesn't fit, and 3 for a wrong check value. The tests take a good
 * reply, damage one place in a copy and compare the code returned. The card tests use simulated
 * replies, which pass through cardReplyId2Info before the XML or the field positions are examined.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SYDIDCardReader/dc_frame.h"
#include "records/security_module_response.h"
#include "serialgatt/serialgatt.h"
#include "serialgatt/serialgatt_checks.h"
#include "serialgatt/serialgatt_exchange.h"
#include "sim/serialgatt/card_reply.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CheckCase {
  const char* name;
  Bytes bytes;
  std::int64_t expected;
};

// XORs the bytes from `from` up to but not including `lastExclusive`, and stores the result at
// index `lastExclusive`. That byte must already exist, because it is overwritten and not appended.
// Working on a copy leaves the caller's bytes as they were.
Bytes xorTail(Bytes b, std::size_t from, std::size_t lastExclusive) {
  std::uint8_t x = 0;
  for (std::size_t k = from; k < lastExclusive; ++k) x ^= b[k];
  b[lastExclusive] = x;
  return b;
}

TEST(SerialGattChecks, ShortReplyCheck) {
  const Bytes hs = dc::encodeFrame(Bytes{0x00}, 0, 0, 1);
  // Each call changes one byte in a fresh copy of the good 18-byte frame, whose last byte is at
  // index 17.
  auto mod = [&](std::size_t at, std::uint8_t v) { Bytes b = hs; b[at] = v; return b; };
  const std::vector<CheckCase> cases = {
      {"good", hs, 0},
      {"status byte not looked at", dc::encodeFrame(Bytes{0x7F}, 0, 0, 1), 0},
      {"empty", {}, 1},
      {"eight bytes", Bytes(8, 0x55), 1},
      {"first byte", mod(0, 0x54), 1},
      {"preamble end", mod(8, 0x05), 1},
      {"trailer", mod(17, 0x07), 1},
      {"too short for its length", {0x55, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x06}, 2},
      {"length field", mod(9, 0x07), 2},
      {"crc", mod(14, 0x01), 3},
  };
  for (const auto& c : cases) {
    // The span form and the pointer-and-length form must give the same code for each case.
    EXPECT_EQ(serialgatt::recvVornelCheck(c.bytes), c.expected) << c.name;
    EXPECT_EQ(SerialGATT::recvVornelCheck(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size())),
              c.expected) << c.name;
  }
  // A null pointer gives 1 even with a plausible length, so the pointer has to be checked before
  // any byte is read.
  EXPECT_EQ(SerialGATT::recvVornelCheck(nullptr, 18), 1);
}

TEST(SerialGattChecks, FurtherReplyChecks) {
  const Bytes noCard = records::buildNoCardSecurityModuleResponse();
  Bytes id2Alt = noCard;
  id2Alt[4] = 0x0A;
  // Byte 4 lies outside the XOR range, which begins at the length field in byte 5, so changing it
  // doesn't alter the check byte.
  id2Alt = xorTail(id2Alt, 5, id2Alt.size() - 1);
  Bytes telcom{0x53, 0x44, 0x73, 0x45, 0x73, 0x00, 0x01, 0xAB, 0x00};
  // Here the length bytes are part of the XOR: 00 ^ 01 ^ AB = AA goes into byte 8.
  telcom = xorTail(telcom, 5, 8);
  Bytes stx{0x02, 0x00, 0x02, 0x11, 0x22, 0x00, 0x03};
  // In this format only the two data bytes count, not the length: 11 ^ 22 = 33 goes into byte 5,
  // before the end marker.
  stx = xorTail(stx, 3, 5);
  auto flip = [](Bytes b, std::size_t at) { b[at] ^= 0x01; return b; };

  struct Fn {
    const char* name;
    std::function<std::int64_t(std::span<const std::uint8_t>)> check;
    std::vector<CheckCase> cases;
  };
  // A correct head with too few bytes gives 2, not 1, because the head is judged first. For
  // recvCheck the pair 02 03 has both markers and fails on length, while a lone 02 has no end
  // marker and gives 1.
  const std::vector<Fn> fns = {
      {"recvId2Check", serialgatt::recvId2Check,
       {{"no card", noCard, 0}, {"0A variant", id2Alt, 0}, {"head", flip(noCard, 3), 1},
        {"short", Bytes(noCard.begin(), noCard.begin() + 6), 2}, {"length", flip(noCard, 6), 2},
        {"check", flip(noCard, 8), 3}, {"empty", {}, 1}}},
      {"recvTelcomCheck", serialgatt::recvTelcomCheck,
       {{"good", telcom, 0}, {"head", flip(telcom, 2), 1}, {"length", flip(telcom, 6), 2},
        {"check", flip(telcom, 7), 3}, {"head only", Bytes(telcom.begin(), telcom.begin() + 5), 2}}},
      {"recvCheck", serialgatt::recvCheck,
       {{"good", stx, 0}, {"head", flip(stx, 0), 1}, {"end", flip(stx, 6), 1}, {"length", flip(stx, 2), 2},
        {"check", flip(stx, 3), 3}, {"two bytes", {0x02, 0x03}, 2}, {"one byte", {0x02}, 1}}},
  };
  for (const auto& fn : fns)
    for (const auto& c : fn.cases) EXPECT_EQ(fn.check(c.bytes), c.expected) << fn.name << " " << c.name;

  // The last byte must be the XOR of those before it: 1 ^ 2 = 3 passes and 4 fails. Empty data is
  // rejected, although its XOR would be zero.
  EXPECT_TRUE(serialgatt::checkId2Data(Bytes{0x01, 0x02, 0x03}));
  EXPECT_FALSE(serialgatt::checkId2Data(Bytes{0x01, 0x02, 0x04}));
  EXPECT_FALSE(serialgatt::checkId2Data(Bytes{}));
}

TEST(SerialGattChecks, Conversions) {
  EXPECT_EQ(serialgatt::bytesToHexString(Bytes{0x00, 0xAB, 0x7f}), "00ab7f");
  EXPECT_EQ(serialgatt::hexStringToBytes("00aB7F"), (Bytes{0x00, 0xAB, 0x7F}));
  // An unpaired last digit is dropped. In the next case decoding stops at the first pair that
  // isn't hex, so the valid 11 after it is not reached.
  EXPECT_EQ(serialgatt::hexStringToBytes("0a1"), (Bytes{0x0A}));
  EXPECT_EQ(serialgatt::hexStringToBytes("0aZZ11"), (Bytes{0x0A}));
  EXPECT_EQ(serialgatt::swap(0x1234), 0x3412);
  EXPECT_EQ(SerialGATT::UUIDToString(std::nullopt), "NULL");
  EXPECT_EQ(SerialGATT::compareCBUUIDUUID2(platform::ble::uart::kService, platform::ble::uart::kService), 1);
  EXPECT_EQ(SerialGATT::compareCBUUIDUUID2(platform::ble::uart::kService,
                                           platform::ble::uart::kWriteCharacteristic), 0);
}

TEST(SerialGattChecks, XmlFormOfACard) {
  auto card = sim::serialgatt::defaultCard();
  card.name = "A<&>B";  // markup in a field stays text
  const auto info = serialgatt::cardReplyId2Info(sim::serialgatt::cardReadReply(card));
  ASSERT_TRUE(info);
  const std::string xml = serialgatt::createId2infoXML(*info);
  // Searching for a fragment leaves the rest of the document free to change. The escaped name
  // shows that field text can't open or close an element.
  EXPECT_NE(xml.find("<Result><ResultFlag>0</ResultFlag><ResultContent><PartyName>A&lt;&amp;&gt;B"),
            std::string::npos) << xml;
  // The XML carries the sex and nation as codes, not as names.
  EXPECT_NE(xml.find("<Gender>2</Gender><Nation>01</Nation><BornDay>19900101</BornDay>"), std::string::npos);
  EXPECT_NE(xml.find("<EffDate>20200101</EffDate><ExpDate>20400101</ExpDate>"), std::string::npos);
  // The optional's value is const, so the flag is cleared on a copy. Without the flag the XML is
  // an empty string, not an empty Result element.
  records::Id2Info clear = *info;
  clear.decoded = false;
  EXPECT_EQ(serialgatt::createId2infoXML(clear), "");
}

TEST(SerialGattChecks, Id2InfoPortraitFieldStartsOneByteEarly) {
  const Bytes reply = sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard());
  const auto info = serialgatt::cardReplyId2Info(reply);
  ASSERT_TRUE(info);
  // In this reply the text starts at offset 29, so its last byte is at 29 + 255 = 284. The
  // portrait field starts on that same byte, and the photo itself begins at 285.
  EXPECT_TRUE(std::equal(info->text.begin(), info->text.end(), reply.begin() + 29));
  EXPECT_EQ(info->portrait[0], reply[284]);   // last byte of id2Txt
  EXPECT_EQ(info->portrait[1], 0x57);         // the portrait record's "W"
  EXPECT_TRUE(std::equal(info->portrait.begin(), info->portrait.end(), reply.begin() + 284));
}

}  // namespace

