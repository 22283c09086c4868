// A simulated SR module on a fresh radio, a caller's central manager that
// scans like the SR plugin does, and the transparent-UART central with a
// recording delegate, all on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SRIDCardReader/transport/direct_write_mode.h"
#include "SRIDCardReader/transport/is_control_manager.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "sim/radio/sim_radio.h"
#include "sim/sr/sr_module.h"

namespace srtest {

using namespace std::chrono_literals;
using platform::ble::Bytes;
using platform::ble::CentralManager;
using platform::ble::PeripheralPtr;

// Two lowercase digits per byte, high four bits first and no separator: the bytes 0x0A 0xF1 become
// "0af1".
inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Bytes counting 0, 1, ... (mod 251) from `from`: what expectSequence checks.
inline Bytes sequence(std::size_t from, std::size_t n) {
  Bytes b(n);
  // Values wrap after 250, so sequence(250, 3) is 250, 0, 1. Blocks join up by their offset:
  // sequence(0, 100) followed by sequence(100, 30) equals sequence(0, 130), so a test can write in
  // pieces and compare the whole. A lost or doubled chunk shifts the values after it unless its
  // length is a multiple of 251.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) % 251);
  return b;
}

// The caller of the hand-over: scans on power-on like the SR plugin.
class Caller : public platform::ble::CentralManagerDelegate {
 public:
  std::vector<PeripheralPtr> found;
  void centralManagerDidUpdateState(CentralManager& c) override {
    // The scan waits for the powered-on state, so a test has to turn the run loop before anything
    // can be found.
    if (c.state() == platform::ble::CentralState::PoweredOn)
      c.scanForPeripheralsWithServicesOptions({}, platform::ble::ScanOptions{.allowDuplicates = true});
  }
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(CentralManager&, const PeripheralPtr& p,
                                                                const platform::ble::AdvertisementData&,
                                                                int) override {
    // With allowDuplicates one peripheral can be reported again and again; comparing pointers
    // keeps a single entry for it.
    for (const auto& f : found)
      if (f == p) return;
    found.push_back(p);
  }
};

// Records what the central reports upwards.
class Upper : public sr::ISControlManagerDelegate, public sr::ISControlManagerDeviceList {
 public:
  // Guards the fields below, since callbacks may come from a writer thread while the test thread
  // reads. It is mutable so that the const readers can lock it, and not recursive: a test that
  // holds it must not call writes() or count().
  mutable std::mutex mu;
  std::vector<std::string> events;
  int ready = 0, disconnects = 0, lists = 0;
  Bytes received;
  std::size_t lastDevices = 0, lastConnected = 0;

  void readConnected(const sr::ISDataPathPtr&) override {
    std::lock_guard lk(mu);
    ++ready;
    events.push_back("ready");
  }
  void accessoryDidReadDataData(const sr::ISDataPathPtr&, const Bytes& data) override {
    std::lock_guard lk(mu);
    received.insert(received.end(), data.begin(), data.end());
  }
  void accessoryDidWriteDataBytesComplete(const sr::ISDataPathPtr&, int bytes, bool complete) override {
    std::lock_guard lk(mu);
    // A finished write reads "wrote 100 complete" and a partial one "wrote 100". The tests match
    // this text through count(), so its wording is part of what they check.
    events.push_back("wrote " + std::to_string(bytes) + (complete ? " complete" : ""));
  }
  void accessoryDidFailToWriteDataError(const sr::ISDataPathPtr&, const sr::Error& e) override {
    std::lock_guard lk(mu);
    events.push_back("fail " + e.domain + " " + std::to_string(e.code));
  }
  void accessoryDidDisconnect(const sr::ISDataPathPtr&) override {
    std::lock_guard lk(mu);
    ++disconnects;
    events.push_back("disconnect");
  }
  void didGetDeviceListAndConnected(const std::vector<sr::ISDataPathPtr>& all,
                                    const std::vector<sr::ISDataPathPtr>& connected) override {
    std::lock_guard lk(mu);
    ++lists;
    // Only the sizes of the latest report are kept; lists tells how many reports came.
    lastDevices = all.size();
    lastConnected = connected.size();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lk(mu);
    // The result is a copy made under the lock, in order of arrival, with partial writes, finished
    // writes and failures mixed.
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("wrote", 0) == 0 || e.rfind("fail", 0) == 0) out.push_back(e);
    return out;
  }
  // Matches the start of the text only: count("wrote 100") also counts "wrote 1000 complete", so a
  // test that needs an exact size has to include the word after it.
  int count(const std::string& prefix) const {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

// The control manager and the main run loop are shared by the whole process, so each test attaches
// its own objects in SetUp and must take them off again in TearDown before they are destroyed.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-sr-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer itself, which is why tmpl is a writable
    // string. Each test gets a directory of its own this way.
    dir_ = mkdtemp(tmpl.data());
    platform::setDataDirectory(dir_);
    platform::UserDefaults::resetStandard();
    platform::settings().reset();
  }
  ~TransportTest() override {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    sr::setDirectWriteMode(false);
    radio = std::make_shared<sim::radio::SimRadio>();
    central = CentralManager::create(&caller, nullptr, radio);
    auto& icm = sr::ISControlManager::sharedInstance();
    icm.setDelegate(&upper);
    icm.setDeviceList(&upper);
  }
  void TearDown() override {
    // Pending writes are cancelled while their paths are still listed as connected. The delegates
    // come off before the two-second run, so what finishes in it no longer reaches upper or
    // caller. The list and the loop are emptied last, after that run has had its chance to add to
    // them.
    auto& icm = sr::ISControlManager::sharedInstance();
    for (const auto& d : icm.connectedAccessory())
      if (auto p = std::dynamic_pointer_cast<sr::ISBLEDataPath>(d)) p->cancelWriteData();
    icm.connectBtUsingCBManager(nullptr, nullptr);
    icm.setDelegate(nullptr);
    icm.setDeviceList(nullptr);
    central->stopScan();
    central->setDelegate(nullptr);
    run(2s);  // a drained disconnect of this test finishes here
    central.reset();
    radio.reset();
    run(10ms);
    icm.clearList();
    platform::RunLoop::main().cancelAll();
    sr::setDirectWriteMode(false);
  }

