// Process CPU per whole simulated card read through the RUV facade: the
// reader over Bluetooth LE, the relay to the decoding server, the card
// decoding and the photo request with its bitmap, peers included (the photo
// service decrypts, decodes and encrypts every request anew, the same card's
// too, as a real service would). The read runs on virtual time, so the
// waits the protocol mandates cost no CPU; the counter cpu_ms_per_read is
// what a read costs beyond them.
#include <benchmark/benchmark.h>

#include <ctime>

#include "SYDIDCardReader/photo_client.h"
#include "SYDIDCardReader/syd_id_card_reader.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/sim_radio.h"
#include "sim/servers/dc_decoding_server.h"
#include "sim/servers/photo_service.h"

namespace {

using namespace std::chrono_literals;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Reads : public SYDIDCardReaderDelegate {
 public:
  void failedBackWithError(const DCError&) override { ++failures; }
  void successBackWithData(const ReadCardData& data) override {
    if (std::holds_alternative<records::TextDictionary>(data)) ++cards;
    else bitmaps.fetch_add(1);
  }
  int cards = 0, failures = 0;
  std::atomic<int> bitmaps{0};
};

// Lists the simulated readers, then listens on the named one; false when it
// was not listed.
bool listenOn(SYDIDCardReader& facade, Reads& reads, const std::string& name) {
  auto& loop = platform::RunLoop::main();
  loop.runFor(100ms);
  facade.setDelegate(&reads);
  facade.refreshDeviceList();
  loop.runFor(2s);
  RUVMyPeripheral entry{name, ""};
  for (const auto& d : facade.dcManager().discoveredDevices())
    if (d && d->name() == entry.advName) entry.mac = d->uuid();
  if (!facade.setLisentPeripheral(entry)) return false;
  loop.runFor(2s);
  return true;
}

// Ends a benchmark's read stack and its simulated peers.
void tearDown(sim::servers::DcDecodingServer& server) {
  SYDIDCardReader::resetForTesting();
  platform::RunLoop::main().runFor(100ms);
  MySocket::sharedInstance().resetForTesting();
  server.stop();
  platform::RunLoop::main().cancelAll();
  sim::radio::install(nullptr);
  platform::settings().reset();
}

// Argument 1: with the photo request and its bitmap; 0: the card text only
// (no photo service listens, so the request fails at once).
void BM_WholeCardRead(benchmark::State& state) {
  const bool withPhoto = state.range(0) != 0;
  platform::setLogLevel(platform::LogLevel::Error);
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  auto& loop = platform::RunLoop::main();
  platform::settings().reset();
  MySocket::sharedInstance().resetForTesting();
  auto radio = std::make_shared<sim::radio::SimRadio>();
  sim::radio::install(radio);
  sim::servers::DcDecodingServer server;
  sim::servers::PhotoService photos;
  if (!server.start() || !photos.start()) {
    state.SkipWithError("the simulated servers did not start");
    return;
  }
  if (withPhoto) {
    platform::settings().set(photo::kUrlSetting, photos.url());
  } else {
    photos.stop();
    platform::settings().set(photo::kUrlSetting, "http://127.0.0.1:1");
  }
  platform::settings().set("dc.server.port", server.port());
  radio->addPeripheral(sim::dc::DcBleReader::make("RUV-U53-B1", "AA:BB:CC:00:00:B1"));
  Reads reads;
  SYDIDCardReader& facade = SYDIDCardReader::instance();
  if (!listenOn(facade, reads, "RUV-U53-B1")) {
    state.SkipWithError("the reader was not listed");
    return;
  }
  double cpu = 0;
  int n = 0;
  for (auto _ : state) {
    const int cards = reads.cards, bitmaps = reads.bitmaps.load();
    const double before = processCpuSeconds();
    facade.startScaleCard(30);
    while ((reads.cards == cards || (withPhoto && reads.bitmaps.load() == bitmaps)) && reads.failures == 0)
      loop.runFor(10ms);
    cpu += processCpuSeconds() - before;
    ++n;
    if (reads.failures) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  state.counters["cpu_ms_per_read"] = n ? cpu * 1000.0 / n : 0;
  tearDown(server);
  photos.stop();
}
BENCHMARK(BM_WholeCardRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Process CPU of a read whose every attempt fails at once (the decoding
// server answers each request with an error status) until the caller's 30 s
// time-out ends it with -7: the paced restarts bound what it costs.
void BM_FailingCardRead(benchmark::State& state) {
  platform::setLogLevel(platform::LogLevel::Error);
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  auto& loop = platform::RunLoop::main();
  platform::settings().reset();
  MySocket::sharedInstance().resetForTesting();
  auto radio = std::make_shared<sim::radio::SimRadio>();
  sim::radio::install(radio);
  sim::servers::DcDecodingServer server;
  if (!server.start()) return state.SkipWithError("the simulated server did not start");
  server.setFault(sim::servers::DcServerFault::ErrorStatus);
  platform::settings().set("dc.server.port", server.port());
  radio->addPeripheral(sim::dc::DcBleReader::make("RUV-U53-B2", "AA:BB:CC:00:00:B2"));
  Reads reads;
  SYDIDCardReader& facade = SYDIDCardReader::instance();
  if (!listenOn(facade, reads, "RUV-U53-B2")) return state.SkipWithError("the reader was not listed");
  double cpu = 0;
  int n = 0, attempts = 0;
  for (auto _ : state) {
    const int failures = reads.failures, before = facade.readAttempts();
    const double start = processCpuSeconds();
    facade.startScaleCard(30);
    while (reads.failures == failures && reads.cards == 0) loop.runFor(100ms);
    cpu += processCpuSeconds() - start;
    attempts += facade.readAttempts() - before;
    ++n;
  }
  state.counters["cpu_s_per_failing_read"] = n ? cpu / n : 0;
  state.counters["attempts_per_read"] = n ? static_cast<double>(attempts) / n : 0;
  tearDown(server);
}
BENCHMARK(BM_FailingCardRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
