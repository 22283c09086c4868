// The link layer against the simulated readers over both links: discovery,
// connection and every failure row and edge case of the layer.
#include "dc_link_support.h"

namespace {

using namespace dclinktest;
using namespace platform::ble;
using sim::dc::Fault;

// The list and the reports run on different schedules: the scan call fills the list with
// accessories itself, while the delegate hears of them only when the run loop turns. A caller that
// reads the list right after the call therefore sees accessories but no peripherals yet.
TEST_F(DcLinkFixture, ScanListsAccessoriesAtOnceAndEachNewPeripheralOnce) {
  addReaders();
  makeManager();
  EXPECT_EQ(mgr->state(), 0u);
  mgr->startScanWithOption(std::nullopt);
  EXPECT_EQ(mgr->discoveredDevices().size(), 1u);  // the accessory, listed in the call
  EXPECT_TRUE(rec.discovered.empty());               // reported on the next pass
  run(1ms);
  ASSERT_GE(rec.discovered.size(), 1u);  // the whole list first
  EXPECT_EQ(rec.discovered[0].size(), 1u);
  EXPECT_EQ(rec.discovered[0][0]->type(), BlueToothDev::kTypeAccessory);
  EXPECT_EQ(rec.discovered[0][0]->uuid(), "RUV53EA00001");
  run(2s);  // ten advertisements: one report
  ASSERT_EQ(rec.discovered.size(), 2u);
  EXPECT_EQ(rec.discovered[1].size(), 1u);
  EXPECT_EQ(rec.discovered[1][0]->name(), "RUV-U53-0001");
  EXPECT_EQ(rec.discovered[1][0]->uuid(), ble->identifierString());
  // State 1 is scanning, 0 is idle with Bluetooth on, and 2 is Bluetooth off.
  EXPECT_EQ(mgr->state(), 1u);
  // Scanning again empties the list and neither restarts the scan nor lists
  // the accessories (the running scan reports each peripheral once).
  mgr->startScanWithOption(std::nullopt);
  EXPECT_TRUE(mgr->discoveredDevices().empty());
  run(1s);
  EXPECT_TRUE(mgr->discoveredDevices().empty());
  mgr->stopScan();
  EXPECT_EQ(mgr->state(), 0u);
}

TEST_F(DcLinkFixture, BluetoothOffAnswersState2EvenWhileScanning) {
  addReaders();
  makeManager();
  mgr->startScanWithOption(std::nullopt);
  radio->setPoweredOn(false);
  run(100ms);
  EXPECT_EQ(mgr->state(), 2u);
  EXPECT_TRUE(rec.has("state 2"));
  radio->setPoweredOn(true);
  run(100ms);
  // Power coming back leads to 0 and not to 1, so the scan that was running before is not reported
  // as resumed.
  EXPECT_EQ(mgr->state(), 0u);
  EXPECT_TRUE(rec.has("state 0"));
}

TEST_F(DcLinkFixture, BleReaderConnectsAndTakesEachFrameAsOneWrite) {
  addReaders();
  makeManager();
  auto dev = connected(BlueToothDev::kTypeBLE);
  EXPECT_TRUE(rec.has("connected RUV-U53-0001"));
  EXPECT_EQ(mgr->state(), 0u);  // connect stops the scan
  DCProtocol proto(std::string("0011"));
  const Bytes start = proto.encode2DirectionFunc({}, 5, 1);
  // At 25 bytes the frame is longer than the 20 that a default-size Bluetooth LE write carries, so
  // the single write below shows that it is not cut into 20-byte pieces.
  ASSERT_EQ(start.size(), 25u);
  dev->sendData(start);
  ASSERT_TRUE(runUntil([&] { return !rec.received.empty(); }, 1s));
  const auto writes = ble->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, start);
  EXPECT_FALSE(writes[0].withResponse);  // write-without-response property
  run(100ms);
  // The reader counts one start command, so the frame also arrived whole and was understood.
  EXPECT_EQ(ble->core().readStarts(), 1);
}

