// Shape-adaptive mask decomposition: the object mask split over the wavelet
// levels the way the picture was, with markers for isolated samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace portrait {

// Markers of the decomposed mask for isolated samples.
inline constexpr std::int32_t kMarkRow = 0x80;        // rule R
inline constexpr std::int32_t kMarkColumn = 0x81;     // rule C on a 0
inline constexpr std::int32_t kMarkRowColumn = 0x82;  // rule C on a 0x80

struct PlaneGeometry {
  int width = 0;   // padded width W, divisible by 2^levels
  int height = 0;  // padded height H
  int levels = 0;  // L
};

// Decomposes a W x H row-major mask over L levels (splits plus the markers of
// rules R and C); returns the decomposed mask.
std::vector<std::int32_t> DecomposeMask(std::span<const std::int32_t> mask,
                                        PlaneGeometry geometry);

}  // namespace portrait
