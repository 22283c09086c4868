// The decoder over a cooked stream (QmWideDecoder) against QmDecoder: the same
// decisions, registers and byte counts after every decision, and exhaustion
// at the same decision, over sections that exercise every byte rule.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "portrait/qm_decoder.h"
#include "portrait/test_hooks.h"

namespace {

using portrait::QmContext;
using portrait::QmDecoder;
using portrait::QmRegisters;
using portrait::QmWideDecoder;

enum class Bytes { kUniform, kSkewed, kStuffed, kMarkers, kZeros, kAllFF, kSparseFF };

std::vector<std::uint8_t> MakeSection(Bytes kind, std::size_t size, std::mt19937& rng) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned r = rng();
    switch (kind) {
      case Bytes::kUniform: v[i] = static_cast<std::uint8_t>(r); break;
      case Bytes::kSkewed: v[i] = static_cast<std::uint8_t>(r & 0x83); break;
      case Bytes::kStuffed:  // many 0xFF 0x00 pairs, some lone 0xFF
        v[i] = r % 4 == 0 ? 0xFF : r % 4 == 1 ? 0x00 : static_cast<std::uint8_t>(r >> 8);
        break;
      case Bytes::kMarkers:  // 0xFF followed by anything, often a marker
        v[i] = r % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(r >> 8);
        break;
      case Bytes::kZeros: v[i] = 0; break;
      case Bytes::kAllFF: v[i] = 0xFF; break;
      case Bytes::kSparseFF:  // a 0xFF now and then, at any place of a 16-byte block
        v[i] = r % 23 == 0 ? 0xFF : static_cast<std::uint8_t>((r >> 8) % 255);
        break;
    }
  }
  return v;
}

// Runs `decisions` decisions on both decoders with contexts picked at random
// (several contexts adapt at different rates) and compares after each one.
void ExpectSameAsPlain(const std::vector<std::uint8_t>& section, std::uint64_t limit,
                       std::uint64_t bound, int decisions, std::mt19937& rng,
                       const std::string& what) {
  QmDecoder plain(section, limit);
  QmWideDecoder wide(section, limit, bound);
  ASSERT_EQ(QmRegisters::a(wide), QmRegisters::a(plain)) << what;
  ASSERT_EQ(QmRegisters::c(wide), QmRegisters::c(plain)) << what;
  ASSERT_EQ(QmRegisters::ct(wide), QmRegisters::ct(plain)) << what;
  ASSERT_EQ(wide.count(), plain.count()) << what;
  ASSERT_EQ(wide.exhausted(), plain.count() > bound) << what;
  QmContext pcx[4], wcx[4];
  for (int i = 0; i < decisions; ++i) {
    const std::size_t k = rng() % 4;
    const int expected = plain.QmDecode(pcx[k]);
    const int got = wide.QmDecode(wcx[k]);
    // Plain compares first (gtest's per-call cost would dominate the run).
    if (got != expected || QmRegisters::a(wide) != QmRegisters::a(plain) ||
        QmRegisters::c(wide) != QmRegisters::c(plain) ||
        QmRegisters::ct(wide) != QmRegisters::ct(plain) || wide.count() != plain.count() ||
        wide.exhausted() != (plain.count() > bound) || wcx[k].state != pcx[k].state ||
        wcx[k].mps != pcx[k].mps || wcx[k].qe != pcx[k].qe) {
      ASSERT_EQ(got, expected) << what << " decision " << i;
      ASSERT_EQ(QmRegisters::a(wide), QmRegisters::a(plain)) << what << " decision " << i;
      ASSERT_EQ(QmRegisters::c(wide), QmRegisters::c(plain)) << what << " decision " << i;
      ASSERT_EQ(QmRegisters::ct(wide), QmRegisters::ct(plain)) << what << " decision " << i;
      ASSERT_EQ(wide.count(), plain.count()) << what << " decision " << i;
      ASSERT_EQ(wide.exhausted(), plain.count() > bound) << what << " decision " << i;
      ASSERT_EQ(wcx[k].state, pcx[k].state) << what << " decision " << i;
      ASSERT_EQ(wcx[k].mps, pcx[k].mps) << what << " decision " << i;
      FAIL() << what << " decision " << i << ": context Qe differs";
    }
  }
}

