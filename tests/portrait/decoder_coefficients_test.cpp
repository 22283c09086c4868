// Mask decomposition, pass budgets and the bit-plane decoding of one
// component: scan order, zerotrees, out-of-pass symbols, refinement,
// reordering and the budget's exhaustion.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>

#include "decoder_support.h"
#include "portrait/coefficients.h"
#include "portrait/wavelet.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::ComponentDecodeResult;
using portrait::DecodeComponent;
using portrait::DecomposeMask;
using portrait::PlaneGeometry;
using portrait::SymbolModel;

std::vector<std::int32_t> Grid(const std::vector<std::vector<std::int32_t>>& rows) {
  std::vector<std::int32_t> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

TEST(PortraitDecoderBudgets, SplitOfAPass) {
  const portrait::Budgets b = portrait::ComputeBudgets(104);  // m = 100
  EXPECT_EQ(b.b[0], 95);
  EXPECT_EQ(b.b[1], 18);
  EXPECT_EQ(b.b[2], 17);
  for (std::int64_t n : {4LL, 5LL, 104LL, 1000LL, 0xFFFFFFFFLL}) {
    const portrait::Budgets c = portrait::ComputeBudgets(n);
    EXPECT_EQ(c.b[0] + c.b[1] + c.b[2], n - 4 + 30) << n;
    EXPECT_GE(c.b[2], 10) << n;
  }
  // Computed in 64 bits: the largest field does not wrap.
  EXPECT_EQ(portrait::ComputeBudgets(0xFFFFFFFFLL).b[0], (0xFFFFFFFFLL - 4) * 85 / 100 + 10);
}

TEST(PortraitDecoderMask, DecompositionMarksIsolatedSamples) {
  struct Case {
    const char* name;
    PlaneGeometry g;
    std::vector<std::int32_t> mask, want;
  };
  const Case cases[] = {
      // Rule R: an odd isolated 1 moves to the low half, 0x80 marks it.
      {"row", {4, 2, 1}, Grid({{0, 1, 0, 0}, {0, 0, 0, 0}}), Grid({{1, 0, 0x80, 0}, {0, 0, 0, 0}})},
      // An even isolated 1 is only split.
      {"row even", {4, 2, 1}, Grid({{0, 0, 1, 0}, {0, 0, 0, 0}}), Grid({{0, 1, 0, 0}, {0, 0, 0, 0}})},
      // Runs longer than one are only split.
      {"run", {4, 2, 1}, Grid({{0, 1, 1, 0}, {0, 1, 1, 0}}), Grid({{0, 1, 1, 0}, {0, 1, 1, 0}})},
      // Rule C on a 0: 0x81 below.
      {"column", {2, 4, 1}, Grid({{0, 0}, {1, 0}, {0, 0}, {0, 0}}), Grid({{1, 0}, {0, 0}, {0x81, 0}, {0, 0}})},
      // Rule C on a 0x80 left by rule R: 0x82 below.
      {"row then column", {4, 4, 1},
       Grid({{0, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
       Grid({{1, 0, 1, 0}, {0, 0, 0, 0}, {1, 0, 0x82, 0}, {0, 0, 0, 0}})},
      // Rule C's last step always sets the low position to 1, also over a 2.
      {"column over 2", {2, 4, 1}, Grid({{2, 0}, {1, 0}, {0, 0}, {0, 0}}), Grid({{1, 0}, {0, 0}, {1, 0}, {0, 0}})},
      // Region value 2 runs are only split, never marked.
      {"region 2", {4, 2, 1}, Grid({{0, 2, 0, 0}, {0, 0, 0, 0}}), Grid({{0, 0, 2, 0}, {0, 0, 0, 0}})},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(DecomposeMask(k.mask, k.g), k.want) << k.name;
  }
}

// The inverse transform's mask rebuilding undoes the decomposition exactly,
// for every two-valued mask and level count.
TEST(PortraitDecoderMask, InverseRebuildRestoresTheMask) {
  std::mt19937 rng(5);
  const PlaneGeometry shapes[] = {{8, 8, 3}, {16, 16, 4}, {16, 8, 1}, {104, 128, 3}, {112, 136, 3}};
  for (const PlaneGeometry& g : shapes) {
    for (int trial = 0; trial < 20; ++trial) {
      const std::size_t n = static_cast<std::size_t>(g.width) * g.height;
      std::vector<std::int32_t> mask(n);
      const unsigned density = 1 + rng() % 4;
      for (auto& v : mask) v = (rng() % 5) < density ? 1 : 0;
      std::vector<std::int32_t> m = DecomposeMask(mask, g);
      std::vector<std::int32_t> values(static_cast<std::size_t>(std::max(g.width, g.height)));
      std::vector<std::int32_t> line(values.size());
      for (int l = g.levels; l >= 1; --l) {
        const int w = g.width >> (l - 1), h = g.height >> (l - 1);
        for (int x = 0; x < w; ++x) {
          for (int y = 0; y < h; ++y) line[static_cast<std::size_t>(y)] = m[static_cast<std::size_t>(y) * g.width + x];
          portrait::Inverse1D(std::span(values).first(static_cast<std::size_t>(h)),
                              std::span(line).first(static_cast<std::size_t>(h)), true);
          for (int y = 0; y < h; ++y) m[static_cast<std::size_t>(y) * g.width + x] = line[static_cast<std::size_t>(y)];
        }
        for (int y = 0; y < h; ++y) {
          portrait::Inverse1D(std::span(values).first(static_cast<std::size_t>(w)),
                              std::span(m).subspan(static_cast<std::size_t>(y) * g.width, static_cast<std::size_t>(w)), false);
        }
      }
      ASSERT_EQ(m, mask) << g.width << "x" << g.height << " L" << g.levels << " trial " << trial;
    }
  }
}

// Scripted symbol streams: the test lists the positions in the documented
// scan order and which of them must be skipped; a decoder that skips a
// different set or scans in another order loses step with the stream.
enum Model { kLL, kHigh, kFinest, kRefine, kOutOfPass };

struct Script {
  portrait_test::QmEncoder enc;
  SymbolModel models[5] = {SymbolModel(3), SymbolModel(4), SymbolModel(3), SymbolModel(2),
                           SymbolModel(2)};
  void Put(Model m, int s) { enc.EncodeSymbol(models[m], s); }
};

// Visits the positions of an 8 x 8, L = 2 plane in scan order.
template <typename F>
void ScanOrder8x8(F visit) {
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) visit(y, x, 3);  // LL, "level 3"
  for (int l = 2; l >= 1; --l) {
    const int w = 8 >> l, h = 8 >> l;
    for (int x = w; x < 2 * w; ++x)
      for (int y = 0; y < h; ++y) visit(y, x, l);
    for (int y = h; y < 2 * h; ++y)
      for (int x = 0; x < w; ++x) visit(y, x, l);
    for (int y = h; y < 2 * h; ++y)
      for (int x = w; x < 2 * w; ++x) visit(y, x, l);
  }
}

int Value(int symbol) { return symbol == 0 ? 1 : symbol == 1 ? -1 : 0; }

TEST(PortraitDecoderDominant, ZerotreesSkipTheirDescendants) {
  const PlaneGeometry g{8, 8, 2};
  const std::vector<std::int32_t> dmask(64, 1);
  // Level-2 symbols: (0,2) and (3,3) are zerotree roots; the rest are
  // isolated zeros except (0,3), which becomes significant. The LL band holds
  // insignificant (2) values too, yet the level-2 coefficients below them are
  // decoded: the ancestor walk ends at level L.
  std::map<std::pair<int, int>, int> level2 = {{{0, 2}, 2}, {{0, 3}, 0}, {{3, 3}, 2}};
  const int ll[2][2] = {{0, 2}, {1, 2}};
  const std::set<std::pair<int, int>> skipped = {{0, 4}, {0, 5}, {1, 4}, {1, 5},
                                                 {6, 6}, {6, 7}, {7, 6}, {7, 7}};
  Script s;
  std::vector<std::int32_t> want(64, 0);
  ScanOrder8x8([&](int y, int x, int l) {
    int sym;
    if (l == 3) {
      sym = ll[y][x];
      s.Put(kLL, sym);
    } else if (l == 2) {
      auto it = level2.find({y, x});
      sym = it == level2.end() ? 3 : it->second;
      s.Put(kHigh, sym);
    } else {
      if (skipped.count({y, x})) return;
      sym = (y * 7 + x * 3) % 3;
      s.Put(kFinest, sym);
    }
    want[static_cast<std::size_t>(y * 8 + x)] = Value(sym);
  });
  const std::vector<std::uint8_t> section = s.enc.Finish();
  std::vector<std::int32_t> coef(64, 0);
  const ComponentDecodeResult r =
      DecodeComponent(section, static_cast<std::int64_t>(section.size()) + 8, 0, g, dmask, 1, coef);
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(coef, want);
}

TEST(PortraitDecoderDominant, OutOfPassSymbols) {
  const PlaneGeometry g{8, 8, 2};
  std::vector<std::int32_t> dmask(64, 1);
  auto at = [](int y, int x) { return static_cast<std::size_t>(y * 8 + x); };
  dmask[at(0, 2)] = 0;  // out of pass, children in pass: symbol 1 -> visit 5
  dmask[at(0, 3)] = 0;  // out of pass, children in pass: symbol 0 -> visit 4 (root)
  dmask[at(2, 2)] = 0;  // out of pass and so are all its children: no symbol
  for (auto [y, x] : {std::pair{4, 4}, {4, 5}, {5, 4}, {5, 5}}) dmask[at(y, x)] = 0;
  dmask[at(1, 1)] = 2;  // LL position of the other region: no symbol
  const std::set<std::pair<int, int>> skipped = {{0, 6}, {0, 7}, {1, 6}, {1, 7},  // below visit 4
                                                 {2, 2}, {4, 4}, {4, 5}, {5, 4}, {5, 5}, {1, 1}};
  Script s;
  std::vector<std::int32_t> want(64, 0);
  ScanOrder8x8([&](int y, int x, int l) {
    if (skipped.count({y, x})) return;
    if (y == 0 && x == 2) return s.Put(kOutOfPass, 1);
    if (y == 0 && x == 3) return s.Put(kOutOfPass, 0);
    // No zerotree roots here: level 2 takes 0, 1 or 3 (isolated zero).
    const int sym = l == 2 ? std::array{0, 1, 3}[static_cast<std::size_t>((y + 2 * x) % 3)] : (y + 2 * x) % 3;
    s.Put(l == 3 ? kLL : l == 2 ? kHigh : kFinest, sym);
    want[at(y, x)] = Value(sym);
  });
  const std::vector<std::uint8_t> section = s.enc.Finish();
  std::vector<std::int32_t> coef(64, 0);
  DecodeComponent(section, static_cast<std::int64_t>(section.size()) + 8, 0, g, dmask, 1, coef);
  EXPECT_EQ(coef, want);
}

// Whole planes with L = 0 (the LL band is everything) through the test
// encoder, which replays refinement and reordering: values come back exactly.
TEST(PortraitDecoderComponent, RefinementAndReorderingRoundTrip) {
  std::mt19937 rng(9);
  struct Case {
    int width, height, top;
    std::uint32_t max_magnitude;
  };
  const Case cases[] = {{8, 8, 0, 1}, {8, 8, 3, 15}, {16, 12, 9, 1023}, {20, 10, 30, 0x7FFFFFFF}};
  for (const Case& k : cases) {
    const PlaneGeometry g{k.width, k.height, 0};
    const std::size_t n = static_cast<std::size_t>(k.width) * k.height;
    std::vector<std::int32_t> target(n), dmask(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t m = rng() % (k.max_magnitude / (1 + rng() % 4) + 1);
      target[i] = (rng() & 1) ? -static_cast<std::int32_t>(m) : static_cast<std::int32_t>(m);
      dmask[i] = rng() % 5 == 0 ? 0 : 1;
      if (dmask[i] == 0) target[i] = 0;
    }
    const std::vector<std::uint8_t> section = portrait_test::EncodeFlatComponent(target, dmask, 1, k.top);
    std::vector<std::int32_t> coef(n, 0);
    const ComponentDecodeResult r =
        DecodeComponent(section, static_cast<std::int64_t>(section.size()) + 8, k.top, g, dmask, 1, coef);
    EXPECT_FALSE(r.exhausted);
    EXPECT_EQ(r.last_bitplane, 0);
    EXPECT_EQ(coef, target) << k.width << "x" << k.height << " T0 " << k.top;
  }
}

// Pass 2 decodes region 2 and leaves what pass 1 decoded.
TEST(PortraitDecoderComponent, SecondPassKeepsFirstPass) {
  const PlaneGeometry g{10, 6, 0};
  std::vector<std::int32_t> dmask(60), region1(60, 0), region2(60, 0);
  for (std::size_t i = 0; i < 60; ++i) {
    dmask[i] = i < 20 ? 2 : i % 7 == 0 ? 0 : 1;
    const std::int32_t v = static_cast<std::int32_t>((i * 37) % 200) - 100;
    (dmask[i] == 1 ? region1 : dmask[i] == 2 ? region2 : region1)[i] = dmask[i] == 0 ? 0 : v;
  }
  std::vector<std::int32_t> coef(60, 0);
  const auto s1 = portrait_test::EncodeFlatComponent(region1, dmask, 1, 7);
  DecodeComponent(s1, static_cast<std::int64_t>(s1.size()) + 8, 7, g, dmask, 1, coef);
  EXPECT_EQ(coef, region1);
  const auto s2 = portrait_test::EncodeFlatComponent(region2, dmask, 2, 7);
  DecodeComponent(s2, static_cast<std::int64_t>(s2.size()) + 8, 7, g, dmask, 2, coef);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(coef[i], region1[i] + region2[i]) << i;
}

// Exhaustion: the symbol that overruns the budget is dropped and the
// component ends at once.
TEST(PortraitDecoderComponent, ExhaustionDropsTheOverrunningSymbol) {
  const PlaneGeometry g{8, 8, 0};
  const std::vector<std::int32_t> dmask(64, 1);
  const std::vector<std::uint8_t> zeros(64, 0);
  // With zero bytes every first decision is the MPS, so the first LL symbol
  // would be 0 (+2^T0). A budget of 1 is overrun by that very symbol.
  std::vector<std::int32_t> coef(64, 0);
  ComponentDecodeResult r = DecodeComponent(zeros, 1, 5, g, dmask, 1, coef);
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.last_bitplane, 5);
  EXPECT_EQ(coef, std::vector<std::int32_t>(64, 0));
  // A budget of 0 is never exhausted: the zeros decode down to bit-plane 0.
  r = DecodeComponent(zeros, 0, 5, g, dmask, 1, coef);
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(r.last_bitplane, 0);
  EXPECT_NE(coef, std::vector<std::int32_t>(64, 0));
}

TEST(PortraitDecoderComponent, ShortBudgetKeepsAPrefixOfEveryValue) {
  std::mt19937 rng(21);
  const PlaneGeometry g{16, 16, 0};
  std::vector<std::int32_t> target(256), dmask(256, 1);
  for (auto& t : target) t = static_cast<std::int32_t>(rng() % 511) - 255;
  const auto section = portrait_test::EncodeFlatComponent(target, dmask, 1, 7);
  int previous_known = -1;
  for (std::int64_t budget = 9; budget < static_cast<std::int64_t>(section.size()); budget += 17) {
    std::vector<std::int32_t> coef(256, 0);
    const ComponentDecodeResult r =
        DecodeComponent(std::span(section).first(static_cast<std::size_t>(budget)), budget, 7, g, dmask, 1, coef);
    EXPECT_TRUE(r.exhausted) << budget;
    EXPECT_GT(r.consumed, static_cast<std::uint64_t>(budget));
    int known = 0;
    for (std::size_t i = 0; i < 256; ++i) {
      if (coef[i] == 0) continue;
      ++known;
      // Sign right, magnitude = the target's leading bits.
      ASSERT_EQ(coef[i] < 0, target[i] < 0) << i;
      const std::uint32_t m = static_cast<std::uint32_t>(std::abs(coef[i]));
      const std::uint32_t t = static_cast<std::uint32_t>(std::abs(target[i]));
      bool prefix = false;
      for (int k = 0; k <= 8; ++k) prefix |= m == ((t >> k) << k);
      ASSERT_TRUE(prefix) << "budget " << budget << " index " << i;
    }
    EXPECT_GE(known, previous_known);
    previous_known = known;
  }
}

// Arbitrary bytes, geometries and budgets: decoding ends and stays in bounds.
TEST(PortraitDecoderComponent, GarbageSectionsStayBounded) {
  std::mt19937 rng(33);
  const PlaneGeometry shapes[] = {{8, 8, 3}, {104, 128, 3}, {112, 136, 3}, {192, 192, 6}, {102, 126, 0}};
  for (const PlaneGeometry& g : shapes) {
    const std::size_t n = static_cast<std::size_t>(g.width) * g.height;
    std::vector<std::int32_t> mask(n);
    for (auto& v : mask) v = static_cast<std::int32_t>(rng() % 3);
    const std::vector<std::int32_t> dmask = DecomposeMask(mask, g);
    std::vector<std::uint8_t> bytes(200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    for (int pass = 1; pass <= 2; ++pass) {
      std::vector<std::int32_t> coef(n, 0);
      const ComponentDecodeResult r = DecodeComponent(bytes, 200, 30, g, dmask, pass, coef);
      EXPECT_TRUE(r.exhausted || r.last_bitplane == 0);
      EXPECT_LE(r.consumed, 200u + 3u);
    }
  }
}

}  // namespace
