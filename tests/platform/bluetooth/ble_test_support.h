// Shared pieces of the Bluetooth layer tests: a delegate that records every
// callback as a line of text (checking it runs on the expected thread and
// never inside an API call of the test), and a fixture with a virtual clock
// and a fresh simulated radio on the main run loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth/central_manager.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "sim/radio/default_devices.h"
#include "sim/radio/sim_radio.h"

namespace bttest {

using namespace std::chrono_literals;
using namespace platform::ble;

// Set while the test is inside a call into the layer; a callback that sees it
// set was delivered synchronously.
inline std::atomic<int>& apiDepth() {
  static std::atomic<int> depth{0};
  return depth;
}

// Runs f as "inside an API call".
template <class F>
auto api(F&& f) {
  struct Guard {
    Guard() { ++apiDepth(); }
    ~Guard() { --apiDepth(); }
  } g;
  return f();
}

inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline std::string err(const OptionalError& e) {
  return e ? " err=" + std::to_string(e->code) : "";
}

class Recorder : public CentralManagerDelegate, public PeripheralDelegate {
 public:
  explicit Recorder(std::string tag = "") : tag_(std::move(tag)) {}

  std::vector<std::string> events;
  std::vector<PeripheralPtr> discovered;  // in order, duplicates included
  std::vector<std::string> violations;    // synchronous or off-thread deliveries
  std::thread::id expectedThread = std::this_thread::get_id();
  // Hooks the test may set to act inside a callback.
  std::function<void(CentralManager&)> onState;
  std::function<void(CentralManager&, const PeripheralPtr&)> onDiscover;
  std::function<void(CentralManager&, const PeripheralPtr&)> onConnect;
  std::function<void(const PeripheralPtr&)> onServices;
  std::function<void(const PeripheralPtr&, const ServicePtr&)> onCharacteristics;
  std::function<void(const PeripheralPtr&, const CharacteristicPtr&)> onNotifyState;
  std::function<void(const PeripheralPtr&, const CharacteristicPtr&)> onValue;

  void centralManagerDidUpdateState(CentralManager& c) override {
    check();
    add("state " + std::to_string(static_cast<int>(c.state())));
    if (onState) onState(c);
  }
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(CentralManager& c,
                                                                const PeripheralPtr& p,
                                                                const AdvertisementData& ad,
                                                                int rssi) override {
    check();
    discovered.push_back(p);
    add("discover " + ad.localName.value_or("?") + " " + std::to_string(rssi));
    if (onDiscover) onDiscover(c, p);
  }
  void centralManagerDidConnectPeripheral(CentralManager& c, const PeripheralPtr& p) override {
    check();
    add("connect " + p->name().value_or("?"));
    if (onConnect) onConnect(c, p);
  }
  void centralManagerDidFailToConnectPeripheralError(CentralManager&, const PeripheralPtr& p,
                                                     const OptionalError& e) override {
    check();
    add("fail " + p->name().value_or("?") + err(e));
  }
  void centralManagerDidDisconnectPeripheralError(CentralManager&, const PeripheralPtr& p,
                                                  const OptionalError& e) override {
    check();
    add("disconnect " + p->name().value_or("?") + err(e));
  }
  void peripheralDidDiscoverServices(const PeripheralPtr& p, const OptionalError& e) override {
    check();
    add("services " + std::to_string(p->services().size()) + err(e));
    if (onServices) onServices(p);
  }
  void peripheralDidDiscoverCharacteristicsForServiceError(const PeripheralPtr& p, const ServicePtr& s,
                                                           const OptionalError& e) override {
    check();
    add("characteristics " + s->uuid().toString() + " " +
        std::to_string(s->characteristics().size()) + err(e));
    if (onCharacteristics) onCharacteristics(p, s);
  }
  void peripheralDidUpdateValueForCharacteristicError(const PeripheralPtr& p,
                                                      const CharacteristicPtr& c,
                                                      const OptionalError& e) override {
    check();
    add("value " + hex(c->value()) + err(e));
    if (onValue) onValue(p, c);
  }
  void peripheralDidWriteValueForCharacteristicError(const PeripheralPtr&, const CharacteristicPtr&,
                                                     const OptionalError& e) override {
    check();
    add("written" + err(e));
  }
  void peripheralDidUpdateNotificationStateForCharacteristicError(const PeripheralPtr& p,
                                                                  const CharacteristicPtr& c,
                                                                  const OptionalError& e) override {
    check();
    add(std::string("notifying ") + (c->isNotifying() ? "on" : "off") + err(e));
    if (onNotifyState) onNotifyState(p, c);
  }
  void peripheralDidReadRSSIError(const PeripheralPtr&, int rssi, const OptionalError& e) override {
    check();
    add("rssi " + std::to_string(rssi) + err(e));
  }

  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  void add(std::string e) { events.push_back(tag_.empty() ? std::move(e) : tag_ + ": " + e); }
  void check() {
    if (apiDepth() > 0) violations.push_back("delivered inside an API call");
    if (std::this_thread::get_id() != expectedThread) violations.push_back("delivered on another thread");
  }
  std::string tag_;
};

// A virtual clock and a radio of its own for each test.
class RadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    radio = std::make_shared<sim::radio::SimRadio>();
  }
  void TearDown() override {
    run(10ms);  // lets queued work of this test finish before the next one
  }

  static void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }

  std::shared_ptr<sim::radio::VirtualPeripheral> addReader(const std::string& name,
                                                           const std::string& address) {
    return radio->addPeripheral(sim::radio::transparentUartReader(name, address));
  }

  std::shared_ptr<CentralManager> makeCentral(Recorder& r) {
    return api([&] { return CentralManager::create(&r, nullptr, radio); });
  }

  // Creates a central, scans until the named reader shows up, stops the scan
  // and answers the reader (connected when connect is set).
  PeripheralPtr find(CentralManager& cm, Recorder& r, const std::string& name) {
    run(1ms);
    if (cm.state() != CentralState::PoweredOn) return nullptr;
    api([&] { cm.scanForPeripheralsWithServicesOptions(); });
    run(1ms);
    api([&] { cm.stopScan(); });
    for (const auto& p : r.discovered)
      if (p->name() == name) return p;
    return nullptr;
  }

  PeripheralPtr connectTo(CentralManager& cm, Recorder& r, const std::string& name) {
    auto p = find(cm, r, name);
    if (!p) return nullptr;
    api([&] { cm.connectPeripheralOptions(p); });
    run(1ms);
    return p->state() == PeripheralState::Connected ? p : nullptr;
  }

  // Discovers the transparent-UART service and its characteristics.
  void discoverUart(const PeripheralPtr& p, Recorder& r) {
    p->setDelegate(&r);
    api([&] { p->discoverServices({uart::kService}); });
    run(1ms);
    for (auto& s : p->services()) api([&] { p->discoverCharacteristicsForService({}, s); });
    run(1ms);
  }

  static CharacteristicPtr characteristic(const PeripheralPtr& p, const Uuid& uuid) {
    for (auto& s : p->services())
      for (auto& c : s->characteristics())
        if (c->uuid() == uuid) return c;
    return nullptr;
  }

  platform::ManualClock manual;
  platform::ScopedClock scoped{manual};
  std::shared_ptr<sim::radio::SimRadio> radio;
};

}  // namespace bttest
