// Test-side QM-coder encoder: the encoder procedures that match the portrait
// decoder (CODEMPS / CODELPS with the conditional exchange, RENORME, BYTEOUT
// with carry propagation and 0xFF 0x00 stuffing, FLUSH), symbol-model trees and
// n-bit numbers, and the framing of a coded section: a dummy first byte that
// the decoder skips and a last byte that it never delivers.
#pragma once

#include <cstdint>
#include <vector>

namespace portrait_enc {

// One row of the probability estimation table, read from the table file of
// the test data (independent of the decoder's compiled-in copy).
struct TableRow {
  std::uint32_t qe = 0;
  std::uint32_t next_lps = 0;
  std::uint32_t next_mps = 0;
  std::uint32_t switch_mps = 0;
};
const std::vector<TableRow>& ProbabilityTable();

struct EncContext {
  int mps = 0;
  int state = 0;
};

// Tree of a symbol model of n symbols, built the way the decoder builds it;
// each symbol's path is a list of (node, bit) decisions from the root.
class SymbolModelEnc {
 public:
  explicit SymbolModelEnc(int symbols);
  int symbols() const { return symbols_; }
  struct Step {
    int node;
    int bit;
  };
  const std::vector<Step>& Path(int symbol) const { return paths_[symbol]; }
  std::vector<EncContext>& contexts() { return contexts_; }

 private:
  void Build(int node, int leaves, std::vector<Step>& prefix, int& next_symbol);
  int symbols_;
  std::vector<std::vector<Step>> paths_;
  std::vector<EncContext> contexts_;
};

// A finished section as the decoder takes it: bytes[0] is the skipped dummy,
// the coded data follows, the rest is zero padding; its length is the limit
// L the decoder must be started with.
struct CodedSection {
  std::vector<std::uint8_t> bytes;
  // The decoder's byte count (skipped byte included) after the last symbol;
  // a coefficient section needs a budget of at least this.
  std::uint64_t final_count = 0;
  // The decoder's byte count after each marked symbol (see QmEncoder::Mark).
  std::vector<std::uint64_t> symbol_counts;
  // Coded data without the framing (stuffed, trailing zero bytes trimmed).
  std::vector<std::uint8_t> data;
};

class QmEncoder {
 public:
  QmEncoder();

  // One binary decision in context cx.
  void Encode(EncContext& cx, int bit);
  void EncodeSymbol(SymbolModelEnc& model, int symbol);
  // A symbol of the default model (2 symbols, one context) of this section.
  void EncodeDefault(int bit) { EncodeSymbol(default_model_, bit); }
  // An n-bit number, most significant bit first, through the default model.
  void EncodeNumber(int bits, std::uint32_t value);

  // Records the decoder's position after the symbol just coded, so the
  // section can report the byte count the decoder will have reached there.
  void Mark() { marks_.push_back(shifts_); }

  // FLUSH and framing. `first_byte` is the value of the skipped dummy byte.
  CodedSection Finish(std::uint8_t first_byte = 0);

  std::uint64_t shifts() const { return shifts_; }
  int carries() const { return carries_; }

 private:
  void RenormE();
  void ByteOut();
  void CodeMps(EncContext& cx);
  void CodeLps(EncContext& cx);

  std::uint32_t a_ = 0x10000;
  std::uint32_t c_ = 0;
  int ct_ = 11;
  std::uint64_t shifts_ = 0;
  int carries_ = 0;
  std::vector<std::uint8_t> raw_;  // unstuffed output bytes
  std::vector<std::uint64_t> marks_;
  SymbolModelEnc default_model_{2};
};

// The decoder's byte count (1 + next-byte requests) once it has followed
// `shifts` renormalisation shifts over the stuffed data.
std::uint64_t DecoderCountAfter(const std::vector<std::uint8_t>& stuffed,
                                std::uint64_t shifts);

}  // namespace portrait_enc
