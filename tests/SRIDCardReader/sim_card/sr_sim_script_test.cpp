// The script runner, the two fixed writes and the card dialogues against the
// simulated SIM card, read back through the card's own decoder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/sim_card/sim_card_dialogues.h"
#include "SRIDCardReader/sim_card/sim_card_reader.h"
#include "sim/sr/sim_card.h"
#include "sim_card_transmitter.h"

namespace sr {
namespace {

using sim::sr::SimCard;
using sim::sr::SimCardFaults;
using sim::sr::SimCardSpec;
using Outcome = SimCardReader::ScriptRun::Outcome;

constexpr const char* kImsi = "460001234567890";
constexpr const char* kSms = "13800100500";
constexpr const char* kMsisdn = "13912345678";

class SimCardFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(sim::sr::defaultSimCard()); }

  void start(const SimCardSpec& spec) {
    card = std::make_unique<SimCard>(spec);
    transmitter = std::make_shared<test::SimCardTransmitter>(*card);
    card->powerOn();
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& e : card->apduLog()) out.push_back(e.apdu);
    return out;
  }

  std::unique_ptr<SimCard> card;
  std::shared_ptr<test::SimCardTransmitter> transmitter;
  SimCardReader reader;
};

TEST_F(SimCardFixture, FixedWritesPersonaliseABlankCard) {
  EXPECT_EQ(reader.writeSMSReader(kSms, transmitter), SimCardReader::kWritten);
  EXPECT_EQ(reader.writeIMSIReader(kImsi, transmitter), SimCardReader::kWritten);
  const auto d = card->decode();
  EXPECT_EQ(d.iccid, "89990000000000012345");
  EXPECT_EQ(d.imsi, kImsi);
  EXPECT_EQ(d.imsiUsim, kImsi);
  EXPECT_EQ(d.smsCentre, kSms);
  EXPECT_FALSE(d.blank);
  EXPECT_TRUE(card->violations().empty());

  // Read back through the driver's own dialogues.
  const auto q = queryImsi(*transmitter, true);
  EXPECT_EQ(q.code, "-1");
  EXPECT_EQ(q.imsi, kImsi);
  EXPECT_EQ(readCardMSGNumberDialogue(*transmitter).text, kSms);
  // An issued card refuses a second IMSI write.
  EXPECT_EQ(reader.writeIMSIReader("460009999999999", transmitter), SimCardReader::kRefused);
  EXPECT_EQ(card->decode().imsi, kImsi);
}

TEST_F(SimCardFixture, FixedWritesFailures) {
  EXPECT_EQ(reader.writeIMSIReader(kImsi, nullptr), SimCardReader::kNoReader);
  EXPECT_EQ(reader.writeSMSReader(kSms, nullptr), SimCardReader::kNoReader);

  // The exchange fails at the first command: 3, the write itself never sent.
  card->remove();
  EXPECT_EQ(reader.writeIMSIReader(kImsi, transmitter), SimCardReader::kNoReply);
  EXPECT_EQ(sent(), std::vector<std::string>{"A0A40000023F00"});

  // SELECT answered "9000": the "9FXX" step fails, nothing written.
  SimCardSpec spec = sim::sr::defaultSimCard();
  spec.faults.selectAnswers9000 = true;
  start(spec);
  EXPECT_EQ(reader.writeSMSReader(kSms, transmitter), SimCardReader::kRefused);
  EXPECT_EQ(card->decode().smsCentre, "");

  // Writes refused: both answer 0 and the files stay as they were.
  spec = sim::sr::defaultSimCard();
  spec.faults.writeRefused = true;
  start(spec);
  EXPECT_EQ(reader.writeSMSReader(kSms, transmitter), SimCardReader::kRefused);
  EXPECT_EQ(reader.writeIMSIReader(kImsi, transmitter), SimCardReader::kRefused);
  EXPECT_TRUE(card->decode().blank);
  EXPECT_EQ(card->decode().smsCentre, "");
}

