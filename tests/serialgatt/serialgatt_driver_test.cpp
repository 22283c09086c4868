// SerialGATT against the simulated radio and the simulated Serial-GATT
// reader, on virtual time.
#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "records/id2_info.h"
#include "records/security_module_response.h"
#include "platform/run_loop.h"
#include "serialgatt/serialgatt.h"
#include "serialgatt/serialgatt_exchange.h"
#include "sim/radio/default_devices.h"
#include "sim/radio/sim_radio.h"
#include "sim/serialgatt/serialgatt_reader.h"

namespace {

using namespace std::chrono_literals;
namespace ble = platform::ble;
using sim::serialgatt::Fault;
using sim::serialgatt::SerialGattReader;

// Stores the delegate callbacks in the order they arrive, so a test can compare both how many came
// and what they carried. The driver gets its address through setDelegate, so a Recorder has to
// outlive the driver that reports to it.
struct Recorder : BTSmartSensorDelegate {
  std::vector<ble::PeripheralPtr> found;
  int connects = 0;
  int disconnects = 0;
  std::vector<records::TextDictionary> cards;
  std::vector<bool> shakes;
  void peripheralFound(const ble::PeripheralPtr& p) override { found.push_back(p); }
  void recvShakeHandCallback(bool ok) override { shakes.push_back(ok); }
  void recvReadCardCallback(const records::TextDictionary& d) override { cards.push_back(d); }
  void recvConnectCallback() override { ++connects; }
  void recvDisconnectCallback() override { ++disconnects; }
};

// Gives each test a new radio, one reader and one driver, all on a manual clock. Timed events,
// such as the end of a scan window, come while run() advances the loop, so an expectation about
// them has to follow a run() that is long enough.
class SerialGattDriver : public ::testing::Test {
 protected:
  SerialGattDriver() : scoped(clock) {}
  void SetUp() override {
    // The exchange is one object shared by the whole process. Without this reset, an expected
    // length or part of a reply left by one test would still be there in the next.
    serialgatt::Exchange::shared().resetForTesting();
    radio = std::make_shared<sim::radio::SimRadio>();
    reader = SerialGattReader::make("SS-Reader-0001", "5A:53:00:00:00:01");
    radio->addPeripheral(reader);
    // The driver is handed no radio, so the simulated one has to be the default backend before the
    // driver is created and initialised.
    ble::setDefaultBackend(radio);
    driver = std::make_shared<SerialGATT>();
    driver->Init();
    driver->setDelegate(&rec);
    run(100ms);  // the central learns the radio's state
  }
  void TearDown() override {
    // The driver goes first, while the simulated radio is still the default backend and rec still
    // exists. The short run gives work left on the loop a chance to finish before the backend is
    // taken away.
    driver.reset();
    run(10ms);
    ble::setDefaultBackend(nullptr);
  }
  void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }

  // Scans, connects the reader and waits until notifications are on.
  ble::PeripheralPtr connectReader() {
    // Expectations stand here instead of assertions because a failing ASSERT macro returns void,
    // which a function with a result cannot do. Null means that nothing was found; a failed
    // connection is recorded as a failure but still returns the reader.
    EXPECT_EQ(driver->ScanDeviceList(5.0f), 0);
    run(1s);
    EXPECT_FALSE(rec.found.empty());
    if (rec.found.empty()) return nullptr;
    auto p = rec.found.front();
    driver->stopScan();
    driver->connect(p);
    run(1s);
    // The count runs from the start of the test, so this helper serves for a test's first
    // connection. A reconnection has to call connect directly.
    EXPECT_EQ(rec.connects, 1);
    return p;
  }

  // Declared before scoped, whose constructor takes it. Members are destroyed in reverse order, so
  // the clock also outlives the scope that uses it.
  platform::ManualClock clock;
  platform::ScopedClock scoped;
  std::shared_ptr<sim::radio::SimRadio> radio;
  std::shared_ptr<SerialGattReader> reader;
  std::shared_ptr<SerialGATT> driver;
  Recorder rec;
};

