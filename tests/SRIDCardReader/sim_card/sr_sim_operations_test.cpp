// The facade's SIM operations as flows, against the simulated card behind a
// test slot: card states and faults by operation, the codes, the files, and
// where the card is powered off relative to the report.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/sim_card/sim_operations.h"
#include "sim/sr/sim_card.h"
#include "sim_card_transmitter.h"

namespace sr {
namespace {

using sim::sr::SimCard;
using sim::sr::SimCardFaults;
using sim::sr::SimCardSpec;

// Runs each SIM operation from opening the reader to its reported result, with a simulated card
// behind a test slot. The slot passes power and APDUs on to the card and records power events,
// open attempts and renewals; callbacks add "report" to the same event list, so the order of
// power-off and report can be compared. Tables of card states give the expected code per
// operation, and the same state can give different codes in different operations. After writes,
// the card's own decoding confirms what was stored.
constexpr const char* kIccid = "89990000000000012345";
constexpr const char* kImsi = "460001234567890";
constexpr const char* kSms = "13800100500";
constexpr const char* kMsisdn = "13912345678";

// Stands in for the reader. It and its transmitter hold only references to the card, so the card
// must outlive the calls made through them.
class TestSlot : public SimCardSlot {
 public:
  explicit TestSlot(SimCard& card) : card_(card), transmitter_(std::make_shared<test::SimCardTransmitter>(card)) {}
  bool isReaderConnected() override { return connected; }
  bool connectStatus() override { return connected; }
  int openReader() override {
    ++openCalls;
    // With opensAtCall = 1 the first attempt connects; with 0 no attempt does, and openCalls then
    // shows how often a flow retried before giving up.
    if (opensAtCall > 0 && openCalls >= opensAtCall) {
      connected = true;
      return 0;
    }
    return -1;
  }
  int cardPoweron() override {
    // Recorded before the card is asked, so a failed power-on also leaves "on" in the list; the
    // "no card" cases rely on this.
    events.push_back("on");
    return card_.powerOn() ? 0 : -3;
  }
  void cardPoweroff() override {
    events.push_back("off");
    card_.powerOff();
  }
  std::shared_ptr<CardTransmitter> transmitter() override { return transmitter_; }
  void setImsi(const std::string& imsi) override { imsi_ = imsi; }
  std::string imsi() override { return imsi_; }
  void renewIdReadCardInfo() override { ++renewals; }

  bool connected = true;
  int opensAtCall = 0;  // the call of openReader that succeeds; 0: none
  int openCalls = 0;
  int renewals = 0;
  std::vector<std::string> events;

