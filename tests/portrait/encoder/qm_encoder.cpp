/*
 * Turns binary decisions, multi-way symbols and n-bit numbers into one arithmetic-coded byte
 * string and frames it as a section with the byte counts a decoder reaches in it. A symbol becomes
 * a path through a binary tree whose nodes own adaptive contexts; a decision narrows the interval
 * held in a_ and c_, and renormalisation moves finished bytes to raw_. Finish must come last,
 * since it flushes these registers without resetting them.
 */
#include "tests/portrait/encoder/qm_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifndef ZIZAR_T81_TABLE_CSV
#error "ZIZAR_T81_TABLE_CSV must name the probability table file"
#endif

namespace portrait_enc {

namespace {

// The index column must count up from 0 because a context's state is used directly as the row
// number. Qe is parsed as hexadecimal, the other columns as decimal.
std::vector<TableRow> LoadTable() {
  std::ifstream in(ZIZAR_T81_TABLE_CSV);
  if (!in) throw std::runtime_error("cannot open the probability table file");
  std::vector<TableRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("index", 0) == 0) continue;
    std::stringstream fields(line);
    std::string index, qe, lps, mps, sw;
    std::getline(fields, index, ',');
    std::getline(fields, qe, ',');
    std::getline(fields, lps, ',');
    std::getline(fields, mps, ',');
    std::getline(fields, sw, ',');
    if (std::stoul(index) != rows.size()) throw std::runtime_error("table rows out of order");
    rows.push_back({static_cast<std::uint32_t>(std::stoul(qe, nullptr, 16)),
                    static_cast<std::uint32_t>(std::stoul(lps)),
                    static_cast<std::uint32_t>(std::stoul(mps)),
                    static_cast<std::uint32_t>(std::stoul(sw))});
  }
  if (rows.size() != 113) throw std::runtime_error("probability table needs 113 rows");
  return rows;
}

}  // namespace

// Loaded on the first call; if loading throws, the next call tries again.
const std::vector<TableRow>& ProbabilityTable() {
  static const std::vector<TableRow> table = LoadTable();
  return table;
}

SymbolModelEnc::SymbolModelEnc(int symbols) : symbols_(symbols) {
  if (symbols < 2) throw std::invalid_argument("a symbol model needs 2 symbols or more");
  paths_.resize(static_cast<std::size_t>(symbols));
  // A binary tree with n leaves has n - 1 inner nodes, one context each.
  contexts_.resize(static_cast<std::size_t>(symbols - 1));
  std::vector<Step> prefix;
  int next_symbol = 0;
  Build(0, symbols, prefix, next_symbol);
}

// Numbers the nodes in preorder. The left subtree gets the larger half of the leaves and takes the
// left - 1 nodes after this one, so the right subtree starts at node + left. With 8 symbols,
// symbol 5 gets the path (0,1), (4,0), (5,1).
void SymbolModelEnc::Build(int node, int leaves, std::vector<Step>& prefix, int& next_symbol) {
  const int left = leaves - leaves / 2;
  const int right = leaves / 2;
  prefix.push_back({node, 0});
  if (left == 1) {
    paths_[static_cast<std::size_t>(next_symbol++)] = prefix;
  } else {
    Build(node + 1, left, prefix, next_symbol);
  }
  prefix.back() = {node, 1};
  if (right == 1) {
    paths_[static_cast<std::size_t>(next_symbol++)] = prefix;
  } else {
    Build(node + left, right, prefix, next_symbol);
  }
  prefix.pop_back();
}

QmEncoder::QmEncoder() = default;

void QmEncoder::Encode(EncContext& cx, int bit) {
  if (bit == cx.mps) {
    CodeMps(cx);
  } else {
    CodeLps(cx);
  }
}

// The MPS takes the lower sub-interval unless the exchange puts it above.
void QmEncoder::CodeMps(EncContext& cx) {
  const TableRow& row = ProbabilityTable()[static_cast<std::size_t>(cx.state)];
  a_ -= row.qe;
  // The state moves only when the interval needs renormalising; otherwise the decision costs no
  // shift.
  if (a_ < 0x8000) {
    if (a_ < row.qe) {
      c_ += a_;
      a_ = row.qe;
    }
    cx.state = static_cast<int>(row.next_mps);
    RenormE();
  }
}

