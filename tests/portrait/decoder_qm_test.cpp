// QM decoder: probability table, byte delivery, marker handling, symbol
// trees, n-bit numbers and round trips through the test encoder.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "decoder_support.h"
#include "portrait/qm_decoder.h"
#include "portrait/qm_table.h"
#include "portrait/test_hooks.h"
#include "tests/portrait/encoder/qm_encoder.h"

namespace {

using portrait::kQmTable;
using portrait::QmContext;
using portrait::QmDecoder;
using portrait::QmRegisters;
using portrait::SymbolModel;
using portrait::TreeEntry;
using portrait::TreeNode;

TEST(PortraitDecoderTable, RowsTheFormatQuotes) {
  EXPECT_EQ(kQmTable[0].qe, 0x5A1Du);
  EXPECT_EQ(kQmTable[0].next_lps, 1u);
  EXPECT_EQ(kQmTable[0].next_mps, 1u);
  EXPECT_EQ(kQmTable[0].switch_mps, 1u);
  EXPECT_EQ(kQmTable[112].qe, 0x59EBu);
  EXPECT_EQ(kQmTable[112].next_lps, 112u);
  EXPECT_EQ(kQmTable[112].next_mps, 111u);
  EXPECT_EQ(kQmTable[112].switch_mps, 1u);
}

TEST(PortraitDecoderTable, EqualsPublishedTable) {
  // The test encoder reads its table from the published data file.
  const auto& published = portrait_enc::ProbabilityTable();
  ASSERT_EQ(published.size(), portrait::kQmTableRows);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(kQmTable[i].qe, published[i].qe) << i;
    EXPECT_EQ(kQmTable[i].next_lps, published[i].next_lps) << i;
    EXPECT_EQ(kQmTable[i].next_mps, published[i].next_mps) << i;
    EXPECT_EQ(kQmTable[i].switch_mps, published[i].switch_mps) << i;
  }
}

// INITDEC reads section bytes 1 and 2 into Chigh; a section of length L
// delivers bytes 1 .. L-2 only.
TEST(PortraitDecoderQm, InitialRegistersAndSectionLimit) {
  const std::vector<std::uint8_t> bytes = {0x99, 0x55, 0x66, 0x77};
  struct Case {
    std::uint64_t limit;
    std::uint32_t c;
  };
  const Case cases[] = {
      {0, 0}, {1, 0}, {2, 0}, {3, 0x55000000}, {4, 0x55660000}, {100, 0x55660000},
  };
  for (const Case& k : cases) {
    QmDecoder d(bytes, k.limit);
    EXPECT_EQ(QmRegisters::c(d), k.c) << "limit " << k.limit;
    EXPECT_EQ(QmRegisters::a(d), 0x10000u);
    EXPECT_EQ(QmRegisters::ct(d), 0u);
    EXPECT_EQ(d.count(), 3u);
  }
  // Bytes the span lacks read as zeros even below the limit.
  QmDecoder short_span{std::span(bytes).first(2), 100};
  EXPECT_EQ(QmRegisters::c(short_span), 0x55000000u);
}

TEST(PortraitDecoderQm, MarkerBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t c;
    std::uint64_t count;
  };
  const Case cases[] = {
      // FF 00 adds 0xFF00 and consumes two bytes.
      {{0, 0xFF, 0x00, 0x12}, 0xFF120000, 4},
      // FF 91 consumes two bytes and adds nothing.
      {{0, 0xFF, 0x91, 0x12}, 0x00120000, 4},
      {{0, 0x12, 0xFF, 0x00}, 0x12FF0000, 4},
  };
  for (const Case& k : cases) {
    QmDecoder d(k.bytes, 100);
    EXPECT_EQ(QmRegisters::c(d), k.c);
    EXPECT_EQ(d.count(), k.count);
  }
}