TEST_F(DcLinkFixture, AnAcknowledgedWriteCarriesThreeHundredBytesAtOnce) {
  auto config = sim::dc::dcReaderConfig("RUV-U53-0001", "5A:44:00:00:00:01", false);
  // The write characteristic loses its write-without-response property here, which leaves the
  // device only the acknowledged kind. This has to happen before the reader is built from the
  // config.
  for (auto& c : config.services.front().characteristics)
    if (c.uuid == uart::kWriteCharacteristic) c.properties = kPropertyWrite;
  ble = std::make_shared<sim::dc::DcBleReader>(config, sim::serialgatt::defaultCard(), Fault::None);
  radio->addPeripheral(ble);
  makeManager();
  mgr->startScanWithOption(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return !mgr->discoveredDevices().empty(); }, 5s));
  auto dev = mgr->discoveredDevices()[0];
  dev->setDelegate(&rec);
  mgr->connect(dev);
  // Device states appear as numbers in these tests: 0 is disconnected, 1 connecting, 2 connected
  // and 3 failed.
  ASSERT_TRUE(runUntil([&] { return dev->state() == 2; }, 5s));
  dev->sendData(Bytes(300, 0x33));
  ASSERT_TRUE(runUntil([&] { return rec.has("sent"); }, 1s));
  ASSERT_EQ(ble->writes().size(), 1u);
  EXPECT_EQ(ble->writes()[0].value.size(), 300u);
  EXPECT_TRUE(ble->writes()[0].withResponse);
  // A failed acknowledged write on the write characteristic fails the device.
  ble->failAt(sim::radio::Step::Write, makeATTError(kATTErrorWriteNotPermitted));
  dev->sendData(Bytes(10, 0x33));
  ASSERT_TRUE(runUntil([&] { return dev->state() == 3; }, 1s));
  // One failed write is told twice: the manager's delegate gets it as a failed connection, and the
  // device's own delegate as a failed send.
  EXPECT_TRUE(rec.has("connected RUV-U53-0001 CBATTErrorDomain 3"));
  EXPECT_TRUE(rec.has("sent CBATTErrorDomain 3"));
  auto v4 = std::static_pointer_cast<BlueToothDevV4>(dev);
  EXPECT_FALSE(v4->writeCharacteristic());
  // The count is taken after the failure, so that the send below can be shown to add no write.
  const std::size_t before = ble->writes().size();
  dev->sendData(Bytes(10, 0x33));  // dropped without report
  run(100ms);
  EXPECT_EQ(ble->writes().size(), before);
}

