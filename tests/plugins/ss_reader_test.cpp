// SsReader through the bridge against simulated Serial-GATT readers, on
// virtual time.
#include "plugins/ss_reader.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "plugin_test_support.h"
#include "serialgatt/serialgatt_exchange.h"
#include "sim/serialgatt/serialgatt_reader.h"

namespace {

using namespace std::chrono_literals;
using sim::serialgatt::Fault;
using sim::serialgatt::SerialGattReader;

// Also the answer to a refused read and to a bad check byte, both of which come promptly, so only
// the elapsed time tells a real time-out apart.
const std::string kReadTimeout = "读卡超时，请稍后重试";
// Also sent, with no time-out behind it, to a waiting call that a goRead for another reader
// displaces.
const std::string kScanTimeout = "读卡器连接失败，请重新设置";

// Builds the expected answer of nine fields joined by eight bars. Sex and nation come in as
// display texts because the card holds codes. validTo is copied as it stands, so this does not fit
// a card without an end date, whose field the plugin leaves empty.
std::string recordOf(const records::Id2Txt& c, const std::string& sex, const std::string& nation) {
  return c.name + "|" + c.idNumber + "|" + c.address + "|" + sex + "|" + c.validFrom + "|" + c.validTo + "|" +
         nation + "|" + c.birth() + "|" + c.authority;
}

// Puts two simulated readers with different cards on the radio. A test sends a request with
// call(), moves virtual time on with run(), and looks up the answers in page by the id that call()
// returned.
class SsReaderTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // The exchange is reached through shared() and not owned by the fixture, so it is reset before
    // new readers are made; otherwise state could carry over from the test before.
    serialgatt::Exchange::shared().resetForTesting();
    first = SerialGattReader::make("SS-Reader-0001", "5A:53:00:00:00:01");
    second = SerialGattReader::make("SS-Reader-0002", "5A:53:00:00:00:02");
    // Five fields differ from the default card, so an answer shows which reader was read. The
    // birth date stays 19900101 although the number contains 19851231, so the expected record must
    // not derive one from the other.
    records::Id2Txt other = sim::serialgatt::defaultCard();
    other.name = "李四";
    other.sexCode = "1";
    other.nationCode = "46";
    other.idNumber = "00000019851231000X";
    other.validTo = "长期";
    second->setCard(other);
    radio->addPeripheral(first);
    radio->addPeripheral(second);
  }
  // The cast is unchecked and relies on the name belonging to this class. The tests here use it
  // only after a first call to the plugin.
  SsReader* plugin() { return static_cast<SsReader*>(controller->existingInstance("SsReader")); }

  std::shared_ptr<SerialGattReader> first, second;
};

TEST_F(SsReaderTest, GoReadBeforeInitReaderScansAndReadsTheNamedReader) {
  const auto t0 = clock.now();
  const std::string id = call("SsReader", "goRead", {first->identifierString()});
  run(10s);
  const auto answers = page.to(id);
  ASSERT_EQ(answers.size(), 1u);
  // Time-out answers carry status 1 too, so the status alone does not prove that a card was read;
  // the text has to be compared as well.
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), recordOf(sim::serialgatt::defaultCard(), "女", "汉族"));
  // The record spelled out in full pins the field order and the separators independently of
  // recordOf, which could otherwise repeat a mistake.
  EXPECT_EQ(answers[0].text(),
            "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
  EXPECT_GE(since(t0, answers[0]), 1.0);  // the scan that finds it is the 1.0 s step
  EXPECT_LT(since(t0, answers[0]), 3.0);
  // With the callback not kept, the page is done with this id, and a further answer would show up
  // only as the log line looked for below.
  EXPECT_FALSE(answers[0].result.keepCallback());
  // Both time-outs are gone: nothing more is ever sent.
  EXPECT_FALSE(plugin()->scanTimeoutPending());
  EXPECT_FALSE(plugin()->readTimeoutPending());
  platform::CapturingLogSink logs(platform::LogLevel::Info);
  // Longer than both the 20 s read time-out and the 40 s scan time-out, so one left armed would
  // fire while the log is being captured.
  run(60s);
  EXPECT_FALSE(logs.contains("forgotten callback"));
  EXPECT_EQ(page.answers.size(), 1u);
  EXPECT_EQ(first->connectionCount(), 0u) << "the reader is disconnected after the read";
}

