// Reader command requests and reply parsers of the DC adapter.
#include <gtest/gtest.h>

#include "SYDIDCardReader/dc_replies.h"
#include "dc_test_support.h"
#include "records/security_module_response.h"
#include "records/id2txt.h"

namespace {

using dcreply::Outcome;

// The length field has its low byte first and counts what follows it up to, but not including, the
// closing 06. The handshake has 00 00 01, one data byte and two check bytes, so 6; the ICCID
// request has no data, so 5.
TEST(DcSimRequests, FramesAndDataBytes) {
  DCProtocol p;
  // The handshake and ICCID requests as the reader sees them.
  EXPECT_EQ(p.encodeEncryModuleFunc(dcreply::handshakeData(), 0, 0, 1),
            hexBytes("5555555555555555 04 0600 00 00 01 53 46D4 06"));
  EXPECT_EQ(p.encodeEncryModuleFunc({}, 0, 3, 0x0F), hexBytes("5555555555555555 04 0500 00 03 0F EB87 06"));
  EXPECT_EQ(dcreply::checkSimData(), Bytes{0x00});
  // n IMSI n IMSI.
  const std::string imsi = "460001234567890";
  Bytes expected{15};
  expected.insert(expected.end(), imsi.begin(), imsi.end());
  expected.push_back(15);
  expected.insert(expected.end(), imsi.begin(), imsi.end());
  EXPECT_EQ(dcreply::writeImsiData(imsi), expected);
  // u16 LE length, then the number: 14 characters give 14 00.
  const std::string sms = "+8613800000000";
  Bytes sexp{14, 0};
  sexp.insert(sexp.end(), sms.begin(), sms.end());
  EXPECT_EQ(dcreply::writeSmsData(sms), sexp);
  // A length that would wrap is refused.
  EXPECT_FALSE(dcreply::writeImsiData(std::string(256, '1')).has_value());
  // 255 is the largest count one byte can hold; 256 would be written as 0.
  EXPECT_TRUE(dcreply::writeImsiData(std::string(255, '1')).has_value());
}

// payload is hex text for hexBytes. result is compared only where notify is true and code only
// where errorText is set, so the other rows hold fillers there.
struct ReplyCase {
  const char* name;
  std::uint8_t module, func;
  const char* payload;
  bool notify;
  DCResult result;
  const char* errorText;  // nullptr: no error
  int code;
  Outcome::Handshake hs;
};

TEST(DcReplyParsers, Table) {
  const auto keep = Outcome::Handshake::Keep;
  // The ICCID row 00 04 38393836 reads as status 0, four characters, "8986"; a length of 0, or of
  // 5 over those four bytes, fails. The check replies notify even on failure: -1 for a bad status
  // or a missing flag, 0 for a zero flag and 1 for other flags. Device info skips three bytes and
  // turns the next eight into lower-case hex, but the short row shows that the bytes after those
  // eight must be there too.
  const ReplyCase cases[] = {
      {"handshake ok", 0, 1, "00", true, std::monostate{}, nullptr, 0, Outcome::Handshake::Set},
      {"handshake refused", 0, 1, "01", false, std::monostate{}, "握手失败", -200, Outcome::Handshake::Clear},
      {"handshake empty", 0, 1, "", false, std::monostate{}, "握手失败", -200, Outcome::Handshake::Clear},
      {"iccid", 3, 0x0F, "00 04 38393836", true, std::string("8986"), nullptr, 0, keep},
      {"iccid failure status", 3, 0x0F, "01 04 38393836", false, std::monostate{}, "获取ICCID错误", -200, keep},
      {"iccid length 0", 3, 0x0F, "00 00", false, std::monostate{}, "获取ICCID错误", -200, keep},
      {"iccid length past payload", 3, 0x0F, "00 05 38393836", false, std::monostate{}, "获取ICCID错误", -200, keep},
      {"iccid without length", 3, 0x0F, "00", false, std::monostate{}, "获取ICCID错误", -200, keep},
      {"iccid empty", 3, 0x0F, "", false, std::monostate{}, "获取ICCID错误", -200, keep},
      {"check blank", 3, 0x0A, "00 00", true, 0L, nullptr, 0, keep},
      {"check written", 3, 0x0A, "00 01", true, 1L, nullptr, 0, keep},
      {"check written other flag", 3, 0x0A, "00 7F", true, 1L, nullptr, 0, keep},
      {"check failure status", 3, 0x0A, "01 00", true, -1L, nullptr, 0, keep},
      {"check without flag", 3, 0x0A, "00", true, -1L, nullptr, 0, keep},
      {"check empty", 3, 0x0A, "", true, -1L, nullptr, 0, keep},
      {"imsi ok", 3, 0x0B, "00", true, 1L, nullptr, 0, keep},
      {"imsi failed", 3, 0x0B, "02", true, 0L, nullptr, 0, keep},
      {"imsi empty", 3, 0x0B, "", true, 0L, nullptr, 0, keep},
      {"sms ok", 3, 0x0C, "00", true, 1L, nullptr, 0, keep},
      {"sms failed", 3, 0x0C, "09", true, 0L, nullptr, 0, keep},
      {"sms empty", 3, 0x0C, "", true, 0L, nullptr, 0, keep},
      {"devinfo", 0, 2, "000000 0123456789ABCDEF 0000000000000000", true, std::string("0123456789abcdef"), nullptr, 0, keep},
      {"devinfo short", 0, 2, "000000 0123456789ABCDEF 00", false, std::monostate{}, "获取信息失败失败", -200, Outcome::Handshake::Clear},
      {"devinfo empty", 0, 2, "", false, std::monostate{}, "获取信息失败失败", -200, Outcome::Handshake::Clear},
      {"print", 6, 0x0B, "00", false, std::monostate{}, "打印出错", -300, keep},
      {"no parser", 5, 5, "01", false, std::monostate{}, nullptr, 0, keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = dcreply::parseReply(c.module, c.func, hexBytes(c.payload));
    EXPECT_EQ(o.notify, c.notify);
    if (c.notify) EXPECT_EQ(o.result, c.result);
    ASSERT_EQ(o.error.has_value(), c.errorText != nullptr);
    if (c.errorText) {
      EXPECT_EQ(o.error->domain, c.errorText);
      EXPECT_EQ(o.error->code, c.code);
    }
    EXPECT_EQ(o.handshake, c.hs);
  }
}

records::Id2Txt demoCard() {
  records::Id2Txt t{.name = "张三", .sexCode = "1", .nationCode = "01", .birthYear = "1990",
                    .birthMonth = "01", .birthDay = "02", .address = "某省某市某路1号",
                    .idNumber = "110101199001020011", .authority = "某市公安局", .validFrom = "20200101",
                    .validTo = "20300101"};
  return t;
}

// The reader-decoded reply: status, preamble, length n, three status bytes,
// text length t, photo length p, the body, the check byte over the length
// field and everything after it.
Bytes readerCardPayload(std::uint16_t t, std::uint16_t ph, const Bytes& body) {
  // t and ph are written as given, without being held against the body, so a caller can state
  // lengths the body does not meet while n and the check byte stay right.
  Bytes r{0x00, 0xAA, 0xAA, 0xAA, 0x96, 0x69};
  // n counts the status bytes, both length fields, the body and the check byte: a body of 1290
  // bytes gives 1298, written high byte first as 05 12.
  const std::size_t n = 3 + 4 + body.size() + 1;
  r.push_back(static_cast<std::uint8_t>(n >> 8));
  r.push_back(static_cast<std::uint8_t>(n));
  r.insert(r.end(), {0x00, 0x00, 0x90});
  r.insert(r.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t),
                     static_cast<std::uint8_t>(ph >> 8), static_cast<std::uint8_t>(ph)});
  r.insert(r.end(), body.begin(), body.end());
  // The span starts at the length field and takes its 2 bytes plus the n - 1 before the check
  // byte, hence n + 1, which is exactly where r ends at this point.
  r.push_back(records::xorCheckByte(std::span(r).subspan(6, n + 1)));
  return r;
}

