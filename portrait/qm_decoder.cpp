#include "portrait/qm_decoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "portrait/qm_table.h"
#include "portrait/scratch.h"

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

QmWideDecoder::QmWideDecoder(std::span<const std::uint8_t> section, std::uint64_t limit,
                             std::uint64_t exhausted_above) {
  // Cook the section as QmDecoder's BYTEIN reads it, up to the point from
  // which every request yields 0: a request with the count at c (before it
  // is raised) reads section byte c while c + 1 < limit and c < size.
  const std::size_t size = section.size();
  const std::uint64_t real_end = std::min<std::uint64_t>(size, limit > 0 ? limit - 1 : 0);
  store_ = AllocateScratch<std::uint32_t>(size + (size + 8 + 3) / 4);
  std::uint32_t* const raw = store_.get();
  std::uint8_t* const cooked = reinterpret_cast<std::uint8_t*>(raw + size);
  raw_ = raw;
  cooked_ = cooked;
  const std::uint8_t* const bytes = section.data();
  std::uint64_t count = 1;
  std::size_t k = 0;
  while (count < real_end) {
    // A stretch without 0xFF is cooked as it is, one raw byte per cooked
    // byte: the byte at index c leaves the count at c + 1.
    const std::uint8_t* const from = bytes + count;
    const std::size_t left = static_cast<std::size_t>(real_end - count);
    const void* const ff = std::memchr(from, 0xFF, left);
    const std::size_t run =
        ff != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - from) : left;
    std::memcpy(cooked + k, from, run);
    for (std::size_t j = 0; j < run; ++j) raw[k + j] = static_cast<std::uint32_t>(count + 1 + j);
    k += run;
    count += run;
    if (count < real_end) {
      // A 0xFF and the second byte of the pair: 0 (a stuffed 0xFF) or a
      // marker; past the end the request reads 0.
      ++count;
      const std::uint8_t second = count < real_end ? bytes[count] : 0;
      ++count;
      cooked[k] = second == 0 ? 0xFF : 0;
      raw[k] = static_cast<std::uint32_t>(count);
      ++k;
    }
  }
  stored_ = k;
  std::fill(cooked + k, cooked + k + 8, std::uint8_t{0});

  // M: the first number of cooked bytes whose raw count exceeds the bound.
  // Past the stored bytes the raw count grows by one per cooked byte.
  constexpr std::int64_t kNever = INT64_MAX / 16;
  std::int64_t m = kNever;
  if (exhausted_above != kNeverExhausted) {
    // The raw counts rise, so the first one above the bound is found by
    // bisection.
    const std::size_t k = static_cast<std::size_t>(
        std::upper_bound(raw_, raw_ + stored_, exhausted_above,
                         [](std::uint64_t bound, std::uint32_t count) { return bound < count; }) -
        raw_);
    const std::uint64_t base = stored_ > 0 ? raw_[stored_ - 1] : 1;
    if (k < stored_) {
      m = static_cast<std::int64_t>(k) + 1;
    } else if (base > exhausted_above) {
      m = 1;  // nothing stored and the bound is 0
    } else if (exhausted_above - base < static_cast<std::uint64_t>(kNever) - stored_) {
      m = static_cast<std::int64_t>(stored_ + (exhausted_above - base) + 1);
    }
  }
  // INITDEC: A = 0x10000, the first two cooked bytes in Chigh (S = 0).
  r_.exhausted_below = 8 * (3 - m);
  Refill(r_);
}

std::uint64_t QmWideDecoder::RawAfter(std::uint64_t m) const {
  if (m <= stored_) return raw_[static_cast<std::size_t>(m - 1)];
  const std::uint64_t base = stored_ > 0 ? raw_[stored_ - 1] : 1;
  return base + (m - stored_);
}

std::uint64_t QmWideDecoder::count() const {
  return RawAfter(2 + (shifts() + 7) / 8);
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
