/*
 * Gathers reader reply pieces in one buffer and reports when their total matches the length
 * announced in the header. A completed reply stays in the buffer, so the caller must take it and
 * call clear() before the next reply's first piece arrives.
 */
#include "SRIDCardReader/protocol/reply_assembler.h"

#include <algorithm>

namespace sr {

ReplyAssembler::Outcome ReplyAssembler::append(std::span<const std::uint8_t> piece) {
  const std::size_t room = kMaxBytes - std::min(buf_.size(), kMaxBytes);
  const std::size_t take = std::min(room, piece.size());
  buf_.insert(buf_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));

  std::uint8_t head[6] = {};
  std::copy_n(buf_.begin(), std::min<std::size_t>(6, buf_.size()), head);
  std::size_t expected;
  // For example, 55 AA 04 00 announces 4 + 5 = 9 bytes.
  if (head[0] > 10)
    expected = static_cast<std::size_t>(head[2] | head[3] << 8) + 5;
  else
    expected = static_cast<std::size_t>(head[2] << 8 | head[3]);
  if (expected < 5 || expected != buf_.size()) return Outcome::Pending;
  if (head[0] >= 11 && !(head[0] == 0x55 && expected > 5)) {
    buf_.clear();
    return Outcome::Discarded;
  }
  return Outcome::Complete;
}

}  // namespace sr
