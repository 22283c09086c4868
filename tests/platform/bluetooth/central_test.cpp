// Contract tests of the Bluetooth LE central layer against the simulated radio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ble_test_support.h"

namespace bttest {
namespace {

using sim::radio::FaultAction;
using sim::radio::Step;
using sim::radio::VirtualPeripheral;
using sim::radio::WriteRequest;
using ::testing::ElementsAre;

// Plain fixture for the tests that take no parameter. GoogleTest builds a new fixture object for
// each test, so the clock and the radio from RadioTest start fresh and no reader, power state or
// scripted fault carries over.
class BluetoothCentral : public RadioTest {};

// ---- State reports ----------------------------------------------------------------

struct StateCase {
  CentralState radioState;
  // Kept as a literal number beside the enum value, so the test also pins the numeric values of
  // CentralState: PoweredOn must print as 5, whatever the enum says.
  int reported;
};

class BluetoothStateTest : public RadioTest, public ::testing::WithParamInterface<StateCase> {};

// The radio state is set before the central exists, so the first report already has to carry it.
// Creation and delivery are checked apart: nothing may arrive until run() turns the main loop.
TEST_P(BluetoothStateTest, ReportsTheRadioStateAfterCreationNeverDuringIt) {
  radio->setState(GetParam().radioState);
  Recorder r;
  bool called = false;
  // Set before makeCentral, because a report made inside create() would be over by the time the
  // call returns.
  r.onState = [&](CentralManager&) { called = true; };
  auto cm = makeCentral(r);
  EXPECT_FALSE(called) << "state reported inside create()";
  // The central does not answer the radio's state early: state() stays Unknown until the loop has
  // run, even though the radio was set beforehand.
  EXPECT_EQ(cm->state(), CentralState::Unknown);
  run(1ms);
  EXPECT_THAT(r.events, ElementsAre("state " + std::to_string(GetParam().reported)));
  EXPECT_EQ(static_cast<int>(cm->state()), GetParam().reported);
  EXPECT_TRUE(r.violations.empty());
}

// The generated suffixes, such as "reported5", must be unique within the suite, so two cases may
// not share the same reported number.
INSTANTIATE_TEST_SUITE_P(States, BluetoothStateTest,
                         ::testing::Values(StateCase{CentralState::PoweredOn, 5},
                                           StateCase{CentralState::PoweredOff, 4},
                                           StateCase{CentralState::Unauthorized, 3}),
                         [](const auto& info) { return "reported" + std::to_string(info.param.reported); });

// Uses defaultBackend() in place of the fixture's simulated radio. The state still comes through
// the delegate after a turn of the loop, here as number 2.
TEST_F(BluetoothCentral, WithoutABackendReportsUnsupported) {
  Recorder r;
  auto cm = api([&] { return CentralManager::create(&r, nullptr, defaultBackend()); });
  run(1ms);
  EXPECT_THAT(r.events, ElementsAre("state 2"));
}

// Two centrals share one radio, and the tags keep their event lists apart. Recorder reads
// c.state() when the callback runs, not when the radio changes, so the loop must run after each
// switch; otherwise both reports could show the later state.
TEST_F(BluetoothCentral, PowerCycleReachesEveryCentral) {
  Recorder a("a"), b("b");
  auto ca = makeCentral(a);
  auto cb = makeCentral(b);
  run(1ms);
  radio->setPoweredOn(false);
  run(1ms);
  radio->setPoweredOn(true);
  run(1ms);
  EXPECT_THAT(a.events, ElementsAre("a: state 5", "a: state 4", "a: state 5"));
  EXPECT_THAT(b.events, ElementsAre("b: state 5", "b: state 4", "b: state 5"));
}

// ---- A whole session, every call made from inside callbacks -------------------------

// An echo reader: what is written to the write characteristic comes back as a
// notification of the notify characteristic.
class EchoReader : public VirtualPeripheral {
 public:
  using VirtualPeripheral::VirtualPeripheral;
  // Returning nullopt accepts the write, which the recorder shows as "written" without an error.
  // The echo is requested before this return, yet by default the central hears the write response
  // first; setNotifyBeforeWriteResponse reverses that order.
  OptionalError onWrite(const WriteRequest& w) override {
    if (w.characteristic == uart::kWriteCharacteristic) notify(uart::kNotifyCharacteristic, w.value);
    return std::nullopt;
  }
};

// Each callback issues the request whose answer triggers the next one: state, scan, connect,
// services, characteristics, notify, then writes and reads. The hooks wrap their calls in api(),
// so an answer delivered before a call returns lands in r.violations. One run() drives the whole
// chain.
TEST_F(BluetoothCentral, SessionDeliversEveryCallbackLaterOnTheMainQueue) {
  auto reader = std::make_shared<EchoReader>(
      sim::radio::transparentUartReader("SS-Reader-0001", "5A:53:00:00:00:01"));
  // This stored value must not show up in the events. Reading the notify characteristic fails, so
  // the event for that read still prints cc, left there by the last notification.
  reader->setValue(uart::kNotifyCharacteristic, {0x01});
  radio->addPeripheral(reader);
  // A second device in range whose advertisement must not be reported: the scan is stopped inside
  // the discovery of the first reader, so the expected list has no "discover Other".
  addReader("Other", "5A:53:00:00:00:02");

  Recorder r;
  // Filled in by onCharacteristics and used by the later hooks, which capture them by reference.
  // They are declared before cm, so the central is destroyed before the variables its callbacks
  // would touch.
  CharacteristicPtr notifyChar, writeChar;
  r.onState = [&](CentralManager& c) {
    api([&] { c.scanForPeripheralsWithServicesOptions(); });
  };
  r.onDiscover = [&](CentralManager& c, const PeripheralPtr& p) {
    if (p->name() != "SS-Reader-0001") return;
    api([&] {
      c.stopScan();
      c.connectPeripheralOptions(p, ConnectOptions{true, true, true});
    });
  };
  r.onConnect = [&](CentralManager&, const PeripheralPtr& p) {
    // Service, characteristic and value callbacks go to the peripheral's own delegate, not to the
    // central's, so it has to be set before the first discovery is requested.
    p->setDelegate(&r);
    api([&] { p->discoverServices({uart::kService}); });
  };
  r.onServices = [&](const PeripheralPtr& p) {
    // Discovery was limited to one service, so index 0 is the UART service. at() throws if the
    // list is empty instead of reading past its end.
    api([&] { p->discoverCharacteristicsForService({}, p->services().at(0)); });
  };
  r.onCharacteristics = [&](const PeripheralPtr& p, const ServicePtr& s) {
    for (auto& c : s->characteristics()) {
      if (c->uuid() == uart::kNotifyCharacteristic) notifyChar = c;
      if (c->uuid() == uart::kWriteCharacteristic) writeChar = c;
    }
    // Both characteristics are looked up before this call, because its answer starts the writes
    // that need writeChar. Only one service was discovered, so this hook runs once and
    // notifications are requested once.
    api([&] { p->setNotifyValueForCharacteristic(true, notifyChar); });
  };
  r.onNotifyState = [&](const PeripheralPtr& p, const CharacteristicPtr&) {
    // Four requests are issued without waiting for one another. They yield five events: "written"
    // for the first write only, one echo for each of the two writes, the failed read and the RSSI.
    api([&] {
      p->writeValueForCharacteristicType({0xAA, 0xBB}, writeChar, WriteType::WithResponse);
      p->writeValueForCharacteristicType({0xCC}, writeChar, WriteType::WithoutResponse);
      p->readValueForCharacteristic(notifyChar);
      p->readRSSI();
    });
  };
  auto cm = makeCentral(r);
  run(1s);

  // The streamed message is evaluated only when the check fails, and then the list has an entry,
  // so front() is valid.
  EXPECT_TRUE(r.violations.empty()) << r.violations.front();
  EXPECT_THAT(r.events,
              ElementsAre("state 5", "discover SS-Reader-0001 -60", "connect SS-Reader-0001",
                          "services 1", "characteristics 49535343-FE7D-4AE5-8FA9-9FAFD205E455 2",
                          "notifying on", "written", "value aabb", "value cc",
                          "value cc err=2",  // the notify characteristic is not readable
                          "rssi -60"));
  // ASSERT rather than EXPECT: the indexing below would run past the end if a write were missing.
  ASSERT_EQ(reader->writes().size(), 2u);
  EXPECT_TRUE(reader->writes()[0].withResponse);
  EXPECT_FALSE(reader->writes()[1].withResponse);
  EXPECT_EQ(reader->writes()[1].value, Bytes{0xCC});
}

// The limit without response is the MTU less 3 bytes: Small keeps the MTU of 23 and gets 20, Big
// has 185 and gets 182. The limit with response stays 512 whatever the MTU.
TEST_F(BluetoothCentral, MaximumWriteLengthFollowsTheMtu) {
  auto small = addReader("Small", "5A:00:00:00:00:01");
  auto big = addReader("Big", "5A:00:00:00:00:02");
  // Set before connecting, because a link keeps the MTU that was in force when it was made.
  big->setMtu(185);
  Recorder r;
  auto cm = makeCentral(r);
  auto ps = connectTo(*cm, r, "Small");
  auto pb = connectTo(*cm, r, "Big");
  ASSERT_TRUE(ps && pb);
  EXPECT_EQ(ps->maximumWriteValueLengthForType(WriteType::WithoutResponse), 20u);
  EXPECT_EQ(pb->maximumWriteValueLengthForType(WriteType::WithoutResponse), 182u);
  EXPECT_EQ(pb->maximumWriteValueLengthForType(WriteType::WithResponse), 512u);
}

// A real link's write limits: without response at most the link's MTU - 3
// (a longer one is dropped unanswered), with response at most 512 bytes (a
// longer one gets ATT error 0x0D). Refused writes never reach the reader and
// are recorded as violations.
TEST_F(BluetoothCentral, OversizedWritesAreRefusedAndRecorded) {
  auto small = addReader("Small", "5A:00:00:00:00:01");
  auto big = addReader("Big", "5A:00:00:00:00:02");
  big->setMtu(185);
  Recorder r;
  auto cm = makeCentral(r);
  auto ps = connectTo(*cm, r, "Small");
  auto pb = connectTo(*cm, r, "Big");
  ASSERT_TRUE(ps && pb);
  discoverUart(ps, r);
  discoverUart(pb, r);
  small->setMtu(185);  // takes effect at the next connection, not on this link
  struct Case {
    const char* name;
    bool toBig;
    WriteType type;
    std::size_t length;
    // Doubles as the switch between the two outcomes: 0 means the write must arrive, any other
    // number is the limit the recorded violation must name.
    std::size_t limit;  // 0: within the limit
    const char* answer;  // the write response, "" for none
  };
  // The cases sit on both sides of each limit: 20 and 21 bytes at MTU 23, 182 and 183 at MTU 185,
  // 512 and 513 with response. ATT error 0x0D appears as 13 because err() prints decimal. The
  // 21-byte case also shows that the later setMtu(185) left Small's open link alone.
  const Case cases[] = {
      {"MTU 23, without response, 20 bytes", false, WriteType::WithoutResponse, 20, 0, ""},
      {"MTU 23, without response, 21 bytes", false, WriteType::WithoutResponse, 21, 20, ""},
      {"MTU 185, without response, 182 bytes", true, WriteType::WithoutResponse, 182, 0, ""},
      {"MTU 185, without response, 183 bytes", true, WriteType::WithoutResponse, 183, 182, ""},
      {"with response, 512 bytes", false, WriteType::WithResponse, 512, 0, "written"},
      {"with response, 513 bytes", false, WriteType::WithResponse, 513, 512, "written err=13"},
      {"MTU 185, with response, 600 bytes", true, WriteType::WithResponse, 600, 512, "written err=13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& reader = c.toBig ? big : small;
    const auto& p = c.toBig ? pb : ps;
    // Both links stay open across the cases, so the reader's write log, the radio's violations and
    // the recorded events are all emptied first; the size checks below count one write at a time.
    reader->clearWrites();
    radio->clearWriteViolations();
    r.events.clear();
    const Bytes value(c.length, 0x5A);
    api([&] { p->writeValueForCharacteristicType(value, characteristic(p, uart::kWriteCharacteristic), c.type); });
    run(1ms);
    // An empty answer means no event at all. A write without response looks the same to the sender
    // whether it was taken or dropped, so only the reader's log and the violation list tell the
    // two apart.
    if (*c.answer)
      EXPECT_THAT(r.events, ElementsAre(c.answer));
    else
      EXPECT_TRUE(r.events.empty());
    const auto violations = radio->writeViolations();
    if (c.limit == 0) {
      EXPECT_TRUE(violations.empty());
      ASSERT_EQ(reader->writes().size(), 1u);
      EXPECT_EQ(reader->writes()[0].value, value);
    } else {
      EXPECT_TRUE(reader->writes().empty()) << "a refused write never reaches the reader";
      ASSERT_EQ(violations.size(), 1u);
      EXPECT_EQ(violations[0].peripheral, reader->identifier());
      EXPECT_EQ(violations[0].characteristic, uart::kWriteCharacteristic);
      EXPECT_EQ(violations[0].withResponse, c.type == WriteType::WithResponse);
      EXPECT_EQ(violations[0].length, c.length);
      EXPECT_EQ(violations[0].limit, c.limit);
      // The query by identifier must find the violation under the addressed reader and nothing
      // under the other one.
      EXPECT_EQ(radio->writeViolations(reader->identifier()).size(), 1u);
      EXPECT_TRUE(radio->writeViolations((c.toBig ? small : big)->identifier()).empty());
    }
  }
  EXPECT_TRUE(r.violations.empty());
}

// ---- Delegates ----------------------------------------------------------------------

TEST_F(BluetoothCentral, DelegateHandOverTakesEveryLaterCallback) {
  // This reader is added first, and the expected events rely on its advertisement being delivered
  // first.
  addReader("SR-1", "5A:52:00:00:00:01");
  addReader("SR-2", "5A:52:00:00:00:02");  // advertised in the same round, still advertising later
  Recorder plugin("plugin"), transport("transport");
  std::shared_ptr<CentralManager> cm;
  PeripheralPtr reader;
  // The transport takes the central over from inside the plugin's first
  // discovery, while SR-2's advertisement is already queued and the plugin's
  // scan runs on.
  plugin.onDiscover = [&](CentralManager& c, const PeripheralPtr& p) {
    reader = p;
    api([&] {
      // Called while the plugin's own callback is still running. From here on the plugin may hear
      // nothing more, not even SR-2's advertisement that is already queued.
      c.setDelegate(&transport);
      c.connectPeripheralOptions(p);
    });
  };
  plugin.onState = [&](CentralManager& c) {
    // Duplicates are requested so that SR-2 keeps being reported after the hand-over; without them
    // the transport would hear of it once and the check for later callbacks would have nothing to
    // count.
    api([&] { c.scanForPeripheralsWithServicesOptions({}, ScanOptions{true}); });
  };
  cm = makeCentral(plugin);
  run(1s);

  EXPECT_THAT(plugin.events, ElementsAre("plugin: state 5", "plugin: discover SR-1 -60"));
  EXPECT_EQ(cm->delegate(), &transport);
  // Three is the least that proves the point: the queued discovery, the connection and at least
  // one advertisement heard later.
  ASSERT_GE(transport.events.size(), 3u);
  EXPECT_EQ(transport.events[0], "transport: discover SR-2 -60") << "the queued callback follows the hand-over";
  EXPECT_EQ(transport.events[1], "transport: connect SR-1");
  // Apart from the single connect line, everything the transport heard is about SR-2. SR-1 falls
  // silent once it is connected.
  EXPECT_EQ(transport.count("transport: discover SR-2"), transport.events.size() - 1);
  for (const auto& p : transport.discovered)
    EXPECT_EQ(p, transport.discovered.front()) << "one object per peripheral per central";
  EXPECT_TRUE(plugin.violations.empty() && transport.violations.empty());
}

// The recorder is held by a unique_ptr so that it can be destroyed while the central lives on. The
// central is given a plain pointer and does not own its delegate, yet delegate() must answer
// nullptr afterwards.
TEST_F(BluetoothCentral, DestroyedDelegateHearsNothing) {
  addReader("SS-1", "5A:53:00:00:00:01");
  auto doomed = std::make_unique<Recorder>();
  auto cm = makeCentral(*doomed);
  run(1ms);
  api([&] { cm->scanForPeripheralsWithServicesOptions({}, ScanOptions{true}); });
  doomed.reset();  // advertisements are queued for it
  run(1s);         // under ASan a call into the freed delegate would fail here
  EXPECT_EQ(cm->delegate(), nullptr);
}

// The test keeps p and notifyChar after the central is gone. Holding them must neither keep the
// central or its link alive nor leave p pointing at a dead central.
TEST_F(BluetoothCentral, DestroyedCentralCancelsItsCallbacksAndLinks) {
  auto reader = addReader("SS-1", "5A:53:00:00:00:01");
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "SS-1");
  ASSERT_TRUE(p);
  EXPECT_EQ(reader->connectionCount(), 1u);
  discoverUart(p, r);
  auto notifyChar = characteristic(p, uart::kNotifyCharacteristic);
  // These two requests are still unanswered when the central is destroyed, so their callbacks are
  // the ones that have to be cancelled.
  api([&] {
    p->setNotifyValueForCharacteristic(true, notifyChar);
    p->readRSSI();
  });
  // The count taken here is the reference for the rest of the test: neither the pending answers
  // nor the later call on the orphan may add an event.
  std::size_t before = r.events.size();
  cm.reset();  // callbacks for both requests are not delivered yet
  run(1s);
  EXPECT_EQ(r.events.size(), before);
  EXPECT_EQ(reader->connectionCount(), 0u);
  // Reaches 0 only if cm held the last owning reference, so this also shows that the peripheral
  // does not own its central.
  EXPECT_EQ(radio->centralCount(), 0u);
  EXPECT_EQ(p->central(), nullptr);
  EXPECT_EQ(p->state(), PeripheralState::Disconnected) << "an orphan peripheral is not connected";
  EXPECT_TRUE(p->services().empty());
  api([&] { p->readRSSI(); });  // an orphan peripheral ignores calls
  run(10ms);
  EXPECT_EQ(r.events.size(), before);
}

// ---- Identity -----------------------------------------------------------------------

TEST_F(BluetoothCentral, OneIdentifierInEveryCentral) {
  auto reader = addReader("DC-1", "5A:44:00:00:00:01");
  Recorder a, b;
  auto ca = makeCentral(a);
  auto cb = makeCentral(b);
  auto pa = find(*ca, a, "DC-1");
  auto pb = find(*cb, b, "DC-1");
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa, pb) << "each central has its own object";
  EXPECT_EQ(pa->identifier(), pb->identifier());
  EXPECT_EQ(pa->identifierString(), pb->identifierString());
  EXPECT_EQ(pa->identifierString(), reader->identifierString());
  // The last twelve digits are the reader's address without its colons: 5A:44:00:00:00:01 gives
  // 5A4400000001. That makes the identifier the same in each central.
  EXPECT_EQ(pa->identifierString(), "5A1D0000-0000-4000-8000-5A4400000001");

