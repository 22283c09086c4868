#include "portrait/coefficients.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <cpuid.h>
#endif

#include "portrait/qm_decoder.h"
#include "portrait/scan_plan_steps.h"
#include "portrait/scratch.h"
#include "portrait/test_hooks.h"

namespace portrait {

namespace {

// A position of a high band.
struct Node {
  std::uint32_t y;
  std::uint32_t x;
};

// What the scan of one pass looks at, the same for every component of the
// pass: the initial state bits, the LL positions of the pass and the level-L
// positions that may decode, in scan order.
class ScanPlan {
 public:
  // Classified a block of positions at a time (ClassifyLevelsBytes).
  // `dmask` holds at least W x H values (32-bit or bytes).
  // `state` receives the W x H state bytes (the plan does not own them).
  template <typename Value>
  ScanPlan(const Value* dmask, int pass, PlaneGeometry g, std::uint8_t* state)
      : g_(g), n_(static_cast<std::size_t>(g.width) * g.height), state_(state) {
    ClassifyFast(dmask, pass);
    BuildScanOrderFast();
  }

  // W x H state bytes.
  const std::uint8_t* state() const { return state_; }
  std::size_t size() const { return n_; }
  const std::vector<std::uint32_t>& ll() const { return ll_; }
  const std::vector<Node>& top() const { return top_; }

 private:
  std::size_t At(int y, int x) const { return static_cast<std::size_t>(y) * g_.width + x; }

  // Marks the positions of this pass (kInPass) and the out-of-pass candidates
  // (kOutOfPass): a position with neither never decodes anything and neither
  // does any of its descendants, so the scan skips it. Classified by the
  // children's state bytes, a block of positions at a time (Highway): a
  // position reaches the pass exactly when its state has kInPass or
  // kOutOfPass: at level 1 reach is the pass bit and there is no
  // kOutOfPass; above, kOutOfPass is set when reach is and kInPass is not.
  // So the children's state bytes (final once their level is done, and
  // holding no other bits yet) stand for their reach bytes.
  template <typename Value>
  void ClassifyFast(const Value* mask, int pass) {
    // In locals: the byte stores could alias the members.
    std::uint8_t* const state = state_;
    const std::size_t n = n_;
    const Value value = static_cast<Value>(pass);
    if constexpr (std::is_same_v<Value, std::uint8_t>) {
      MarkPassBytes(mask, value, state, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) state[i] = mask[i] == value ? kInPass : 0;
    }
    ClassifyLevelsBytes(state, g_);
  }

  // The scan order without branches: every position is written, the count
  // advances for those kept.
  void BuildScanOrderFast() {
    const int L = g_.levels;
    const int wl = g_.width >> L, hl = g_.height >> L;
    // In locals: the stores into the lists could alias the members.
    const std::size_t width = static_cast<std::size_t>(g_.width);
    const std::uint8_t* const state = state_;
    ll_.resize(static_cast<std::size_t>(wl) * hl);
    std::uint32_t* const ll = ll_.data();
    std::size_t kept = 0;
    for (int y = 0; y < hl; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      for (int x = 0; x < wl; ++x) {
        ll[kept] = static_cast<std::uint32_t>(row + static_cast<std::size_t>(x));
        kept += state[row + static_cast<std::size_t>(x)] & kInPass;
      }
    }
    ll_.resize(kept);
    if (L < 1) return;
    top_.resize(3 * static_cast<std::size_t>(wl) * hl);
    Node* const top = top_.data();
    kept = 0;
    auto add = [&](int y, int x) {
      top[kept] = {static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x)};
      const std::uint8_t st = state[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
      kept += (st & (kInPass | kOutOfPass)) != 0 ? 1 : 0;
    };
    for (int x = wl; x < 2 * wl; ++x)
      for (int y = 0; y < hl; ++y) add(y, x);
    for (int y = hl; y < 2 * hl; ++y)
      for (int x = 0; x < wl; ++x) add(y, x);
    for (int y = hl; y < 2 * hl; ++y)
      for (int x = wl; x < 2 * wl; ++x) add(y, x);
    top_.resize(kept);
  }