// The LPS takes the upper sub-interval of size Qe unless the exchange puts it
// below (then the interval keeps A - Qe).
void QmEncoder::CodeLps(EncContext& cx) {
  const TableRow& row = ProbabilityTable()[static_cast<std::size_t>(cx.state)];
  a_ -= row.qe;
  if (a_ >= row.qe) {
    c_ += a_;
    a_ = row.qe;
  }
  if (row.switch_mps == 1) cx.mps = 1 - cx.mps;
  cx.state = static_cast<int>(row.next_lps);
  RenormE();
}

void QmEncoder::RenormE() {
  do {
    a_ <<= 1;
    c_ <<= 1;
    ++shifts_;
    // ct_ counts the shifts until the next byte is complete: 11 for the first, then 8.
    if (--ct_ == 0) {
      ByteOut();
      ct_ = 8;
    }
  } while (a_ < 0x8000);
}

// C holds 16 fraction bits, 3 spacer bits, the output byte in bits 19-26 and
// a carry in bit 27; a carry runs back through the bytes already written.
void QmEncoder::ByteOut() {
  std::uint32_t t = c_ >> 19;
  if (t > 0xFF) {
    ++carries_;
    // A carry turns 12 FF FF into 13 00 00. Bytes can still change here, so 0xFF stuffing has to
    // wait until Finish.
    for (auto it = raw_.rbegin(); it != raw_.rend(); ++it) {
      if (++*it != 0) break;
    }
    t &= 0xFF;
  }
  raw_.push_back(static_cast<std::uint8_t>(t));
  c_ &= 0x7FFFF;
}

void QmEncoder::EncodeSymbol(SymbolModelEnc& model, int symbol) {
  for (const SymbolModelEnc::Step& step : model.Path(symbol)) {
    Encode(model.contexts()[static_cast<std::size_t>(step.node)], step.bit);
  }
}

void QmEncoder::EncodeNumber(int bits, std::uint32_t value) {
  for (int i = bits - 1; i >= 0; --i) EncodeDefault(static_cast<int>((value >> i) & 1u));
}

std::uint64_t DecoderCountAfter(const std::vector<std::uint8_t>& stuffed, std::uint64_t shifts) {
  // Two bytes at the start, then one per started group of 8 shifts. For 9 shifts over FF 00 12
  // that is 4 bytes: FF costs two requests, 12 and two zeros past the end cost one each, so the
  // result is 1 + 5 = 6.
  const std::uint64_t bytes_needed = 2 + (shifts + 7) / 8;
  std::uint64_t calls = 0;
  for (std::uint64_t k = 0; k < bytes_needed; ++k) {
    if (calls < stuffed.size() && stuffed[calls] == 0xFF) {
      calls += 2;
    } else {
      calls += 1;
    }
  }
  return 1 + calls;
}

CodedSection QmEncoder::Finish(std::uint8_t first_byte) {
  // Pick the value in [C, C + A) with the most trailing zero bits, so the
  // zeros the decoder reads past the data keep it inside the interval.
  std::uint32_t t = c_ + a_ - 1;
  t &= 0xFFFF0000u;
  // With C = 0x12345 and A = 0x9000, clearing the low bits of 0x1B344 gives 0x10000, which is
  // below C, so 0x18000 is taken.
  if (t < c_) t += 0x8000;
  c_ = t;
  // Brings the pending bits up to the output position before their 8 shifts are complete.
  c_ <<= ct_;
  ByteOut();
  c_ <<= 8;
  ByteOut();

  CodedSection out;
  for (std::uint8_t b : raw_) {
    out.data.push_back(b);
    if (b == 0xFF) out.data.push_back(0x00);
  }
  while (!out.data.empty() && out.data.back() == 0) out.data.pop_back();

  out.final_count = DecoderCountAfter(out.data, shifts_);
  // Marks only grow, so one walk over the data serves them all.
  std::uint64_t bytes_taken = 0, calls = 0;
  for (std::uint64_t mark : marks_) {
    // Must stay the same formula as in DecoderCountAfter.
    const std::uint64_t bytes_needed = 2 + (mark + 7) / 8;
    for (; bytes_taken < bytes_needed; ++bytes_taken) {
      calls += (calls < out.data.size() && out.data[calls] == 0xFF) ? 2 : 1;
    }
    out.symbol_counts.push_back(1 + calls);
  }

  // One byte for the dummy in front and one for the last byte that is never delivered.
  std::size_t length = out.data.size() + 2;
  if (out.final_count > length) length = static_cast<std::size_t>(out.final_count);
  out.bytes.assign(length, 0);
  out.bytes[0] = first_byte;
  std::copy(out.data.begin(), out.data.end(), out.bytes.begin() + 1);
  return out;
}

}  // namespace portrait_enc