  // A later scan of the same central answers the same object.
  auto again = find(*ca, a, "DC-1");
  EXPECT_EQ(again, pa);
  // Looking the peripheral up by identifier must give back the object the scan produced, not a new
  // one for the same device.
  EXPECT_EQ(ca->retrievePeripheralsWithIdentifiers({pa->identifier()}).at(0), pa);
}

// The second central does not scan here. It learns of the reader only because another central
// holds a link to it, which is why its events go from the state report straight to the connection.
TEST_F(BluetoothCentral, ConnectedPeripheralsOfAServiceComeFromTheWholeRadio) {
  addReader("SR-1", "5A:52:00:00:00:01");
  addReader("SR-2", "5A:52:00:00:00:02");
  Recorder a, b;
  auto ca = makeCentral(a);
  auto cb = makeCentral(b);
  ASSERT_TRUE(connectTo(*ca, a, "SR-1"));
  run(1ms);
  auto found = api([&] { return cb->retrieveConnectedPeripheralsWithServices({uart::kService}); });
  // SR-2 offers the same service but has no link, so only SR-1 counts as connected.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->name(), "SR-1");
  EXPECT_EQ(found[0]->central(), cb);
  // The connection state belongs to the central's own object: SR-1 is linked through ca, but cb
  // has to connect for itself.
  EXPECT_EQ(found[0]->state(), PeripheralState::Disconnected) << "connect it through this central";
  // The service filter applies to connected readers as well: SR-1 is not returned for a different
  // service.
  EXPECT_TRUE(cb->retrieveConnectedPeripheralsWithServices({devinfo::kService}).empty());

  api([&] { cb->connectPeripheralOptions(found[0]); });
  run(1ms);
  EXPECT_THAT(b.events, ElementsAre("state 5", "connect SR-1"));
}

TEST_F(BluetoothCentral, TwoCentralsShareOneReaderAndItsNotifications) {
  auto reader = addReader("R", "5A:00:00:00:00:01");
  Recorder a("a"), b("b");
  auto ca = makeCentral(a);
  auto cb = makeCentral(b);
  auto pb = find(*cb, b, "R");  // found before a's link silences the advertising
  auto pa = connectTo(*ca, a, "R");
  ASSERT_TRUE(pa && pb);
  api([&] { cb->connectPeripheralOptions(pb); });
  run(1ms);
  EXPECT_EQ(reader->connectionCount(), 2u);
  for (const auto& [peripheral, recorder] : {std::pair{pa, &a}, std::pair{pb, &b}}) {
    // A plain copy, because a lambda cannot capture a structured binding before C++20.
    const PeripheralPtr p = peripheral;
    discoverUart(p, *recorder);
    api([&] { p->setNotifyValueForCharacteristic(true, characteristic(p, uart::kNotifyCharacteristic)); });
  }
  // Lets both subscriptions take effect first; notify() returns the number of links it reached,
  // and that count is checked next.
  run(1ms);
  EXPECT_EQ(reader->notify(uart::kNotifyCharacteristic, {0x11}), 2);
  run(1ms);
  EXPECT_EQ(a.events.back(), "a: value 11");
  EXPECT_EQ(b.events.back(), "b: value 11");

  // One central letting go leaves the other's link up.
  api([&] { ca->cancelPeripheralConnection(pa); });
  run(1ms);
  EXPECT_EQ(a.events.back(), "a: disconnect R");
  EXPECT_EQ(pb->state(), PeripheralState::Connected);
  // The count drops from 2 to 1: the cancelled link is skipped while the other one still receives.
  EXPECT_EQ(reader->notify(uart::kNotifyCharacteristic, {0x22}), 1);
  run(1ms);
  EXPECT_EQ(b.events.back(), "b: value 22");
  EXPECT_EQ(a.events.back(), "a: disconnect R");
}

// ---- Scanning -------------------------------------------------------------------------

struct ScanCase {
  const char* name;
  // An empty list lets every advertisement through, including those that name no service.
  std::vector<Uuid> filter;
  bool duplicates;
  std::size_t readerReports;  // reports of "Reader" in one second
  std::size_t otherReports;   // reports of "Other" (advertises no service)
};

// Runs the same two advertisers against each combination of filter and duplicates option in the
// table below.
class BluetoothScanTest : public RadioTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(BluetoothScanTest, ReportsWhatTheFilterAndDuplicatesOptionAsk) {
  addReader("Reader", "5A:00:00:00:00:01");
  // Only an address and a name are set. With no advertised service, this device passes an empty
  // filter and fails any other.
  sim::radio::PeripheralConfig other;
  other.address = "5A:00:00:00:00:02";
  other.advertisement.localName = "Other";
  radio->addPeripheral(other);

