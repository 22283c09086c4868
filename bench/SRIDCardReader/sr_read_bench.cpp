// CPU time of one whole SR card read: the facade, the session driver and the
// command protocol, the simulated SR reader and the SAM server on loopback
// (login, one A4 and three A5 rounds, F2). The counter cpu_ms_per_read is
// the process's CPU time (every thread, servers included) divided by the
// reads. Both cases run on real time, as the application does: a sped-up
// clock squeezes out the idle gaps between a read's steps, and with them
// part of the wake-ups a read costs.
//
// BM_SrCardRead reads as the application does: the transparent-UART central
// (ISControlManager, with its credit transport) writes to the simulated SR
// module on the simulated radio, found by the caller's own scan and handed
// over with its central manager; the SR reader sits behind the module.
//
// BM_SrCardRead_narrow leaves the Bluetooth layers out: a test transport
// hands the reader's replies to the driver on main-loop timers, so only the
// facade, the driver, the protocol and the servers are in the figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "SRIDCardReader/transport/is_control_manager.h"
#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/sr_id_card_reader.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "sim/radio/sim_radio.h"
#include "sim/servers/sr_sim_servers.h"
#include "sim/sr/engine_reader.h"
#include "sim/sr/sr_module.h"
#include "tests/SRIDCardReader/protocol/sim_transport.h"

namespace {

using namespace std::chrono_literals;

class CountingPlugin : public sr::SRIDCardReaderDelegate {
 public:
  std::atomic<int> successes{0}, failures{0};
  bool implements(sr::SRDelegateOp op) const override {
    return op == sr::SRDelegateOp::SRsuccessBackWithData || op == sr::SRDelegateOp::SRfailedBackWithError ||
           op == sr::SRDelegateOp::readerStateBack || op == sr::SRDelegateOp::centralManagerState;
  }
  void SRsuccessBackWithData(const platform::ble::PeripheralPtr&, const sr::SRResultData&) override {
    ++successes;
  }
  void SRfailedBackWithError(const platform::ble::PeripheralPtr&, const sr::SRError&) override {
    ++failures;
  }
  // Taken, as the SR plugin takes them (else each one is logged as a warning).
  void readerStateBack(const std::string&) override {}
  void centralManagerState(const std::string&) override {}
};

// The caller of the hand-over: scans on power-on, as the SR plugin does.
class Caller : public platform::ble::CentralManagerDelegate {
 public:
  std::vector<platform::ble::PeripheralPtr> found;
  void centralManagerDidUpdateState(platform::ble::CentralManager& c) override {
    if (c.state() == platform::ble::CentralState::PoweredOn) c.scanForPeripheralsWithServicesOptions();
  }
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(platform::ble::CentralManager&,
                                                                const platform::ble::PeripheralPtr& p,
                                                                const platform::ble::AdvertisementData&,
                                                                int) override {
    for (const auto& f : found)
      if (f == p) return;
    found.push_back(p);
  }
};

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// A fresh data directory, settings and user defaults, the simulated manager
// and SAM servers, and the server list naming the SAM server (no manager
// fetch during the reads).
class ReadSetUp {
 public:
  ReadSetUp() {
    platform::setLogLevel(platform::LogLevel::Warn);
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-srbench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    platform::setDataDirectory(dir_);
    platform::UserDefaults::resetStandard();
    platform::settings().reset();
  }
  ~ReadSetUp() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void startServers() {
    servers_.emplace(sim::servers::simSrServerConfigFromSettings());
    sr::writeServerListFile(sr::serverListFilePath(), servers_->samList());
  }
  static sr::SRIDCardReader::Options options() {
    sr::SRIDCardReader::Options o;
    o.refreshServerList = false;
    return o;
  }
  static std::unique_ptr<sr::SRIDCardReader> facade(const sr::SRIDCardReader::Options& o) {
    return std::make_unique<sr::SRIDCardReader>("", 0, std::string("zudizarerur"), "kod47Pzr-ex",
                                                "9F17B4E2C80A6D35F1E94B7C02A8D6F3", o);
  }
  void stopServers() { servers_.reset(); }

 private:
  std::filesystem::path dir_;
  std::optional<sim::servers::SimSrServerSet> servers_;
};

// Reads the card once per iteration (a read reports the card text and the
// portrait) and sets the counter.
void readCards(benchmark::State& state, sr::SRIDCardReader& facade, CountingPlugin& plugin) {
  int reads = 0;
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    const int target = plugin.successes + 2;
    facade.startScaleCard(30);
    platform::RunLoop::main().runUntil(platform::deadlineAfter(120s),
                                       [&] { return plugin.successes >= target || plugin.failures > 0; });
    if (plugin.failures > 0 || plugin.successes < target) {
      state.SkipWithError("a read failed");
      return;
    }
    ++reads;
  }
  state.counters["cpu_ms_per_read"] = reads > 0 ? (processCpuMs() - cpu0) / reads : 0;
}

void BM_SrCardRead(benchmark::State& state) {
  ReadSetUp setUp;
  setUp.startServers();
  auto radio = std::make_shared<sim::radio::SimRadio>();
  auto module = std::make_shared<sim::sr::SrModule>(sim::sr::moduleSettingsFromJson(nlohmann::json::object()));
  module->setReader(std::make_shared<sim::sr::EngineReader>(sim::sr::ReaderConfig::fromSettings()));
  radio->addPeripheral(module);
  Caller caller;
  auto central = platform::ble::CentralManager::create(&caller, nullptr, radio);
  auto options = ReadSetUp::options();
  options.backend = radio;
  auto facade = ReadSetUp::facade(options);
  CountingPlugin plugin;
  facade->setDelegate(&plugin);
  platform::RunLoop::main().runUntil(platform::deadlineAfter(10s), [&] { return !caller.found.empty(); });
  if (caller.found.empty() || !facade->setLisentPeripheralWithCBManager(caller.found.front(), central)) {
    state.SkipWithError("the reader did not connect");
  } else {
    readCards(state, *facade, plugin);
    if (!module->violations().empty()) state.SkipWithError("the module recorded violations");
  }
  facade->myReader().closeReader();
  platform::RunLoop::main().runFor(1s);
  facade.reset();
  auto& icm = sr::ISControlManager::sharedInstance();
  icm.connectBtUsingCBManager(nullptr, nullptr);
  central->stopScan();
  central->setDelegate(nullptr);
  central.reset();
  radio.reset();
  platform::RunLoop::main().runFor(100ms);
  icm.clearList();
  platform::RunLoop::main().cancelAll();
  setUp.stopServers();
}
BENCHMARK(BM_SrCardRead)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SrCardRead_narrow(benchmark::State& state) {
  ReadSetUp setUp;
  setUp.startServers();
  sr::test::SimTransport transport(sim::sr::ReaderConfig::fromSettings());
  auto options = ReadSetUp::options();
  options.transport = &transport;
  auto facade = ReadSetUp::facade(options);
  CountingPlugin plugin;
  facade->setDelegate(&plugin);
  facade->setLisentPeripheralWithCBManager(nullptr, nullptr);
  readCards(state, *facade, plugin);
  platform::RunLoop::main().cancelAll();
  facade.reset();
  setUp.stopServers();
}
BENCHMARK(BM_SrCardRead_narrow)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
