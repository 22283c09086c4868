// What the driver writes to a blank SIM card: the builders against fixed
// examples, the fixed SMS-centre script as written, the SIM Toolkit pieces,
// and the one check of page values every SIM write runs first.
#include <gtest/gtest.h>

#include <string>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/sim_card/sim_card_dialogues.h"

namespace sr {
namespace {

// The fixed script as the card-write documentation gives it; "%@" stands for
// the SMS-centre address.
const std::string kFixedScript =
    "!A0A40000023F00,S,,9FXX!A0A40000027F10,S,,9FXX!A0A40000026F42,S,,9FXX!"
    "A0DC010428FFFFFFFFFFFFFFFFFFFFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFF%@FFFFFFFFFFFF,S,,9000";

TEST(SrSimBuilders, ImsiFileContentOfTheExample) {
  EXPECT_EQ(imsiFileContent("001012468013579"), "080910104286105397");
  EXPECT_EQ(imsiWriteApdu("001012468013579"), "A0F4000012080910104286105397080910104286105397");
}

TEST(SrSimBuilders, SmsCentreAddressAndRecords) {
  // 13800100500 is the centre inside the toolkit header (06 08 91 68 31 ...).
  const auto address = smsCentreAddress("13800100500");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "0891683108100005F0");
  EXPECT_NE(std::string(stk::kDownloadHeader).find(*address), std::string::npos);

  const auto record = smsParameterRecord("13800100500");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 80u);
  EXPECT_EQ(record->substr(0, 24), std::string(24, 'F'));
  EXPECT_EQ(record->substr(24, 2), "FD");
  EXPECT_EQ(record->substr(26, 24), std::string(24, 'F'));
  EXPECT_EQ(record->substr(50, 18), *address);
  EXPECT_EQ(record->substr(68), std::string(12, 'F'));

  std::string expected = kFixedScript;
  expected.replace(expected.find("%@"), 2, *address);
  EXPECT_EQ(smsCentreScript("13800100500"), expected);
  // The script's last APDU is the 90-character update the read-back compares.
  const std::string last = expected.substr(expected.rfind('!') + 1, 90);
  EXPECT_EQ(last, std::string(apdu::kUpdateSmspHeader) + *record);
}

TEST(SrSimBuilders, MsisdnRecord) {
  const auto record = msisdnRecord("13912345678");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, std::string(28, 'F') + "089168" + "3119325476F8" + std::string(10, 'F'));
  EXPECT_EQ(record->size(), 56u);
  EXPECT_FALSE(msisdnRecord(""));  // the empty MSISDN writes no record
}

TEST(SrSimBuilders, SwapPairsKeepsAnOddLastCharacter) {
  EXPECT_EQ(swapPairs("809001"), "080910");
  EXPECT_EQ(swapPairs("12345"), "21435");
  EXPECT_EQ(swapPairs(""), "");
}

// Values that would add script entries or misalign the pairs never reach a
// builder's output.
TEST(SrSimBuilders, BadValuesBuildNothing) {
  const char* badImsi[] = {"",
                           "00101246801357",
                           "0010124680135790",
                           "00101246801357a",
                           "0010124680135,9",
                           "00101246801!579",
                           "001012468 13579",
                           "\xef\xbc\x90\x30\x31\x30\x31\x32\x34\x36\x38\x30\x31\x33\x35\x37"};
  for (const char* v : badImsi) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(imsiFileContent(v));
    EXPECT_FALSE(imsiWriteApdu(v));
  }
  const char* badNumber[] = {"", "1380010050", "138001005000", "1380010050!", "13800,00500", "1380O100500"};
  for (const char* v : badNumber) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(smsCentreAddress(v));
    EXPECT_FALSE(smsParameterRecord(v));
    EXPECT_FALSE(smsCentreScript(v));
    EXPECT_FALSE(msisdnRecord(v));
  }
}