 private:
  SimCard& card_;
  std::shared_ptr<test::SimCardTransmitter> transmitter_;
  std::string imsi_;
};

// Starts from the default blank card and applies one change. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture anything; null leaves the card as it is.
SimCardSpec cardWith(void (*edit)(SimCardSpec&)) {
  SimCardSpec s = sim::sr::defaultSimCard();
  if (edit) edit(s);
  return s;
}

// The states every table below runs through.
struct State {
  const char* name;
  SimCardSpec spec;
  bool opens = true;
};
// Both names and order matter. The tables look up their expected codes by name with at(), which
// throws for a name they lack, and other tests pick a state by index: 0 blank, 2 no 7FF0, 4 no
// card, 5 pulled out, 8 reader does not open. Add new states at the end and to every table.
std::vector<State> states() {
  return {
      {"blank", cardWith(nullptr)},
      {"issued", cardWith([](SimCardSpec& s) { s.imsi = kImsi; })},
      {"no 7FF0", cardWith([](SimCardSpec& s) { s.usimDirectory = false; })},
      {"short IMSI read", cardWith([](SimCardSpec& s) { s.faults.shortImsiRead = true; })},
      {"no card", cardWith([](SimCardSpec& s) { s.faults.noCard = true; })},
      {"pulled after 2 APDUs", cardWith([](SimCardSpec& s) { s.faults.removedAfter = 2; })},
      {"SELECT answers 9000", cardWith([](SimCardSpec& s) { s.faults.selectAnswers9000 = true; })},
      {"writes refused", cardWith([](SimCardSpec& s) { s.faults.writeRefused = true; })},
      {"reader does not open", cardWith(nullptr), false},
  };
}

// The card lives on the heap so that the slot's reference to it stays valid when the pair is
// returned or moved.
struct CardRun {
  std::unique_ptr<SimCard> card;
  std::unique_ptr<TestSlot> slot;
};
CardRun start(const State& st) {
  CardRun r;
  r.card = std::make_unique<SimCard>(st.spec);
  r.slot = std::make_unique<TestSlot>(*r.card);
  // Starting disconnected forces the flow to open the reader itself.
  r.slot->connected = false;
  r.slot->opensAtCall = st.opens ? 1 : 0;
  return r;
}

TEST(SrSimOperations, ReadSimICCIDByCardState) {
  const std::map<std::string, std::string> expected = {
      {"blank", "0"},        {"issued", "1"},          {"no 7FF0", "1"},
      {"short IMSI read", "1"}, {"no card", "-3"},     {"pulled after 2 APDUs", "-1"},
      {"SELECT answers 9000", "0"}, {"writes refused", "0"}, {"reader does not open", "-1"},
  };
  for (const auto& st : states()) {
    SCOPED_TRACE(st.name);
    CardRun r = start(st);
    std::shared_ptr<SRIDReadCardInfo> record;
    std::string code;
    readSimICCIDFlow(*r.slot, [&](auto rec, const std::string& c) {
      record = rec;
      code = c;
      // Puts the report among the power events; this flow must switch the card off before it
      // reports.
      r.slot->events.push_back("report");
    });
    EXPECT_EQ(code, expected.at(st.name));
    ASSERT_TRUE(record);
    if (code == "0" || code == "1") {
      EXPECT_EQ(record->ICCID(), kIccid);
      EXPECT_EQ(record->CARDTYPE(), code);
      // The flag runs opposite to what its name suggests: 0 for a blank card, 1 for any other.
      EXPECT_EQ(record->isWhiteCard(), code == "0" ? 0 : 1);
    } else {
      EXPECT_FALSE(record->CARDTYPE());
    }
    if (!st.opens) {
      // This flow gives up after three attempts to open, and the card is then never powered.
      EXPECT_EQ(r.slot->openCalls, 3);
      EXPECT_EQ(r.slot->events, std::vector<std::string>{"report"});
    } else {
      EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "off", "report"}));
    }
    EXPECT_TRUE(r.card->violations().empty()) << "GET RESPONSE asks the length the SELECT announced";
  }
}

TEST(SrSimOperations, ReadCardInfoByCardState) {
  const std::map<std::string, std::string> first = {
      {"blank", "0"},          {"issued", "-2"},        {"no 7FF0", "0"},
      {"short IMSI read", "-2"}, {"no card", "-3"},     {"pulled after 2 APDUs", "-1"},
      {"SELECT answers 9000", "0"}, {"writes refused", "0"}, {"reader does not open", "-1"},
  };
  for (const auto& st : states()) {
    SCOPED_TRACE(st.name);
    CardRun r = start(st);
    std::shared_ptr<SRIDReadCardInfo> record;
    // The record goes in as null; the flow creates it, stores it through the reference and returns
    // the same object.
    auto out = readCardInfoFlow(*r.slot, record, "3");
    EXPECT_EQ(out, record);
    EXPECT_EQ(out->retCode(), first.at(st.name));
    // Five attempts here, against three in the ICCID read.
    if (!st.opens) EXPECT_EQ(r.slot->openCalls, 5);
  }
  // "2" also checks 7FF0; a card without it is then not blank.
  CardRun r = start(states()[2]);
  std::shared_ptr<SRIDReadCardInfo> record;
  EXPECT_EQ(readCardInfoFlow(*r.slot, record, "2")->retCode(), "-2");
  // While connected, the record is reused as it stands: a later failure keeps the ICCID.
  auto again = readCardInfoFlow(*r.slot, record, "3");
  EXPECT_EQ(again, record);
  // The slot is still connected from the first call, so the next read fails at power-on, not at
  // opening. It replaces the code with "-3" but keeps the ICCID read earlier, so a caller must
  // check the code before using the record.
  r.card->remove();
  readCardInfoFlow(*r.slot, record, "3");
  EXPECT_EQ(record->retCode(), "-3");
  EXPECT_EQ(record->ICCID(), kIccid);
}

