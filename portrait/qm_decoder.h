// QM-coder decoder (INITDEC, BYTEIN, RENORMD, DECODE with the conditional
// exchanges) with adaptive multi-symbol trees ("symbol models") and n-bit numbers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace portrait {

// One adaptive binary context. A new context has MPS 0, state 0, Qe 0x5A1D.
struct QmContext {
  std::uint8_t mps = 0;
  std::uint8_t state = 0;
  std::uint16_t qe = 0x5A1D;
};

// One entry of a tree node: a leaf carries a symbol, an inner entry the index
// of the node it leads to.
struct TreeEntry {
  std::uint16_t leaf = 0;   // 1 leaf, 0 inner node
  std::uint16_t value = 0;  // symbol of a leaf, node index of an inner node
  bool operator==(const TreeEntry&) const = default;
};

struct TreeNode {
  TreeEntry left;
  TreeEntry right;
  bool operator==(const TreeNode&) const = default;
};

// A symbol model of n symbols (n >= 2): n - 1 binary contexts, one per node
// of a balanced binary tree whose leaves are the symbols 0 .. n-1 from left
// to right (node 0 is the root, nodes numbered in pre-order).
class SymbolModel {
 public:
  explicit SymbolModel(int symbols);

  int symbols() const { return symbols_; }
  const std::vector<TreeNode>& tree() const { return tree_; }
  std::vector<QmContext>& contexts() { return contexts_; }
  const std::vector<QmContext>& contexts() const { return contexts_; }

 private:
  int symbols_;
  std::vector<TreeNode> tree_;
  std::vector<QmContext> contexts_;
};

// Decoder over one coded section. `section` holds the section's bytes as far
// as they exist; `limit` is the section length L. Byte 0 is skipped, bytes 1
// to L-2 are delivered in order and every later request yields 0 (so are
// bytes that lie beyond `section`). The decoder never reads outside `section`.
class QmDecoder {
 public:
  QmDecoder(std::span<const std::uint8_t> section, std::uint64_t limit);

  // One binary decision in context `cx` (the context adapts).
  int QmDecode(QmContext& cx);

  // A symbol through the model's tree.
  int DecodeSymbol(SymbolModel& model);
  // A symbol of the decoder's own default model (2 symbols, one context).
  int DecodeSymbol() { return DecodeSymbol(default_model_); }

  // An n-bit number, most significant bit first, each bit a symbol of the
  // default model; -1 (and nothing decoded) for n below 1.
  std::int32_t DecodeNumber(int bits);

  // Section bytes consumed so far, the skipped first byte included; it keeps
  // counting requests past the end of the section.
  std::uint64_t count() const { return count_; }
  std::uint64_t limit() const { return limit_; }

  // Registers, for tests.
  std::uint32_t a() const { return a_; }
  std::uint32_t c() const { return c_; }
  std::uint32_t ct() const { return ct_; }

 private:
  std::uint8_t NextByte();
  void ByteIn();
  void RenormD();

  std::span<const std::uint8_t> section_;
  std::uint64_t limit_;
  std::uint64_t count_ = 1;
  std::uint32_t a_ = 0;
  std::uint32_t c_ = 0;
  std::uint32_t ct_ = 0;
  std::uint8_t b_ = 0;
  SymbolModel default_model_{2};
};

}  // namespace portrait
