// Column access in batches for the row-major planes. Walking one column of a
// plane touches a new cache line at every row, and with a power-of-two width
// all those lines fall into the same few cache sets; copying a batch of
// adjacent columns row by row reads each line once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace portrait {

inline constexpr std::size_t kColumnBatch = 16;

#if defined(__SSE2__)
namespace columns_detail {

// Transposes the 4 x 4 block of 32-bit values held in four rows.
inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // a0 b0 a1 b1
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);  // c0 d0 c1 d1
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // a2 b2 a3 b3
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);  // c2 d2 c3 d3
  r0 = _mm_unpacklo_epi64(t0, t1);                // a0 b0 c0 d0
  r1 = _mm_unpackhi_epi64(t0, t1);                // a1 b1 c1 d1
  r2 = _mm_unpacklo_epi64(t2, t3);                // a2 b2 c2 d2
  r3 = _mm_unpackhi_epi64(t2, t3);                // a3 b3 c3 d3
}

inline __m128i Load4(const std::int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store4(std::int32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace columns_detail
#endif

// Copies rows 0 .. h-1 of columns x0 .. x0+count-1 (count <= kColumnBatch) of
// a plane of width W into buffers: column k at buffer + k * stride. A full
// batch of 32-bit values goes in 4 x 4 blocks (four rows in, four columns out)
// where SSE2 is there, which is baseline on x86-64.
template <typename T>
void GatherColumns(const T* plane, std::size_t W, std::size_t x0, std::size_t count,
                   std::size_t h, T* buffer, std::size_t stride) {
  std::size_t y = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, std::int32_t>) {
    if (count == kColumnBatch) {
      using namespace columns_detail;
      for (; y + 4 <= h; y += 4) {
        const T* row = plane + y * W + x0;
        for (std::size_t j = 0; j < kColumnBatch; j += 4) {
          __m128i r0 = Load4(row + j), r1 = Load4(row + W + j), r2 = Load4(row + 2 * W + j),
                  r3 = Load4(row + 3 * W + j);
          Transpose4(r0, r1, r2, r3);
          Store4(buffer + j * stride + y, r0);
          Store4(buffer + (j + 1) * stride + y, r1);
          Store4(buffer + (j + 2) * stride + y, r2);
          Store4(buffer + (j + 3) * stride + y, r3);
        }
      }
    }
  }
#endif
  for (; y < h; ++y) {
    const T* row = plane + y * W + x0;
    if (count == kColumnBatch) {
      for (std::size_t k = 0; k < kColumnBatch; ++k) buffer[k * stride + y] = row[k];
    } else {
      for (std::size_t k = 0; k < count; ++k) buffer[k * stride + y] = row[k];
    }
  }
}

// The reverse of GatherColumns.
template <typename T>
void ScatterColumns(const T* buffer, std::size_t stride, std::size_t x0, std::size_t count,
                    std::size_t h, T* plane, std::size_t W) {
  std::size_t y = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, std::int32_t>) {
    if (count == kColumnBatch) {
      using namespace columns_detail;
      for (; y + 4 <= h; y += 4) {
        T* row = plane + y * W + x0;
        for (std::size_t j = 0; j < kColumnBatch; j += 4) {
          __m128i c0 = Load4(buffer + j * stride + y), c1 = Load4(buffer + (j + 1) * stride + y),
                  c2 = Load4(buffer + (j + 2) * stride + y),
                  c3 = Load4(buffer + (j + 3) * stride + y);
          Transpose4(c0, c1, c2, c3);
          Store4(row + j, c0);
          Store4(row + W + j, c1);
          Store4(row + 2 * W + j, c2);
          Store4(row + 3 * W + j, c3);
        }
      }
    }
  }
#endif
  for (; y < h; ++y) {
    T* row = plane + y * W + x0;
    if (count == kColumnBatch) {
      for (std::size_t k = 0; k < kColumnBatch; ++k) row[k] = buffer[k * stride + y];
    } else {
      for (std::size_t k = 0; k < count; ++k) row[k] = buffer[k * stride + y];
    }
  }
}

}  // namespace portrait