// The first window runs from 0 to 5 s and is checked at 4 s and left at 6 s. The second scan then
// gets a full window of its own with the same two readers on the air, and the count of reports has
// to stay at 2.
TEST_F(SerialGattDriver, ScanReportsEachReaderOnceAndStopsAfterItsWindow) {
  auto second = SerialGattReader::make("SS-Reader-0002", "5A:53:00:00:00:02");
  radio->addPeripheral(second);
  ASSERT_EQ(driver->ScanDeviceList(5.0f), 0);
  run(4s);
  ASSERT_EQ(rec.found.size(), 2u);
  EXPECT_EQ(driver->peripherals().size(), 2u);
  run(2s);  // the window has closed: no more discoveries
  const std::size_t seen = rec.found.size();
  ASSERT_EQ(driver->ScanDeviceList(5.0f), 0);
  run(6s);
  EXPECT_EQ(rec.found.size(), seen) << "a reader seen again is not reported again";
  EXPECT_EQ(driver->peripherals().size(), 2u);
}

TEST_F(SerialGattDriver, EveryScanTimerStopsTheScanEvenOneStartedLater) {
  ASSERT_EQ(driver->ScanDeviceList(5.0f), 0);
  run(3s);
  ASSERT_EQ(driver->ScanDeviceList(5.0f), 0);  // the first timer still fires at 5 s
  run(2500ms);
  auto late = SerialGattReader::make("SS-Reader-0003", "5A:53:00:00:00:03");
  radio->addPeripheral(late);
  run(1s);
  EXPECT_EQ(rec.found.size(), 1u) << "the scan stopped when the first timer fired";
}

// The driver learns of the power change through the loop, hence the run before the scan is tried.
// The 6 s afterwards outlast the requested window, so a scan that started in spite of the -1 would
// show up.
TEST_F(SerialGattDriver, NoScanWhileBluetoothIsOff) {
  radio->setPoweredOn(false);
  run(100ms);
  EXPECT_EQ(driver->ScanDeviceList(5.0f), -1);
  run(6s);
  EXPECT_TRUE(rec.found.empty());
}

TEST_F(SerialGattDriver, FirstDiscoveryIsReportedEvenWithoutAName) {
  // The fixture's named reader has to leave the air, or it could take the place of the first
  // discovery that this test is about.
  radio->removePeripheral(reader);
  sim::radio::PeripheralConfig config = sim::radio::transparentUartReader("x", "5A:53:00:00:00:09");
  // A name can come from the device itself or from its advertisement, so both are cleared.
  config.name.reset();
  config.advertisement.localName.reset();
  auto unnamed = std::make_shared<SerialGattReader>(config, sim::serialgatt::defaultCard());
  // The second reader differs in its address alone, so the order of discovery is what decides that
  // one is listed and the other is not.
  auto unnamed2cfg = config;
  unnamed2cfg.address = "5A:53:00:00:00:0A";
  auto unnamed2 = std::make_shared<SerialGattReader>(unnamed2cfg, sim::serialgatt::defaultCard());
  radio->addPeripheral(unnamed);
  ASSERT_EQ(driver->ScanDeviceList(5.0f), 0);
  run(1s);
  ASSERT_EQ(rec.found.size(), 1u);
  // Added 1 s into the 5 s window and checked at 3 s, so the scan is still open and the missing
  // report is not due to its end.
  radio->addPeripheral(unnamed2);
  run(2s);
  EXPECT_EQ(rec.found.size(), 1u) << "later readers without a name are not listed";
}

TEST_F(SerialGattDriver, ReadsTheCardInTwentyByteNotifications) {
  auto p = connectReader();
  ASSERT_TRUE(p);
  // Drops whatever was written while connecting, so the count below belongs to the read command.
  reader->clearWrites();
  driver->id2ReadCard();
  run(2s);
  const auto writes = reader->writes();
  ASSERT_EQ(writes.size(), 1u);
  // An empty command frame is 17 bytes, which fits one 20-byte write, so the single write has to
  // equal the encoded frame.
  EXPECT_EQ(writes[0].value, dc::encodeFrame({}, 0, 0x0A, 0x04));
  EXPECT_EQ(driver->sendQueueSize(), 0u);
  ASSERT_EQ(rec.cards.size(), 1u);
  EXPECT_EQ(rec.cards[0].at("getIdCardInfoStatus"), "0");
  EXPECT_EQ(rec.cards[0].at("idCardNo"), sim::serialgatt::defaultCard().idNumber);
  EXPECT_EQ(reader->readCommands(), 1);
}

