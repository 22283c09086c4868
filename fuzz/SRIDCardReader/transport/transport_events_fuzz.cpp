// Feeds arbitrary air-patch events, connection-parameter values and writes to
// a data path in session with a simulated SR module. The data path must never
// read past an event, never grow its write buffer past its bound, and keep
// the bytes it sends in order: the writes carry a running count and the
// module checks that it arrives whole, in order and sent on credit.
//
// What an input does depends on that input alone. The link (radio, central,
// connection, discovered services) and one data path on it are set up once,
// as a new connection sets them up (device information, memory patch,
// credits), and the path's session is saved. After each input the link is
// run until nothing is left in flight, the path's session is put back and
// the module restarted to the state it had then, so the next input starts
// from the same point without the cost of a new connection.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "SRIDCardReader/transport/is_ble_data_path.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "sim/radio/sim_radio.h"
#include "sim/sr/sr_module.h"

namespace {

using namespace std::chrono_literals;
using platform::ble::CentralManager;
using platform::ble::PeripheralPtr;

// The reader behind the module takes the bytes and answers nothing.
struct Sink : sim::sr::ReaderBehind {
  void received(const sim::sr::Bytes&, sim::sr::ReaderLink&) override {}
};

// Connects the peripheral and discovers its services and characteristics.
struct Connector : platform::ble::CentralManagerDelegate, platform::ble::PeripheralDelegate {
  int characteristicsLeft = -1;
  void centralManagerDidUpdateState(CentralManager&) override {}
  void centralManagerDidConnectPeripheral(CentralManager&, const PeripheralPtr& p) override {
    p->setDelegate(this);
    p->discoverServices({});
  }
  void peripheralDidDiscoverServices(const PeripheralPtr& p, const platform::ble::OptionalError&) override {
    characteristicsLeft = static_cast<int>(p->services().size());
    for (const auto& s : p->services()) p->discoverCharacteristicsForService({}, s);
  }
  void peripheralDidDiscoverCharacteristicsForServiceError(const PeripheralPtr&,
                                                           const platform::ble::ServicePtr&,
                                                           const platform::ble::OptionalError&) override {
    --characteristicsLeft;
  }
};

// Runs the main loop until nothing is left to do (at most `limit` of virtual time).
bool runUntilIdle(platform::Duration limit) {
  auto& loop = platform::RunLoop::main();
  return loop.runUntil(platform::clock().now() + limit, [&] { return loop.pendingCount() == 0; });
}

struct Link {
  // One clock for the whole run: a clock's first settle waits for other
  // threads in real time, which would cost every input.
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};
  std::shared_ptr<sim::radio::SimRadio> radio = std::make_shared<sim::radio::SimRadio>();
  std::shared_ptr<sim::sr::SrModule> module;
  Connector connector;
  std::shared_ptr<CentralManager> central;
  PeripheralPtr peripheral;

  Link() {
    sim::sr::ModuleSettings s;
    s.hardwareRevision = "5050_SPP";
    s.expectSequence = true;
    module = std::make_shared<sim::sr::SrModule>(s);
    module->setReader(std::make_shared<Sink>());
    radio->addPeripheral(module);
    central = CentralManager::create(&connector, nullptr, radio);
    runUntilIdle(1s);
    std::vector<PeripheralPtr> found;
    central->scanForPeripheralsWithServicesOptions();
    platform::RunLoop::main().runUntil(platform::clock().now() + 1s, [&] {
      found = central->retrievePeripheralsWithIdentifiers({module->identifier()});
      return !found.empty();
    });
    central->stopScan();
    if (found.empty()) std::abort();
    peripheral = found.front();
    central->connectPeripheralOptions(peripheral, {});
    runUntilIdle(1s);
    if (connector.characteristicsLeft != 0) std::abort();
    peripheral->setDelegate(nullptr);
  }
};

Link& link() {
  static Link* link = new Link();  // lives for the process, as libFuzzer's inputs do
  return *link;
}

// A data path on the link, set up as on a new connection.
std::shared_ptr<sr::ISBLEDataPath> newSession(Link& l) {
  auto path = sr::ISBLEDataPath::create();
  path->setPeripheralWithAdvName(l.peripheral, l.peripheral->name());
  for (const auto& service : l.peripheral->services())
    path->peripheralDidDiscoverCharacteristicsForServiceError(l.peripheral, service, std::nullopt);
  path->setCanSendData(true);
  if (!runUntilIdle(1s)) std::abort();
  if (!path->transparentDataWriteChar() || path->transmit().credit() == sr::ReliableBurstData::kNoCreditMode)
    std::abort();  // the set-up did not end as a new connection's does
  return path;
}

