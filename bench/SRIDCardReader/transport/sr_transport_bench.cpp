// Throughput of the SR transport's three write modes over the simulated SR
// module's link (connection interval 7.5 ms, 4 packets per event, MTU 185:
// 728 bytes per interval), in virtual time. A writer thread hands over one
// block at a time, the next as soon as the last one is reported complete.
//
// Counters: capacity_share = bytes the link carried / (capacity x intervals
// from the first packet to the last); cpu_ms_per_MiB = process CPU time per
// MiB written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "SRIDCardReader/transport/direct_write_mode.h"
#include "SRIDCardReader/transport/is_control_manager.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "sim/radio/sim_radio.h"
#include "sim/sr/sr_module.h"

namespace {

using namespace std::chrono_literals;

// Mode::Credit has no switch of its own: transfer() gets it by leaving both the acknowledged
// setting and the direct mode off.
enum class Mode { Credit, Acknowledged, Direct };

// The process clock adds up the CPU time of all threads, so a difference of two readings covers
// the writer thread and the simulated module as well as the transport.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Caller : platform::ble::CentralManagerDelegate {
  void centralManagerDidUpdateState(platform::ble::CentralManager& c) override {
    if (c.state() == platform::ble::CentralState::PoweredOn) c.scanForPeripheralsWithServicesOptions();
  }
};

// Counts the transport's reports and keeps the transfer going: each completed block posts `next`
// to the writer thread's run loop, so the following block is handed over on that thread and not
// inside the callback. `mu` guards `loop` and `next`, which the writer thread and transfer() set
// while reports may arrive.
struct Writer : sr::ISControlManagerDelegate {
  std::mutex mu;
  std::shared_ptr<platform::RunLoop> loop;
  std::function<void()> next;
  std::atomic<int> completes{0};
  std::atomic<int> failures{0};
  void accessoryDidWriteDataBytesComplete(const sr::ISDataPathPtr&, int, bool complete) override {
    if (!complete) return;
    ++completes;
    std::lock_guard lk(mu);
    // `loop` is null until the writer thread has registered it and `next` is null once the
    // transfer is over; in both cases nothing is posted.
    if (loop && next) loop->post(next);
  }
  void accessoryDidFailToWriteDataError(const sr::ISDataPathPtr&, const sr::Error&) override { ++failures; }
};