  Recorder r;
  auto cm = makeCentral(r);
  run(1ms);
  api([&] { cm->scanForPeripheralsWithServicesOptions(GetParam().filter, ScanOptions{GetParam().duplicates}); });
  // Rounds fall 0, 200, 400, 600 and 800 ms after the scan starts, which gives the 5 reports of
  // the duplicate cases. Ending at 999 ms keeps the round at 1000 ms out of the count.
  run(999ms);  // the first round and four more at the 200 ms interval
  EXPECT_EQ(r.count("discover Reader"), GetParam().readerReports);
  EXPECT_EQ(r.count("discover Other"), GetParam().otherReports);

  // Nothing after stopScan, even what was already heard.
  std::size_t before = r.discovered.size();
  // Moves from 999 to 1199 ms and so takes in one more round, at 1000 ms. With duplicates that
  // adds at most one report from each device, which is the allowance of 2 below; without
  // duplicates nothing may be added.
  run(200ms);
  api([&] { cm->stopScan(); });
  EXPECT_FALSE(cm->isScanning());
  run(2s);
  EXPECT_LE(r.discovered.size(), before + (GetParam().duplicates ? 2 : 0));
  std::size_t after = r.discovered.size();
  // A second long wait with no allowance: the number of reports must now stand still.
  run(2s);
  EXPECT_EQ(r.discovered.size(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, BluetoothScanTest,
    ::testing::Values(ScanCase{"all_once", {}, false, 1, 1}, ScanCase{"all_duplicates", {}, true, 5, 5},
                      ScanCase{"filtered_once", {uart::kService}, false, 1, 0},
                      ScanCase{"filtered_duplicates", {uart::kService}, true, 5, 0},
                      ScanCase{"other_service", {devinfo::kService}, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluetoothCentral, ScanCarriesNameRssiAndManufacturerData) {
  auto cfg = sim::radio::transparentUartReader("Reader", "5A:00:00:00:00:01");
  // The bytes must arrive unchanged and at full length, the zero among them included.
  cfg.advertisement.manufacturerData = Bytes{0x4C, 0x00, 'H', 'i'};
  cfg.rssi = -72;
  auto reader = radio->addPeripheral(cfg);
  Recorder r;
  auto cm = makeCentral(r);
  auto p = find(*cm, r, "Reader");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rssi(), -72);
  EXPECT_EQ(p->advertisementData().localName, "Reader");
  EXPECT_EQ(p->advertisementData().manufacturerData, (Bytes{0x4C, 0x00, 'H', 'i'}));

  // A connected reader stops advertising.
  api([&] { cm->connectPeripheralOptions(p); });
  run(1ms);
  // Drops what find() recorded, so anything in the list below comes from the new scan. That scan
  // asks for duplicates, so the earlier sighting cannot be what keeps the reader out.
  r.discovered.clear();
  api([&] { cm->scanForPeripheralsWithServicesOptions({}, ScanOptions{true}); });
  run(1s);
  EXPECT_TRUE(r.discovered.empty());
}

TEST_F(BluetoothCentral, ScanAndConnectAreIgnoredWhileOff) {
  addReader("Reader", "5A:00:00:00:00:01");
  Recorder r;
  auto cm = makeCentral(r);
  // Found while the radio is still on, because connecting needs a peripheral object and a scan
  // would yield none later.
  auto p = find(*cm, r, "Reader");
  ASSERT_TRUE(p);
  radio->setPoweredOn(false);
  run(1ms);
  api([&] {
    cm->scanForPeripheralsWithServicesOptions();
    cm->connectPeripheralOptions(p);
  });
  run(5s);
  EXPECT_FALSE(cm->isScanning());
  EXPECT_EQ(p->state(), PeripheralState::Disconnected);
  // The power report is still the last event: the ignored scan and connect produce neither a
  // result nor a failure callback.
  EXPECT_EQ(r.events.back(), "state 4");
}

// ---- Scripted faults ----------------------------------------------------------------

// One scripted fault and what the central must report after a connect,
// discovery, notify-on and a write with response.
struct FaultCase {
  const char* name;
  Step step;
  FaultAction action;
  // Compared as a whole and in order, so an extra event after the fault fails the case just as a
  // missing one does.
  std::vector<std::string> tail;  // events after "state 5", "discover ..."
};

class BluetoothFaultTest : public RadioTest, public ::testing::WithParamInterface<FaultCase> {};

// Runs connect, discovery, notify-on and a write as a chain of callbacks with one fault placed in
// it. The chain stops by itself where an answer fails to come, so the events show how far the
// session got.
TEST_P(BluetoothFaultTest, ReportsTheFaultAndNothingAfterALinkLoss) {
  auto reader = std::make_shared<EchoReader>(sim::radio::transparentUartReader("R", "5A:00:00:00:00:01"));
  radio->addPeripheral(reader);
  const auto& c = GetParam();
  // Picks the code that the expected events must show: 6 for a dropped link, 10 for a refused
  // connection, and 17, an ATT error, for a failure on an open link.
  Error error = c.action == FaultAction::Drop
                    ? makeError(kErrorConnectionTimeout)
                    : (c.step == Step::Connect ? makeError(kErrorConnectionFailed)
                                               : makeATTError(kATTErrorInsufficientResources));
  reader->script(sim::radio::Fault(c.step, c.action, error));

  Recorder r;
  auto cm = makeCentral(r);
  auto p = find(*cm, r, "R");
  ASSERT_TRUE(p);
  // Removes the state and discovery lines, so the recorded list can be compared directly with the
  // tail.
  r.events.clear();
  p->setDelegate(&r);
  CharacteristicPtr notifyChar, writeChar;
  r.onConnect = [&](CentralManager&, const PeripheralPtr& q) { api([&] { q->discoverServices(); }); };
  // After a failed discovery the service list is empty, so the loop requests nothing and the chain
  // ends at "services 0 err=17".
  r.onServices = [&](const PeripheralPtr& q) {
    for (auto& s : q->services()) api([&] { q->discoverCharacteristicsForService({}, s); });
  };
  r.onCharacteristics = [&](const PeripheralPtr& q, const ServicePtr& s) {
    for (auto& ch : s->characteristics()) {
      if (ch->uuid() == uart::kNotifyCharacteristic) notifyChar = ch;
      if (ch->uuid() == uart::kWriteCharacteristic) writeChar = ch;
    }
    api([&] { q->setNotifyValueForCharacteristic(true, notifyChar); });
  };
  // Writes whether or not notifications were enabled. That is why the notify_on_error case still
  // ends with "written" but shows no echo.
  r.onNotifyState = [&](const PeripheralPtr& q, const CharacteristicPtr&) {
    api([&] { q->writeValueForCharacteristicType({0x42}, writeChar, WriteType::WithResponse); });
  };
  api([&] { cm->connectPeripheralOptions(p); });
  // Long enough on the virtual clock for a late answer or retry to show up; the cases where an
  // answer never comes rely on this.
  run(60s);

  EXPECT_EQ(r.events, c.tail);
  EXPECT_TRUE(r.violations.empty());
  // After a fault that ends the link, the peripheral is disconnected and the
  // reader holds no link.
  if (c.action == FaultAction::Drop || (c.step == Step::Connect && c.action == FaultAction::Fail)) {
    // Only faults that end or prevent the link get here. After an ATT error or an ignored request
    // the link stays up, and an ignored connect remains pending.
    EXPECT_EQ(p->state(), PeripheralState::Disconnected);
    EXPECT_EQ(reader->connectionCount(), 0u);
  }
}

// The 2 at the end is the number of characteristics in the UART service: the notify one and the
// write one.
const std::string kChars = "characteristics 49535343-FE7D-4AE5-8FA9-9FAFD205E455 2";

// Each tail is the normal session cut off or altered at the faulty step. An unanswered write still
// shows "value 42", because the reader received it and echoed it. "value  err=17" has two spaces
// because the failed notification carries no bytes, so hex() adds nothing between them.
INSTANTIATE_TEST_SUITE_P(
    Faults, BluetoothFaultTest,
    ::testing::Values(
        FaultCase{"connect_fails", Step::Connect, FaultAction::Fail, {"fail R err=10"}},
        FaultCase{"connect_never_completes", Step::Connect, FaultAction::Ignore, {}},
        FaultCase{"drop_at_connect", Step::Connect, FaultAction::Drop, {"connect R", "disconnect R err=6"}},
        FaultCase{"drop_mid_service_discovery", Step::DiscoverServices, FaultAction::Drop,
                  {"connect R", "disconnect R err=6"}},
        FaultCase{"service_discovery_error", Step::DiscoverServices, FaultAction::Fail,
                  {"connect R", "services 0 err=17"}},
        FaultCase{"drop_mid_characteristic_discovery", Step::DiscoverCharacteristics, FaultAction::Drop,
                  {"connect R", "services 1", "disconnect R err=6"}},
        FaultCase{"notify_on_error", Step::SetNotify, FaultAction::Fail,
                  {"connect R", "services 1", kChars, "notifying off err=17", "written"}},
        FaultCase{"drop_at_notify_on", Step::SetNotify, FaultAction::Drop,
                  {"connect R", "services 1", kChars, "disconnect R err=6"}},
        FaultCase{"write_error", Step::Write, FaultAction::Fail,
                  {"connect R", "services 1", kChars, "notifying on", "written err=17"}},
        FaultCase{"write_never_answered", Step::Write, FaultAction::Ignore,
                  {"connect R", "services 1", kChars, "notifying on", "value 42"}},
        FaultCase{"drop_mid_command", Step::Write, FaultAction::Drop,
                  {"connect R", "services 1", kChars, "notifying on", "disconnect R err=6"}},
        FaultCase{"notification_error", Step::Notification, FaultAction::Fail,
                  {"connect R", "services 1", kChars, "notifying on", "written", "value  err=17"}},
        FaultCase{"notification_lost", Step::Notification, FaultAction::Ignore,
                  {"connect R", "services 1", kChars, "notifying on", "written"}},
        FaultCase{"drop_at_notification", Step::Notification, FaultAction::Drop,
                  {"connect R", "services 1", kChars, "notifying on", "written", "disconnect R err=6"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluetoothCentral, ConnectThatNeverCompletesCanBeCancelled) {
  auto reader = addReader("R", "5A:00:00:00:00:01");
  reader->neverCompleteConnect();
  Recorder r;
  auto cm = makeCentral(r);
  auto p = find(*cm, r, "R");
  ASSERT_TRUE(p);
  api([&] { cm->connectPeripheralOptions(p); });
  // The layer has no connection timeout of its own: after two minutes the attempt is still
  // pending.
  run(120s);
  EXPECT_EQ(p->state(), PeripheralState::Connecting);
  api([&] { cm->cancelPeripheralConnection(p); });
  // Cancelling changes the state at once, while the callback waits for the loop. The attempt ends
  // as a disconnect without an error, not as a failed connection.
  EXPECT_EQ(p->state(), PeripheralState::Disconnecting);
  run(1ms);
  EXPECT_EQ(r.events.back(), "disconnect R");
  EXPECT_EQ(p->state(), PeripheralState::Disconnected);
}

TEST_F(BluetoothCentral, LateConnectArrivesOnTheDrivenClock) {
  auto reader = addReader("R", "5A:00:00:00:00:01");
  reader->setConnectDelay(12s);
  Recorder r;
  auto cm = makeCentral(r);
  auto p = find(*cm, r, "R");
  api([&] { cm->connectPeripheralOptions(p); });
  // The delay counts from the connect call. At 11.999 s nothing may have arrived; the next 2 ms
  // carry the clock to 12.001 s, past the due time.
  run(12s - 1ms);
  EXPECT_EQ(r.count("connect"), 0u);
  run(2ms);
  EXPECT_EQ(r.count("connect R"), 1u);
}

// Runs the same write with both settings of the order flag. Each round has its own reader name and
// address, because the first reader stays on the radio during the second round.
TEST_F(BluetoothCentral, NotificationBeforeTheWriteResponse) {
  for (bool before : {false, true}) {
    auto reader = std::make_shared<EchoReader>(
        sim::radio::transparentUartReader(before ? "B" : "A", before ? "5A:00:00:00:00:02" : "5A:00:00:00:00:01"));
    radio->addPeripheral(reader);
    reader->setNotifyBeforeWriteResponse(before);
    Recorder r;
    auto cm = makeCentral(r);
    auto p = connectTo(*cm, r, before ? "B" : "A");
    ASSERT_TRUE(p);
    discoverUart(p, r);
    api([&] { p->setNotifyValueForCharacteristic(true, characteristic(p, uart::kNotifyCharacteristic)); });
    run(1ms);
    // Clears the connection and discovery events, so only the order of the echo and the write
    // response is compared.
    r.events.clear();
    api([&] {
      p->writeValueForCharacteristicType({0x01, 0x02}, characteristic(p, uart::kWriteCharacteristic),
                                         WriteType::WithResponse);
    });
    run(1ms);
    if (before)
      EXPECT_THAT(r.events, ElementsAre("value 0102", "written"));
    else
      EXPECT_THAT(r.events, ElementsAre("written", "value 0102"));
  }
}

TEST_F(BluetoothCentral, LongReplyArrivesAsMtuSizedNotificationsInOrder) {
  auto reader = addReader("R", "5A:00:00:00:00:01");
  // An MTU of 23 leaves 20 bytes per notification. The 1313-byte reply therefore needs 65 full
  // pieces, 1300 bytes, and a last one of 13.
  reader->setMtu(23);
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "R");
  ASSERT_TRUE(p);
  discoverUart(p, r);
  auto notifyChar = characteristic(p, uart::kNotifyCharacteristic);
  api([&] { p->setNotifyValueForCharacteristic(true, notifyChar); });
  run(1ms);
  Bytes reply(1313);
  // The bytes count up and wrap at 256, so neighbouring pieces differ and a lost or swapped one
  // makes the final comparison fail.
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  Bytes got;
  std::size_t pieces = 0;
  r.onValue = [&](const PeripheralPtr&, const CharacteristicPtr& c) {
    // The characteristic holds only the latest value, so each piece has to be copied out in its
    // own callback before the next one replaces it.
    Bytes v = c->value();
    EXPECT_LE(v.size(), 20u);
    got.insert(got.end(), v.begin(), v.end());
    ++pieces;
  };
  // The result is the number of links reached, 1 here, not the number of pieces sent.
  EXPECT_EQ(reader->notifyInChunks(uart::kNotifyCharacteristic, reply), 1);
  run(1ms);
  EXPECT_EQ(got, reply);
  EXPECT_EQ(pieces, 66u);  // 65 of 20 bytes and one of 13
}

TEST_F(BluetoothCentral, NoCallbackOfALinkAfterItsDisconnect) {
  auto reader = addReader("R", "5A:00:00:00:00:01");
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "R");
  ASSERT_TRUE(p);
  discoverUart(p, r);
  // Set only after discovery, whose helper waits 1 ms for each answer and would time out with a
  // 500 ms delay.
  reader->setResponseDelay(500ms);
  r.events.clear();
  api([&] {
    p->writeValueForCharacteristicType({0x01}, characteristic(p, uart::kWriteCharacteristic),
                                       WriteType::WithResponse);
    p->readRSSI();
  });
  // Cancels 100 ms into the 500 ms delay, so both answers are still outstanding. The following 2 s
  // pass their due time, and neither may be delivered.
  run(100ms);
  api([&] { cm->cancelPeripheralConnection(p); });
  run(2s);
  EXPECT_THAT(r.events, ElementsAre("disconnect R"));
  // Operations on a disconnected peripheral are ignored.
  api([&] {
    p->discoverServices();
    p->readRSSI();
  });
  run(1s);
  EXPECT_THAT(r.events, ElementsAre("disconnect R"));
  EXPECT_TRUE(p->services().empty());
}

TEST_F(BluetoothCentral, ConnectingAConnectedPeripheralAnswersAgainAndKeepsItsServices) {
  addReader("R", "5A:00:00:00:00:01");
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "R");
  ASSERT_TRUE(p);
  discoverUart(p, r);
  // A copy of the list holding the same shared pointers. Comparing it later checks that the
  // service objects themselves were kept, not just equal ones.
  auto services = p->services();
  ASSERT_EQ(services.size(), 1u);
  api([&] { cm->connectPeripheralOptions(p); });
  run(1ms);
  // One connect event comes from connectTo, the second from the repeated request, which is
  // answered without setting up the link again.
  EXPECT_EQ(r.count("connect R"), 2u);
  EXPECT_EQ(p->services(), services);
  EXPECT_EQ(p->state(), PeripheralState::Connected);
}

TEST_F(BluetoothCentral, ReconnectAfterTheReaderComesBack) {
  auto reader = addReader("R", "5A:00:00:00:00:01");
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "R");
  ASSERT_TRUE(p);
  discoverUart(p, r);
  auto notifyChar = characteristic(p, uart::kNotifyCharacteristic);
  api([&] { p->setNotifyValueForCharacteristic(true, notifyChar); });
  run(1ms);
  ASSERT_TRUE(notifyChar->isNotifying());
  // Held across the disconnect, so that the object found after reconnecting can be compared with
  // this one.
  ServicePtr service = p->services().at(0);

  // Going out of range ends the link with code 6, clears the service list and turns the notify
  // flag off, even on characteristic objects the test still holds.
  reader->setInRange(false);
  run(1ms);
  EXPECT_EQ(r.events.back(), "disconnect R err=6");
  EXPECT_FALSE(notifyChar->isNotifying());
  EXPECT_TRUE(p->services().empty());

  api([&] { cm->connectPeripheralOptions(p); });  // waits while the reader is away
  run(30s);
  EXPECT_EQ(p->state(), PeripheralState::Connecting);
  reader->setInRange(true);
  run(1ms);
  EXPECT_EQ(r.events.back(), "connect R");
  // The services have to be discovered again, because the list was emptied when the link was lost.
  discoverUart(p, r);
  EXPECT_EQ(p->services().at(0), service) << "the same attribute keeps its object";
  EXPECT_EQ(characteristic(p, uart::kNotifyCharacteristic), notifyChar);
  EXPECT_FALSE(notifyChar->isNotifying()) << "notifications start off on a new link";
}

TEST_F(BluetoothCentral, OffFailsPendingConnectionsAndDropsLinks) {
  auto a = addReader("A", "5A:00:00:00:00:01");
  auto b = addReader("B", "5A:00:00:00:00:02");
  b->neverCompleteConnect();
  Recorder r;
  auto cm = makeCentral(r);
  auto pa = connectTo(*cm, r, "A");
  auto pb = find(*cm, r, "B");
  ASSERT_TRUE(pa && pb);
  // Leaves three things open when the power goes: a link to A, a pending connection to B and a
  // running scan.
  api([&] {
    cm->connectPeripheralOptions(pb);
    cm->scanForPeripheralsWithServicesOptions();
  });
  run(1ms);
  r.events.clear();
  radio->setPoweredOn(false);
  run(1ms);
  // The order matters to delegates: the state report comes first, then the lost link with code 7,
  // then the pending attempt, which ends as a failure with code 10 and not as a disconnect.
  EXPECT_THAT(r.events, ElementsAre("state 4", "disconnect A err=7", "fail B err=10"));
  EXPECT_FALSE(cm->isScanning());
  EXPECT_EQ(pa->state(), PeripheralState::Disconnected);
  EXPECT_EQ(pb->state(), PeripheralState::Disconnected);
  EXPECT_EQ(a->connectionCount(), 0u);
}

TEST_F(BluetoothCentral, WriteAndReadRulesFollowTheProperties) {
  sim::radio::PeripheralConfig cfg = sim::radio::transparentUartReader("R", "5A:00:00:00:00:01");
  // Adds a characteristic that can only be read and holds 0x07, next to the two of the UART
  // service, so discoverUart finds it as well.
  cfg.services[0].characteristics.push_back({Uuid::from16(0xFFF1), kPropertyRead, {0x07}});
  auto reader = radio->addPeripheral(cfg);
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "R");
  ASSERT_TRUE(p);
  discoverUart(p, r);
  auto ro = characteristic(p, Uuid::from16(0xFFF1));
  ASSERT_TRUE(ro);
  r.events.clear();
  // Five requests, four answers: the read succeeds, the write with response gets error 3, enabling
  // notifications gets 6 and reading the write characteristic gets 2. The write without response
  // is dropped without any event.
  api([&] {
    p->readValueForCharacteristic(ro);
    p->writeValueForCharacteristicType({1}, ro, WriteType::WithResponse);
    p->writeValueForCharacteristicType({2}, ro, WriteType::WithoutResponse);
    p->setNotifyValueForCharacteristic(true, ro);
    p->readValueForCharacteristic(characteristic(p, uart::kWriteCharacteristic));
  });
  run(1ms);
  EXPECT_THAT(r.events, ElementsAre("value 07", "written err=3", "notifying off err=6", "value  err=2"));
  EXPECT_TRUE(reader->writes().empty());
}

TEST_F(BluetoothCentral, CharacteristicOfAnotherPeripheralIsRefused) {
  addReader("A", "5A:00:00:00:00:01");
  auto b = addReader("B", "5A:00:00:00:00:02");
  Recorder r;
  auto cm = makeCentral(r);
  auto pa = connectTo(*cm, r, "A");
  auto pb = connectTo(*cm, r, "B");
  ASSERT_TRUE(pa && pb);
  discoverUart(pa, r);
  discoverUart(pb, r);
  api([&] {
    // The characteristic belongs to B but the request goes through A's link. Both links are up and
    // fully discovered, so the mismatch is the only reason for B to receive nothing.
    pa->writeValueForCharacteristicType({9}, characteristic(pb, uart::kWriteCharacteristic),
                                        WriteType::WithResponse);
  });
  run(1ms);
  EXPECT_TRUE(b->writes().empty());
}

}  // namespace
}  // namespace bttest

