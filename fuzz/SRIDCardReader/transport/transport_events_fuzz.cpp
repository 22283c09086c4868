// Feeds arbitrary air-patch events, connection-parameter values and writes to
// a data path in session with a simulated SR module. The data path must never
// read past an event, never grow its write buffer past its bound, and keep
// the bytes it sends in order: the writes carry a running count and the
// module checks that it arrives whole, in order and sent on credit. Every
// input starts from a fresh radio, module and connection on a fresh virtual
// clock, so what an input does depends on that input alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "SRIDCardReader/transport/is_control_manager.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "sim/radio/sim_radio.h"
#include "sim/sr/sr_module.h"

namespace {

using namespace std::chrono_literals;

struct Quiet : platform::ble::CentralManagerDelegate {
  void centralManagerDidUpdateState(platform::ble::CentralManager&) override {}
};

struct Session {
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  std::shared_ptr<sim::radio::SimRadio> radio = std::make_shared<sim::radio::SimRadio>();
  std::shared_ptr<sim::sr::SrModule> module;
  Quiet quiet;
  std::shared_ptr<platform::ble::CentralManager> central;
  std::shared_ptr<sr::ISBLEDataPath> path;

  Session() {
    sim::sr::ModuleSettings s;
    s.hardwareRevision = "5050_SPP";
    s.expectSequence = true;
    module = std::make_shared<sim::sr::SrModule>(s);
    radio->addPeripheral(module);
    central = platform::ble::CentralManager::create(&quiet, nullptr, radio);
    platform::RunLoop::main().runFor(10ms);
    central->scanForPeripheralsWithServicesOptions();
    platform::RunLoop::main().runFor(300ms);
    auto peripherals = central->retrievePeripheralsWithIdentifiers({module->identifier()});
    if (peripherals.empty()) std::abort();
    auto& icm = sr::ISControlManager::sharedInstance();
    icm.connectBtUsingCBManager(peripherals.front(), central);
    platform::RunLoop::main().runFor(300ms);
    auto connected = icm.connectedAccessory();
    if (connected.empty()) std::abort();
    path = std::dynamic_pointer_cast<sr::ISBLEDataPath>(connected.front());
  }

  // Leaves the shared manager and the main run loop as they were before:
  // the radio goes with the session, so the link needs no orderly close.
  ~Session() {
    auto& icm = sr::ISControlManager::sharedInstance();
    path->cancelWriteData();
    icm.connectBtUsingCBManager(nullptr, nullptr);
    central->stopScan();
    central->setDelegate(nullptr);
    path.reset();
    central.reset();
    radio.reset();
    icm.clearList();
    platform::RunLoop::main().cancelAll();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(platform::LogLevel::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session session;
  auto& path = *session.path;
  std::uint64_t sent = 0;  // the running count the module expects next
  // An air-patch event the input makes up speaks for the module: it may grant
  // credits the module never gave or announce another MTU, and the module then
  // rightly records what the data path did on its word. Its rules are checked
  // only for inputs that leave the events to the module.
  bool forged = false;
  // Records: kind, length, bytes.
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::uint8_t kind = data[at] % 5;
    std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
    sr::Bytes bytes(data + at + 2, data + at + 2 + n);
    at += 2 + n;
    switch (kind) {
      case 0:
        path.updateAirPatchEvent(bytes);
        forged = true;
        break;
      case 1:
        path.connectionParameterValueArrived(bytes);
        break;
      case 2:
        // The record's bytes give only the length: the data is the count.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(sent++ % 251);
        path.writeData(bytes);
        break;
      case 3:
        if (bytes.size() >= 6)
          (void)path.setMaxConnectionIntervalConnectionTimeoutConnectionLatency(
              static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]), static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]),
              static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]));
        break;
      default:
        platform::RunLoop::main().runFor(std::chrono::milliseconds(1 + (n % 20)));
        break;
    }
    if (path.writeBufferLength() > sr::kWriteBufferLimit) std::abort();
    if (path.transmit().transmitSize() == 0) std::abort();
  }
  // What the link carried so far must have arrived whole and in order (bytes
  // still queued are not lost: the session ends here).
  platform::RunLoop::main().runFor(10ms);
  if (forged) return 0;
  for (const auto& v : session.module->violations()) {
    std::fprintf(stderr, "module violation: %s: %s\n", v.kind.c_str(), v.detail.c_str());
    std::abort();
  }
  return 0;
}