TEST_F(SsReaderTest, KnownReaderIsReadAtOnceAndAnotherReaderByASecondGoRead) {
  call("SsReader", "initReader");
  run(3s);
  ASSERT_EQ(plugin()->readers().size(), 2u);
  // Kept for comparison: a goRead that scanned again would have replaced the driver.
  const auto driver = plugin()->reader();

  auto t0 = clock.now();
  const std::string a = call("SsReader", "goRead", {first->identifierString()});
  run(5s);
  ASSERT_EQ(page.to(a).size(), 1u);
  // A scan step alone takes 1.0 s, so an answer below that proves the list of known readers was
  // used.
  EXPECT_LT(since(t0, page.to(a)[0]), 1.0) << "no new scan for a known reader";
  EXPECT_EQ(plugin()->reader(), driver);

  t0 = clock.now();
  const std::string b = call("SsReader", "goRead", {second->identifierString()});
  run(5s);
  ASSERT_EQ(page.to(b).size(), 1u);
  // The second reader's card: sex code 1, nation 46 under its older name, no end date.
  EXPECT_EQ(page.to(b)[0].text(),
            "李四|00000019851231000X|示例省模拟市演示路1号|男|20200101||崩龙族|19900101|模拟市公安局");
  EXPECT_LT(since(t0, page.to(b)[0]), 1.0);
  // One command on each side shows that the second goRead went to the reader it named and did not
  // repeat the first read.
  EXPECT_EQ(first->readCommands(), 1);
  EXPECT_EQ(second->readCommands(), 1);
  EXPECT_EQ(first->connectionCount() + second->connectionCount(), 0u);
}

TEST_F(SsReaderTest, ResetReaderMakesTheNextGoReadScanAgain) {
  const std::string a = call("SsReader", "goRead", {first->identifierString()});
  run(5s);
  ASSERT_EQ(page.to(a).size(), 1u);
  const auto driver = plugin()->reader();
  call("SsReader", "resetReader");
  EXPECT_TRUE(plugin()->readers().empty());
  EXPECT_EQ(plugin()->reader(), driver) << "resetReader keeps the driver";

  const auto t0 = clock.now();
  const std::string b = call("SsReader", "goRead", {first->identifierString()});
  // Checked before time moves on: goRead replaces the driver within the call itself, not at a
  // later scan step.
  EXPECT_NE(plugin()->reader(), driver) << "a new driver and scan";
  run(5s);
  ASSERT_EQ(page.to(b).size(), 1u);
  EXPECT_GE(since(t0, page.to(b)[0]), 1.0);
  EXPECT_EQ(page.to(b)[0].text(), page.to(a)[0].text());
}

