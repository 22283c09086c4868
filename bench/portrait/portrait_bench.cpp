// Decode time of synthetic portrait records, and of two peer codecs on the
// same pictures. The records: 16 noise-coded records whose coefficient
// sections use their whole budget (3 levels, one or two passes) and 4
// portraits written by the test encoder from pictures (smooth, textured, one
// and two regions, 4 to 6 levels). Each record as our decoder renders it is
// the picture the peers are given, coded at start to about the size of a
// record (1 KB): OpenJPEG a J2K code-stream, libjpeg-turbo an
// arithmetic-coded JPEG (libjpeg's arith_code, the quality nearest 1 KB).
// Every codec ends with the same output: the 102 x 126 24-bit BMP our
// decoder writes (the peers decode to RGB, then portrait::BmpWrite makes the
// bitmap, inside the timed call).
//
// BM_MedianPerRecord: every iteration times each codec on each picture once,
//   each codec in a run of its own over the pictures (so each is warm, and a
//   busy spell of the machine falls on all three alike); each keeps what its
//   library lets a caller keep between pictures: our decoder its working
//   buffers, libjpeg-turbo its decompressor (OpenJPEG keeps nothing: a codec
//   and a stream read one image). Counters: median_us, openjpeg_us and
//   libjpegturbo_us (median over the pictures of each picture's median time),
//   min_us and max_us (our fastest and slowest record), openjpeg_over_ours and
//   libjpegturbo_over_ours (median over the pictures of the peer's time over
//   ours on that picture; 0 when the peer cannot run).
// BM_PerPicture/picture:N: the same loop on picture N alone (0-15 the noise
//   records, 16-19 the portraits; the label names it), with its time for each
//   codec, the ratios and the peers' input sizes (j2k_bytes, jpeg_bytes).
// ZIZAR_HWY_TARGET (a Highway target bit, e.g. 0x2000000000000000 for EMU128)
// limits both benchmarks' vectorised stages to that target.
// BM_Throughput: records decoded per second on 1 thread and on every core
//   (items_per_second, summed over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <hwy/targets.h>

#include "bench/portrait/bench_pictures.h"
#include "bench/portrait/peer_codecs.h"
#include "portrait/bmp.h"
#include "portrait/portrait.h"
#include "tests/portrait/decoder_support.h"

namespace {

constexpr int kNoiseRecords = 16;
constexpr std::size_t kPeerInputBytes = 1024;  // the size of a record
constexpr std::size_t kRgbBytes = std::size_t{3} * portrait::kPictureWidth * portrait::kPictureHeight;

// One record, and its picture coded for each peer (empty: the peer cannot
// run on it).
struct Picture {
  std::string label;
  std::vector<std::uint8_t> record;
  std::vector<std::uint8_t> j2k;
  std::vector<std::uint8_t> jpeg;
};

const std::vector<Picture>& Pictures() {
  static const std::vector<Picture> pictures = [] {
    std::vector<Picture> all;
    for (unsigned seed = 1; seed <= kNoiseRecords; ++seed) {
      const int passes = seed % 4 == 0 ? 2 : 1;
      all.push_back({"noise seed " + std::to_string(seed) + ", " + std::to_string(passes) + " pass" +
                         (passes > 1 ? "es" : ""),
                     portrait_test::NoisyRecord(seed, passes, 3), {}, {}});
    }
    static const char* const kPortraits[] = {"smooth portrait", "whole-picture object", "textured portrait",
                                             "two regions"};
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<std::uint8_t> record = portrait_bench::EncodedPortrait(variant);
      if (!record.empty()) all.push_back({kPortraits[variant], std::move(record), {}, {}});
    }
    portrait_bench::JpegDecoder jpeg;
    std::vector<std::uint8_t> check;
    for (Picture& p : all) {
      const std::vector<std::uint8_t> rgb = portrait_bench::DecodedRgb(p.record);
      if (rgb.empty()) continue;
      constexpr int w = portrait::kPictureWidth, h = portrait::kPictureHeight;
      p.j2k = portrait_bench::OpenJpegEncode(rgb, w, h, kPeerInputBytes);
      if (!portrait_bench::OpenJpegDecode(p.j2k, check) || check.size() != kRgbBytes) p.j2k.clear();
      p.jpeg = portrait_bench::ArithJpegEncode(rgb, w, h, kPeerInputBytes);
      if (!jpeg.Decode(p.jpeg, check) || check.size() != kRgbBytes) p.jpeg.clear();
      if (p.j2k.empty() || p.jpeg.empty())
        std::fprintf(stderr, "portrait_bench: %s: %s unavailable\n", p.label.c_str(),
                     p.j2k.empty() ? "OpenJPEG" : "libjpeg-turbo");
    }
    return all;
  }();
  return pictures;
}