TEST(DcReplyParsers, ReaderDecodedCard) {
  Bytes photo(1024);
  // Steps of 7 run through all 256 byte values before repeating, so a photo cut out at a slightly
  // wrong offset does not compare equal.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The text fields (220 bytes), the model bytes, 36 skipped bytes, the photo.
  Bytes text = records::buildId2Txt(demoCard());
  // The cut makes room for the model bytes at 220; with 10 of them and 36 skipped, the photo
  // starts at body byte 266, which is payload byte 281.
  text.resize(220);
  Bytes body = text;
  const std::string model = "RUVMODEL01";
  body.insert(body.end(), model.begin(), model.end());
  body.insert(body.end(), 36, 0x20);
  body.insert(body.end(), photo.begin(), photo.end());
  Bytes payload = readerCardPayload(256, 1024, body);
  Outcome o = dcreply::recvReadIdCard(payload);
  ASSERT_FALSE(o.error.has_value());
  const auto& info = std::get<IdCardInformation>(o.result);
  EXPECT_EQ(info.name, "张三");
  EXPECT_EQ(info.sex, "男");
  EXPECT_EQ(info.nation, "汉族");
  EXPECT_EQ(info.ident, "110101199001020011");
  EXPECT_EQ(info.effectiveDate, "2020010120300101");
  EXPECT_EQ(info.devModelId, model);
  EXPECT_EQ(info.picBuffer, photo);

  // No text: the photo starts at byte 15.
  const Bytes small(photo.begin(), photo.begin() + 40);
  const Outcome noText = dcreply::recvReadIdCard(readerCardPayload(0, 40, small));
  ASSERT_FALSE(noText.error.has_value());
  EXPECT_EQ(std::get<IdCardInformation>(noText.result).picBuffer, small);
  // A photo that would run past the checked response fails, never read past it.
  const Bytes cut(body.begin(), body.end() - 1);
  // The helper recomputes n and the check byte, so these two fail on bounds alone: 1023 photo
  // bytes where 1024 are stated, and then 265 bytes where 266 must come before even an empty
  // photo.
  EXPECT_EQ(dcreply::recvReadIdCard(readerCardPayload(256, 1024, cut)).error->domain, "证件解析失败");
  EXPECT_EQ(dcreply::recvReadIdCard(readerCardPayload(256, 0, Bytes(body.begin(), body.begin() + 265))).error->domain,
            "证件解析失败");

  // Corrupt check byte, no card, failure status, and every cut of the reply:
  // each a failure, none read past the end.
  Bytes bad = payload;
  bad[100] ^= 1;
  EXPECT_EQ(dcreply::recvReadIdCard(bad).error->domain, "证件解析失败");
  Bytes noCard{0x00};
  const Bytes nc = records::buildNoCardSecurityModuleResponse();
  noCard.insert(noCard.end(), nc.begin(), nc.end());
  EXPECT_EQ(dcreply::recvReadIdCard(noCard).error->domain, "没有放入证件");
  payload[0] = 1;
  EXPECT_EQ(dcreply::recvReadIdCard(payload).error->code, -300);
  // The status byte is put back before the cuts so that they fail for their length and not for
  // their status.
  payload[0] = 0;
  // The prefixes are 0, 37, 74 and so on up to 1295 of the 1306 bytes; the whole reply is never
  // among them.
  for (std::size_t n = 0; n < payload.size(); n += 37) {
    EXPECT_TRUE(dcreply::recvReadIdCard(std::span(payload).first(n)).error.has_value()) << n;
  }
}

}  // namespace