// Frames go out in 20-byte writes, within what a link of the default MTU
// carries without response: the radio records no violation.
TEST_F(SerialGattDriver, LongFramesGoOutInWritesTheLinkCarries) {
  ASSERT_TRUE(connectReader());
  // A frame adds 17 bytes to its data. 23 bytes of data make 40, two full writes; 202 make 219,
  // ten full writes and one of 19.
  struct Case {
    std::size_t dataLength;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {0, {17}},
      {23, {20, 20}},
      {202, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataLength);
    reader->clearWrites();
    // Writes and violations both add up over the connection, so they are cleared for each length
    // to keep a failure with its own case.
    radio->clearWriteViolations();
    const std::vector<std::uint8_t> data(c.dataLength, 0x33);
    // The length is passed separately from the pointer, which may be null for the empty vector of
    // the first case.
    driver->sendVornelCmdAndParseResult(0, 0x0F, 0x01, static_cast<std::int64_t>(data.size()), data.data(), 0, 0);
    run(1s);
    std::vector<std::size_t> sizes;
    for (const auto& w : reader->writes()) {
      sizes.push_back(w.value.size());
      EXPECT_FALSE(w.withResponse);
    }
    EXPECT_EQ(sizes, c.writes);
    EXPECT_TRUE(radio->writeViolations().empty());
  }
}

TEST_F(SerialGattDriver, HandshakeReplyIsChecked) {
  ASSERT_TRUE(connectReader());
  driver->id2ShakeHand();
  run(1s);
  // Comparing the whole list checks the count as well as the result: a second callback would fail
  // the test too.
  EXPECT_EQ(rec.shakes, std::vector<bool>{true});
}

TEST_F(SerialGattDriver, CommandBeforeTheLinkIsReadyIsDropped) {
  // The queue is checked before the loop runs, which shows that the command is refused at once and
  // not held for a later connection.
  driver->id2ReadCard();  // no active peripheral
  EXPECT_EQ(driver->sendQueueSize(), 0u);
  run(2s);
  EXPECT_TRUE(rec.cards.empty());
  EXPECT_EQ(reader->readCommands(), 0);
}

TEST_F(SerialGattDriver, DisconnectionOfTheActiveReaderIsReported) {
  auto p = connectReader();
  ASSERT_TRUE(p);
  EXPECT_EQ(driver->activePeripheral(), p);
  // The reader drops the link from its own side, so the driver has to learn of it through the
  // radio's callback while the loop runs.
  reader->disconnect();
  run(1s);
  EXPECT_EQ(rec.disconnects, 1);
  EXPECT_EQ(driver->activePeripheral(), nullptr);
  // After disconnect: the next command goes out whole once connected again.
  driver->connect(p);
  // The same peripheral object is connected again without a new scan. A remainder of earlier
  // traffic in the queue would change the number or the size of the writes counted below.
  run(1s);
  reader->clearWrites();
  driver->id2ReadCard();
  run(2s);
  ASSERT_EQ(reader->writes().size(), 1u);
  EXPECT_EQ(reader->writes()[0].value.size(), 17u);
}

