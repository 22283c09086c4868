// CPU time of one whole SR card read: the facade, the session driver and the
// command protocol over a transport with the simulated SR reader behind it,
// the SAM server on loopback (login, one A4 and three A5 rounds, F2). The
// counter cpu_ms_per_read is the process's CPU time (every thread, servers
// included) divided by the reads. The clock is FastClock(100): every pause
// and time-out passes in a hundredth of its time and costs no CPU.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "SRIDCardReader/server_list_file.h"
#include "SRIDCardReader/sr_id_card_reader.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "sim/servers/sr_sim_servers.h"
#include "sim_transport.h"
#include "sr_session_support.h"

namespace {

using namespace std::chrono_literals;

class CountingPlugin : public sr::SRIDCardReaderDelegate {
 public:
  std::atomic<int> successes{0}, failures{0};
  bool implements(sr::SRDelegateOp op) const override {
    return op == sr::SRDelegateOp::SRsuccessBackWithData || op == sr::SRDelegateOp::SRfailedBackWithError;
  }
  void SRsuccessBackWithData(const platform::ble::PeripheralPtr&, const sr::SRResultData&) override {
    ++successes;
  }
  void SRfailedBackWithError(const platform::ble::PeripheralPtr&, const sr::SRError&) override {
    ++failures;
  }
};

void BM_SrCardRead(benchmark::State& state) {
  platform::setLogLevel(platform::LogLevel::Warn);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-srbench-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  platform::setDataDirectory(dir);
  platform::UserDefaults::resetStandard();
  platform::settings().reset();
  {
    // Time runs a hundred times faster: the read's pauses and waits take
    // almost no real time, and no virtual-clock bookkeeping is counted.
    platform::FastClock clock(100);
    platform::ScopedClock scoped(clock);
    sim::servers::SimSrServerSet servers(sim::servers::simSrServerConfigFromSettings());
    sr::test::SimTransport transport(sim::sr::ReaderConfig::fromSettings());
    // The list names the SAM server; no manager fetch during the reads.
    sr::writeServerListFile(sr::serverListFilePath(), servers.samList());
    sr::SRIDCardReader::Options o;
    o.transport = &transport;
    o.refreshServerList = false;
    sr::SRIDCardReader facade("", 0, std::string("zudizarerur"), "kod47Pzr-ex",
                              "9F17B4E2C80A6D35F1E94B7C02A8D6F3", o);
    CountingPlugin plugin;
    facade.setDelegate(&plugin);
    facade.setLisentPeripheralWithCBManager(nullptr, nullptr);
    int reads = 0;
    const std::clock_t c0 = std::clock();
    for (auto _ : state) {
      const int target = plugin.successes + 2;
      facade.startScaleCard(30);
      platform::RunLoop::main().runUntil(platform::deadlineAfter(120s),
                                         [&] { return plugin.successes >= target || plugin.failures > 0; });
      if (plugin.failures > 0) {
        state.SkipWithError("a read failed");
        break;
      }
      ++reads;
    }
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    state.counters["cpu_ms_per_read"] = reads > 0 ? cpuMs / reads : 0;
    platform::RunLoop::main().cancelAll();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SrCardRead)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
