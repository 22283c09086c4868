// Column batches: the block-wise copy of full batches and the plain copy of
// partial ones move exactly the batch's values, for every height (whole 4-row
// blocks and a remainder), and touch nothing outside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "portrait/plane_columns.h"

namespace {

using portrait::GatherColumns;
using portrait::kColumnBatch;
using portrait::ScatterColumns;

TEST(PortraitDecoderPlaneColumns, GatherAndScatterMoveExactlyTheBatch) {
  constexpr std::size_t W = 40, H = 23;
  constexpr std::int32_t kUntouched = -77777;
  std::mt19937 rng(5);
  std::vector<std::int32_t> plane(W * H);
  for (auto& v : plane) v = static_cast<std::int32_t>(rng());
  struct Case {
    std::size_t x0, count;
  };
  for (const Case c : {Case{0, kColumnBatch}, Case{16, kColumnBatch}, Case{24, kColumnBatch},
                       Case{32, 8}, Case{3, 5}}) {
    for (std::size_t h = 1; h <= H; ++h) {
      const std::size_t stride = H + 3;
      std::vector<std::int32_t> buffer(kColumnBatch * stride, kUntouched);
      GatherColumns(plane.data(), W, c.x0, c.count, h, buffer.data(), stride);
      for (std::size_t k = 0; k < kColumnBatch; ++k) {
        for (std::size_t y = 0; y < stride; ++y) {
          const std::int32_t expected =
              k < c.count && y < h ? plane[y * W + c.x0 + k] : kUntouched;
          ASSERT_EQ(buffer[k * stride + y], expected)
              << "x0 " << c.x0 << " count " << c.count << " h " << h << " k " << k << " y " << y;
        }
      }
      // Back into a plane of sentinels: the batch's values land where they
      // came from, and every other position keeps its sentinel.
      std::vector<std::int32_t> back(W * H, kUntouched);
      ScatterColumns(buffer.data(), stride, c.x0, c.count, h, back.data(), W);
      for (std::size_t y = 0; y < H; ++y) {
        for (std::size_t x = 0; x < W; ++x) {
          const bool inside = y < h && x >= c.x0 && x < c.x0 + c.count;
          ASSERT_EQ(back[y * W + x], inside ? plane[y * W + x] : kUntouched)
              << "x0 " << c.x0 << " h " << h << " x " << x << " y " << y;
        }
      }
    }
  }
}

}  // namespace
