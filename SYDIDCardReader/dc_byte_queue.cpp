#include "SYDIDCardReader/dc_byte_queue.h"

#include <cstring>

namespace dc {

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (store_.size() - end_ < bytes.size()) makeRoom(bytes.size());
  std::memcpy(store_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ByteQueue::prepend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  head_ -= bytes.size();
  std::memcpy(store_.data() + head_, bytes.data(), bytes.size());
}

void ByteQueue::trim() {
  if (head_ == end_) {
    head_ = end_ = 0;
  } else if (head_ >= end_ - head_) {
    std::memmove(store_.data(), store_.data() + head_, end_ - head_);
    end_ -= head_;
    head_ = 0;
  }
}

void ByteQueue::makeRoom(std::size_t n) {
  const std::size_t waiting = size();
  if (head_ >= waiting && store_.size() - waiting >= n) {
    trim();  // the consumed front makes the room
    return;
  }
  // A larger store; only the waiting bytes move into it.
  std::vector<std::uint8_t> larger(std::max(store_.size() * 2, waiting + n));
  if (waiting > 0) std::memcpy(larger.data(), store_.data() + head_, waiting);
  store_.swap(larger);
  head_ = 0;
  end_ = waiting;
}

}  // namespace dc