void transfer(benchmark::State& state, Mode mode) {
  platform::setLogLevel(platform::LogLevel::Error);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-srbench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());
  platform::setDataDirectory(dir);
  platform::UserDefaults::resetStandard();
  // Both switches outlive a single benchmark, so each call sets both, whatever the mode before it
  // left behind.
  platform::UserDefaults::standard().setBool("writeWithResponse", mode == Mode::Acknowledged);
  sr::setDirectWriteMode(mode == Mode::Direct);
  // A direct write is one acknowledged write; the radio takes at most 512 bytes in one.
  const std::size_t block = mode == Mode::Direct ? 512 : 4096;
  // Bytes per iteration: credit 64 x 4096 = 262144, acknowledged 16 x 4096 = 65536, direct 16 x
  // 512 = 8192.
  const int blocks = mode == Mode::Credit ? 64 : 16;

  double shareSum = 0, cpuSum = 0, bytesSum = 0;
  int runs = 0;
  for (auto _ : state) {
    platform::ManualClock clock;
    platform::ScopedClock scoped{clock};
    auto radio = std::make_shared<sim::radio::SimRadio>();
    sim::sr::ModuleSettings settings;
    auto module = std::make_shared<sim::sr::SrModule>(settings);
    radio->addPeripheral(module);
    Caller caller;
    auto central = platform::ble::CentralManager::create(&caller, nullptr, radio);
    platform::RunLoop::main().runFor(300ms);
    auto found = central->retrievePeripheralsWithIdentifiers({module->identifier()});
    if (found.empty()) {
      state.SkipWithError("the module was not found");
      break;
    }
    Writer writer;
    auto& icm = sr::ISControlManager::sharedInstance();
    icm.setDelegate(&writer);
    icm.connectBtUsingCBManager(found.front(), central);
    platform::RunLoop::main().runFor(300ms);
    // Connecting has used the link already; from here the statistics cover the blocks alone.
    module->resetLinkStats();

    sr::Bytes data(block);
    for (std::size_t i = 0; i < block; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::atomic<int> handed{0};
    std::atomic<bool> done{false};
    std::atomic<bool> finished{false};
    // Runs once for the first post and once after each completed block. The last completion posts
    // it again, and that call finds `handed` equal to `blocks` and returns.
    writer.next = [&] {
      if (handed.load() >= blocks) return;
      ++handed;
      icm.writeData(data);
    };
    const double cpu0 = cpuSeconds();
    platform::detachThread("sr-bench-writer", [&] {
      auto loop = platform::RunLoop::currentShared();
      {
        std::lock_guard lk(writer.mu);
        writer.loop = loop;
      }
      loop->post(writer.next);
      // The loop has no time limit, so only `done` ends it; transfer() sets `done` first and then
      // wakes the loop to have it looked at again.
      loop->runUntil(platform::kForever, [&] { return done.load(); });
      finished = true;
    });
    // Gives up after 10000 x 50 ms = 500 s of virtual time, or at the first failure.
    for (int step = 0; step < 10000 && writer.completes < blocks && writer.failures == 0; ++step)
      platform::RunLoop::main().runFor(50ms);
    platform::RunLoop::main().runFor(100ms);  // the last chunks cross the link
    const double cpu = cpuSeconds() - cpu0;
    done = true;
    {
      std::lock_guard lk(writer.mu);
      writer.next = nullptr;
      if (writer.loop) writer.loop->wakeUp();
    }
    // The writer thread's closures refer to locals of this iteration, so its loop gets time to end
    // before they go out of scope.
    for (int step = 0; step < 100 && !finished; ++step) platform::RunLoop::main().runFor(10ms);
    if (writer.failures > 0 || writer.completes < blocks) {
      state.SkipWithError("the transfer did not complete");
      break;
    }

    auto stats = module->linkStats();
    // Three bytes of each packet are the ATT header: 4 x (185 - 3) = 728 bytes per interval.
    const double capacity = settings.packetsPerEvent * double(settings.mtu - 3);
    // The 1 counts the first interval too: packets taken at 0 and 15 ms span two gaps of 7.5 ms
    // but three intervals, so 1456 bytes there give 1456 / (728 x 3) = 0.67.
    const double intervals = double((stats.lastTake - stats.firstTake) / settings.connectionInterval) + 1;
    shareSum += double(stats.bytesTaken) / (capacity * intervals);
    cpuSum += cpu;
    bytesSum += double(stats.bytesTaken);
    ++runs;
    // No break here, so the clean-up below still runs.
    if (!module->violations().empty()) state.SkipWithError("the module recorded violations");

    // The shared manager outlives this iteration while `writer` does not, so it lets go of the
    // delegate before the remaining writes are cancelled and the connection is dropped.
    icm.setDelegate(nullptr);
    for (const auto& d : icm.connectedAccessory()) d->cancelWriteData();
    icm.connectBtUsingCBManager(nullptr, nullptr);
    central->setDelegate(nullptr);
    central.reset();
    radio.reset();
    platform::RunLoop::main().runFor(10ms);
    icm.clearList();
    platform::RunLoop::main().cancelAll();
  }
  if (runs > 0) {
    state.counters["capacity_share"] = shareSum / runs;
    // Total CPU over total bytes, whereas capacity_share is the mean of the runs' shares.
    state.counters["cpu_ms_per_MiB"] = cpuSum * 1000.0 / (bytesSum / (1024.0 * 1024.0));
    state.counters["bytes"] = bytesSum / runs;
  }
  sr::setDirectWriteMode(false);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_SrTransport_credit(benchmark::State& s) { transfer(s, Mode::Credit); }
void BM_SrTransport_acknowledged(benchmark::State& s) { transfer(s, Mode::Acknowledged); }
void BM_SrTransport_direct(benchmark::State& s) { transfer(s, Mode::Direct); }

}  // namespace

BENCHMARK(BM_SrTransport_credit)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SrTransport_acknowledged)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SrTransport_direct)->Iterations(3)->Unit(benchmark::kMillisecond);