TEST(SrSimOperations, WriteSimCardByCardState) {
  // The code -1 covers four different states here: card pulled out, SELECT answered 9000, writes
  // refused and reader not opening. A short IMSI read does not stop this write, though mode "3" of
  // the card read reports it as -2.
  const std::map<std::string, int> expected = {
      {"blank", 0},          {"issued", -2},       {"no 7FF0", 0},
      {"short IMSI read", 0}, {"no card", -3},     {"pulled after 2 APDUs", -1},
      {"SELECT answers 9000", -1}, {"writes refused", -1}, {"reader does not open", -1},
  };
  for (const auto& st : states()) {
    SCOPED_TRACE(st.name);
    CardRun r = start(st);
    SimCardReader runner;
    // 99 is no code of the flow, so a callback that is never called makes the comparison fail.
    int result = 99;
    writeSimCardFlow(*r.slot, runner, std::string(kImsi), std::string(kSms), [&](auto rec, const std::string&) {
      result = rec->writeCardResult();
      r.slot->events.push_back("report");
    });
    EXPECT_EQ(result, expected.at(st.name));
    // The renewal happens once even when the reader never opens.
    EXPECT_EQ(r.slot->renewals, 1);
    const auto d = r.card->decode();
    if (result == 0) {
      EXPECT_EQ(d.imsi, kImsi);
      EXPECT_EQ(d.smsCentre, kSms);
    }
    if (st.spec.imsi.empty() && result != 0) EXPECT_TRUE(d.blank);  // no partial IMSI write
    if (!st.opens)
      EXPECT_EQ(r.slot->events, std::vector<std::string>{"report"});  // never powered
    else
      EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "report", "off"}));
  }
}

TEST(SrSimOperations, BadValuesNeverOpenTheReader) {
  // Absent, empty, one digit too many, a stray "!" and a stray comma. None of them is valid as an
  // IMSI or as an SMS centre, so each can be tried in either place.
  const std::optional<std::string> bad[] = {std::nullopt, "", "4600012345678901", "46000123456789!", "1380010050,"};
  for (const auto& v : bad) {
    SCOPED_TRACE(v.value_or("(absent)"));
    CardRun r = start(states()[0]);
    SimCardReader runner;
    int result = 99;
    // The codes say which value was bad: -2 for the IMSI here, -1 for the SMS centre below.
    writeSimCardFlow(*r.slot, runner, v, std::string(kSms), [&](auto rec, const std::string&) { result = rec->writeCardResult(); });
    EXPECT_EQ(result, -2);
    writeSimCardFlow(*r.slot, runner, std::string(kImsi), v, [&](auto rec, const std::string&) { result = rec->writeCardResult(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(insertCardFlow(*r.slot, *smsCentreScript(kSms), kIccid, v, std::string(kMsisdn)), "-1");
    if (v && v->empty()) {
      // This is the one value that gets through, and only as an MSISDN, so the flow really opens
      // the reader and writes the card. The lines after it put in a fresh card and reset the slot,
      // or the checks for no activity at the end of the loop would fail.
      EXPECT_EQ(insertCardFlow(*r.slot, "", kIccid, std::string(kImsi), v), "0");  // the empty MSISDN is allowed
      r.card->clearLog();
      r.card->insert(sim::sr::defaultSimCard());
      r.slot->connected = false;
      r.slot->openCalls = 0;
      r.slot->events.clear();
    } else {
      EXPECT_EQ(insertCardFlow(*r.slot, "", kIccid, std::string(kImsi), v), "-13");
    }
    // The synchronous writes answer 0 for a bad value, the same code they give for a card that is
    // already issued.
    EXPECT_EQ(writeIMSIFlow(*r.slot, runner, v), 0);
    EXPECT_EQ(writeMSGNumberFlow(*r.slot, runner, v), 0);
    EXPECT_EQ(r.slot->openCalls, 0);
    EXPECT_TRUE(r.slot->events.empty());
    EXPECT_EQ(r.card->apduCount(), 0u);
  }
}

TEST(SrSimOperations, InsertCardCodes) {
  const std::string script = *smsCentreScript(kSms);
  CardRun r = start(states()[0]);
  EXPECT_EQ(insertCardFlow(*r.slot, script, kIccid, std::string(kImsi), std::string(kMsisdn)), "0");
  EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(r.card->decode().msisdn, kMsisdn);

  r = start(states()[0]);
  EXPECT_EQ(insertCardFlow(*r.slot, script, kIccid, std::string(kImsi), std::string("")), "0");
  // With an empty MSISDN the flow succeeds without a power-off; with a number, as above, it ends
  // in "off".
  EXPECT_EQ(r.slot->events, std::vector<std::string>{"on"});  // left powered

  r = start(states()[8]);  // never opens
  // Codes differ from the other flows: here "-3" means the reader did not open, after ten
  // attempts, and a missing card is "-5".
  EXPECT_EQ(insertCardFlow(*r.slot, script, kIccid, std::string(kImsi), std::string(kMsisdn)), "-3");
  EXPECT_EQ(r.slot->openCalls, 10);

  r = start(states()[4]);  // no card
  EXPECT_EQ(insertCardFlow(*r.slot, script, kIccid, std::string(kImsi), std::string(kMsisdn)), "-5");
  EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "off"}));

  r = start(states()[0]);
  // An absent script is an error of its own, while an empty one was accepted in the test above.
  EXPECT_EQ(insertCardFlow(*r.slot, std::nullopt, kIccid, std::string(kImsi), std::string(kMsisdn)), "-12");
}