TEST(SrSimParams, PageValuesByTextOrDecimalInteger) {
  using J = nlohmann::json;
  struct Case {
    SimParam kind;
    J value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {SimParam::Imsi, "460001234567890", "460001234567890"},
      {SimParam::Imsi, 460001234567890LL, "460001234567890"},
      {SimParam::Imsi, 460001234567890ULL, "460001234567890"},
      {SimParam::Imsi, 1012468013579LL, std::nullopt},  // 001012468013579 as a number loses its zeros
      {SimParam::Imsi, -46000123456789LL, std::nullopt},
      {SimParam::Imsi, 460001234567890.0, std::nullopt},
      {SimParam::Imsi, true, std::nullopt},
      {SimParam::Imsi, J(), std::nullopt},
      {SimParam::Imsi, J::array({"460001234567890"}), std::nullopt},
      {SimParam::SmsCentre, "13800100500", "13800100500"},
      {SimParam::SmsCentre, 13800100500LL, "13800100500"},
      {SimParam::SmsCentre, "13800100500FFFFFFFFFFFF,S,,9000!A0DC", std::nullopt},
      {SimParam::Msisdn, "", ""},
      {SimParam::Msisdn, "13912345678", "13912345678"},
      {SimParam::Msisdn, "1391234567", std::nullopt},
      {SimParam::Msisdn, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(simParamText(c.kind, &c.value), c.expected);
  }
  EXPECT_FALSE(simParamText(SimParam::Msisdn, nullptr));  // absent
}

TEST(SrSimParams, OperationChecksNameTheFirstBadValue) {
  const std::string imsi = "460001234567890", sms = "13800100500";
  EXPECT_EQ(writeSimCardParamCheck(imsi, sms), 0);
  EXPECT_EQ(writeSimCardParamCheck(imsi, std::nullopt), -1);
  EXPECT_EQ(writeSimCardParamCheck("bad", "bad"), -1);  // the SMS centre is written first
  EXPECT_EQ(writeSimCardParamCheck(std::nullopt, sms), -2);

  EXPECT_EQ(insertCardParamCheck(imsi, ""), std::nullopt);
  EXPECT_EQ(insertCardParamCheck(imsi, "13912345678"), std::nullopt);
  EXPECT_EQ(insertCardParamCheck("46000123456789", "13912345678"), "-1");
  EXPECT_EQ(insertCardParamCheck(imsi, std::nullopt), "-13");
  EXPECT_EQ(insertCardParamCheck(imsi, "139123456"), "-13");
}

TEST(SrSimToolkit, PayloadEnvelopeFetchAndResult) {
  const std::string userData(230, 'a');
  EXPECT_EQ(stkDownloadPayload(userData), std::string(stk::kDownloadHeader) + userData);
  EXPECT_EQ(std::string(stk::kDownloadHeader).size(), 72u);  // 36 bytes
  EXPECT_EQ(stkDownloadPayload("0102"), "0102");
  EXPECT_EQ(stkEnvelopeApdu("0102"), "a0c20000970102");  // still announces 151 bytes
  EXPECT_EQ(stkFetchApdu(0x13), "a012000013");
  // Header and "9000" removed (the header only in its upper-case form), "30" in front.
  EXPECT_EQ(stkResultText("D0118103012181820281028D06043031329000"), "303132");
  EXPECT_EQ(stkResultText("d0118103012181820281028d06043031329000"), "30d0118103012181820281028d0604303132");
  // One pass: pieces that meet after a removal stay.
  EXPECT_EQ(stkResultText("99000000"), "30" "9000");
}

TEST(SrFacadeValues, VoltageAndVersion) {
  EXPECT_EQ(voltageResult(false, 0.5), -1.0f);
  EXPECT_EQ(voltageResult(true, 0.0), 0.0f);
  EXPECT_EQ(voltageResult(true, 1.0), 1.0f);
  EXPECT_EQ(voltageResult(true, 0.25), 0.25f);
  EXPECT_EQ(voltageResult(true, 1.0001), -2.0f);
  EXPECT_EQ(voltageResult(true, -0.1), -2.0f);
  EXPECT_EQ(voltageResult(true, std::nan("")), -2.0f);
  EXPECT_EQ(sdkVersionText(), "3.4");
}

}  // namespace
}  // namespace sr