// Each row breaks one stage of connecting and expects the same end: the exact report, state 3, the
// device still selected and both characteristics dropped. A new row needs a script, a fault or
// both, plus the full report text, because the recorder compares whole strings.
TEST_F(DcLinkFixture, BleFailureRows) {
  struct Case {
    const char* what;
    // Runs on the simulated reader after it is on the radio but before the manager exists, so the
    // failure is armed when connecting starts. The fault, by contrast, is fixed when the reader is
    // built.
    std::function<void(sim::dc::DcBleReader&)> script;
    Fault fault;
    std::string report;
  } cases[] = {
      {"no connection in 10 s", [](auto& r) { r.neverCompleteConnect(); }, Fault::None,
       "connected RUV-U53-0001 设备连接超时 -100"},
      {"system connection failure", [](auto& r) { r.failConnect(makeError(kErrorConnectionFailed)); }, Fault::None,
       "connected RUV-U53-0001 CBErrorDomain 10"},
      {"service discovery error",
       [](auto& r) { r.failAt(sim::radio::Step::DiscoverServices, makeATTError(kATTErrorUnlikelyError)); },
       Fault::None, "connected RUV-U53-0001 CBATTErrorDomain 14"},
      {"characteristic discovery error",
       [](auto& r) { r.failAt(sim::radio::Step::DiscoverCharacteristics, makeATTError(kATTErrorUnlikelyError)); },
       Fault::None, "connected RUV-U53-0001 CBATTErrorDomain 14"},
      {"notify characteristic only", [](auto&) {}, Fault::NotifyOnly, "connected RUV-U53-0001 读写标识符未找到 100"},
      {"notification state error on the read characteristic",
       [](auto& r) { r.failAt(sim::radio::Step::SetNotify, makeATTError(kATTErrorRequestNotSupported)); },
       Fault::None, "connected RUV-U53-0001 CBATTErrorDomain 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework sets the fixture up once per test, so the loop renews it by hand for each row.
    // The first TearDown pairs with the framework's SetUp, and the last SetUp with its TearDown.
    TearDown();
    SetUp();
    // SetUp does not touch the recorder; without this line a report from an earlier row could
    // satisfy a later one.
    rec = LinkRecorder();
    addReaders(c.fault);
    c.script(*ble);
    makeManager();
    discover();
    auto dev = find(BlueToothDev::kTypeBLE);
    mgr->connect(dev);
    // Must exceed the 10 s connection time-out, which the first row waits for.
    run(12s);
    EXPECT_TRUE(rec.has(c.report)) << (rec.events.empty() ? "" : rec.events.back());
    EXPECT_EQ(dev->state(), 3u);
    EXPECT_EQ(mgr->selectedDev(), dev);  // stays selected
    auto v4 = std::static_pointer_cast<BlueToothDevV4>(dev);
    EXPECT_FALSE(v4->writeCharacteristic());
    EXPECT_FALSE(v4->readCharacteristic());
  }
}

TEST_F(DcLinkFixture, ALateConnectionAfterTheTimeOutStillReportsConnected) {
  addReaders();
  // The link comes up 15 s after the request, 5 s after the 10 s time-out has already failed the
  // device.
  ble->setConnectDelay(15s);
  makeManager();
  discover();
  auto dev = find(BlueToothDev::kTypeBLE);
  const auto start = clock.now();
  mgr->connect(dev);
  ASSERT_TRUE(runUntil([&] { return dev->state() == 3; }, 20s));
  // Exact equality works because the clock is driven by the run loop and not by real time.
  EXPECT_EQ(clock.now() - start, 10s);
  EXPECT_EQ(rec.events.back(), "connected RUV-U53-0001 设备连接超时 -100");
  // The device goes from 3 back to 2, so code that reacts to a time-out must expect a success to
  // follow it for the same device.
  ASSERT_TRUE(runUntil([&] { return dev->state() == 2; }, 20s));
  EXPECT_EQ(rec.events.back(), "connected RUV-U53-0001");
}

TEST_F(DcLinkFixture, ConnectDisconnectAndLinkLoss) {
  addReaders();
  makeManager();
  discover();
  auto bleDev = find(BlueToothDev::kTypeBLE);
  auto eaDev = find(BlueToothDev::kTypeAccessory);
  mgr->connect(bleDev);
  EXPECT_EQ(bleDev->state(), 1u);
  mgr->connect(bleDev);  // connecting already: nothing
  ASSERT_TRUE(runUntil([&] { return bleDev->state() == 2; }, 5s));
  // Exactly one success report shows that the second connect call, made in state 1, did not start
  // another attempt.
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "connected RUV-U53-0001"), 1);
  mgr->connect(bleDev);  // connected: connects again without disconnecting
  EXPECT_FALSE(rec.has("disconnection RUV-U53-0001"));
  EXPECT_EQ(bleDev->state(), 1u);
  EXPECT_EQ(mgr->selectedDev(), bleDev);
  // Longer than the 10 s time-out, so the second attempt has ended one way or the other before the
  // devices are switched.
  run(11s);
  // Another device: the old one is disconnected first.
  mgr->connect(eaDev);
  // No run loop pass lies between the connect call and this check: the old device is released and
  // reported inside the call.
  EXPECT_TRUE(rec.has("disconnection RUV-U53-0001"));
  EXPECT_EQ(bleDev->state(), 0u);
  ASSERT_TRUE(runUntil([&] { return eaDev->state() == 2; }, 5s));
  EXPECT_TRUE(rec.has("connected RUV-U53-EA"));
  mgr->disConnect();
  EXPECT_TRUE(rec.has("disconnection RUV-U53-EA"));
  EXPECT_EQ(mgr->selectedDev(), nullptr);
  // Disconnecting also gives up the accessory session; keeping the device object does not keep the
  // session.
  EXPECT_FALSE(std::static_pointer_cast<BlueToothDevV2>(eaDev)->session());
  mgr->disConnect();  // nothing selected: nothing
}

TEST_F(DcLinkFixture, ALostLinkDeselectsAndReports) {
  addReaders();
  makeManager();
  auto bleDev = connected(BlueToothDev::kTypeBLE);
  // Dropping the earlier events makes sure that the report found below comes from the lost link.
  rec.events.clear();
  ble->disconnect();
  ASSERT_TRUE(runUntil([&] { return rec.has("disconnection RUV-U53-0001"); }, 5s));
  EXPECT_EQ(bleDev->state(), 0u);
  EXPECT_EQ(mgr->selectedDev(), nullptr);
}

