// The written-out walks of 2-, 3- and 4-symbol models make the same decisions
// in the same contexts as the general tree walk.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "portrait/qm_decoder.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::QmDecoder;
using portrait::QmRegisters;
using portrait::SymbolModel;

template <int N>
void ExpectSameAsTreeWalk(unsigned seed) {
  std::mt19937 rng(seed);
  // Skewed bytes as well as uniform ones, so the contexts adapt both ways;
  // 0xFF bytes exercise stuffing and markers.
  std::vector<std::uint8_t> bytes(600);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned r = rng();
    bytes[i] = seed % 2 == 0 ? static_cast<std::uint8_t>(r) : static_cast<std::uint8_t>(r & 0x81);
    if (r % 53 == 0) bytes[i] = 0xFF;
  }
  QmDecoder tree_walk(bytes, bytes.size() - 100);  // runs past its limit too
  QmDecoder written_out(bytes, bytes.size() - 100);
  SymbolModel a(N), b(N);
  for (int i = 0; i < 6000; ++i) {
    const int expected = tree_walk.DecodeSymbol(a);
    ASSERT_EQ(written_out.DecodeSmallSymbol<N>(b), expected) << "decision " << i;
    ASSERT_EQ(QmRegisters::a(written_out), QmRegisters::a(tree_walk));
    ASSERT_EQ(QmRegisters::c(written_out), QmRegisters::c(tree_walk));
    ASSERT_EQ(written_out.count(), tree_walk.count());
  }
  for (std::size_t k = 0; k < a.contexts().size(); ++k) {
    EXPECT_EQ(b.contexts()[k].state, a.contexts()[k].state);
    EXPECT_EQ(b.contexts()[k].mps, a.contexts()[k].mps);
  }
}

TEST(PortraitDecoderSmallSymbol, SameDecisionsAsTheTreeWalk) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    ExpectSameAsTreeWalk<2>(seed);
    ExpectSameAsTreeWalk<3>(seed);
    ExpectSameAsTreeWalk<4>(seed);
  }
}

}  // namespace
