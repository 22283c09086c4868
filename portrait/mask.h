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

// True when DecomposeMaskBytes serves the geometry: W and H above 0 and
// divisible by 2^L, L from 0 to 15.
bool DecomposableInBytes(PlaneGeometry geometry);

// The decomposition of a byte mask in place: `mask` (W x H bytes, values 0 to
// 255) becomes the decomposed mask, the same values as DecomposeMask
// gives; `scratch` holds at least W x H bytes. Returns false, with nothing
// changed, when DecomposableInBytes(geometry) is false or a span is short.
bool DecomposeMaskBytes(std::span<std::uint8_t> mask, PlaneGeometry geometry,
                        std::span<std::uint8_t> scratch);

// DecomposePictureMaskBytes into `out` (W x H bytes, every one written) with
// `scratch` (W x H bytes) as working space: no allocation when the geometry
// suits the byte form (DecomposableInBytes). Nothing is written when either
// span is shorter than W x H.
void DecomposePictureMaskInto(std::span<const std::uint8_t> picture_mask, int width, int height,
                              PlaneGeometry geometry, bool two_valued, std::span<std::uint8_t> out,
                              std::span<std::uint8_t> scratch);

}  // namespace portrait