  PlaneGeometry g_;
  std::size_t n_;
  std::uint8_t* state_;
  std::vector<std::uint32_t> ll_;
  std::vector<Node> top_;
};

// The scan of one component, on the wide decoder. It decodes the same symbols
// at the same positions as reference::DecodeComponentPlain; what differs is how:
// - the bookkeeping that depends on a decoded symbol (coefficient, significance
//   bit, significant list, open list) is written without branches: the entry
//   is always written and the length advances by 0 or 1, the coefficient and
//   state are selected;
// - the lists are arrays sized once for a whole pass (ScanBuffers);
// - the models' contexts are plain members copied into locals per loop, so
//   stores into the planes cannot force them back to memory.

// Entries of VisitFinest's side list copied as one block.
inline constexpr std::size_t kScanSideBlock = 32;

// A run of the significant list: entries [begin, begin + size).
struct ScanRun {
  std::uint32_t begin;
  std::uint32_t size;
};

// The working arrays of the scan for W x H planes, in one block allocated
// once and used by the components of a pass, and the passes of a picture, one
// after the other. Each is written before it is read (no zero fill): the scan
// plan's state bytes (ScanPlan writes them), the scan's state bytes (copied
// from the plan; the last component of a pass works on the plan's own, as
// nothing reads them after it), the significant list, the reordering's
// scratch, refinement bits and runs (of two entries or more, so at most n / 2),
// and the open positions of one level (2 and above), which are fewer than
// n / 4.
struct ScanBuffers {
  // Bytes behind every array: VisitFinest copies its side list as one block
  // of kScanSideBlock entries, which may reach past the entries in use (and
  // past the list's n entries) into this slack.
  static constexpr std::size_t kArraySlack = 64 * 17;
  static_assert(kArraySlack >= kScanSideBlock * sizeof(std::uint32_t),
                "the side list's block copy stays inside the arrays");

  explicit ScanBuffers(std::size_t n) {
    // Offsets of the arrays, each rounded up to 64 bytes.
    std::size_t size = 0;
    const auto take = [&](std::size_t bytes) {
      const std::size_t at = size;
      size += ((bytes + 63) & ~std::size_t{63}) + kArraySlack;
      return at;
    };
    const std::size_t at_plan_state = take(n), at_state = take(n), at_bits = take(n);
    const std::size_t at_list = take(n * sizeof(std::uint32_t));
    const std::size_t at_scratch = take(n * sizeof(std::uint32_t));
    const std::size_t at_runs = take((n / 2 + 1) * sizeof(ScanRun));
    const std::size_t at_next_runs = take((n / 2 + 1) * sizeof(ScanRun));
    const std::size_t at_open = take((n / 4 + 1) * sizeof(Node));
    const std::size_t at_next_open = take((n / 4 + 1) * sizeof(Node));
    block = AllocateScratch<std::byte>(size);
    std::byte* const b = block.get();
    plan_state = reinterpret_cast<std::uint8_t*>(b + at_plan_state);
    own_state = reinterpret_cast<std::uint8_t*>(b + at_state);
    state = own_state;
    bits = reinterpret_cast<std::uint8_t*>(b + at_bits);
    list = reinterpret_cast<std::uint32_t*>(b + at_list);
    scratch = reinterpret_cast<std::uint32_t*>(b + at_scratch);
    runs = reinterpret_cast<ScanRun*>(b + at_runs);
    next_runs = reinterpret_cast<ScanRun*>(b + at_next_runs);
    open = reinterpret_cast<Node*>(b + at_open);
    next_open = reinterpret_cast<Node*>(b + at_next_open);
  }
  std::unique_ptr<std::byte[]> block;  // all the arrays below
  std::uint8_t* plan_state;
  std::uint8_t* own_state;
  std::uint8_t* state;  // own_state, or plan_state for a pass's last component
  std::uint32_t* list;
  std::uint32_t* scratch;
  std::uint8_t* bits;
  ScanRun* runs;
  ScanRun* next_runs;
  Node* open;
  Node* next_open;
};

// The scan is built twice from coefficients.inc: for the baseline and, on
// x86-64, for processors with BMI2 and LZCNT, where a shift by a register
// and a leading-zero count take one instruction each (several run per
// decision). The same source, so the same results; DecodeComponent's
// ScanKernel picks one for the tests.
namespace baseline_isa {
#include "portrait/coefficients.inc"
}  // namespace baseline_isa

#if defined(__x86_64__) && defined(__clang__)
#define PORTRAIT_SCAN_BMI 1
#pragma clang attribute push(__attribute__((target("bmi2,lzcnt"))), apply_to = function)
namespace bmi_isa {
#include "portrait/coefficients.inc"
}  // namespace bmi_isa
#pragma clang attribute pop
#elif defined(__x86_64__) && defined(__GNUC__)
#define PORTRAIT_SCAN_BMI 1
#pragma GCC push_options
#pragma GCC target("bmi2,lzcnt")
namespace bmi_isa {
#include "portrait/coefficients.inc"
}  // namespace bmi_isa
#pragma GCC pop_options
#else
#define PORTRAIT_SCAN_BMI 0
#endif

bool UseBmiScan(ScanKernel kernel) {
#if PORTRAIT_SCAN_BMI
  static const bool supported = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
    return lzcnt && __builtin_cpu_supports("bmi2");
  }();
  return kernel == ScanKernel::kBest && supported;
#else
  (void)kernel;
  return false;
#endif
}

// One component on the scan build `bmi` selects.
ComponentDecodeResult RunComponent(bool bmi, std::span<const std::uint8_t> section,
                                   std::int64_t budget, int top, PlaneGeometry g,
                                   const ScanPlan& plan, ScanBuffers& buffers,
                                   std::span<std::int32_t> coef) {
#if PORTRAIT_SCAN_BMI
  if (bmi) return bmi_isa::ComponentDecoder(section, budget, top, g, plan, buffers, coef).Run();
#else
  (void)bmi;
#endif
  return baseline_isa::ComponentDecoder(section, budget, top, g, plan, buffers, coef).Run();
}

}  // namespace