TEST(PortraitDecoderQmWide, SameAsThePlainDecoder) {
  std::mt19937 rng(11);
  const Bytes kinds[] = {Bytes::kUniform, Bytes::kSkewed, Bytes::kStuffed, Bytes::kMarkers,
                         Bytes::kZeros,   Bytes::kAllFF,  Bytes::kSparseFF};
  for (const Bytes kind : kinds) {
    // Sizes around the cooking's 16-byte blocks too.
    for (const std::size_t size : {0, 1, 2, 3, 5, 9, 16, 17, 18, 33, 64, 700}) {
      const std::vector<std::uint8_t> section = MakeSection(kind, size, rng);
      // Limits below, at and beyond the bytes given; bounds at the limit (as
      // the scan uses it), below it, beyond it and never.
      for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                        std::uint64_t{3}, std::uint64_t{size / 2 + 1},
                                        std::uint64_t{size}, std::uint64_t{size + 1},
                                        std::uint64_t{size + 40}, std::uint64_t{100000}}) {
        for (const std::uint64_t bound : {limit, limit / 3, limit + 7, std::uint64_t{0},
                                          QmWideDecoder::kNeverExhausted}) {
          const std::string what = "kind " + std::to_string(static_cast<int>(kind)) + " size " +
                                   std::to_string(size) + " limit " + std::to_string(limit) +
                                   " bound " + std::to_string(bound);
          // Enough decisions to run past the section and the bound.
          ExpectSameAsPlain(section, limit, bound, static_cast<int>(40 + 16 * size), rng, what);
        }
      }
    }
  }
}

// The transition table: for every state and MPS, the word of each path
// (found at the byte offset the word itself holds) is the context the plain
// MPS and LPS paths leave.
TEST(PortraitDecoderQmWide, NextWordTableIsThePaths) {
  for (int state = 0; state < portrait::kQmTableRows; ++state) {
    for (std::uint8_t mps = 0; mps <= 1; ++mps) {
      const QmContext start{mps, static_cast<std::uint8_t>(state),
                            static_cast<std::uint16_t>(portrait::kQmTable[state].qe)};
      // The word form keeps every field.
      const QmContext back = portrait::QmWordContext(portrait::QmContextWord(start));
      EXPECT_EQ(back.mps, start.mps);
      EXPECT_EQ(back.state, start.state);
      EXPECT_EQ(back.qe, start.qe);
      QmContext after_mps = start, after_lps = start;
      portrait::qm_detail::TakeMpsPath(after_mps);
      portrait::qm_detail::TakeLpsPath(after_lps);
      const std::uint64_t offset = portrait::QmContextWord(start) & portrait::kWordRowMask;
      ASSERT_EQ(offset % 16, 0u);
      ASSERT_LT(offset / 8 + 1, portrait::kQmStepWord.size());
      for (int path = 0; path <= 1; ++path) {
        const std::uint64_t next = portrait::kQmStepWord[offset / 8 + path];
        // The word's two copies of the MPS agree, and clearing its low bits
        // leaves Qe alone.
        EXPECT_EQ(next & 1, (next & portrait::kWordRowMask) >> portrait::kWordRowShift & 1);
        EXPECT_EQ(next & ~portrait::kWordLowMask,
                  std::uint64_t{portrait::kQmTable[(next & portrait::kWordRowMask) >>
                                                   (portrait::kWordRowShift + 1)]
                                    .qe}
                      << portrait::kWordQeShift);
        const QmContext got = portrait::QmWordContext(next);
        const QmContext& want = path == 0 ? after_mps : after_lps;
        EXPECT_EQ(got.mps, want.mps) << state << " " << path;
        EXPECT_EQ(got.state, want.state) << state << " " << path;
        EXPECT_EQ(got.qe, want.qe) << state << " " << path;
      }
    }
  }
}

