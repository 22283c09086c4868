// Fixture of the DC link-layer tests: a driven clock, a fresh simulated radio
// on the main loop with a DC reader over Bluetooth LE and one as an
// accessory, the simulated decoding server, and a delegate that records the
// link manager's reports as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SYDIDCardReader/dc_link_manager.h"
#include "SYDIDCardReader/dc_link_settings.h"
#include "SYDIDCardReader/my_socket.h"
#include "dc_test_support.h"
#include "platform/bluetooth/accessory.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "sim/serialgatt/card_reply.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/sim_radio.h"
#include "sim/servers/dc_decoding_server.h"

namespace dclinktest {

using namespace std::chrono_literals;

// Gives an empty string without an error, so a success reads "connected X" and a failure
// "connected X CBATTErrorDomain 3".
inline std::string describe(const DCError* e) {
  return e ? " " + e->domain + " " + std::to_string(e->code) : "";
}

// One object fills all three delegate roles, so events from the manager and from the device land
// in one list in the order they happen. The manager keeps a bare pointer to it.
struct LinkRecorder : DCLinkManagerDelegate, DCLinkManagerDiscoverDelegate, DCLinkDevDelegate {
  std::vector<std::string> events;
  // Holds a copy of the list from each report, so later changes to the manager's list do not alter
  // it.
  std::vector<std::vector<BlueToothDevPtr>> discovered;
  Bytes received;
  void dcLinkManagerDidUpdateState(DCLinkManager&, unsigned state) override {
    events.push_back("state " + std::to_string(state));
  }
  void dcLinkManagerConnectedDeviceError(DCLinkManager&, BlueToothDev& dev, const DCError* e) override {
    events.push_back("connected " + dev.name() + describe(e));
  }
  void dcLinkManagerDisConnection(DCLinkManager&, BlueToothDev& dev) override {
    events.push_back("disconnection " + dev.name());
  }
  void dcLinkManagerDiscoverDevice(DCLinkManager&, const std::vector<BlueToothDevPtr>& devs) override {
    discovered.push_back(devs);
  }
  void dcLinkManagerDidConnectDeviceError(DCLinkManager&, BlueToothDev& dev, const DCError* e) override {
    events.push_back("discover-delegate failed " + dev.name() + describe(e));
  }
  void dcLinkDevDidDataRecv(BlueToothDev&, const LinkBytes& data) override {
    // Pieces are joined, so tests see the bytes but not how they were split.
    received.insert(received.end(), data.begin(), data.end());
  }
  void dcLinkDevDidDataSend(BlueToothDev&, const DCError* e) override {
    events.push_back("sent" + describe(e));
  }
  // Matches the whole text: "connected X" is not found when only a failure of X was recorded.
  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

// The usual order is addReaders, makeManager, then discover or connected. Faults and delays have
// to be set on the readers before connecting.
class DcLinkFixture : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  // Declared after the clock it refers to, so it is destroyed first.
  platform::ScopedClock scoped{clock};
  std::shared_ptr<sim::radio::SimRadio> radio;
  std::shared_ptr<sim::dc::DcBleReader> ble;
  std::shared_ptr<sim::dc::DcAccessoryReader> accessory;
  sim::servers::DcDecodingServer server;
  LinkRecorder rec;
  std::unique_ptr<DCLinkManager> mgr;

  void SetUp() override {
    // The run loop, settings, socket and accessory manager are shared by the whole process, so
    // leftovers of an earlier test are cleared before anything new is built.
    platform::RunLoop::main().cancelAll();
    platform::settings().reset();
    MySocket::sharedInstance().resetForTesting();
    DCLinkManager::resetAccessoryProtocolNameForTesting();
    radio = std::make_shared<sim::radio::SimRadio>();
    platform::ea::AccessoryManager::sharedAccessoryManager().useBackend(radio);
    ASSERT_TRUE(server.start());
    // Has to follow the settings reset, which would wipe it, and the server start, after which the
    // port is read; the manager must be created later still.
    platform::settings().set(dc::kServerHostSetting, "127.0.0.1");
    platform::settings().set(dc::kServerPortSetting, server.port());
  }
  void TearDown() override {
    // The manager goes first, while the radio, server and recorder it works with still exist.
    mgr.reset();
    MySocket::sharedInstance().resetForTesting();
    server.stop();
    platform::ea::AccessoryManager::sharedAccessoryManager().useBackend(nullptr);
    radio.reset();
    dc::stepCounter = 0;
    platform::settings().reset();
    DCLinkManager::resetAccessoryProtocolNameForTesting();
    // Last, so that work queued by the steps above is dropped too and cannot run in the next test.
    platform::RunLoop::main().cancelAll();
  }

  void addReaders(sim::dc::Fault bleFault = sim::dc::Fault::None,
                  sim::dc::Fault accessoryFault = sim::dc::Fault::None) {
    ble = std::make_shared<sim::dc::DcBleReader>(
        sim::dc::dcReaderConfig("RUV-U53-0001", "5A:44:00:00:00:01", bleFault == sim::dc::Fault::NotifyOnly),
        sim::serialgatt::defaultCard(), bleFault);
    radio->addPeripheral(ble);
    accessory = sim::dc::DcAccessoryReader::make("RUV-U53-EA", "RUV53EA00001", accessoryFault);
    radio->attachAccessory(accessory);
  }
  void makeManager() {
    // The manager begins in the Bluetooth-off state and learns the real one through the run loop,
    // hence the wait below; a test that scanned earlier would start from the wrong state.
    mgr = std::make_unique<DCLinkManager>(radio);
    mgr->setDelegate(&rec);
    mgr->setDiscoverDelegate(&rec);
    // The Bluetooth state arrives.
    ASSERT_TRUE(runUntil([&] { return mgr->state() != DCLinkManager::kStateBluetoothOff; }, 1s));
  }
  void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }
  bool runUntil(const std::function<bool()>& done, platform::Duration max = 30s) {
    // The limit is measured on the driven clock, so long waits cost little real time.
    return platform::RunLoop::main().runUntil(platform::deadlineAfter(max), done);
  }
  // Type 0 is the accessory and 1 the Bluetooth LE reader, which must also carry the expected
  // name. Gives null when the device is not listed.
  BlueToothDevPtr find(unsigned type) {
    for (const auto& d : mgr->discoveredDevices())
      if (d->type() == type && (type == BlueToothDev::kTypeAccessory || d->name() == "RUV-U53-0001")) return d;
    return nullptr;
  }
  // Scans until both readers are listed, then stops.
  void discover() {
    // The scan is still running on return; a later connect ends it.
    mgr->startScanWithOption(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return find(0) && find(1); }, 5s));
  }
  BlueToothDevPtr connected(unsigned type) {
    discover();
    auto dev = find(type);
    // Set before connecting, so that nothing the device reports on the way is missed.
    dev->setDelegate(&rec);
    mgr->connect(dev);
    // An ASSERT cannot be used in a function that returns a value, so on failure the device is
    // still handed back, unconnected.
    EXPECT_TRUE(runUntil([&] { return dev->state() == BlueToothDev::kStateConnected; }, 5s));
    return dev;
  }
};

}  // namespace dclinktest