TEST_F(DcLinkFixture, AccessoryFailureRows) {
  addReaders();
  makeManager();
  discover();
  auto dev = std::static_pointer_cast<BlueToothDevV2>(find(BlueToothDev::kTypeAccessory));
  accessory->refuseNextSession();
  mgr->connect(dev);
  // A refused session fails inside the connect call, with no run loop pass in between.
  EXPECT_EQ(dev->state(), 3u);
  EXPECT_EQ(rec.events.back(), "connected RUV-U53-EA 设备连接失败 -200");
  // The failed device can be connected again directly, without a disConnect first.
  mgr->connect(dev);
  ASSERT_TRUE(runUntil([&] { return dev->state() == 2; }, 5s));
  accessory->failStreams(platform::ble::Error{kStreamErrorDomain, 5, "broken"});
  ASSERT_TRUE(runUntil([&] { return dev->state() == 3; }, 5s));
  // A stream error after connecting reaches both delegates, the manager's and the discovery one,
  // and ends the session.
  EXPECT_TRUE(rec.has("connected RUV-U53-EA EAStreamErrorDomain 5"));
  EXPECT_TRUE(rec.has("discover-delegate failed RUV-U53-EA EAStreamErrorDomain 5"));
  EXPECT_FALSE(dev->session());
}

TEST_F(DcLinkFixture, AnAccessoryWhoseStreamsNeverOpenStaysConnectingUntilReleased) {
  addReaders(Fault::None, Fault::NeverOpen);
  makeManager();
  discover();
  auto dev = find(BlueToothDev::kTypeAccessory);
  mgr->connect(dev);
  run(120s);  // no time-out for an accessory
  EXPECT_EQ(dev->state(), 1u);
  // The recorder matches whole strings, so this rules out a success report only; the empty error
  // text is what marks success.
  EXPECT_FALSE(rec.has("connected RUV-U53-EA"));
  mgr->disConnect();  // what the facade's release does
  EXPECT_EQ(dev->state(), 0u);
  EXPECT_EQ(mgr->selectedDev(), nullptr);
  EXPECT_TRUE(rec.has("disconnection RUV-U53-EA"));
}

TEST_F(DcLinkFixture, AccessoryLeavingAndComingBack) {
  addReaders();
  makeManager();
  discover();
  auto dev = find(BlueToothDev::kTypeAccessory);
  mgr->connect(dev);
  ASSERT_TRUE(runUntil([&] { return dev->state() == 2; }, 5s));
  radio->detachAccessory(accessory);
  ASSERT_TRUE(runUntil([&] { return mgr->selectedDev() == nullptr; }, 5s));
  EXPECT_TRUE(rec.has("disconnection RUV-U53-EA"));
  // An accessory that leaves is taken off the list as well as deselected, unlike one that is
  // merely disconnected.
  EXPECT_EQ(find(BlueToothDev::kTypeAccessory), nullptr);
  // Scanning: it comes back once, and once only.
  mgr->startScanWithOption(std::nullopt);
  radio->attachAccessory(accessory);
  run(1s);
  auto again = std::count_if(mgr->discoveredDevices().begin(), mgr->discoveredDevices().end(),
                             [](const BlueToothDevPtr& d) { return d->type() == 0; });
  EXPECT_EQ(again, 1);
  // Calls the handler by hand for an accessory that is already listed, as a repeated system notice
  // would; the count must stay at one.
  mgr->_accessoryDidConnect(std::static_pointer_cast<BlueToothDevV2>(find(0))->accessory());
  again = std::count_if(mgr->discoveredDevices().begin(), mgr->discoveredDevices().end(),
                        [](const BlueToothDevPtr& d) { return d->type() == 0; });
  EXPECT_EQ(again, 1);
}

TEST_F(DcLinkFixture, AccessoryWritesGoInAsManyPiecesAsTheStreamTakes) {
  accessory = sim::dc::DcAccessoryReader::make("RUV-U53-EA", "RUV53EA00001");
  // With room for 64 bytes at a time, 300 bytes need at least five pieces: four of 64 make 256,
  // and 44 remain.
  accessory->setOutputSpace(64);
  radio->attachAccessory(accessory);
  makeManager();
  mgr->startScanWithOption(std::nullopt);
  auto dev = std::static_pointer_cast<BlueToothDevV2>(mgr->discoveredDevices().at(0));
  mgr->connect(dev);
  ASSERT_TRUE(runUntil([&] { return dev->state() == 2; }, 5s));
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  dev->sendData(big);
  EXPECT_GT(dev->pendingWriteBytes(), 0u);
  ASSERT_TRUE(runUntil([&] { return accessory->received().size() == 300; }, 5s));
  // Comparing the contents as well as the size shows that the pieces arrive in order, with none
  // repeated or lost.
  EXPECT_EQ(accessory->received(), big);
  EXPECT_EQ(dev->pendingWriteBytes(), 0u);
}

