// Decode time of synthetic portrait records (noise-coded coefficient sections
// that use their whole budget, with 3 wavelet levels and one or two passes),
// on one thread and on every core.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "portrait/portrait.h"
#include "tests/portrait/decoder_support.h"

namespace {

const std::vector<std::vector<std::uint8_t>>& Records() {
  static const std::vector<std::vector<std::uint8_t>> records = [] {
    std::vector<std::vector<std::uint8_t>> r;
    for (unsigned seed = 1; seed <= 16; ++seed) {
      r.push_back(portrait_test::NoisyRecord(seed, seed % 4 == 0 ? 2 : 1, 3));
    }
    return r;
  }();
  return records;
}

void BM_DecodeRecord(benchmark::State& state) {
  const auto& records = Records();
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const portrait::DecodeStatus s = portrait::DecodePortrait(records[i % records.size()], bmp);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(bmp.data());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(portrait::kRecordSize));
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_DecodeRecord)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
