// Decode time of synthetic portrait records: 16 noise-coded records whose
// coefficient sections use their whole budget (3 levels, one or two passes)
// and 4 portraits written by the test encoder from pictures (smooth, textured,
// one and two regions, 4 to 6 levels).
//
// BM_MedianPerRecord: every iteration decodes each record once, timing each
//   decode, and the peers decode their picture as many times, each decode
//   timed: OpenJPEG a J2K code-stream of about 1 KB made here from the smooth
//   portrait as we decode it, libjpeg-turbo the arithmetic-coded JPEG of that
//   picture in data/ (made by make-arith-jpeg). The three run one after the
//   other in every iteration, each in a run of its own (so each is warm, and
//   a busy spell of the machine falls on all three alike), and each keeps
//   what its library lets a caller keep between pictures: our decoder its
//   working buffers, libjpeg-turbo its decompressor (OpenJPEG keeps nothing:
//   a codec and a stream read one image). Counters: median_us (median over
//   the records of each record's median time), min_us and max_us (fastest
//   and slowest record), openjpeg_us and libjpegturbo_us (the peers' median
//   times), openjpeg_over_ours and libjpegturbo_over_ours (the peer's median
//   time over median_us; 0 when the peer cannot run), and the peers' input
//   sizes. ZIZAR_HWY_TARGET (a Highway target bit, e.g. 0x2000000000000000
//   for EMU128) limits this benchmark's vectorised stages to that target.
// BM_Throughput: records decoded per second on 1 thread and on every core
//   (items_per_second, summed over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <hwy/targets.h>
#include <fstream>
#include <iterator>

#include "bench/portrait/bench_pictures.h"
#include "bench/portrait/peer_codecs.h"
#include "portrait/portrait.h"
#include "tests/portrait/decoder_support.h"

namespace {

using portrait_bench::EncodedPortrait;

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

// The peers' inputs, each checked to decode to a 102 x 126 RGB picture.
struct Peers {
  std::vector<std::uint8_t> j2k;
  std::vector<std::uint8_t> jpeg;
};

const Peers& PeerInputs() {
  static const Peers peers = [] {
    Peers p;
    constexpr std::size_t kRgbBytes = std::size_t{3} * portrait::kPictureWidth * portrait::kPictureHeight;
    std::vector<std::uint8_t> rgb = portrait_bench::DecodedPortraitRgb();
    std::vector<std::uint8_t> check;
    if (!rgb.empty()) {
      p.j2k = portrait_bench::OpenJpegEncode(rgb, portrait::kPictureWidth, portrait::kPictureHeight, 1024);
      if (!portrait_bench::OpenJpegDecode(p.j2k, check) || check.size() != kRgbBytes) {
        std::fprintf(stderr, "portrait_bench: OpenJPEG peer unavailable\n");
        p.j2k.clear();
      }
    }
    std::ifstream in(ZIZAR_PORTRAIT_ARITH_JPEG, std::ios::binary);
    p.jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    portrait_bench::JpegDecoder jpeg;
    if (!jpeg.Decode(p.jpeg, check) || check.size() != kRgbBytes) {
      std::fprintf(stderr, "portrait_bench: libjpeg-turbo peer unavailable (%s)\n", ZIZAR_PORTRAIT_ARITH_JPEG);
      p.jpeg.clear();
    }
    return p;
  }();
  return peers;
}

void BM_MedianPerRecord(benchmark::State& state) {
  if (const char* t = std::getenv("ZIZAR_HWY_TARGET")) {
    hwy::SetSupportedTargetsForTest(std::strtoll(t, nullptr, 0));
  }
  const auto& records = Records();
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  std::vector<std::vector<double>> times(records.size());
  const Peers& peers = PeerInputs();
  portrait_bench::JpegDecoder jpeg;
  std::vector<double> openjpeg_times, jpeg_times;
  std::vector<std::uint8_t> peer_rgb;
  auto timed = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(stop - start).count();
  };
  for (auto _ : state) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      times[i].push_back(timed([&] {
        const portrait::DecodeStatus s = portrait::DecodePortrait(records[i], bmp);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(bmp.data());
      }));
    }
    for (std::size_t i = 0; i < records.size() && !peers.j2k.empty(); ++i) {
      openjpeg_times.push_back(timed([&] {
        benchmark::DoNotOptimize(portrait_bench::OpenJpegDecode(peers.j2k, peer_rgb));
        benchmark::DoNotOptimize(peer_rgb.data());
      }));
    }
    for (std::size_t i = 0; i < records.size() && !peers.jpeg.empty(); ++i) {
      jpeg_times.push_back(timed([&] {
        benchmark::DoNotOptimize(jpeg.Decode(peers.jpeg, peer_rgb));
        benchmark::DoNotOptimize(peer_rgb.data());
      }));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::vector<double> per_record;
  for (const auto& t : times) per_record.push_back(median(t));
  state.counters["records"] = static_cast<double>(records.size());
  const double ours = median(per_record);
  state.counters["median_us"] = ours;
  const double openjpeg = median(openjpeg_times), libjpeg = median(jpeg_times);
  state.counters["openjpeg_us"] = openjpeg;
  state.counters["libjpegturbo_us"] = libjpeg;
  state.counters["openjpeg_over_ours"] = ours > 0 ? openjpeg / ours : 0.0;
  state.counters["libjpegturbo_over_ours"] = ours > 0 ? libjpeg / ours : 0.0;
  state.counters["j2k_bytes"] = static_cast<double>(peers.j2k.size());
  state.counters["jpeg_bytes"] = static_cast<double>(peers.jpeg.size());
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
