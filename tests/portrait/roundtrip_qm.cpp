// Round trips through the QM decoder: binary decisions, symbol models and
// n-bit numbers coded by the test encoder must come back unchanged, and the
// decoder's byte count must land where the encoder predicts it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "portrait/qm_decoder.h"
#include "tests/portrait/encoder/qm_encoder.h"

namespace {

using portrait::QmContext;
using portrait::QmDecoder;
using portrait::SymbolModel;
using portrait_enc::CodedSection;
using portrait_enc::EncContext;
using portrait_enc::QmEncoder;
using portrait_enc::SymbolModelEnc;

struct DecisionCase {
  const char* name;
  int contexts;         // decisions cycle through this many contexts
  double p_one;         // probability of a 1 (0 and 1 give constant runs)
  int length;
  std::uint32_t seed;
};

std::vector<int> MakeDecisions(const DecisionCase& c) {
  std::mt19937 rng(c.seed);
  std::bernoulli_distribution one(c.p_one);
  std::vector<int> bits(static_cast<std::size_t>(c.length));
  for (int& b : bits) b = one(rng) ? 1 : 0;
  return bits;
}

class PortraitQmRoundTrip : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(PortraitQmRoundTrip, DecisionsComeBackAndCountMatches) {
  const DecisionCase& c = GetParam();
  const std::vector<int> bits = MakeDecisions(c);

  QmEncoder enc;
  std::vector<EncContext> ecx(static_cast<std::size_t>(c.contexts));
  for (std::size_t i = 0; i < bits.size(); ++i) enc.Encode(ecx[i % ecx.size()], bits[i]);
  const CodedSection section = enc.Finish();