// The write is verified by reading back what the card kept: the IMSI in both
// directories and the MSISDN record.
TEST(SrSimOperations, InsertCardReadsBackWhatTheCardKept) {
  const std::string script = *smsCentreScript(kSms);
  // In these cases the result is the card's raw read-back reply and not a short code: 9 bytes of
  // FF for the IMSI file or 28 for the MSISDN record, each followed by 9000.
  struct Case {
    const char* lost;
    const char* reply;  // the read-back reply answered as the result
  } cases[] = {
      {"usimImsi", "ffffffffffffffffff9000"},
      {"msisdn", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost);
    CardRun r = start({"lost write", cardWith(nullptr)});
    SimCardFaults f;
    f.lostWrite = c.lost;
    r.card->setFaults(f);
    EXPECT_EQ(insertCardFlow(*r.slot, script, kIccid, std::string(kImsi), std::string(kMsisdn)), c.reply);
  }
}

// A blank IMSI file read with a status other than 9000 is no blank card.
TEST(SrSimOperations, ImsiReadStatusIsChecked) {
  CardRun r = start(states()[0]);
  SimCardFaults f;
  // The content still reads as blank, so only the status can turn the code from "0" into "1".
  f.imsiReadStatus = "6281";
  r.card->setFaults(f);
  std::string code;
  readIMSIFlow(*r.slot, [&](auto, const std::string& c) { code = c; });
  EXPECT_EQ(code, "1");
}

