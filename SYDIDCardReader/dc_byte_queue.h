// dc::ByteQueue: the receive buffer of the DC frame scan. Bytes are appended
// at the back and consumed from the front; consuming only moves an index, and
// the waiting bytes are moved down only when that is cheap next to what was
// consumed since the last move, so every byte is copied a bounded number of
// times however the stream is cut into blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dc {

class ByteQueue {
 public:
  ByteQueue() = default;
  explicit ByteQueue(std::size_t capacity)
      : store_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  // The waiting bytes.
  std::span<const std::uint8_t> view() const { return {data(), size()}; }
  const std::uint8_t* data() const { return store_.get() + head_; }
  std::size_t size() const { return end_ - head_; }
  // Room in front of the waiting bytes (consumed bytes not yet dropped).
  std::size_t front() const { return head_; }
  std::size_t capacity() const { return capacity_; }

  void append(std::span<const std::uint8_t> bytes);
  // Puts `bytes` back in front of the waiting bytes; needs front() >= bytes.size().
  void prepend(std::span<const std::uint8_t> bytes);
  // Drops up to `n` bytes from the front.
  void consume(std::size_t n) { head_ += std::min(n, size()); }
  // Keeps only the waiting bytes [from, to) (to <= size()).
  void keepOnly(std::size_t from, std::size_t to) {
    end_ = head_ + to;
    head_ += from;
  }
  void clear() { head_ = end_ = 0; }
  // Drops the consumed front: at once when nothing waits, otherwise only
  // once it is at least as large as the waiting bytes.
  void trim();
  void swap(ByteQueue& other) noexcept {
    store_.swap(other.store_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(end_, other.end_);
  }

 private:
  void makeRoom(std::size_t n);

  std::unique_ptr<std::uint8_t[]> store_;  // [head_, end_) waits; the rest is free room
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
};

}  // namespace dc
