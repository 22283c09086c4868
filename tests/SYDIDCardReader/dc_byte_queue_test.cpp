#include <gtest/gtest.h>

#include <random>

#include "SYDIDCardReader/dc_byte_queue.h"
#include "dc_test_support.h"

namespace {

Bytes waiting(const dc::ByteQueue& q) { return Bytes(q.view().begin(), q.view().end()); }

// The queue against a plain vector whose consumed bytes are erased at once:
// the same waiting bytes after every step of a random mix of appends (small
// and large), consumes (past the end too), trims, cuts, put-backs and clears.
TEST(SYDIDCardReaderByteQueue, MatchesAPlainVectorStepForStep) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    dc::ByteQueue q(round % 2 == 0 ? 0 : 16);
    Bytes model;
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 7) {
        case 0:
        case 1: {
          Bytes in(rng() % 3 == 0 ? rng() % 200 : rng() % 12);
          for (auto& b : in) b = static_cast<std::uint8_t>(rng());
          q.append(in);
          model.insert(model.end(), in.begin(), in.end());
          break;
        }
        case 2: {
          const std::size_t n = rng() % 30;
          q.consume(n);
          model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
          break;
        }
        case 3:
          q.trim();
          break;
        case 4:
          if (!model.empty()) {
            const std::size_t to = 1 + rng() % model.size();
            const std::size_t from = rng() % (to + 1);
            q.keepOnly(from, to);
            model = Bytes(model.begin() + static_cast<std::ptrdiff_t>(from),
                          model.begin() + static_cast<std::ptrdiff_t>(to));
          }
          break;
        case 5: {  // what is put back must fit the room in front
          Bytes back(std::min<std::size_t>(q.front(), rng() % 6));
          for (auto& b : back) b = static_cast<std::uint8_t>(rng());
          q.prepend(back);
          model.insert(model.begin(), back.begin(), back.end());
          break;
        }
        default:
          if (rng() % 8 == 0) {
            q.clear();
            model.clear();
          }
      }
      ASSERT_EQ(waiting(q), model) << "round " << round << " step " << step;
      ASSERT_EQ(q.size(), model.size());
    }
  }
}

// Consuming only moves an index; the store is reused, not grown, while the
// stream passes through it, and what waits is moved down once the consumed
// front outweighs it.
TEST(SYDIDCardReaderByteQueue, StoreStaysBoundedAsAStreamPassesThrough) {
  dc::ByteQueue q(64);
  const Bytes chunk(20, 0xAB);
  for (int k = 0; k < 10000; ++k) {
    q.append(chunk);
    q.consume(k % 3 == 0 ? 13 : 27);  // sometimes less than arrives: a few bytes stay
    q.trim();
    ASSERT_LE(q.size(), 20u);
    ASSERT_LE(q.capacity(), 64u) << "step " << k;
    ASSERT_TRUE(q.front() < q.size() || q.front() == 0) << "step " << k;
  }
  // The waiting bytes move down once the consumed front is as large as they
  // are, not before (so each move is paid for by the bytes consumed).
  dc::ByteQueue r(64);
  r.append(Bytes(10, 0x01));
  r.consume(4);
  r.trim();
  EXPECT_EQ(r.front(), 4u);
  r.consume(1);
  r.trim();
  EXPECT_EQ(r.front(), 0u);
  EXPECT_EQ(waiting(r), Bytes(5, 0x01));
  // Emptied, the front is reset at once; a block larger than the store grows it.
  q.consume(q.size());
  q.trim();
  EXPECT_EQ(q.front(), 0u);
  q.append(Bytes(1000, 0x01));
  EXPECT_EQ(q.size(), 1000u);
  EXPECT_GE(q.capacity(), 1000u);
}

TEST(SYDIDCardReaderByteQueue, SwapExchangesWaitingBytesAndStores) {
  dc::ByteQueue a(8);
  dc::ByteQueue b;
  a.append(hexBytes("01 02 03 04"));
  a.consume(1);
  b.append(hexBytes("AA"));
  a.swap(b);
  EXPECT_EQ(waiting(a), hexBytes("AA"));
  EXPECT_EQ(waiting(b), hexBytes("02 03 04"));
  EXPECT_EQ(b.front(), 1u);
  b.prepend(hexBytes("FF"));
  EXPECT_EQ(waiting(b), hexBytes("FF 02 03 04"));
}

}  // namespace