// Hears the path's reports (delivered at once: the path's central runs on
// the main queue). A block refused because the write buffer is full never
// goes out, so the input's running count takes it back.
struct Reports : sr::ISDataPathDelegate {
  int refused = 0;
  void dataReceived(const sr::ISDataPathPtr&) override {}
  void accessoryDidDisconnect(const sr::ISDataPathPtr&) override {}
  void accessoryDidWriteDataBytesComplete(const sr::ISDataPathPtr&, int, bool) override {}
  void accessoryDidFailToWriteDataError(const sr::ISDataPathPtr&, const sr::Error& e) override {
    if (e.code == sr::kWriteBufferFullCode) ++refused;
  }
  void readConnected(const sr::ISDataPathPtr&) override {}
};

struct Session {
  std::shared_ptr<sr::ISBLEDataPath> path;
  sr::ISBLEDataPath::SavedSession saved;
  Reports reports;
};

// Puts the path and the module back where the session started.
void restore(Link& l, Session& s) {
  s.path->restoreSession(s.saved);
  l.module->restart(/*creditsGranted=*/true);
}

Session& session() {
  static Session* s = [] {
    auto path = newSession(link());
    auto saved = path->saveSession();
    auto* made = new Session{std::move(path), std::move(saved), {}};
    made->path->setDelegate(&made->reports);
    restore(link(), *made);  // the first input starts where every other does
    return made;
  }();
  return *s;
}

// Brings the link to rest: every chunk the path sent arrives, what it still
// held back is dropped.
void settle(Session& s) {
  s.path->cancelWriteData();
  if (!runUntilIdle(10s)) std::abort();  // the link never comes to rest
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(platform::LogLevel::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Link& l = link();
  Session& s = session();
  auto& path = *s.path;
  std::uint64_t sent = 0;  // the running count the module expects next
  // An air-patch event the input makes up speaks for the module: it may grant
  // credits the module never gave or announce another MTU, and the module then
  // rightly records what the data path did on its word. Its rules are checked
  // only for inputs that leave the events to the module.
  bool forged = false;
  // Records, each a kind and its operands (a write or a pause costs two
  // bytes of input, so short inputs reach long sessions):
  //   0 length bytes  an air-patch event
  //   1 length bytes  a connection-parameter value
  //   2 length        a write of that many bytes (the running count)
  //   3 six bytes     a connection-parameter request: interval, time-out and
  //                   latency, big-endian
  //   4 length        time passing: 1 + length % 20 ms
  // The input's end cuts the last record short.
  std::size_t at = 0;
  auto take = [&](std::size_t k) {
    k = std::min(k, size - at);
    sr::Bytes out(data + at, data + at + k);
    at += k;
    return out;
  };
  while (at < size) {
    const std::uint8_t kind = data[at++] % 5;
    if (kind == 3) {
      const sr::Bytes p = take(6);
      if (p.size() == 6)
        (void)path.setMaxConnectionIntervalConnectionTimeoutConnectionLatency(
            static_cast<std::uint16_t>(p[0] << 8 | p[1]), static_cast<std::uint16_t>(p[2] << 8 | p[3]),
            static_cast<std::uint16_t>(p[4] << 8 | p[5]));
    } else {
      if (at == size) break;
      const std::uint8_t n = data[at++];
      switch (kind) {
        case 0:
          path.updateAirPatchEvent(take(n));
          forged = true;
          break;
        case 1:
          path.connectionParameterValueArrived(take(n));
          break;
        case 2: {
          sr::Bytes count(n);
          for (auto& b : count) b = static_cast<std::uint8_t>(sent++ % 251);
          const int refused = s.reports.refused;
          path.writeData(count);
          if (s.reports.refused != refused) sent -= n;
          break;
        }
        default:
          platform::RunLoop::main().runFor(std::chrono::milliseconds(1 + n % 20));
          break;
      }
    }
    if (path.writeBufferLength() > sr::kWriteBufferLimit) std::abort();
    if (path.transmit().transmitSize() == 0) std::abort();
  }
  // What the path sent must have arrived whole, in order and on credit.
  settle(s);
  auto violations = l.module->violations();
  restore(l, s);
  if (forged) return 0;
  for (const auto& v : violations) {
    std::fprintf(stderr, "module violation: %s: %s\n", v.kind.c_str(), v.detail.c_str());
    std::abort();
  }
  return 0;
}