TEST_F(SsReaderTest, ScanTimeOutWhenTheReaderIsNotThere) {
  std::string lower = first->identifierString();
  // The cast to unsigned char is needed because tolower is undefined for negative values. The
  // identifier must contain upper-case letters, or this case would name the real reader.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    nlohmann::json args;
    bool powerOff;
  };
  // Braces around one value make a JSON array with one argument. The absent identifier needs
  // json::array(), since empty braces would give a JSON null instead of an empty argument list.
  const std::vector<Case> cases = {
      {"unknown identifier", {"00000000-0000-0000-0000-000000000001"}, false},
      {"identifier compared case-sensitively", {lower}, false},
      {"null identifier", {nullptr}, false},
      {"absent identifier", nlohmann::json::array(), false},
      {"identifier not a text", {42}, false},
      {"bluetooth off", {first->identifierString()}, true},
  };
  for (const auto& c : cases) {
    radio->setPoweredOn(!c.powerOff);
    call("SsReader", "resetReader");  // readers seen by an earlier case are forgotten
    run(100ms);
    page.answers.clear();
    const auto t0 = clock.now();
    const std::string id = call("SsReader", "goRead", c.args);
    // Stops 2 s short of the expected 41 s to prove that nothing is sent early; the next run goes
    // on to 44 s, past the time-out.
    run(39s);
    EXPECT_TRUE(page.to(id).empty()) << c.name;
    run(5s);
    const auto answers = page.to(id);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status(), 1) << c.name;
    EXPECT_EQ(answers[0].text(), kScanTimeout) << c.name;
    // 40 s after the latest scan step, which ran 1.0 s after the call.
    EXPECT_NEAR(since(t0, answers[0]), 41.0, 0.01) << c.name;
    EXPECT_FALSE(plugin()->scanTimeoutPending());
    // The count is never reset between cases, so zero here means that no case so far has sent a
    // read to the reader.
    EXPECT_EQ(first->readCommands(), 0);
  }
  radio->setPoweredOn(true);
}

// One row of the fault table: what the simulated reader does wrong, and what the caller gets to
// see and when.
struct FaultCase {
  Fault fault;
  std::string text;    // the answer
  bool atReadTimeout;  // answered by the 20 s read time-out (else promptly)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Failures then show the fault's name and not raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << sim::serialgatt::toText(c.fault); }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one that comes through the fixture.
class SsReaderFaults : public SsReaderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SsReaderFaults, EachFaultIsAnsweredWithItsText) {
  const FaultCase& c = GetParam();
  first->setFault(c.fault);
  // Scanning beforehand makes the reader known, so the measured time covers the read alone: a
  // time-out is due at 20.0 s, not at 21.0 s with a scan step in front.
  call("SsReader", "initReader");
  run(3s);
  const auto t0 = clock.now();
  const std::string id = call("SsReader", "goRead", {first->identifierString()});
  run(25s);
  const auto answers = page.to(id);
  ASSERT_EQ(answers.size(), 1u) << sim::serialgatt::toText(c.fault);
  EXPECT_EQ(answers[0].status(), 1);
  EXPECT_EQ(answers[0].text(), c.text);
  if (c.atReadTimeout) {
    EXPECT_NEAR(since(t0, answers[0]), 20.0, 0.01);
  } else {
    EXPECT_LT(since(t0, answers[0]), 2.0);
  }
  // Holds for the good record too, because the default card has no empty field. A card without an
  // end date would contain two bars in a row.
  EXPECT_EQ(answers[0].text().find("||"), std::string::npos) << "never a record of absent fields";
  EXPECT_EQ(first->connectionCount(), 0u) << "the reader is disconnected";
  run(60s);
  EXPECT_EQ(page.to(id).size(), 1u);
  EXPECT_FALSE(plugin()->readTimeoutPending());
}

const std::string kRecord =
    "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局";

// Garbage still yields the record, while Refused and BadCheckByte fail promptly; the last five
// faults end only by the time-out. The lambda makes the test names, so toText must give each fault
// a distinct text that is valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, SsReaderFaults,
    ::testing::Values(FaultCase{Fault::None, kRecord, false}, FaultCase{Fault::Garbage, kRecord, false},
                      FaultCase{Fault::Refused, kReadTimeout, false},
                      FaultCase{Fault::BadCheckByte, kReadTimeout, false},
                      FaultCase{Fault::NoCard, kReadTimeout, true}, FaultCase{Fault::Short, kReadTimeout, true},
                      FaultCase{Fault::OverLong, kReadTimeout, true},
                      FaultCase{Fault::DropMidReply, kReadTimeout, true},
                      FaultCase{Fault::Silence, kReadTimeout, true}),
    [](const auto& info) { return std::string(sim::serialgatt::toText(info.param.fault)); });

