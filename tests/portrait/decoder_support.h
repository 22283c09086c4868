// Test helpers of the decoder tests: a small QM encoder (mirror of the
// decoder's conventions: a skipped first byte, an undelivered last byte),
// symbol and number encoding, a shape-section writer, a coefficient writer
// for single-level-free planes (L = 0) and a record builder.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/portrait.h"
#include "portrait/qm_decoder.h"
#include "portrait/qm_table.h"
#include "portrait/shape.h"

namespace portrait_test {

using portrait::QmContext;
using portrait::SymbolModel;

// Arithmetic encoder whose output the decoder reads back: the interval base C
// holds 16 fraction bits below bit 16, bytes leave from bits 19-26 with carry
// propagation, 0xFF is followed by a stuffed 0x00.
class QmEncoder {
 public:
  void Encode(QmContext& cx, int bit) {
    const std::uint32_t qe = cx.qe;
    a_ -= qe;
    if (bit == cx.mps) {
      if (a_ < 0x8000) {
        if (a_ < qe) {
          c_ += a_;
          a_ = qe;
        }
        cx.state = static_cast<std::uint8_t>(portrait::kQmTable[cx.state].next_mps);
        cx.qe = static_cast<std::uint16_t>(portrait::kQmTable[cx.state].qe);
        Renorm();
      }
    } else {
      if (a_ >= qe) {
        c_ += a_;
        a_ = qe;
      }
      const portrait::QmTableRow& row = portrait::kQmTable[cx.state];
      if (row.switch_mps == 1) cx.mps = static_cast<std::uint8_t>(1 - cx.mps);
      cx.state = static_cast<std::uint8_t>(row.next_lps);
      cx.qe = static_cast<std::uint16_t>(portrait::kQmTable[cx.state].qe);
      Renorm();
    }
  }

  void EncodeSymbol(SymbolModel& model, int symbol) {
    // Walk from the root; a subtree's symbols are a contiguous range.
    std::size_t node = 0;
    for (;;) {
      const portrait::TreeNode& n = model.tree()[node];
      const int first_right = FirstSymbol(model, n.right);
      const int bit = symbol >= first_right ? 1 : 0;
      Encode(model.contexts()[node], bit);
      const portrait::TreeEntry& e = bit ? n.right : n.left;
      if (e.leaf) return;
      node = e.value;
    }
  }

  void EncodeSymbol(int symbol) { EncodeSymbol(default_model_, symbol); }

  void EncodeNumber(int bits, std::uint32_t value) {
    for (int i = bits - 1; i >= 0; --i) EncodeSymbol(static_cast<int>((value >> i) & 1));
  }

  // The section: byte 0 (skipped by the decoder), the code bytes, and one
  // more byte that the decoder never delivers.
  std::vector<std::uint8_t> Finish() {
    // Pick the value in [C, C + A) with the most trailing zero bits.
    const std::uint32_t temp = (c_ + a_ - 1) & 0xFFFF0000u;
    c_ = temp < c_ ? temp + 0x8000 : temp;
    c_ <<= ct_;
    ByteOut();
    c_ <<= 8;
    ByteOut();
    c_ <<= 8;
    ByteOut();
    if (buffer_ >= 0) Emit(static_cast<std::uint8_t>(buffer_));
    while (stacked_ > 0) {
      Emit(0xFF);
      --stacked_;
    }
    std::vector<std::uint8_t> section(1 + out_.size(), 0);
    std::copy(out_.begin(), out_.end(), section.begin() + 1);
    while (section.size() > 1 && section.back() == 0) section.pop_back();
    section.push_back(0);  // never delivered
    return section;
  }

 private:
  static int FirstSymbol(const SymbolModel& model, const portrait::TreeEntry& e) {
    if (e.leaf) return e.value;
    return FirstSymbol(model, model.tree()[e.value].left);
  }

  void Renorm() {
    do {
      a_ <<= 1;
      c_ <<= 1;
      if (--ct_ == 0) {
        ByteOut();
        ct_ = 8;
      }
    } while (a_ < 0x8000);
  }

  void Emit(std::uint8_t b) {
    out_.push_back(b);
    if (b == 0xFF) out_.push_back(0x00);
  }

