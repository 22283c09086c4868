// Column access in batches for the row-major planes. Walking one column of a
// plane touches a new cache line at every row, and with a power-of-two width
// all those lines fall into the same few cache sets; copying a batch of
// adjacent columns row by row reads each line once.
#pragma once

#include <cstddef>
#include <cstdint>


namespace portrait {

inline constexpr std::size_t kColumnBatch = 16;


// Copies rows 0 .. h-1 of columns x0 .. x0+count-1 (count <= kColumnBatch) of
// a plane of width W into buffers: column k at buffer + k * stride. Only the
// line-by-line decomposition (other geometries, the reference) copies
// columns, so the copy stays plain.
template <typename T>
void GatherColumns(const T* plane, std::size_t W, std::size_t x0, std::size_t count,
                   std::size_t h, T* buffer, std::size_t stride) {
  std::size_t y = 0;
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
