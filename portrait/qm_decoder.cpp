#include "portrait/qm_decoder.h"

#include <stdexcept>

#include "portrait/qm_table.h"

namespace portrait {

namespace {

// Builds the subtree of `k` leaves rooted at `node`: the left part takes
// k - k/2 leaves, the right part k/2; left subtrees are built first, so node
// indices follow a pre-order walk and symbols run left to right.
void BuildTree(std::vector<TreeNode>& tree, int node, int k, int& next_symbol) {
  const int left = k - k / 2;
  const int right = k / 2;
  TreeNode& n = tree[static_cast<std::size_t>(node)];
  if (left == 1) {
    n.left = {1, static_cast<std::uint16_t>(next_symbol++)};
  } else {
    n.left = {0, static_cast<std::uint16_t>(node + 1)};
    BuildTree(tree, node + 1, left, next_symbol);
  }
  TreeNode& again = tree[static_cast<std::size_t>(node)];
  if (right == 1) {
    again.right = {1, static_cast<std::uint16_t>(next_symbol++)};
  } else {
    again.right = {0, static_cast<std::uint16_t>(node + left)};
    BuildTree(tree, node + left, right, next_symbol);
  }
}

}  // namespace

SymbolModel::SymbolModel(int symbols) : symbols_(symbols) {
  if (symbols < 2 || symbols > 0xFFFF) {
    throw std::invalid_argument("symbol model needs 2 to 65535 symbols");
  }
  tree_.resize(static_cast<std::size_t>(symbols - 1));
  contexts_.resize(static_cast<std::size_t>(symbols - 1));
  int next_symbol = 0;
  BuildTree(tree_, 0, symbols, next_symbol);
}

std::uint8_t QmDecoder::NextByte() {
  ++count_;
  if (count_ >= limit_) return 0;
  const std::uint64_t index = count_ - 1;
  return index < section_.size() ? section_[static_cast<std::size_t>(index)] : 0;
}

std::uint32_t QmDecoder::ByteInAddend() {
  b_ = NextByte();
  if (b_ == 0xFF) {
    const std::uint8_t b1 = NextByte();
    return b1 == 0 ? 0xFF00 : 0;  // stuffed zero; a marker adds nothing
  }
  return static_cast<std::uint32_t>(b_) << 8;
}

QmDecoder::QmDecoder(std::span<const std::uint8_t> section, std::uint64_t limit)
    : section_(section), limit_(limit) {
  // Section byte 0 is skipped (count starts at 1), then INITDEC.
  a_ = 0x10000;
  c_ = 0;
  ByteIn();
  c_ <<= 8;
  ByteIn();
  c_ <<= 8;
  ct_ = 0;
}

std::int32_t QmDecoder::DecodeNumber(int bits) {
  if (bits < 1) return -1;
  std::uint32_t v = 0;
  for (int i = 0; i < bits; ++i) {
    v = 2 * v + static_cast<std::uint32_t>(DecodeSymbol());
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace portrait