TEST(SrSimOperations, FurtherReadsAfterAWrite) {
  CardRun r = start(states()[0]);
  // The reads below depend on this write; if it fails there is nothing to compare, hence the
  // ASSERT.
  ASSERT_EQ(insertCardFlow(*r.slot, *smsCentreScript(kSms), kIccid, std::string(kImsi), std::string(kMsisdn)), "0");
  std::vector<std::pair<std::string, std::string>> got;
  auto text = [&](const std::string& t, const std::string& c) { got.emplace_back(t, c); };
  readCardMSGNumberFlow(*r.slot, text);
  readPhoneNumberFlow(*r.slot, text);
  readMobileCardSNFlow(*r.slot, text);
  readMobileCardSNKxFlow(*r.slot, text);
  readMobileCardInfoFlow(*r.slot, text);
  // The last text is the ICCID as stored, with its pairs unswapped: 8999...012345 appears as
  // 9899...103254. The fourth is the first 8 bytes of the 10-byte serial number before it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{kSms, "1"},
                                                                    {kMsisdn, "1"},
                                                                    {"A1B2C3D4E5F600000001", "1"},
                                                                    {"A1B2C3D4E5F60000", "1"},
                                                                    {"98990000000000103254", "1"}}));
  std::shared_ptr<SRIDReadCardInfo> rec;
  std::string code;
  readIMSIFlow(*r.slot, [&](auto x, const std::string& c) { rec = x, code = c; });
  EXPECT_EQ(code, "1");
  EXPECT_EQ(rec->imsi(), kImsi);
  r.slot->events.clear();
  readSimICCIDIMSIFlow(*r.slot, [&](auto x, const std::string& c) { rec = x, code = c; });
  EXPECT_EQ(code, "1");
  EXPECT_EQ(rec->ICCID(), kIccid);
  EXPECT_EQ(rec->imsi(), kImsi);
  // The combined read powers the card on and off twice, once for each of its two values.
  EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "off", "on", "off"}));

  // A blank card's IMSI reads as fifteen F.
  r = start(states()[0]);
  readIMSIFlow(*r.slot, [&](auto x, const std::string& c) { rec = x, code = c; });
  EXPECT_EQ(code, "0");
  EXPECT_EQ(rec->imsi(), std::string(15, 'F'));
}

TEST(SrSimOperations, TextReadsWithoutACard) {
  CardRun r = start(states()[4]);
  std::vector<std::string> codes;
  auto text = [&](const std::string& t, const std::string& c) {
    EXPECT_EQ(t, "");
    codes.push_back(c);
    r.slot->events.push_back("report");
  };
  readMobileCardSNFlow(*r.slot, text);
  readCardMSGNumberFlow(*r.slot, text);
  // Without a card the toolkit write reports after the power-off, like the reads; when it
  // succeeds, the next test shows the report coming first.
  writeMobileCardFlow(*r.slot, std::string(230, '0'), text);
  EXPECT_EQ(codes, (std::vector<std::string>{"-3", "-3", "-3"}));
  EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "off", "report", "on", "off", "report", "on", "off", "report"}));
}

TEST(SrSimOperations, ToolkitWriteReportsThenPowersOff) {
  CardRun r = start(states()[0]);
  std::string got;
  writeMobileCardFlow(*r.slot, std::string(230, '0'), [&](const std::string& t, const std::string& c) {
    got = c + ":" + t;
    r.slot->events.push_back("report");
  });
  // The result text gets "30" in front and loses the trailing 9000. The d011... header stays
  // because it is removed only in its upper-case form and the reply arrives in lower case.
  EXPECT_EQ(got, "1:30d0118103012181820281028d06043030303030");
  EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "report", "off"}));
}

TEST(SrSimOperations, SynchronousWrites) {
  SimCardReader runner;
  CardRun r = start(states()[0]);
  // Writing the SMS centre first leaves the card blank as far as the IMSI write is concerned, so
  // both return 1. Each call powers the card on and renews the record.
  EXPECT_EQ(writeMSGNumberFlow(*r.slot, runner, std::string(kSms)), 1);
  EXPECT_EQ(writeIMSIFlow(*r.slot, runner, std::string(kImsi)), 1);
  EXPECT_EQ(r.slot->events, (std::vector<std::string>{"on", "on"}));  // never powered off
  EXPECT_EQ(r.slot->renewals, 2);
  EXPECT_EQ(writeIMSIFlow(*r.slot, runner, std::string(kImsi)), 0);  // issued now

  r = start(states()[8]);
  // Each failure has its own code: -4 when the reader does not open, 2 when there is no card and 3
  // when the card stops answering during the ICCID read.
  EXPECT_EQ(writeIMSIFlow(*r.slot, runner, std::string(kImsi)), -4);
  r = start(states()[4]);
  EXPECT_EQ(writeMSGNumberFlow(*r.slot, runner, std::string(kSms)), 2);
  r = start(states()[5]);  // pulled out during the ICCID read
  EXPECT_EQ(writeIMSIFlow(*r.slot, runner, std::string(kImsi)), 3);
}

}  // namespace
}  // namespace sr