  QmDecoder dec(section.bytes, section.bytes.size());
  std::vector<QmContext> dcx(static_cast<std::size_t>(c.contexts));
  for (std::size_t i = 0; i < bits.size(); ++i) {
    ASSERT_EQ(dec.QmDecode(dcx[i % dcx.size()]), bits[i]) << c.name << " decision " << i;
  }
  // Both sides followed the same renormalisations, so the decoder has asked
  // for exactly the bytes the encoder predicted, and no more than the limit.
  EXPECT_EQ(dec.count(), section.final_count);
  EXPECT_LE(dec.count(), section.bytes.size());
  // The adaptive state ends the same on both sides.
  for (std::size_t k = 0; k < ecx.size(); ++k) {
    EXPECT_EQ(dcx[k].mps, ecx[k].mps);
    EXPECT_EQ(dcx[k].state, ecx[k].state);
    EXPECT_EQ(dcx[k].qe, portrait_enc::ProbabilityTable()[static_cast<std::size_t>(ecx[k].state)].qe);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortraitQmRoundTrip,
    ::testing::Values(
        DecisionCase{"AllZero", 1, 0.0, 5000, 1},        // MPS run: state climbs to the small Qe rows
        DecisionCase{"AllOne", 1, 1.0, 5000, 2},         // first decisions are LPS, then MPS switches
        DecisionCase{"Fair", 1, 0.5, 20000, 3},          // exchanges in both directions, 0xFF bytes, carries
        DecisionCase{"Skewed", 3, 0.03, 20000, 4},       // long MPS runs broken by LPS
        DecisionCase{"MostlyOne", 2, 0.9, 20000, 5},
        DecisionCase{"ManyContexts", 37, 0.3, 20000, 6},
        DecisionCase{"Single", 1, 1.0, 1, 7},
        DecisionCase{"Empty", 1, 0.5, 0, 8}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

// A long fair stream must exercise the byte-stuffing and carry paths, or the
// round trips above would not cover them.
TEST(PortraitQmEncoder, FairStreamStuffsAndCarries) {
  const std::vector<int> bits = MakeDecisions({"", 1, 0.5, 20000, 3});
  QmEncoder enc;
  EncContext cx;
  for (int b : bits) enc.Encode(cx, b);
  const CodedSection s = enc.Finish();
  EXPECT_GT(enc.carries(), 0);
  int stuffed_pairs = 0;
  for (std::size_t i = 0; i + 1 < s.data.size(); ++i) {
    if (s.data[i] == 0xFF) {
      ASSERT_EQ(s.data[i + 1], 0x00) << "a coded 0xFF must be followed by a stuffed 0x00";
      ++stuffed_pairs;
    }
  }
  EXPECT_GT(stuffed_pairs, 0);
}

// The decoder skips byte 0, never delivers byte L-1 and reads zeros past it:
// whatever those bytes hold, and whatever lies beyond the limit in the
// buffer, the decisions are the same.
TEST(PortraitQmRoundTrip, FirstAndLastByteAndBytesPastLimitAreIgnored) {
  const std::vector<int> bits = MakeDecisions({"", 2, 0.4, 3000, 11});
  QmEncoder enc;
  std::vector<EncContext> ecx(2);
  for (std::size_t i = 0; i < bits.size(); ++i) enc.Encode(ecx[i % 2], bits[i]);
  const CodedSection s = enc.Finish();
  ASSERT_GE(s.bytes.size(), 3u);

  const std::uint8_t fillers[] = {0x00, 0xFF, 0x5A, 0x91};
  for (std::uint8_t f : fillers) {
    std::vector<std::uint8_t> buf = s.bytes;
    buf.front() = f;
    buf.back() = f;
    const std::size_t limit = buf.size();
    buf.insert(buf.end(), 64, f);  // bytes beyond the limit
    QmDecoder dec(buf, limit);
    std::vector<QmContext> dcx(2);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      ASSERT_EQ(dec.QmDecode(dcx[i % 2]), bits[i]) << "filler " << int(f) << " decision " << i;
    }
  }
}

// A section whose trailing coded zeros are left out decodes the same: the
// decoder supplies zeros past the data.
TEST(PortraitQmRoundTrip, ShortSectionEqualsZeroPaddedSection) {
  const std::vector<int> bits = MakeDecisions({"", 1, 0.2, 4000, 12});
  QmEncoder enc;
  EncContext cx;
  for (int b : bits) enc.Encode(cx, b);
  const CodedSection s = enc.Finish();
  std::vector<std::uint8_t> padded = s.bytes;
  padded.resize(padded.size() + 100, 0);
  const std::vector<std::uint8_t>* buffers[] = {&s.bytes, &padded};
  for (const std::vector<std::uint8_t>* buf : buffers) {
    QmDecoder dec(*buf, buf->size());
    QmContext dcx;
    for (std::size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(dec.QmDecode(dcx), bits[i]) << i;
  }
}

// Symbols of models of every size in use (and beyond) interleaved with n-bit
// numbers of 1 to 16 bits, all in one section as the shape section mixes them.
TEST(PortraitQmRoundTrip, SymbolsAndNumbersInterleaved) {
  std::mt19937 rng(21);
  const int sizes[] = {2, 3, 4, 5, 7, 8, 9, 16, 17, 255};
  struct Item {
    int kind;   // index into sizes, or -1 for a number
    int bits;   // number width
    std::uint32_t value;
  };
  std::vector<Item> items;
  for (int i = 0; i < 6000; ++i) {
    if (rng() % 3 == 0) {
      const int bits = 1 + static_cast<int>(rng() % 16);
      items.push_back({-1, bits, static_cast<std::uint32_t>(rng() & ((1u << bits) - 1))});
    } else {
      const int k = static_cast<int>(rng() % std::size(sizes));
      // Skewed symbol choice so contexts adapt away from their first state.
      const int n = sizes[k];
      const int v = (rng() % 4 == 0) ? static_cast<int>(rng() % n) : static_cast<int>(rng() % 2);
      items.push_back({k, 0, static_cast<std::uint32_t>(v)});
    }
  }

  QmEncoder enc;
  std::vector<SymbolModelEnc> emodels;
  for (int n : sizes) emodels.emplace_back(n);
  for (const Item& it : items) {
    if (it.kind < 0) {
      enc.EncodeNumber(it.bits, it.value);
    } else {
      enc.EncodeSymbol(emodels[static_cast<std::size_t>(it.kind)], static_cast<int>(it.value));
    }
  }
  const CodedSection s = enc.Finish(0x77);

  QmDecoder dec(s.bytes, s.bytes.size());
  std::vector<SymbolModel> dmodels;
  for (int n : sizes) dmodels.emplace_back(n);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (it.kind < 0) {
      ASSERT_EQ(dec.DecodeNumber(it.bits), static_cast<std::int32_t>(it.value)) << "item " << i;
    } else {
      ASSERT_EQ(dec.DecodeSymbol(dmodels[static_cast<std::size_t>(it.kind)]), static_cast<int>(it.value))
          << "item " << i << " model of " << sizes[it.kind];
    }
  }
  EXPECT_EQ(dec.count(), s.final_count);
}

// The encoder builds its trees independently; both sides must agree on the
// decision path of every symbol (the tree shape of the format).
TEST(PortraitSymbolModel, DecoderTreeMatchesEncoderPaths) {
  for (int n = 2; n <= 40; ++n) {
    const SymbolModel model(n);
    const SymbolModelEnc enc(n);
    ASSERT_EQ(model.tree().size(), static_cast<std::size_t>(n - 1));
    for (int s = 0; s < n; ++s) {
      int node = 0;
      for (std::size_t k = 0; k < enc.Path(s).size(); ++k) {
        const auto& step = enc.Path(s)[k];
        ASSERT_EQ(step.node, node) << "n " << n << " symbol " << s;
        const portrait::TreeEntry& e = step.bit ? model.tree()[static_cast<std::size_t>(node)].right
                                                : model.tree()[static_cast<std::size_t>(node)].left;
        const bool last = k + 1 == enc.Path(s).size();
        ASSERT_EQ(e.leaf, last ? 1 : 0) << "n " << n << " symbol " << s;
        if (last) {
          EXPECT_EQ(e.value, s);
        } else {
          node = e.value;
        }
      }
    }
  }
}

}  // namespace