  void ByteOut() {
    const std::uint32_t t = c_ >> 19;
    if (t > 0xFF) {
      if (buffer_ >= 0) Emit(static_cast<std::uint8_t>(buffer_ + 1));
      while (stacked_ > 0) {
        out_.push_back(0x00);
        --stacked_;
      }
      buffer_ = static_cast<int>(t & 0xFF);
    } else if (t == 0xFF) {
      ++stacked_;
    } else {
      if (buffer_ >= 0) Emit(static_cast<std::uint8_t>(buffer_));
      while (stacked_ > 0) {
        Emit(0xFF);
        --stacked_;
      }
      buffer_ = static_cast<int>(t);
    }
    c_ &= 0x7FFFF;
  }

  std::uint32_t a_ = 0x10000;
  std::uint32_t c_ = 0;
  int ct_ = 11;
  int buffer_ = -1;
  int stacked_ = 0;
  std::vector<std::uint8_t> out_;
  SymbolModel default_model_{2};
};

struct ShapeSpec {
  int seed_flag = 0;
  std::array<std::uint8_t, 3> background{};
  std::array<portrait::SeedRecord, 4> seeds{};
  std::vector<portrait::Contour> contours;  // absolute directions
  int region_flag = 0;
  int region_rows = 0;
  int count_override = -1;  // write this contour count instead of contours.size()
};

inline int TurnSymbol(int previous, int direction) {
  int turn = (direction - previous + 8) % 8;
  if (turn > 3) turn -= 8;
  for (int s = 0; s < 8; ++s) {
    if (portrait::kTurnMap[static_cast<std::size_t>(s)] - 4 == turn) return s;
  }
  return 0;
}

inline std::vector<std::uint8_t> EncodeShape(const ShapeSpec& spec) {
  QmEncoder e;
  SymbolModel directions(8);
  e.EncodeNumber(1, static_cast<std::uint32_t>(spec.seed_flag));
  if (spec.seed_flag == 0) {
    for (std::uint8_t c : spec.background) e.EncodeNumber(8, c);
  } else {
    for (const portrait::SeedRecord& s : spec.seeds) {
      e.EncodeNumber(9, static_cast<std::uint32_t>(s.a));
      e.EncodeNumber(9, static_cast<std::uint32_t>(s.b));
      e.EncodeNumber(8, static_cast<std::uint32_t>(s.c & 0xFF));
      e.EncodeNumber(8, static_cast<std::uint32_t>(s.c >> 8));
      e.EncodeNumber(8, static_cast<std::uint32_t>(s.d));
    }
  }
  const int count =
      spec.count_override >= 0 ? spec.count_override : static_cast<int>(spec.contours.size());
  e.EncodeNumber(8, static_cast<std::uint32_t>(count));
  for (const portrait::Contour& c : spec.contours) {
    e.EncodeNumber(16, static_cast<std::uint32_t>(c.codes.size()));
    e.EncodeNumber(12, static_cast<std::uint32_t>(c.x0));
    e.EncodeNumber(12, static_cast<std::uint32_t>(c.y0));
    for (std::size_t k = 0; k < c.codes.size(); ++k) {
      e.EncodeSymbol(directions, k == 0 ? c.codes[0] : TurnSymbol(c.codes[k - 1], c.codes[k]));
    }
  }
  if (count >= 1) {
    e.EncodeNumber(1, static_cast<std::uint32_t>(spec.region_flag));
    if (spec.region_flag == 1) e.EncodeNumber(15, static_cast<std::uint32_t>(spec.region_rows));
  }
  return e.Finish();
}

// A rectangle outline as a closed chain (clockwise on screen).
inline portrait::Contour Rectangle(int x0, int y0, int width, int height) {
  portrait::Contour c;
  c.x0 = x0;
  c.y0 = y0;
  for (int i = 0; i < width - 1; ++i) c.codes.push_back(0);
  for (int i = 0; i < height - 1; ++i) c.codes.push_back(2);
  for (int i = 0; i < width - 1; ++i) c.codes.push_back(4);
  for (int i = 0; i < height - 1; ++i) c.codes.push_back(6);
  return c;
}

// Coefficient section of one component for L = 0 (the LL band is the whole
// plane): replays the decoder's dominant pass, refinement and list reordering
// on the target values and encodes the symbols the decoder will ask for.
inline std::vector<std::uint8_t> EncodeFlatComponent(const std::vector<std::int32_t>& target,
                                                     const std::vector<std::int32_t>& dmask,
                                                     int pass, int top) {
  QmEncoder e;
  SymbolModel ll(3), high(4), finest(3), refinement(2), out_of_pass(2);
  const std::size_t n = target.size();
  std::vector<std::uint8_t> significant(n, 0);
  std::vector<std::size_t> list;
  auto mag = [&](std::size_t p) { return static_cast<std::uint32_t>(std::abs(target[p])); };
  for (int bp = top; bp >= 0; --bp) {
    for (std::size_t p = 0; p < n; ++p) {
      if (dmask[p] != pass || significant[p]) continue;
      if (mag(p) >> bp) {
        e.EncodeSymbol(ll, target[p] > 0 ? 0 : 1);
        significant[p] = 1;
        list.push_back(p);
      } else {
        e.EncodeSymbol(ll, 2);
      }
    }
    if (bp == 0) break;
    for (std::size_t p : list) e.EncodeSymbol(refinement, static_cast<int>((mag(p) >> (bp - 1)) & 1));
    std::size_t i = 0;
    while (i < list.size()) {
      std::size_t end = i + 1;
      while (end < list.size() && (mag(list[end]) >> bp) == (mag(list[i]) >> bp)) ++end;
      std::stable_partition(list.begin() + static_cast<std::ptrdiff_t>(i),
                            list.begin() + static_cast<std::ptrdiff_t>(end),
                            [&](std::size_t p) { return ((mag(p) >> (bp - 1)) & 1) != 0; });
      i = end;
    }
  }
  return e.Finish();
}

// Builds a stored record: body[0] is the header flags byte (prepared byte
// 6), the rest follows it. Unused bytes are zero in the prepared record.
inline std::vector<std::uint8_t> StoredRecord(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> stored(portrait::kRecordSize, 0);
  stored[0] = 0x57;
  stored[1] = 0x4C;
  stored[2] = 0x66;
  stored[6] = 0x32;
  for (std::size_t i = 0; i + 10 < portrait::kRecordSize; ++i) {
    const std::uint8_t b = i < body.size() ? body[i] : 0;
    stored[10 + i] = b ^ portrait::kRecordMask;
  }
  return stored;
}

inline void PutU32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

inline std::uint8_t Flags(int components, int shape_mode, int levels) {
  const int code = components == 3 ? 3 : components;
  return static_cast<std::uint8_t>(code << 6 | shape_mode << 4 | levels);
}

// Appends one pass: length field n and the three components (top bit-plane
// byte, then the section padded with zeros to its budget). Returns false when
// a section does not fit its budget.
inline bool AppendPass(std::vector<std::uint8_t>& body, std::uint32_t n,
                       const std::array<int, 3>& tops,
                       const std::array<std::vector<std::uint8_t>, 3>& sections) {
  const portrait::Budgets b = portrait::ComputeBudgets(n);
  PutU32(body, n);
  for (int c = 0; c < 3; ++c) {
    const std::size_t size = static_cast<std::size_t>(b.b[c] - 1);
    const std::vector<std::uint8_t>& s = sections[static_cast<std::size_t>(c)];
    if (s.size() + 4 > size) return false;  // room for the decoder's look-ahead
    body.push_back(static_cast<std::uint8_t>(tops[static_cast<std::size_t>(c)]));
    std::vector<std::uint8_t> padded = s;
    padded.resize(size, 0);
    body.insert(body.end(), padded.begin(), padded.end());
  }
  return true;
}

// A record with wavelet levels whose coefficient sections are noise: it
// decodes (to a noisy picture inside a rectangle) and uses its whole budget.
inline std::vector<std::uint8_t> NoisyRecord(unsigned seed, int shape_mode = 1, int levels = 3) {
  std::mt19937 rng(seed);
  ShapeSpec shape;
  shape.background = {1, 2, 3};
  shape.contours = {Rectangle(20, 30, 60, 80)};
  shape.region_flag = shape_mode == 2 ? 1 : 0;
  shape.region_rows = shape_mode == 2 ? 20 : 0;
  std::vector<std::uint8_t> body = {Flags(3, shape_mode, levels)};
  const std::vector<std::uint8_t> section = EncodeShape(shape);
  PutU32(body, static_cast<std::uint32_t>(section.size()));
  body.insert(body.end(), section.begin(), section.end());
  for (int pass = 1; pass <= (shape_mode == 2 ? 2 : 1); ++pass) {
    const std::uint32_t n = shape_mode == 2 ? 400 : 800;
    PutU32(body, n);
    const portrait::Budgets b = portrait::ComputeBudgets(n);
    for (int c = 0; c < 3; ++c) {
      body.push_back(static_cast<std::uint8_t>(6 + rng() % 4));
      for (std::int64_t i = 1; i < b.b[c]; ++i) body.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  body.resize(std::min(body.size(), portrait::kRecordSize - 10));
  return StoredRecord(body);
}

}  // namespace portrait_test