// A bad page value is refused before any APDU: the card's log stays empty.
TEST_F(SimCardFixture, BadValuesSendNothing) {
  const char* values[] = {"", "4600012345678", "46000123456789012", "4600012345,7890", "460001234!67890",
                          "1380010050!", "13800100500,S,,9000!A0DC010428FF", "1380010050 "};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(reader.writeIMSIReader(v, transmitter), SimCardReader::kRefused);
    EXPECT_EQ(reader.writeSMSReader(v, transmitter), SimCardReader::kRefused);
    const auto out = personaliseCard(*transmitter, "", "89990000000000012345", v, std::string(v));
    EXPECT_TRUE(out.code == "-1" || out.code == "-13") << out.code;
  }
  EXPECT_EQ(card->apduCount(), 0u);
  EXPECT_TRUE(card->decode().blank);
}

TEST_F(SimCardFixture, ScriptRunnerSteps) {
  struct Case {
    const char* script;
    Outcome outcome;
    std::size_t apdus;
  };
  const Case cases[] = {
      {"", Outcome::Passed, 0},
      {"no entries here", Outcome::Passed, 0},
      {"!A0A40000023F00,S,,9FXX", Outcome::Passed, 1},
      {"ignored!A0A40000023F00,S,,9F XX!A0A40000027F10,S,,9FXX", Outcome::Passed, 2},
      {"!A0A40000023F00,,9FXX", Outcome::Malformed, 0},       // no flag: no "," before ",,"
      {"!A0A40000023F00,S,9FXX", Outcome::Malformed, 0},      // no ",,"
      {"!A0A40000023F00,S,,9FXX!", Outcome::Malformed, 1},    // an empty last entry
      {"!A0A40000023F00,S,,9f16", Outcome::Failed, 1},        // lower-case expectation never matches
      {"!A0A40000023F00,S,,9F16!A0A4000002,S,,9FXX", Outcome::Failed, 2},
      {"!A0A40000026F07,S,,9FXX!A0A40000023F00,S,,9FXX", Outcome::Failed, 1},  // 6F07 is not under the MF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start(sim::sr::defaultSimCard());
    reader.setMyReader(transmitter);
    const auto run = reader.runScript(c.script);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(card->apduCount(), c.apdus);
  }
}

TEST_F(SimCardFixture, ScriptRunnerReportsTheFailedReplyAndLastApdu) {
  reader.setMyReader(transmitter);
  auto run = reader.runScript("!A0A40000023F00,S,,9FXX!A0A40000026F07,S,,9FXX");
  EXPECT_EQ(run.outcome, Outcome::Failed);
  EXPECT_EQ(run.failedReply, "9404");  // 6F07 is not under the MF
  run = reader.runScript("!A0A40000023F00,S,,9F16!A0A40000027F20,S,,9F16");
  EXPECT_EQ(run.outcome, Outcome::Passed);
  EXPECT_EQ(run.lastApdu, "A0A40000027F20");
  // A text that gives no bytes is not sent; its reply is "".
  run = reader.runScript("!A0A4000002ZZ,S,,9000");
  EXPECT_EQ(run.outcome, Outcome::Failed);
  EXPECT_EQ(run.failedReply, "");
  EXPECT_EQ(card->apduCount(), 4u);
}

