/*
 * Keeps waiting bytes in one contiguous store, between head_ and end_, so that appending seldom
 * moves data. Consumed room in front of head_ is reused by prepend, or reclaimed when append runs
 * out of space.
 */
#include "SYDIDCardReader/dc_byte_queue.h"

#include <cstring>
#include <utility>

namespace dc {

// The bytes must not lie in this queue's own store, which makeRoom may move or replace before the
// copy.
void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (capacity_ - end_ < bytes.size()) makeRoom(bytes.size());
  std::memcpy(store_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

// Writes into the consumed room, so head_ must be at least bytes.size(): with head_ at 10, four
// bytes land at 6 to 9.
void ByteQueue::prepend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  head_ -= bytes.size();
  std::memcpy(store_.get() + head_, bytes.data(), bytes.size());
}

void ByteQueue::trim() {
  if (head_ == end_) {
    head_ = end_ = 0;
  } else if (head_ >= end_ - head_) {
    std::memmove(store_.get(), store_.get() + head_, end_ - head_);
    end_ -= head_;
    head_ = 0;
  }
}

void ByteQueue::makeRoom(std::size_t n) {
  const std::size_t waiting = size();
  if (head_ >= waiting && capacity_ - waiting >= n) {
    trim();  // the consumed front makes the room
    return;
  }
  // A larger store; only the waiting bytes move into it.
  const std::size_t capacity = std::max(capacity_ * 2, waiting + n);
  auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (waiting > 0) std::memcpy(larger.get(), store_.get() + head_, waiting);
  store_ = std::move(larger);
  capacity_ = capacity;
  head_ = 0;
  end_ = waiting;
}

}  // namespace dc