namespace bttest {
namespace {

// A reader that greets as soon as notifications are switched on.
class GreetingReader : public VirtualPeripheral {
 public:
  using VirtualPeripheral::VirtualPeripheral;
  // Sends the greeting from inside the hook, before the central has heard that notifications are
  // on. Checking enabled keeps it from greeting when they are switched off.
  void onNotifyChanged(CentralId, const Uuid& c, bool enabled) override {
    if (enabled && c == uart::kNotifyCharacteristic) notify(uart::kNotifyCharacteristic, {0x47});
  }
};

// The greeting follows the notify-state answer and reaches the delegate,
// with or without a response delay (it was lost when it overtook the answer).
TEST_F(BluetoothCentral, NotificationSentOnSubscribingFollowsTheAnswer) {
  int n = 0;
  // Both elements are spelled as platform::Duration because a braced list in a for loop must have
  // a single type.
  for (auto delay : {platform::Duration::zero(), platform::Duration(300ms)}) {
    std::string name = "G" + std::to_string(n);
    // The counter forms the last address digit and is raised afterwards, so the rounds use reader
    // G0 at address ending in 10 and G1 at address ending in 11.
    auto reader = std::make_shared<GreetingReader>(
        sim::radio::transparentUartReader(name, "5A:00:00:00:00:1" + std::to_string(n++)));
    radio->addPeripheral(reader);
    Recorder r;
    auto cm = makeCentral(r);
    auto p = connectTo(*cm, r, name);
    ASSERT_TRUE(p);
    discoverUart(p, r);
    // Set after discoverUart, which waits only 1 ms per step; with the 300 ms delay in force its
    // discovery would not be finished in time.
    reader->setResponseDelay(delay);
    r.events.clear();
    api([&] { p->setNotifyValueForCharacteristic(true, characteristic(p, uart::kNotifyCharacteristic)); });
    run(delay + 1ms);
    EXPECT_THAT(r.events, ElementsAre("notifying on", "value 47")) << name;
    EXPECT_TRUE(r.violations.empty());
  }
}

// A virtual reader's log of writes stays bounded however long the
// application runs, and keeps the latest writes in order.
TEST_F(BluetoothCentral, VirtualReaderWriteLogIsBounded) {
  auto reader = addReader("W", "5A:00:00:00:00:21");
  Recorder r;
  auto cm = makeCentral(r);
  auto p = connectTo(*cm, r, "W");
  ASSERT_TRUE(p);
  discoverUart(p, r);
  auto writeChar = characteristic(p, uart::kWriteCharacteristic);
  // Goes 100 writes past the limit, so the oldest entries must have been dropped by the end.
  const std::size_t total = VirtualPeripheral::kWriteLogLimit + 100;
  // Each write carries its own number in two bytes, high byte first: write 300 is sent as 01 2C.
  // The log can then show which writes were kept.
  for (std::size_t i = 0; i < total; ++i)
    p->writeValueForCharacteristicType({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                       writeChar, WriteType::WithoutResponse);
  run(1ms);
  auto writes = reader->writes();
  // An empty log would pass the size check and skip the loop, so it is ruled out first.
  ASSERT_FALSE(writes.empty());
  EXPECT_LE(writes.size(), VirtualPeripheral::kWriteLogLimit);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    // Entry k of the log must be the k-th of the last writes.size() writes. If the log is exactly
    // full, its first entry is write number 100 and its last is total - 1. The formula also holds
    // for a shorter log, so the test does not fix how many entries are dropped at once.
    std::size_t i = total - writes.size() + k;
    ASSERT_EQ(writes[k].value, (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)})) << k;
  }
}

}  // namespace
}  // namespace bttest