TEST_F(SimCardFixture, IccidAndImsiQueries) {
  EXPECT_EQ(queryUsimNo(*transmitter), "89990000000000012345");
  auto q = queryImsi(*transmitter, true);
  EXPECT_EQ(q.code, "0");
  EXPECT_EQ(q.imsi, std::string(15, 'F'));

  struct Case {
    const char* name;
    SimCardSpec spec;
    bool second;
    const char* code;
  };
  SimCardSpec padded = sim::sr::defaultSimCard();
  padded.iccid = "8999000000000001234";
  start(padded);
  EXPECT_EQ(queryUsimNo(*transmitter), "8999000000000001234f");

  SimCardSpec issued = sim::sr::defaultSimCard();
  issued.imsi = kImsi;
  SimCardSpec noUsim = sim::sr::defaultSimCard();
  noUsim.usimDirectory = false;
  SimCardSpec shortRead = sim::sr::defaultSimCard();
  shortRead.faults.shortImsiRead = true;
  const Case cases[] = {
      {"blank, first check", sim::sr::defaultSimCard(), false, "0"},
      {"issued", issued, true, "-1"},
      {"no 7FF0: the second check reads nothing", noUsim, true, "-2"},
      {"no 7FF0, first check only", noUsim, false, "0"},
      {"short IMSI read", shortRead, false, "-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.spec);
    EXPECT_EQ(queryImsi(*transmitter, c.second).code, c.code);
  }
  card->remove();
  EXPECT_EQ(queryUsimNo(*transmitter), "-1");
  EXPECT_EQ(queryImsi(*transmitter, false).code, "-2");
}

TEST_F(SimCardFixture, PersonaliseWritesAndVerifies) {
  const std::string script = *smsCentreScript(kSms);
  auto out = personaliseCard(*transmitter, script, "89990000000000012345", kImsi, kMsisdn);
  EXPECT_EQ(out.code, "0");
  EXPECT_TRUE(out.powerOff);
  auto d = card->decode();
  EXPECT_EQ(d.imsi, kImsi);
  EXPECT_EQ(d.imsiUsim, kImsi);
  EXPECT_EQ(d.smsCentre, kSms);
  EXPECT_EQ(d.msisdn, kMsisdn);
  EXPECT_EQ(readPhoneNumberDialogue(*transmitter).text, kMsisdn);
  EXPECT_EQ(readCardMSGNumberDialogue(*transmitter).text, kSms);

  // Another card in the slot: "-2" before anything is written.
  start(sim::sr::defaultSimCard());
  out = personaliseCard(*transmitter, script, "89990000000000099999", kImsi, kMsisdn);
  EXPECT_EQ(out.code, "-2");
  EXPECT_TRUE(card->decode().blank);

  // No MSISDN: IMSI written, "0", no read-back, the card stays powered.
  start(sim::sr::defaultSimCard());
  out = personaliseCard(*transmitter, script, "89990000000000012345", kImsi, "");
  EXPECT_EQ(out.code, "0");
  EXPECT_FALSE(out.powerOff);
  EXPECT_EQ(card->decode().imsi, kImsi);
  EXPECT_EQ(card->decode().msisdn, "");
  EXPECT_EQ(sent().back(), *imsiWriteApdu(kImsi));

  // A script whose last entry is not the SMS-parameter update: all written, then "-12".
  start(sim::sr::defaultSimCard());
  out = personaliseCard(*transmitter, "!A0A40000023F00,S,,9FXX", "89990000000000012345", kImsi, kMsisdn);
  EXPECT_EQ(out.code, "-12");
  EXPECT_EQ(card->decode().msisdn, kMsisdn);

  // An absent script passes with no step and also ends in "-12".
  start(sim::sr::defaultSimCard());
  EXPECT_EQ(personaliseCard(*transmitter, "", "89990000000000012345", kImsi, kMsisdn).code, "-12");

  // A failed step's reply is the result; a malformed entry "-1".
  start(sim::sr::defaultSimCard());
  EXPECT_EQ(personaliseCard(*transmitter, "!A0A40000026F42,S,,9FXX", "89990000000000012345", kImsi, "").code, "9404");
  EXPECT_EQ(personaliseCard(*transmitter, "!A0A4,9FXX", "89990000000000012345", kImsi, "").code, "-1");

  // The card refuses the IMSI write: "-6".
  SimCardSpec issued = sim::sr::defaultSimCard();
  issued.imsi = "460009999999999";
  start(issued);
  EXPECT_EQ(personaliseCard(*transmitter, script, "89990000000000012345", kImsi, kMsisdn).code, "-6");
}

TEST_F(SimCardFixture, SerialAndIccidFileReads) {
  auto sn = readMobileCardSNDialogue(*transmitter);
  EXPECT_EQ(sn.code, "1");
  EXPECT_EQ(sn.text, "A1B2C3D4E5F600000001");
  auto kx = readMobileCardSNKxDialogue(*transmitter);
  EXPECT_EQ(kx.code, "1");
  EXPECT_EQ(kx.text, "A1B2C3D4E5F60000");
  auto info = readMobileCardInfoDialogue(*transmitter);
  EXPECT_EQ(info.text, "98990000000000103254");  // file order, not swapped
  // A blank card's records are FF: the SMS centre reads as F digits, the
  // phone number's read passes its status checks.
  EXPECT_EQ(readCardMSGNumberDialogue(*transmitter).code, "1");
  card->remove();
  for (const auto& r : {readMobileCardSNDialogue(*transmitter), readMobileCardSNKxDialogue(*transmitter),
                        readMobileCardInfoDialogue(*transmitter), readCardMSGNumberDialogue(*transmitter),
                        readPhoneNumberDialogue(*transmitter)}) {
    EXPECT_EQ(r.code, "-1");
    EXPECT_EQ(r.text, "");
  }
}

TEST_F(SimCardFixture, ToolkitWriteEndsInDisplayText) {
  const std::string userData = std::string("73") + std::string(228, '0');
  auto out = writeMobileCardDialogue(*transmitter, userData);
  EXPECT_EQ(out.code, "1");
  // The header is removed only in upper case, so the lower-case reply keeps it.
  EXPECT_EQ(out.text, "30d0118103012181820281028d06043030303030");
  EXPECT_EQ(card->lastDownload(), std::string(stk::kDownloadHeader) + userData);
  const auto log = sent();
  ASSERT_EQ(log.size(), 9u);  // profile, 3 responses, 2 fetches in between, envelope, fetch
  EXPECT_EQ(log[0], "A010000015FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(log[7].substr(0, 10), "A0C2000097");
  EXPECT_EQ(log[8], "A012000013");
  EXPECT_TRUE(card->violations().empty());
}

TEST_F(SimCardFixture, ToolkitWriteFailures) {
  // Any other length: the payload goes as it is, the card finds the length wrong.
  EXPECT_EQ(writeMobileCardDialogue(*transmitter, "0102").code, "-5");
  EXPECT_FALSE(card->violations().empty());

  // A profile answered "9000": no terminal response, the download follows.
  SimCardSpec spec = sim::sr::defaultSimCard();
  spec.faults.statusApdu = "A010";
  spec.faults.statusWord = "9000";
  start(spec);
  EXPECT_EQ(writeMobileCardDialogue(*transmitter, std::string(230, '0')).code, "1");
  EXPECT_EQ(sent().size(), 3u);

  // A sequence that ends without "9000": no ENVELOPE, "-1".
  spec.faults.statusApdu = "A014";
  spec.faults.statusWord = "6F00";
  start(spec);
  auto out = writeMobileCardDialogue(*transmitter, std::string(230, '0'));
  EXPECT_EQ(out.code, "-1");
  for (const auto& a : sent()) EXPECT_NE(a.substr(0, 4), "A0C2");

  // An ENVELOPE reply under 4 characters: "-5" without a FETCH.
  spec = sim::sr::defaultSimCard();
  spec.faults.removedAfter = 7;  // profile, responses and fetches answered, then gone
  start(spec);
  out = writeMobileCardDialogue(*transmitter, std::string(230, '0'));
  EXPECT_EQ(out.code, "-5");
  EXPECT_EQ(sent().back().substr(0, 4), "A0C2");
}

TEST_F(SimCardFixture, OverlongApduIsRefusedBeforeTheCard) {
  const std::string apdu = "A0DC0104FF" + std::string(2 * 289, 'F');  // 294 bytes
  EXPECT_EQ(transmitApduText(*transmitter, apdu), "");
  EXPECT_EQ(card->apduCount(), 0u);
}

}  // namespace
}  // namespace sr