  static void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }

  // The default name is also the default of handOver(), so addModule(settings()) followed by
  // handOver() finds the module. With two modules on the radio, both name and address need to
  // differ.
  static sim::sr::ModuleSettings settings(const std::string& name = "SR-Reader-0001",
                                          const std::string& address = "5A:52:00:00:00:01") {
    sim::sr::ModuleSettings s;
    s.name = name;
    s.address = address;
    s.hardwareRevision = "ZR-PLAIN";  // no memory patch unless a test asks for one
    s.expectSequence = true;
    return s;
  }

  std::shared_ptr<sim::sr::SrModule> addModule(sim::sr::ModuleSettings s) {
    // The settings come by value and are moved on, so the caller's own copy stays usable, for
    // instance for its name.
    auto m = std::make_shared<sim::sr::SrModule>(std::move(s));
    radio->addPeripheral(m);
    return m;
  }

  PeripheralPtr waitFound(const std::string& name) {
    // Looks before it runs the loop, so a module already known costs no time. At most 20 rounds of
    // 100 ms pass, two seconds on the clock, before the result is null.
    for (int i = 0; i < 20; ++i) {
      for (const auto& p : caller.found)
        if (p->name() == name) return p;
      // After a hand-over the caller's scan reports to the central instead.
      for (const auto& d : sr::ISControlManager::sharedInstance().devices())
        if (auto path = std::dynamic_pointer_cast<sr::ISBLEDataPath>(d); path && path->name() == name)
          return path->peripheral();
      run(100ms);
    }
    return nullptr;
  }

  // Finds the module with the caller's scan, hands it over and waits until
  // the link is up and discovery has settled.
  std::shared_ptr<sr::ISBLEDataPath> handOver(const std::string& name = "SR-Reader-0001") {
    auto p = waitFound(name);
    // EXPECT is used with a return because ASSERT macros only compile in functions that return
    // void. Callers must therefore check the pointer themselves.
    EXPECT_TRUE(p) << name << " not found";
    if (!p) return nullptr;
    sr::ISControlManager::sharedInstance().connectBtUsingCBManager(p, central);
    run(200ms);
    auto connected = sr::ISControlManager::sharedInstance().connectedAccessory();
    for (const auto& d : connected) {
      auto path = std::dynamic_pointer_cast<sr::ISBLEDataPath>(d);
      // Compares the peripheral, not the name, so a path that belongs to another module cannot be
      // returned.
      if (path && path->peripheral() == p) return path;
    }
    ADD_FAILURE() << name << " did not connect";
    return nullptr;
  }

  // The data writes the module received on the transparent write characteristic.
  static std::vector<sim::radio::WriteRequest> dataWrites(const sim::sr::SrModule& m) {
    std::vector<sim::radio::WriteRequest> out;
    for (const auto& w : m.writes())
      if (w.characteristic == platform::ble::uart::kWriteCharacteristic) out.push_back(w);
    return out;
  }

  static void setAcknowledged(bool on) { platform::UserDefaults::standard().setBool("writeWithResponse", on); }

  // Declared ahead of scoped, which refers to it, and ahead of the radio and central. Members are
  // destroyed in reverse order, so the clock outlasts them all.
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  std::filesystem::path dir_;
  std::shared_ptr<sim::radio::SimRadio> radio;
  Caller caller;
  std::shared_ptr<CentralManager> central;
  Upper upper;
};

}  // namespace srtest