// The wide decision's register arithmetic, for every Qe of the table, every
// A (0x8000 to 0x10000) and both outcomes of the compare with C: A held as
// A << 48 (0 for 0x10000), renormalised by one shift of its leading zeros,
// gives the plain A after RENORMD's doublings; it renormalises exactly when
// that shift is not 0 (what keeps or moves the context); and the LPS path
// always renormalises (so the bit is MPS XOR path).
TEST(PortraitDecoderQmWide, WideRenormalisationIsThePlainOne) {
  for (int state = 0; state < portrait::kQmTableRows; ++state) {
    const std::uint32_t qe = portrait::kQmTable[state].qe;
    for (std::uint32_t a = 0x8000; a <= 0x10000; ++a) {
      for (const bool lps : {false, true}) {
        // Plain: an LPS exchange sets A to Qe; A - Qe below 0x8000 renormalises.
        const std::uint32_t diff = a - qe;
        const bool plain_renorm = lps || diff < 0x8000;
        const bool plain_path = lps != (diff < qe);
        std::uint32_t plain_a = lps ? qe : diff;
        int doublings = 0;
        while (plain_renorm && plain_a < 0x8000) {
          plain_a <<= 1;
          ++doublings;
        }
        // Wide.
        const std::uint64_t wide_qe = std::uint64_t{qe} << portrait::kWordQeShift;
        const std::uint64_t wide_diff = (std::uint64_t{a} << 48) - wide_qe;  // 0x10000 wraps to 0
        std::uint64_t wide_a = lps ? wide_qe : wide_diff;
        const int shift = __builtin_clzll(wide_a);
        wide_a <<= shift;
        if (shift != doublings || (shift != 0) != plain_renorm ||
            wide_a != std::uint64_t{plain_a} << 48 || (plain_path && !plain_renorm)) {
          FAIL() << "state " << state << " A " << a << " lps " << lps << ": shift " << shift
                 << " doublings " << doublings;
        }
      }
    }
  }
}

// A 0xFF as the last byte before the limit takes a zero request as its
// second byte (a stuffed 0xFF); a marker's second byte is consumed.
TEST(PortraitDecoderQmWide, StuffingAtTheLimitAndMarkers) {
  std::mt19937 rng(5);
  const std::vector<std::vector<std::uint8_t>> sections = {
      {0x00, 0x12, 0x34, 0xFF},       {0x00, 0x12, 0xFF, 0x00, 0x56, 0xFF},
      {0x00, 0xFF, 0x91, 0xFF, 0x00}, {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x7F},
      {0x00, 0xFF},
  };
  for (std::size_t i = 0; i < sections.size(); ++i) {
    for (std::uint64_t limit = 0; limit <= sections[i].size() + 3; ++limit) {
      ExpectSameAsPlain(sections[i], limit, limit, 200, rng,
                        "section " + std::to_string(i) + " limit " + std::to_string(limit));
    }
  }
}

// The written-out symbol walks on the cursor match the plain decoder's.
TEST(PortraitDecoderQmWide, CursorSymbolsMatch) {
  std::mt19937 rng(17);
  const std::vector<std::uint8_t> section = MakeSection(Bytes::kStuffed, 500, rng);
  QmDecoder plain(section, 450);
  QmWideDecoder wide(section, 450, 450);
  portrait::SymbolModel p2(2), p3(3), p4(4), w2(2), w3(3), w4(4);
  {
    QmWideDecoder::Cursor cursor(wide);
    for (int i = 0; i < 3000; ++i) {
      const int n = 2 + static_cast<int>(rng() % 3);
      int expected, got;
      if (n == 2) {
        expected = plain.DecodeSymbol(p2), got = cursor.DecodeSmallSymbol<2>(w2);
      } else if (n == 3) {
        expected = plain.DecodeSymbol(p3), got = cursor.DecodeSmallSymbol<3>(w3);
      } else {
        expected = plain.DecodeSymbol(p4), got = cursor.DecodeSmallSymbol<4>(w4);
      }
      ASSERT_EQ(got, expected) << i;
      ASSERT_EQ(cursor.exhausted(), plain.count() > 450) << i;
    }
  }
  EXPECT_EQ(QmRegisters::a(wide), QmRegisters::a(plain));
  EXPECT_EQ(QmRegisters::c(wide), QmRegisters::c(plain));
  EXPECT_EQ(wide.count(), plain.count());
}

}  // namespace