TEST(PortraitDecoderQm, NumberOfZeroBitsDecodesNothing) {
  const std::vector<std::uint8_t> bytes = {0, 0x80, 0x40, 0x20, 0x10};
  QmDecoder d(bytes, bytes.size());
  const std::uint32_t a = QmRegisters::a(d), c = QmRegisters::c(d);
  EXPECT_EQ(d.DecodeNumber(0), -1);
  EXPECT_EQ(d.DecodeNumber(-3), -1);
  EXPECT_EQ(QmRegisters::a(d), a);
  EXPECT_EQ(QmRegisters::c(d), c);
  // One bit is one decision of the default model: same as DecodeSymbol().
  QmDecoder e(bytes, bytes.size());
  EXPECT_EQ(d.DecodeNumber(1), e.DecodeSymbol());
  EXPECT_EQ(QmRegisters::a(d), QmRegisters::a(e));
  EXPECT_EQ(QmRegisters::c(d), QmRegisters::c(e));
}

// A first decision on fresh context (Qe 0x5A1D): A = 0x10000 - 0x5A1D = 0xA5E3
// >= 0x8000, so Chigh below it is the MPS without renormalisation and Chigh
// at or above it is the LPS, after which A = Qe and the state moves to 1.
TEST(PortraitDecoderQm, FirstDecisionOnFreshContext) {
  {
    const std::vector<std::uint8_t> bytes = {0, 0xA5, 0xE2};
    QmDecoder d(bytes, 10);
    QmContext cx;
    EXPECT_EQ(d.QmDecode(cx), 0);
    EXPECT_EQ(QmRegisters::a(d), 0xA5E3u);
    EXPECT_EQ(cx.state, 0);
  }
  {
    const std::vector<std::uint8_t> bytes = {0, 0xA5, 0xE3};
    QmDecoder d(bytes, 10);
    QmContext cx;
    EXPECT_EQ(d.QmDecode(cx), 1);
    EXPECT_EQ(cx.state, 1);
    EXPECT_EQ(cx.mps, 1);  // row 0 switches the MPS
    EXPECT_EQ(cx.qe, 0x2586);
    EXPECT_GE(QmRegisters::a(d), 0x8000u);
  }
}

TEST(PortraitDecoderSymbolModel, TreeShapes) {
  auto leaf = [](int s) { return TreeEntry{1, static_cast<std::uint16_t>(s)}; };
  auto inner = [](int n) { return TreeEntry{0, static_cast<std::uint16_t>(n)}; };
  struct Case {
    int n;
    std::vector<TreeNode> tree;
  };
  const Case cases[] = {
      {2, {{leaf(0), leaf(1)}}},
      {3, {{inner(1), leaf(2)}, {leaf(0), leaf(1)}}},
      {4, {{inner(1), inner(2)}, {leaf(0), leaf(1)}, {leaf(2), leaf(3)}}},
      {5, {{inner(1), inner(3)}, {inner(2), leaf(2)}, {leaf(0), leaf(1)}, {leaf(3), leaf(4)}}},
      {8,
       {{inner(1), inner(4)},
        {inner(2), inner(3)},
        {leaf(0), leaf(1)},
        {leaf(2), leaf(3)},
        {inner(5), inner(6)},
        {leaf(4), leaf(5)},
        {leaf(6), leaf(7)}}},
  };
  for (const Case& k : cases) {
    SymbolModel m(k.n);
    EXPECT_EQ(m.tree(), k.tree) << "n = " << k.n;
    ASSERT_EQ(m.contexts().size(), static_cast<std::size_t>(k.n - 1));
    for (const QmContext& cx : m.contexts()) {
      EXPECT_EQ(cx.mps, 0);
      EXPECT_EQ(cx.state, 0);
      EXPECT_EQ(cx.qe, 0x5A1D);
    }
  }
  EXPECT_THROW(SymbolModel(1), std::invalid_argument);
}