// A goRead for another reader takes the read over; the call that waited for
// the first reader is answered at once, with the scan time-out's text.
TEST_F(SsReaderTest, AGoReadForAnotherReaderEndsTheWaitingCall) {
  const std::string a = call("SsReader", "goRead", {"00000000-0000-0000-0000-000000000001"});
  // Less than the 1.0 s scan step, so the first call is still waiting when the second one arrives.
  run(500ms);
  const auto t0 = clock.now();
  const std::string b = call("SsReader", "goRead", {first->identifierString()});
  // No time has run since the second goRead, so the first call is answered from inside it.
  ASSERT_EQ(page.to(a).size(), 1u);
  EXPECT_EQ(page.to(a)[0].text(), kScanTimeout);
  EXPECT_LT(since(t0, page.to(a)[0]), 0.01);
  // Passes the 41 s at which the first call's own scan would have timed out, to show that no
  // second answer follows.
  run(60s);
  ASSERT_EQ(page.to(a).size(), 1u);
  ASSERT_EQ(page.to(b).size(), 1u);
  EXPECT_EQ(page.to(b)[0].text(), kRecord);
}

// initReader while a read waits, and the new scan finds nothing: the read's
// time-out and the new scan's time-out both fire later; the call is answered
// by the first of them only.
TEST_F(SsReaderTest, InitReaderDuringAReadStillAnswersOnce) {
  first->setFault(Fault::Silence);
  platform::CapturingLogSink logs(platform::LogLevel::Info);
  const std::string a = call("SsReader", "goRead", {first->identifierString()});
  run(2s);
  // Proves that the read has begun. Without a connection the test would cover only two scans in a
  // row.
  ASSERT_EQ(first->connectionCount(), 1u);
  radio->setPoweredOn(false);
  call("SsReader", "initReader");
  // Covers both time-outs: the read's at about 21 s after goRead and the new scan's at about 43 s.
  run(120s);
  radio->setPoweredOn(true);
  ASSERT_EQ(page.to(a).size(), 1u);
  EXPECT_EQ(page.to(a)[0].text(), kReadTimeout);
  // Counts the whole page, so it also shows that initReader sends no answer of its own.
  EXPECT_EQ(page.answers.size(), 1u);
  EXPECT_FALSE(logs.contains("forgotten callback")) << "no second answer, not even a dropped one";
}

// Two goRead calls 0.3 s apart run initReader twice: the second scan step of
// each is pending when the reader is found. The read step cancels them, so no
// later step re-arms the 40 s scan time-out. Both calls name the same reader:
// the one read answers each of them once, nothing after it.
TEST_F(SsReaderTest, TwoQuickGoReadsShareOneRead) {
  struct Case {
    const char* name;
    Fault fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"card read", Fault::None, kRecord},
      {"no card: read time-out", Fault::NoCard, kReadTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->setFault(c.fault);
    call("SsReader", "resetReader");
    run(100ms);
    page.answers.clear();
    // The reader counts commands over both cases, so the check below uses the difference.
    const int readsBefore = first->readCommands();
    platform::CapturingLogSink logs(platform::LogLevel::Info);
    const std::string a = call("SsReader", "goRead", {first->identifierString()});
    // Shorter than the 1.0 s scan step, so the second call comes before the reader has been found.
    run(300ms);
    const std::string b = call("SsReader", "goRead", {first->identifierString()});
    run(60s);
    ASSERT_EQ(page.answers.size(), 2u);
    for (const auto& id : {a, b}) {
      ASSERT_EQ(page.to(id).size(), 1u) << id;
      EXPECT_EQ(page.to(id)[0].text(), c.text) << id;
    }
    EXPECT_FALSE(plugin()->scanTimeoutPending());
    EXPECT_FALSE(plugin()->readTimeoutPending());
    EXPECT_EQ(plugin()->waitingCalls(), 0u);
    run(60s);
    EXPECT_EQ(page.answers.size(), 2u);
    EXPECT_FALSE(logs.contains("forgotten callback")) << "no second answer, not even a dropped one";
    EXPECT_EQ(first->readCommands() - readsBefore, 1) << "one read, no second scan and read";
    EXPECT_EQ(first->connectionCount(), 0u);
  }
}