namespace sr {
namespace {

// The shape of the session driver's exchange: APDU in, reply buffer and
// length out, 0 on success; -3 for an APDU over 293 bytes, nothing sent.
struct FakeDriver {
  int cardTransmitApdulenResponseReslen(const std::uint8_t* apdu, std::int32_t apdulen,
                                        std::span<std::uint8_t> response, std::int32_t* reslen) {
    ++calls;
    if (apdulen > 293) return -3;
    Bytes reply(apdu, apdu + apdulen);  // echoes the APDU, then 90 00
    reply.push_back(0x90);
    reply.push_back(0x00);
    if (reply.size() > response.size()) return -3;
    std::copy(reply.begin(), reply.end(), response.begin());
    *reslen = static_cast<std::int32_t>(reply.size());
    return 0;
  }
  int calls = 0;
};

TEST(SrDriverTransmitter, AdaptsTheDriversExchange) {
  FakeDriver driver;
  DriverTransmitter<FakeDriver> t(driver);
  EXPECT_EQ(transmitApduText(t, "A0B0000009"), "a0b00000099000");
  EXPECT_EQ(transmitApduText(t, "A0DC0104FF" + std::string(2 * 289, 'F')), "");
  EXPECT_EQ(transmitApduText(t, "A0B000000"), "");  // odd length: not sent
  EXPECT_EQ(driver.calls, 2);
}

}  // namespace
}  // namespace sr
