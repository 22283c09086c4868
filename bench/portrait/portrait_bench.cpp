// Decode time of synthetic portrait records: 16 noise-coded records whose
// coefficient sections use their whole budget (3 levels, one or two passes)
// and 4 portraits written by the test encoder from pictures (smooth, textured,
// one and two regions, 4 to 6 levels).
//
// BM_MedianPerRecord: every iteration decodes each record once and times it;
//   counters median_us (median over the records of each record's median time),
//   min_us and max_us (fastest and slowest record).
// BM_Throughput: records decoded per second on 1 thread and on every core
//   (items_per_second, summed over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "portrait/portrait.h"
#include "tests/portrait/decoder_support.h"
#include "tests/portrait/encoder/record_writer.h"

namespace {

using Rgb3 = std::array<std::uint8_t, 3>;

std::vector<std::uint8_t> EncodedPortrait(int variant) {
  portrait_enc::PortraitSpec spec;
  spec.levels = 4 + variant % 3;
  spec.header_shape_mode = variant == 3 ? 2 : 1;
  spec.region_rows = variant == 3 ? 14 : 0;
  spec.background = {30, 120, 200};
  std::mt19937 rng(100 + static_cast<unsigned>(variant));
  const std::size_t n = static_cast<std::size_t>(portrait::kPictureWidth) * portrait::kPictureHeight;
  spec.rgb.resize(n);
  if (variant != 1) spec.object.assign(n, 0);  // variant 1: the whole picture is object
  for (int y = 0; y < portrait::kPictureHeight; ++y) {
    for (int x = 0; x < portrait::kPictureWidth; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * portrait::kPictureWidth + x;
      const int noise = variant == 2 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 6);
      spec.rgb[at] = Rgb3{static_cast<std::uint8_t>(70 + x + noise),
                          static_cast<std::uint8_t>(50 + y / 2 + noise),
                          static_cast<std::uint8_t>(180 - y / 2)};
      if (variant == 1) continue;
      const double dx = x - 51.0, dy = y - 46.0;
      const bool head = dx * dx / (27.0 * 27.0) + dy * dy / (34.0 * 34.0) <= 1.0;
      const bool shoulders = y >= 80 && std::abs(x - 51) <= 20 + (y - 80);
      spec.object[at] = head || shoulders ? 1 : 0;
    }
  }
  const auto encoded = portrait_enc::EncodePortrait(spec);
  return encoded ? encoded->record : std::vector<std::uint8_t>();
}

const std::vector<std::vector<std::uint8_t>>& Records() {
  static const std::vector<std::vector<std::uint8_t>> records = [] {
    std::vector<std::vector<std::uint8_t>> r;
    for (unsigned seed = 1; seed <= 16; ++seed) {
      r.push_back(portrait_test::NoisyRecord(seed, seed % 4 == 0 ? 2 : 1, 3));
    }
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<std::uint8_t> record = EncodedPortrait(variant);
      if (!record.empty()) r.push_back(std::move(record));
    }
    return r;
  }();
  return records;
}

void BM_MedianPerRecord(benchmark::State& state) {
  const auto& records = Records();
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  std::vector<std::vector<double>> times(records.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      const portrait::DecodeStatus s = portrait::DecodePortrait(records[i], bmp);
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(bmp.data());
      const auto stop = std::chrono::steady_clock::now();
      times[i].push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::vector<double> per_record;
  for (const auto& t : times) per_record.push_back(median(t));
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["median_us"] = median(per_record);
  state.counters["min_us"] = *std::min_element(per_record.begin(), per_record.end());
  state.counters["max_us"] = *std::max_element(per_record.begin(), per_record.end());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}

void BM_Throughput(benchmark::State& state) {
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
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_MedianPerRecord)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK(BM_Throughput)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