TEST_F(DcLinkFixture, PendingAccessoryBytesAreBounded) {
  sim::radio::AccessoryConfig c;
  c.name = "RUV-U53-EA";
  c.serialNumber = "RUV53EA00001";
  c.protocolStrings = {platform::ea::kDefaultDcReaderProtocol};
  c.outputSpace = 16;
  c.autoTake = false;  // the accessory takes nothing
  auto stuck = std::make_shared<sim::dc::DcAccessoryReader>(c, sim::serialgatt::defaultCard(), Fault::None);
  radio->attachAccessory(stuck);
  makeManager();
  mgr->startScanWithOption(std::nullopt);
  auto dev = std::static_pointer_cast<BlueToothDevV2>(mgr->discoveredDevices().at(0));
  mgr->connect(dev);
  ASSERT_TRUE(runUntil([&] { return dev->state() == 2; }, 5s));
  // Stays 100 below the limit, so the device keeps waiting. The next 200 bytes pass it by 100, or
  // by 84 if the stream has taken its 16, and the device fails inside the call.
  dev->sendData(Bytes(BlueToothDevV2::kMaxPendingWrite - 100, 1));
  EXPECT_EQ(dev->state(), 2u);
  dev->sendData(Bytes(200, 1));
  EXPECT_EQ(dev->state(), 3u);
  EXPECT_TRUE(rec.has("connected RUV-U53-EA 待写数据超出上限 -201"));
  EXPECT_FALSE(dev->session());
}

TEST_F(DcLinkFixture, WithoutDeclaredProtocolsThereAreNoAccessoryReaders) {
  // The accessory is still attached below; only the missing protocol setting keeps it off the
  // list.
  platform::settings().set(platform::ea::kSupportedProtocolsSetting, nullptr);
  addReaders();
  makeManager();
  EXPECT_EQ(DCLinkManager::accessoryProtocolName(), "");
  mgr->startScanWithOption(std::nullopt);
  run(1s);
  ASSERT_EQ(mgr->discoveredDevices().size(), 1u);
  EXPECT_EQ(mgr->discoveredDevices()[0]->type(), BlueToothDev::kTypeBLE);
}

TEST_F(DcLinkFixture, TheDeviceListIsBounded) {
  for (std::size_t i = 0; i < DCLinkManager::kMaxDevices + 6; ++i) {
    char addr[32];
    // The index fills the last two address bytes, so that the peripherals stay distinct: 300
    // becomes 01:2C.
    std::snprintf(addr, sizeof addr, "5A:44:00:00:%02zX:%02zX", i / 256, i % 256);
    radio->addPeripheral(sim::dc::DcBleReader::make("RUV-" + std::to_string(i), addr));
  }
  makeManager();
  // The sink must exist before the scan starts, or the warning about the six surplus readers would
  // be missed.
  platform::CapturingLogSink logs(platform::LogLevel::Warn);
  mgr->startScanWithOption(std::nullopt);
  run(2s);
  EXPECT_EQ(mgr->discoveredDevices().size(), DCLinkManager::kMaxDevices);
  EXPECT_TRUE(logs.contains("not listed"));
}

TEST_F(DcLinkFixture, TheBaseDeviceHasNoSender) {
  // A device without a peripheral answers with an empty name and a signal strength of 0; sending
  // is left to the derived classes.
  BlueToothDev base(BlueToothDev::kTypeBLE, nullptr);
  EXPECT_THROW(base.sendData({1}), std::logic_error);
  EXPECT_EQ(base.name(), "");
  EXPECT_EQ(base.rssi(), 0);
}

TEST_F(DcLinkFixture, StartUpPointsTheDecodingServerLinkAtTheSettings) {
  makeManager();
  // Creating the manager is enough to open the server link: nothing in this test asks for a
  // connection. SetUp has stored the host and port by then.
  ASSERT_TRUE(runUntil([] { return MySocket::sharedInstance().state() == 0; }, 2s));
  EXPECT_EQ(MySocket::sharedInstance().socketHost(), "127.0.0.1");
  EXPECT_EQ(MySocket::sharedInstance().socketPort(), server.port());
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

}  // namespace