enum Codec { kOurs, kOpenJpeg, kLibjpegTurbo, kCodecs };

// Each codec's times on each picture: times[codec][picture], microseconds.
using Times = std::array<std::vector<std::vector<double>>, kCodecs>;

// Runs the benchmark's iterations over these pictures: per iteration each
// codec decodes each picture once into a BMP, each codec in a run of its own.
Times TimeCodecs(benchmark::State& state, const std::vector<std::size_t>& which) {
  if (const char* t = std::getenv("ZIZAR_HWY_TARGET")) {
    hwy::SetSupportedTargetsForTest(std::strtoll(t, nullptr, 0));
  }
  const auto& pictures = Pictures();
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  std::vector<std::uint8_t> rgb;
  portrait_bench::JpegDecoder jpeg;
  Times times;
  for (auto& t : times) t.resize(which.size());
  auto timed = [&](auto&& decode) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = decode();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(bmp.data());
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(stop - start).count();
  };
  auto toBmp = [&] {
    return portrait::BmpWrite(portrait::kPictureWidth, portrait::kPictureHeight, rgb, bmp) == portrait::kBmpSize;
  };
  for (auto _ : state) {
    for (std::size_t i = 0; i < which.size(); ++i) {
      const Picture& p = pictures[which[i]];
      times[kOurs][i].push_back(
          timed([&] { return portrait::DecodePortrait(p.record, bmp) == portrait::DecodeStatus::kOk; }));
    }
    for (std::size_t i = 0; i < which.size(); ++i) {
      const Picture& p = pictures[which[i]];
      if (!p.j2k.empty())
        times[kOpenJpeg][i].push_back(timed([&] { return portrait_bench::OpenJpegDecode(p.j2k, rgb) && toBmp(); }));
    }
    for (std::size_t i = 0; i < which.size(); ++i) {
      const Picture& p = pictures[which[i]];
      if (!p.jpeg.empty()) times[kLibjpegTurbo][i].push_back(timed([&] { return jpeg.Decode(p.jpeg, rgb) && toBmp(); }));
    }
  }
  return times;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Per codec: each picture's median time; and the median over the pictures of
// a peer's time over ours on the same picture (pictures the peer skipped are
// left out; 0 when it ran on none).
struct Summary {
  std::array<std::vector<double>, kCodecs> per_picture;
  double over_ours[kCodecs] = {};
};

Summary Summarise(const Times& times) {
  Summary s;
  for (int c = 0; c < kCodecs; ++c) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times[c].size(); ++i) {
      if (times[c][i].empty()) continue;
      const double t = Median(times[c][i]);
      s.per_picture[c].push_back(t);
      const double ours = Median(times[kOurs][i]);
      if (ours > 0) ratios.push_back(t / ours);
    }
    s.over_ours[c] = Median(ratios);
  }
  return s;
}

void Report(benchmark::State& state, const Summary& s) {
  state.counters["median_us"] = Median(s.per_picture[kOurs]);
  state.counters["openjpeg_us"] = Median(s.per_picture[kOpenJpeg]);
  state.counters["libjpegturbo_us"] = Median(s.per_picture[kLibjpegTurbo]);
  state.counters["openjpeg_over_ours"] = s.over_ours[kOpenJpeg];
  state.counters["libjpegturbo_over_ours"] = s.over_ours[kLibjpegTurbo];
}

void BM_MedianPerRecord(benchmark::State& state) {
  std::vector<std::size_t> all(Pictures().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const Summary s = Summarise(TimeCodecs(state, all));
  Report(state, s);
  state.counters["records"] = static_cast<double>(all.size());
  state.counters["min_us"] = *std::min_element(s.per_picture[kOurs].begin(), s.per_picture[kOurs].end());
  state.counters["max_us"] = *std::max_element(s.per_picture[kOurs].begin(), s.per_picture[kOurs].end());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}

void BM_PerPicture(benchmark::State& state) {
  const std::size_t i = static_cast<std::size_t>(state.range(0));
  if (i >= Pictures().size()) {
    state.SkipWithError("no such picture (a portrait did not encode)");
    return;
  }
  const Picture& p = Pictures()[i];
  state.SetLabel(p.label);
  Report(state, Summarise(TimeCodecs(state, {i})));
  state.counters["j2k_bytes"] = static_cast<double>(p.j2k.size());
  state.counters["jpeg_bytes"] = static_cast<double>(p.jpeg.size());
}

void BM_Throughput(benchmark::State& state) {
  const auto& pictures = Pictures();
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const portrait::DecodeStatus s = portrait::DecodePortrait(pictures[i % pictures.size()].record, bmp);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(bmp.data());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_MedianPerRecord)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK(BM_PerPicture)->ArgName("picture")->DenseRange(0, kNoiseRecords + 3)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

BENCHMARK(BM_Throughput)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