Budgets ComputeBudgets(std::int64_t pass_length) {
  const std::int64_t m = pass_length - 4;
  Budgets b;
  b.b[0] = m * 85 / 100 + 10;
  b.b[1] = m * 8 / 100 + 10;
  b.b[2] = m - b.b[0] - b.b[1] + 30;
  return b;
}

namespace {

// A geometry the scan can serve: positive sizes divisible by 2^levels.
bool ValidGeometry(PlaneGeometry g) {
  if (g.width <= 0 || g.height <= 0 || g.levels < 0 || g.levels > 15) return false;
  return ((g.width >> g.levels) << g.levels) == g.width &&
         ((g.height >> g.levels) << g.levels) == g.height;
}

}  // namespace

namespace {

template <typename Value>
ComponentDecodeResult DecodeComponentWith(std::span<const std::uint8_t> section,
                                          std::int64_t budget, int top_bitplane,
                                          PlaneGeometry geometry,
                                          std::span<const Value> decomposed_mask, int pass,
                                          std::span<std::int32_t> coefficients,
                                          ScanKernel kernel) {
  const std::size_t n = static_cast<std::size_t>(geometry.width) * geometry.height;
  if (!ValidGeometry(geometry) || top_bitplane < 0 || top_bitplane > kMaxTopBitPlane ||
      decomposed_mask.size() < n || coefficients.size() < n) {
    return {};
  }
  ScanBuffers buffers(n);
  const ScanPlan plan(decomposed_mask.data(), pass, geometry, buffers.plan_state);
  buffers.state = buffers.plan_state;  // the plan is not needed afterwards
  return RunComponent(UseBmiScan(kernel), section, budget, top_bitplane, geometry, plan, buffers,
                      coefficients);
}

// Passes first_pass to last_pass in order, on one set of working arrays.
// plane_of(c, n) gives component c's plane of at least n values; `tops`, when
// given, keeps each component's largest top bit-plane.
template <typename Value, typename PlaneOf>
DecodeStatus CoefficientPassesWith(PreparedRecord& record, PlaneGeometry geometry,
                                   std::span<const Value> decomposed_mask, int first_pass,
                                   int last_pass, int components, PlaneOf plane_of,
                                   std::array<int, 3>* tops = nullptr) {
  if (tops != nullptr) tops->fill(0);
  std::unique_ptr<ScanBuffers> buffers;
  for (int pass = first_pass; pass <= last_pass; ++pass) {
    const std::uint32_t length = record.ReadU32();
    if (length < 4) return DecodeStatus::kBadPassLength;
    const Budgets budgets = ComputeBudgets(length);
    if (!ValidGeometry(geometry)) return DecodeStatus::kUnsupportedHeader;
    const std::size_t n = static_cast<std::size_t>(geometry.width) * geometry.height;
    if (decomposed_mask.size() < n) return DecodeStatus::kUnsupportedHeader;
    if (buffers == nullptr) buffers = std::make_unique<ScanBuffers>(n);
    // The plan and the working arrays are shared by the components.
    const ScanPlan plan(decomposed_mask.data(), pass, geometry, buffers->plan_state);
    const bool bmi = UseBmiScan(ScanKernel::kBest);
    const int count = std::min(components, 3);
    for (int c = 0; c < count; ++c) {
      const int top = record.ReadU8();
      if (top > kMaxTopBitPlane) return DecodeStatus::kBadBitPlane;
      if (tops != nullptr) {
        int& largest = (*tops)[static_cast<std::size_t>(c)];
        largest = std::max(largest, top);
      }
      const std::int64_t budget = budgets.b[c] - 1;
      const std::span<const std::uint8_t> section =
          record.ReadSection(budget > 0 ? static_cast<std::uint64_t>(budget) : 0);
      buffers->state = c + 1 == count ? buffers->plan_state : buffers->own_state;
      const std::span<std::int32_t> plane = plane_of(c, n);
      if (c + 1 == count) {
        // The last component works on the plan's state bytes, which the
        // plane's zeroing and the earlier components pushed out of the first
        // cache level; fetched ahead in order, the scan does not wait for
        // them one by one (the other components' copies bring theirs in).
        for (std::size_t i = 0; i < n; i += 64) __builtin_prefetch(buffers->plan_state + i, 0, 3);
      }
      RunComponent(bmi, section, budget, top, geometry, plan, *buffers, plane);
    }
  }
  return DecodeStatus::kOk;
}

template <typename Value>
DecodeStatus CoefficientPassWith(PreparedRecord& record, PlaneGeometry geometry,
                                 std::span<const Value> decomposed_mask, int pass, int components,
                                 std::array<std::vector<std::int32_t>, 3>& planes) {
  return CoefficientPassesWith(record, geometry, decomposed_mask, pass, pass, components,
                               [&](int c, std::size_t n) {
                                 std::vector<std::int32_t>& plane =
                                     planes[static_cast<std::size_t>(c)];
                                 if (plane.size() < n) plane.resize(n, 0);
                                 return std::span<std::int32_t>(plane);
                               });
}

}  // namespace

ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::int32_t> decomposed_mask, int pass,
                                      std::span<std::int32_t> coefficients, ScanKernel kernel) {
  return DecodeComponentWith(section, budget, top_bitplane, geometry, decomposed_mask, pass,
                             coefficients, kernel);
}

ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::uint8_t> decomposed_mask, int pass,
                                      std::span<std::int32_t> coefficients, ScanKernel kernel) {
  return DecodeComponentWith(section, budget, top_bitplane, geometry, decomposed_mask, pass,
                             coefficients, kernel);
}

ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::int32_t> decomposed_mask, int pass,
                                      std::span<std::int32_t> coefficients) {
  return DecodeComponent(section, budget, top_bitplane, geometry, decomposed_mask, pass,
                         coefficients, ScanKernel::kBest);
}

ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::uint8_t> decomposed_mask, int pass,
                                      std::span<std::int32_t> coefficients) {
  return DecodeComponent(section, budget, top_bitplane, geometry, decomposed_mask, pass,
                         coefficients, ScanKernel::kBest);
}