// The write type follows the write characteristic's properties: without
// response whenever write-without-response (0x04) is among them.
TEST_F(SerialGattDriver, WriteTypeFollowsTheCharacteristicsProperties) {
  radio->removePeripheral(reader);
  struct Case {
    const char* name;
    std::uint32_t properties;
    bool withResponse;
  };
  // The first row decides the rule: with both properties present, the write goes without response.
  // A write with response is expected only where the other property is missing.
  const Case cases[] = {
      {"write and write without response", ble::kPropertyWrite | ble::kPropertyWriteWithoutResponse, false},
      {"write without response only", ble::kPropertyWriteWithoutResponse, false},
      {"write only", ble::kPropertyWrite, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number ends both the name and the address, giving SS-W0 with 5A:53:00:00:01:00 and
    // so on. One digit fits the address's last byte, so more than ten rows would need another
    // scheme.
    sim::radio::PeripheralConfig config =
        sim::radio::transparentUartReader("SS-W" + std::to_string(n), "5A:53:00:00:01:0" + std::to_string(n));
    ++n;
    for (auto& ch : config.services.at(0).characteristics)
      if (ch.uuid == ble::uart::kWriteCharacteristic) ch.properties = c.properties;
    auto r = std::make_shared<SerialGattReader>(config, sim::serialgatt::defaultCard());
    radio->addPeripheral(r);
    // Each case has its own recorder and driver, so connection counts start from zero. The
    // recorder is declared first and is therefore destroyed after the driver that points to it.
    Recorder local;
    auto d = std::make_shared<SerialGATT>();
    d->Init();
    d->setDelegate(&local);
    run(100ms);
    ASSERT_EQ(d->ScanDeviceList(5.0f), 0);
    run(1s);
    ble::PeripheralPtr p;
    // The match goes by identifier because the radio's peripheral is seen here through the base
    // pointer that the scan reported.
    for (const auto& f : local.found)
      if (f->identifierString() == r->identifierString()) p = f;
    ASSERT_TRUE(p);
    d->stopScan();
    d->connect(p);
    run(1s);
    ASSERT_EQ(local.connects, 1);
    d->id2ReadCard();
    run(2s);
    const auto writes = r->writes();
    // The writes are not cleared after connecting, so a count of 1 also shows that connecting to
    // this new reader writes nothing by itself.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].withResponse, c.withResponse);
    EXPECT_EQ(local.cards.size(), 1u);
    // The link is closed and the reader taken off the air so that the next case scans without it.
    d->disconnect(p);
    run(100ms);
    radio->removePeripheral(r);
  }
}

// recvDisconnectCallback follows a disconnection only while a reader is
// active, whichever peripheral it was; the active reader is cleared.
TEST_F(SerialGattDriver, DisconnectIsReportedOnlyWhileAReaderIsActive) {
  auto other = SerialGattReader::make("SS-Reader-0002", "5A:53:00:00:00:02");
  radio->addPeripheral(other);
  ASSERT_EQ(driver->ScanDeviceList(5.0f), 0);
  run(1s);
  ASSERT_EQ(rec.found.size(), 2u);
  driver->stopScan();
  // Both returns must have the same type for the lambda's result to be deduced, hence the explicit
  // empty PeripheralPtr where nullptr would not compile.
  auto peripheralOf = [&](const std::shared_ptr<SerialGattReader>& r) {
    for (const auto& f : rec.found)
      if (f->identifierString() == r->identifierString()) return f;
    return ble::PeripheralPtr();
  };
  struct Case {
    const char* name;
    bool clearActive;   // nothing active when the link drops
    bool otherActive;   // another reader connected last (and so active)
    int reports;
  };
  // In the last row the reader that drops is not the active one, yet one report is expected and
  // the active reader is cleared, although the other reader's link is still up.
  const Case cases[] = {
      {"the active reader", false, false, 1},
      {"no reader active", true, false, 0},
      {"another reader active", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.disconnects = 0;
    driver->connect(peripheralOf(reader));
    run(1s);
    if (c.otherActive) {
      driver->connect(peripheralOf(other));
      run(1s);
      ASSERT_EQ(driver->activePeripheral(), peripheralOf(other));
    }
    if (c.clearActive) driver->setActivePeripheral(nullptr);
    reader->disconnect();
    run(1s);
    EXPECT_EQ(rec.disconnects, c.reports);
    EXPECT_EQ(driver->activePeripheral(), nullptr);
    // Ends the link that the last row leaves open. The active reader is already null by then, and
    // the counter is set back at the start of each row.
    other->disconnect();
    run(1s);
  }
}

// One row of the fault table. The success field is read only when cards is 1; in the other rows
// its value has no effect.
struct FaultCase {
  Fault fault;
  int cards;          // recvReadCardCallback calls
  bool success;       // the one card is a decoded card
  int disconnects;
};

// GoogleTest finds this overload through the type's namespace and prints the fault's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << sim::serialgatt::toText(c.fault); }

class SerialGattDriverFaults : public SerialGattDriver, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SerialGattDriverFaults, ReaderMisbehaviour) {
  const FaultCase& c = GetParam();
  ASSERT_TRUE(connectReader());
  // Set after the connection is up, so the fault acts on the card read and not on finding or
  // connecting the reader.
  reader->setFault(c.fault);
  driver->id2ReadCard();
  run(5s);
  // An assertion, because the lines below index the first card and must not run when the count is
  // wrong.
  ASSERT_EQ(static_cast<int>(rec.cards.size()), c.cards) << sim::serialgatt::toText(c.fault);
  if (c.cards == 1) {
    EXPECT_EQ(rec.cards[0].at("getIdCardInfoStatus"), c.success ? "0" : "-1");
    // A decoded card has nine entries, while the failure form holds nothing but the status.
    EXPECT_EQ(rec.cards[0].size(), c.success ? 9u : 1u);
  }
  EXPECT_EQ(rec.disconnects, c.disconnects);
}

// A full reply that is refused or has a wrong check byte gives a failure callback, but one of the
// wrong length gives no callback at all. Garbage still ends in a decoded card. The last argument
// supplies test names, which GoogleTest requires to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialGattDriverFaults,
    ::testing::Values(FaultCase{Fault::None, 1, true, 0}, FaultCase{Fault::Garbage, 1, true, 0},
                      FaultCase{Fault::Refused, 1, false, 0}, FaultCase{Fault::BadCheckByte, 1, false, 0},
                      FaultCase{Fault::NoCard, 0, false, 0}, FaultCase{Fault::Short, 0, false, 0},
                      FaultCase{Fault::OverLong, 0, false, 0}, FaultCase{Fault::Silence, 0, false, 0},
                      FaultCase{Fault::DropMidReply, 0, false, 1}),
    [](const auto& info) { return std::string(sim::serialgatt::toText(info.param.fault)); });

}  // namespace

