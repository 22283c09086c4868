// The radio the application builds from its settings.
#include <gmock/gmock.h>
#include <map>
#include <gtest/gtest.h>

#include "ble_test_support.h"
#include "platform/bluetooth/accessory.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace bttest {
namespace {

using ::testing::UnorderedElementsAre;

// Settings and the default backends are process-wide, so whatever a test sets or installs would
// still be in force for the next one. Teardown resets the settings and clears both defaults, the
// Bluetooth one and the accessory one.
class BluetoothDefaultDevices : public RadioTest {
 protected:
  void TearDown() override {
    RadioTest::TearDown();
    platform::settings().reset();
    platform::ble::setDefaultBackend(nullptr);
    platform::ea::setDefaultBackend(nullptr);
  }
};

TEST_F(BluetoothDefaultDevices, EmbeddedDefaultHasOneReaderPerFamily) {
  // Settings are cleared before the install, so the radio is built from the defaults and not from
  // a value set earlier.
  platform::settings().reset();
  auto installed = sim::radio::installFromSettings();
  ASSERT_TRUE(installed);
  // Declared before the central, which holds a plain pointer to it: locals are destroyed in
  // reverse order, so the recorder outlives the central.
  Recorder r;
  auto cm = api([&] { return CentralManager::create(&r); });  // the installed radio
  run(1ms);
  api([&] { cm->scanForPeripheralsWithServicesOptions(); });
  run(1ms);
  std::vector<std::string> names;
  for (auto& p : r.discovered) names.push_back(p->name().value_or(""));
  EXPECT_THAT(names, UnorderedElementsAre("SR-Reader-0001", "RUV-U53-0001", "SS-Reader-0001"));

  // Each speaks the transparent-UART service; the SR reader's module adds its
  // vendor characteristics and the Device Information service.
  for (auto& p : r.discovered) {
    // Every request is followed by a short run of the loop, because its result arrives later as a
    // callback. The steps build on each other: connect, then services, then the characteristics of
    // each service.
    api([&] { cm->connectPeripheralOptions(p); });
    run(1ms);
    p->setDelegate(&r);
    api([&] { p->discoverServices(); });
    run(1ms);
    // Summed over all services of one reader. For the two plain readers the total of 2, with the
    // two lookups below, means the notify and write characteristics and nothing else.
    std::size_t chars = 0;
    for (auto& s : p->services()) {
      api([&] { p->discoverCharacteristicsForService({}, s); });
      run(1ms);
      chars += s->characteristics().size();
    }
    bool sr = p->name() == "SR-Reader-0001";
    EXPECT_EQ(p->services().size(), sr ? 2u : 1u) << *p->name();
    EXPECT_EQ(chars, sr ? 9u : 2u) << *p->name();
    EXPECT_TRUE(characteristic(p, uart::kNotifyCharacteristic)) << *p->name();
    EXPECT_TRUE(characteristic(p, uart::kWriteCharacteristic)) << *p->name();
  }

  auto accessories = platform::ea::AccessoryManager::sharedAccessoryManager().connectedAccessories();
  // Fatal on a mismatch, since the next lines index element 0.
  ASSERT_EQ(accessories.size(), 1u);
  EXPECT_EQ(accessories[0]->name(), "RUV-U53-EA");
  auto protocols = platform::ea::supportedExternalAccessoryProtocols();
  ASSERT_FALSE(protocols.empty());
  EXPECT_NE(platform::ea::Session::create(accessories[0], protocols.back()), nullptr)
      << "the default accessory speaks the DC link's default protocol";
}

// The SR reader's module answers Device Information with fictitious names;
// the device object may set the serial number and revisions.
TEST_F(BluetoothDefaultDevices, SrModuleDeviceInformation) {
  // Flattens the Device Information service into a map from characteristic UUID to its value as
  // text. A configuration without that service gives an empty map, which the last check relies on.
  // Looking up an absent UUID yields an empty string, so it shows up as a failed comparison.
  auto texts = [](const sim::radio::PeripheralConfig& c) {
    std::map<Uuid, std::string> out;
    for (const auto& s : c.services)
      if (s.uuid == devinfo::kService)
        for (const auto& ch : s.characteristics) out[ch.uuid] = std::string(ch.value.begin(), ch.value.end());
    return out;
  };
  // Only the name is given, so every value checked next is a default of the "sr" family.
  auto plain = texts(sim::radio::peripheralConfigFromJson({{"name", "SR-1"}}, "sr"));
  EXPECT_EQ(plain[devinfo::kManufacturerName], "Zizar Sim Radio");
  EXPECT_EQ(plain[devinfo::kModelNumber], "ZSR-70");
  EXPECT_EQ(plain[devinfo::kSerialNumber], "0001");
  EXPECT_EQ(plain[devinfo::kHardwareRevision], "ZSR-70");
  EXPECT_EQ(plain[devinfo::kFirmwareRevision], "1.00");
  auto set = texts(sim::radio::peripheralConfigFromJson(
      {{"serialNumber", "SN9"}, {"hardwareRevision", "HW2"}, {"firmwareRevision", "2.01"}}, "sr"));
  EXPECT_EQ(set[devinfo::kSerialNumber], "SN9");
  EXPECT_EQ(set[devinfo::kHardwareRevision], "HW2");
  EXPECT_EQ(set[devinfo::kFirmwareRevision], "2.01");
  EXPECT_TRUE(texts(sim::radio::peripheralConfigFromJson({}, "dc")).empty());
}

// "none", and any backend but the simulated one (no other radio is built):
// no radio, and a backend that is not built is said to be so.
TEST_F(BluetoothDefaultDevices, BackendOtherThanSimLeavesNoRadio) {
  for (const char* backend : {"none", "hci"}) {
    SCOPED_TRACE(backend);
    platform::settings().reset();
    platform::settings().set("bluetooth.backend", backend);
    // Created before the install so that it catches the warnings, and anew in each pass so that
    // lines from one backend can't satisfy the checks for the next.
    platform::CapturingLogSink log(platform::LogLevel::Warn);
    EXPECT_EQ(sim::radio::installFromSettings(), nullptr);
    Recorder r;
    auto cm = api([&] { return CentralManager::create(&r); });
    run(1ms);
    // A central can still be created without a radio; it reports the lack through its state.
    EXPECT_EQ(cm->state(), CentralState::Unsupported);
    EXPECT_TRUE(platform::ea::AccessoryManager::sharedAccessoryManager().connectedAccessories().empty());
    // Both log checks compare with !none: "hci" must produce the two messages, while "none" is a
    // deliberate choice and must produce neither.
    const bool none = std::string(backend) == "none";
    EXPECT_EQ(log.contains("bluetooth.backend \"hci\" is not built"), !none);
    EXPECT_EQ(log.contains("running with no Bluetooth radio"), !none);
  }
}

// Runs a device list through a custom family, from JSON to a working echo over a connection, and
// checks that malformed entries don't stop the valid ones from being built.
TEST_F(BluetoothDefaultDevices, SettingsDescribeDevicesAndFamiliesAddBehaviour) {
  // A family's factory decides what its readers do.
  sim::radio::registerPeripheralFamily("test-echo", [](const nlohmann::json& spec) {
    auto p = std::make_shared<sim::radio::VirtualPeripheral>(
        sim::radio::peripheralConfigFromJson(spec, "test-echo"));
    // Sends each written value straight back as a notification; the empty error reports the write
    // as successful.
    p->setWriteHandler([](sim::radio::VirtualPeripheral& self, const sim::radio::WriteRequest& w) {
      self.notify(uart::kNotifyCharacteristic, w.value);
      return OptionalError{};
    });
    return p;
  });
  // Four entries give two peripherals and one accessory: the bare string is skipped, and the
  // accessory whose protocols are not a list is kept with none.
  auto devices = nlohmann::json::parse(R"([
      {"family": "test-echo", "name": "Echo", "address": "5A:00:00:00:00:09", "rssi": -40,
       "mtu": 100, "manufacturerData": "4c0048"},
      "not an object",
      {"family": "dc", "name": "Plain", "identifier": "12345678-1234-1234-1234-123456789ABC"},
      {"kind": "accessory", "name": "Acc", "protocols": "not-a-list"}
  ])");
  auto r2 = sim::radio::makeRadio(devices);
  ASSERT_EQ(r2->peripherals().size(), 2u);
  ASSERT_EQ(r2->accessories().size(), 1u);
  EXPECT_TRUE(r2->accessories()[0]->config().protocolStrings.empty());
  auto plain = r2->findPeripheralByName("Plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->identifierString(), "12345678-1234-1234-1234-123456789ABC");

  Recorder r;
  auto cm = api([&] { return CentralManager::create(&r, nullptr, r2); });
  auto p = find(*cm, r, "Echo");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rssi(), -40);
  EXPECT_EQ(p->advertisementData().manufacturerData, (Bytes{0x4c, 0x00, 0x48}));
  api([&] { cm->connectPeripheralOptions(p); });
  run(1ms);
  // A write carries three bytes of ATT header, one for the opcode and two for the handle, so an
  // MTU of 100 leaves 97 for the value.
  EXPECT_EQ(p->maximumWriteValueLengthForType(WriteType::WithoutResponse), 97u);
  discoverUart(p, r);
  // The echo comes back as a notification, so the subscription has to be in place before the
  // write.
  api([&] { p->setNotifyValueForCharacteristic(true, characteristic(p, uart::kNotifyCharacteristic)); });
  run(1ms);
  api([&] {
    p->writeValueForCharacteristicType({0x5A}, characteristic(p, uart::kWriteCharacteristic),
                                       WriteType::WithoutResponse);
  });
  run(1ms);
  // A write without response has no completion callback, so the echoed value is the last event.
  EXPECT_EQ(r.events.back(), "value 5a");