// Every symbol of a model is reachable and the leaves run left to right.
TEST(PortraitDecoderSymbolModel, LeavesCoverSymbolsInOrder) {
  for (int n = 2; n <= 40; ++n) {
    SymbolModel m(n);
    std::vector<int> order;
    std::function<void(const TreeEntry&)> walk = [&](const TreeEntry& e) {
      if (e.leaf) {
        order.push_back(e.value);
        return;
      }
      ASSERT_LT(e.value, m.tree().size());
      walk(m.tree()[e.value].left);
      walk(m.tree()[e.value].right);
    };
    walk(TreeEntry{0, 0});
    std::vector<int> expected(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected) << "n = " << n;
  }
}

// Decisions, symbols and numbers survive a trip through the encoder, with
// skewed and balanced sources, several contexts and models interleaved.
TEST(PortraitDecoderQm, RoundTripMixedStream) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    const double skew = (seed % 4) * 0.3;  // 0 balanced .. 0.9 very skewed
    struct Item {
      int kind;   // 0 decision, 1 symbol, 2 number
      int which;  // context or model index, or bit count
      int value;
    };
    std::vector<Item> items;
    const int models[] = {2, 3, 4, 8};
    for (int i = 0; i < 3000; ++i) {
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0) {
        const int cx = static_cast<int>(rng() % 3);
        const bool biased = std::uniform_real_distribution<>(0, 1)(rng) < skew;
        items.push_back({0, cx, biased ? cx & 1 : static_cast<int>(rng() & 1)});
      } else if (kind == 1) {
        const int m = static_cast<int>(rng() % 4);
        items.push_back({1, m, static_cast<int>(rng() % static_cast<unsigned>(models[m]))});
      } else {
        const int bits = 1 + static_cast<int>(rng() % 16);
        items.push_back({2, bits, static_cast<int>(rng() & ((1u << bits) - 1))});
      }
    }
    portrait_test::QmEncoder enc;
    std::vector<QmContext> ecx(3);
    std::vector<SymbolModel> emodels = {SymbolModel(2), SymbolModel(3), SymbolModel(4),
                                        SymbolModel(8)};
    for (const Item& it : items) {
      if (it.kind == 0) enc.Encode(ecx[static_cast<std::size_t>(it.which)], it.value);
      if (it.kind == 1) enc.EncodeSymbol(emodels[static_cast<std::size_t>(it.which)], it.value);
      if (it.kind == 2) enc.EncodeNumber(it.which, static_cast<std::uint32_t>(it.value));
    }
    const std::vector<std::uint8_t> section = enc.Finish();
    QmDecoder dec(section, section.size());
    std::vector<QmContext> dcx(3);
    std::vector<SymbolModel> dmodels = {SymbolModel(2), SymbolModel(3), SymbolModel(4),
                                        SymbolModel(8)};
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      int got = -1;
      if (it.kind == 0) got = dec.QmDecode(dcx[static_cast<std::size_t>(it.which)]);
      if (it.kind == 1) got = dec.DecodeSymbol(dmodels[static_cast<std::size_t>(it.which)]);
      if (it.kind == 2) got = dec.DecodeNumber(it.which);
      ASSERT_EQ(got, it.value) << "seed " << seed << " item " << i;
    }
  }
}

// Long runs of one value drive the contexts to the far ends of the table and
// produce 0xFF bytes and carries in the encoder.
TEST(PortraitDecoderQm, RoundTripRunsAndExtremes) {
  std::mt19937 rng(7);
  std::vector<int> bits;
  for (int run = 0; run < 200; ++run) {
    const int value = static_cast<int>(rng() & 1);
    const int length = 1 + static_cast<int>(rng() % 400);
    bits.insert(bits.end(), static_cast<std::size_t>(length), value);
  }
  portrait_test::QmEncoder enc;
  QmContext ecx;
  for (int b : bits) enc.Encode(ecx, b);
  const std::vector<std::uint8_t> section = enc.Finish();
  QmDecoder dec(section, section.size());
  QmContext dcx;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    ASSERT_EQ(dec.QmDecode(dcx), bits[i]) << i;
  }
  EXPECT_EQ(dcx.state, ecx.state);
  EXPECT_EQ(dcx.mps, ecx.mps);
}

}  // namespace