namespace {

// A user presents their own card through the settings: numbers are taken for
// the numeric codes; wrong types, unknown keys and unknown faults are warned
// about (never silently ignored) and leave the defaults.
TEST(SerialGattSimFamily, CardSettingsTakeNumbersAndWarnAboutTheRest) {
  // The default card is the yardstick for rejected input: a refused field has to keep exactly this
  // value.
  const records::Id2Txt d = sim::serialgatt::defaultCard();
  struct Case {
    const char* name;
    nlohmann::json spec;
    std::function<std::string(const records::Id2Txt&)> field;
    std::string value;
    const char* warning;  // "" for none
  };
  auto sex = [](const records::Id2Txt& t) { return t.sexCode; };
  auto nation = [](const records::Id2Txt& t) { return t.nationCode; };
  auto birth = [](const records::Id2Txt& t) { return t.birth(); };
  auto name = [](const records::Id2Txt& t) { return t.name; };
  auto validTo = [](const records::Id2Txt& t) { return t.validTo; };
  const Case cases[] = {
      {"sex code as a number", {{"sexCode", 9}}, sex, "9", ""},
      {"sex code as a text", {{"sexCode", "1"}}, sex, "1", ""},
      {"nation code as a number", {{"nationCode", 5}}, nation, "05", ""},
      {"nation code 46 as a number", {{"nationCode", 46}}, nation, "46", ""},
      {"birth as a number", {{"birth", 19851231}}, birth, "19851231", ""},
      {"valid-to as a number", {{"validTo", 20451231}}, validTo, "20451231", ""},
      {"sex code of the wrong type", {{"sexCode", true}}, sex, d.sexCode, "\"sexCode\" must be a text"},
      {"nation code too wide", {{"nationCode", 123}}, nation, d.nationCode, "\"nationCode\" must be a text"},
      {"negative nation code", {{"nationCode", -1}}, nation, d.nationCode, "\"nationCode\" must be a text"},
      {"fractional sex code", {{"sexCode", 1.5}}, sex, d.sexCode, "\"sexCode\" must be a text"},
      {"name as a number", {{"name", 5}}, name, d.name, "\"name\" must be a text"},
      {"birth not 8 digits", {{"birth", "1985"}}, birth, d.birth(), "\"birth\" must be 8 digits"},
      {"unknown key", {{"colour", "red"}}, name, d.name, "unknown card field \"colour\""},
      {"not an object", 5, name, d.name, "expected an object of card fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, so a warning from an earlier row cannot satisfy a later one.
    platform::CapturingLogSink logs(platform::LogLevel::Warn);
    const records::Id2Txt t = sim::serialgatt::cardFromJson(c.spec);
    EXPECT_EQ(c.field(t), c.value);
    // An empty warning text demands that nothing at all was logged at this level, so a value that
    // is accepted with a complaint fails as well.
    if (*c.warning) {
      EXPECT_TRUE(logs.contains(c.warning)) << ::testing::PrintToString(logs.lines());
      EXPECT_TRUE(logs.contains("serialgatt.sim.card"));
    } else {
      EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
    }
  }

  // Through the settings and a device object: a numeric sex code reaches the
  // id2 dictionary as "其他"; unknown faults and keys get a warning.
  platform::Settings settings;
  settings.reset();  // no settings file
  settings.set("serialgatt.sim.card", {{"sexCode", 9}, {"nationCode", 7}});
  settings.set("serialgatt.sim.fault", "noSuchFault");
  settings.set("serialgatt.sim.cards", nlohmann::json::object());
  platform::CapturingLogSink logs(platform::LogLevel::Warn);
  // The spec gives only a name, so the card and the fault both come from the settings.
  auto reader = sim::serialgatt::readerFromSpec({{"name", "SS-N"}}, settings);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->card().sexCode, "9");
  EXPECT_EQ(reader->card().nationCode, "07");
  EXPECT_EQ(reader->fault(), Fault::None);
  EXPECT_TRUE(logs.contains("serialgatt.sim.fault: unknown fault \"noSuchFault\"")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("unknown key \"serialgatt.sim.cards\""));
  // The card is written out as text, wrapped in a module response and parsed back, so the
  // dictionary is built the same way as for a real reply.
  const auto info = records::id2InfoFromSecurityModuleResponse(
      records::buildSecurityModuleResponse(records::buildId2Txt(reader->card()), sim::serialgatt::fakePortraitRecord()));
  ASSERT_TRUE(info);
  EXPECT_EQ(records::createId2Dictionary(*info)->at("sex"), "其他");
  // Clears the warnings of the first reader, so the checks below are met by the device object's
  // own messages.
  logs.clear();
  // A text is taken as it stands, so the sex code becomes "x", while the numeric fault is refused
  // and leaves None. Messages name the device and its key instead of the settings path.
  auto device = sim::serialgatt::readerFromSpec({{"name", "SS-D"}, {"fault", 3}, {"card", {{"sexCode", "x"}, {"sex", 1}}}}, settings);
  EXPECT_EQ(device->fault(), Fault::None);
  EXPECT_EQ(device->card().sexCode, "x");
  EXPECT_TRUE(logs.contains("serialgatt device \"SS-D\" \"fault\": unknown fault 3"));
  EXPECT_TRUE(logs.contains("serialgatt device \"SS-D\" \"card\": unknown card field \"sex\""));
}

TEST(SerialGattSimFamily, DeviceObjectsAndSettingsChooseTheCardAndTheFault) {
  // The family has to be registered before makeRadio can turn entries of that name into readers.
  sim::serialgatt::registerSerialGattFamily();
  auto& settings = platform::settings();
  settings.set("serialgatt.sim.fault", "silence");
  settings.set("serialgatt.sim.card", {{"name", "赵六"}, {"birth", "19700102"}});
  // SS-A names no card or fault and takes both from the settings. SS-B brings its own, and its
  // card starts from the default card: the name set in the settings does not reach it.
  const nlohmann::json devices = nlohmann::json::array({
      {{"family", "serialgatt"}, {"name", "SS-A"}, {"address", "5A:53:00:00:00:0A"}},
      {{"family", "serialgatt"}, {"name", "SS-B"}, {"address", "5A:53:00:00:00:0B"},
       {"fault", "refused"}, {"card", {{"idNumber", "00000020000101002X"}}}},
  });
  auto radio = sim::radio::makeRadio(devices);
  auto a = std::dynamic_pointer_cast<SerialGattReader>(radio->findPeripheralByName("SS-A"));
  auto b = std::dynamic_pointer_cast<SerialGattReader>(radio->findPeripheralByName("SS-B"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fault(), Fault::Silence);
  EXPECT_EQ(a->card().name, "赵六");
  EXPECT_EQ(a->card().birth(), "19700102");
  EXPECT_EQ(a->card().idNumber, sim::serialgatt::defaultCard().idNumber);
  EXPECT_EQ(b->fault(), Fault::Refused);
  EXPECT_EQ(b->card().idNumber, "00000020000101002X");
  EXPECT_EQ(b->card().name, sim::serialgatt::defaultCard().name);
  EXPECT_EQ(sim::serialgatt::faultFromText("no such fault"), Fault::None);
  // These are the process-wide settings, so both keys are cleared to keep them out of later tests.
  settings.set("serialgatt.sim.fault", nullptr);
  settings.set("serialgatt.sim.card", nullptr);
}

}  // namespace