DecodeStatus CoefficientPass(PreparedRecord& record, PlaneGeometry geometry,
                             std::span<const std::int32_t> decomposed_mask, int pass,
                             int components, std::array<std::vector<std::int32_t>, 3>& planes) {
  return CoefficientPassWith(record, geometry, decomposed_mask, pass, components, planes);
}

DecodeStatus CoefficientPass(PreparedRecord& record, PlaneGeometry geometry,
                             std::span<const std::uint8_t> decomposed_mask, int pass,
                             int components, std::array<std::vector<std::int32_t>, 3>& planes) {
  return CoefficientPassWith(record, geometry, decomposed_mask, pass, components, planes);
}

DecodeStatus CoefficientPasses(PreparedRecord& record, PlaneGeometry geometry,
                               std::span<const std::uint8_t> decomposed_mask, int passes,
                               int components, std::span<const std::span<std::int32_t>> planes,
                               std::array<int, 3>* tops) {
  const std::size_t n = ValidGeometry(geometry)
                            ? static_cast<std::size_t>(geometry.width) * geometry.height
                            : 0;
  const std::size_t count = static_cast<std::size_t>(std::clamp(components, 0, 3));
  if (planes.size() < count) return DecodeStatus::kBufferTooSmall;
  for (std::size_t c = 0; c < count; ++c) {
    if (planes[c].size() < n) return DecodeStatus::kBufferTooSmall;
  }
  // Each plane is zeroed right before its component's first pass, which then
  // finds it in cache (zeroing all three first measured slower).
  std::array<bool, 3> zeroed{};
  return CoefficientPassesWith(record, geometry, decomposed_mask, 1, passes, components,
                               [&](int c, std::size_t) {
                                 const auto k = static_cast<std::size_t>(c);
                                 if (!zeroed[k]) {
                                   std::fill(planes[k].begin(), planes[k].end(), 0);
                                   zeroed[k] = true;
                                 }
                                 return planes[k];
                               },
                               tops);
}

}  // namespace portrait