  // A device list that is not a list gives an empty radio.
  EXPECT_TRUE(sim::radio::makeRadio(nlohmann::json::object())->peripherals().empty());
}

// A device object's number outside its range is warned about once, naming
// the device, and the default applies; the bounds themselves are kept.
TEST_F(BluetoothDefaultDevices, OutOfRangeDeviceNumbersAreWarnedOnce) {
  struct Case {
    nlohmann::json device;
    int rssi;
    std::size_t mtu;
    const char* warning;  // nullptr: none
  } cases[] = {
      {{{"name", "A"}, {"mtu", 5}}, -60, 23, R"(device "A" has "mtu" 5, not a whole number from 23 to 517; 23 is used)"},
      {{{"name", "B"}, {"mtu", 70000}}, -60, 23, R"("mtu" 70000, not a whole number from 23 to 517)"},
      {{{"name", "C"}, {"rssi", 100}}, -60, 23, R"("rssi" 100, not a whole number from -127 to 20; -60 is used)"},
      {{{"name", "D"}, {"rssi", -127}, {"mtu", 517}}, -127, 517, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.dump());
    platform::CapturingLogSink log(platform::LogLevel::Warn);
    // The same device is converted twice: both passes must give the same numbers, yet the log may
    // hold only one line afterwards.
    for (int made = 0; made < 2; ++made) {
      const auto config = sim::radio::peripheralConfigFromJson(c.device, "test-plain");
      EXPECT_EQ(config.rssi, c.rssi);
      EXPECT_EQ(config.mtu, c.mtu);
    }
    ASSERT_EQ(log.lines().size(), c.warning ? 1u : 0u);
    if (c.warning) EXPECT_NE(log.lines()[0].find(c.warning), std::string::npos) << log.lines()[0];
  }
  platform::CapturingLogSink log(platform::LogLevel::Warn);
  // A negative size falls back to 4096 and does not wrap round to a huge unsigned number.
  EXPECT_EQ(sim::radio::accessoryConfigFromJson({{"name", "E"}, {"outputSpace", -1}}).outputSpace, 4096u);
  EXPECT_TRUE(log.contains("\"outputSpace\" -1"));
}

}  // namespace
}  // namespace bttest