// The read step disconnects the driver's active reader when it is another
// one, before it connects the named reader; the same reader stays connected.
// Each call is answered once: the first by the read of the same reader, or
// at once when the second names another reader.
TEST_F(SsReaderTest, ReadStepDisconnectsAnotherActiveReaderFirst) {
  struct Case {
    const char* name;
    bool sameReader;
  };
  const std::vector<Case> cases = {{"another reader", false}, {"the same reader", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round, because the round before ended with Fault::None.
    first->setFault(Fault::Silence);  // keeps the first read pending, its reader connected
    call("SsReader", "initReader");
    run(3s);
    ASSERT_EQ(plugin()->readers().size(), 2u);
    page.answers.clear();
    const std::string a = call("SsReader", "goRead", {first->identifierString()});
    // Enough for a known reader to be connected, and far below the 20 s after which the read would
    // give up and disconnect.
    run(1s);
    ASSERT_EQ(first->connectionCount(), 1u);
    ASSERT_EQ(plugin()->reader()->activePeripheral()->identifierString(), first->identifierString());
    const auto& next = c.sameReader ? first : second;
    const std::string b = call("SsReader", "goRead", {next->identifierString()});
    run(100ms);
    EXPECT_EQ(first->connectionCount(), c.sameReader ? 1u : 0u);
    EXPECT_EQ(plugin()->reader()->activePeripheral()->identifierString(), next->identifierString());
    // Lets later replies through. The silence has done its work once the connection counts are
    // checked.
    first->setFault(Fault::None);
    run(25s);
    EXPECT_EQ(page.answers.size(), 2u);
    ASSERT_EQ(page.to(a).size(), 1u);
    ASSERT_EQ(page.to(b).size(), 1u);
    // With the same reader, only equality is required: both calls must share one outcome,
    // whichever text that is.
    if (c.sameReader)
      EXPECT_EQ(page.to(a)[0].text(), page.to(b)[0].text());
    else
      EXPECT_EQ(page.to(a)[0].text(), kScanTimeout);
    EXPECT_EQ(first->connectionCount() + second->connectionCount(), 0u);
  }
}

// Tests the conversion alone, without radio or clock. A validity that is too short gives two empty
// dates, and an end that is not a date gives an empty one.
TEST_F(SsReaderTest, RecordFieldsAreTrimmedAndValiditySplit) {
  struct Case {
    const char* name;
    std::string validate;
    std::string from, to;
  };
  const std::vector<Case> cases = {
      {"full", "20200101-20400101", "20200101", "20400101"},
      {"blanks around", "  20200101-20400101 \n", "20200101", "20400101"},
      {"no end date", "20200101-长期    ", "20200101", ""},
      {"short", "2020", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    // Eight entries make nine fields, because validate is split in two; the status entry does not
    // appear in the record. The name ends in an ideographic space (U+3000), which must be trimmed
    // like a plain blank.
    records::TextDictionary d = {{"name", " 王五 \u3000"}, {"idCardNo", "X"}, {"address", "\n地址 "},
                                 {"sex", "其他"}, {"validate", c.validate}, {"birth", "20000101"},
                                 {"nation", "57"}, {"authority", "局  "}, {"getIdCardInfoStatus", "0"}};
    EXPECT_EQ(SsReader::idRecordStringFromId2Dictionary(d),
              "王五|X|地址|其他|" + c.from + "|" + c.to + "|其他|20000101|局")
        << c.name;
  }
  EXPECT_EQ(SsReader::GetNationalFromCode("01"), "汉族");
  // A code that is not a number falls back to the same text as the code 57 above, and does not
  // fail.
  EXPECT_EQ(SsReader::GetNationalFromCode("abc"), "其他");
}

}  // namespace
