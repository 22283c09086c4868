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
// rules R and C); returns the decomposed mask. Masks whose values all lie in
// 0-255 on a plane whose sides are divisible by 2^L (every mask the decoder
// makes) go through DecomposeMaskBytes, the others line by line.
std::vector<std::int32_t> DecomposeMask(std::span<const std::int32_t> mask,
                                        PlaneGeometry geometry);

// True when DecomposeMaskBytes serves the geometry: W and H above 0 and
// divisible by 2^L, L from 0 to 15.
bool DecomposableInBytes(PlaneGeometry geometry);

// The decomposition of a byte mask in place: `mask` (W x H bytes, values 0 to
// 255) becomes the decomposed mask, the same values as DecomposeMask
// gives; `scratch` holds at least W x H bytes. Returns false, with nothing
// changed, when DecomposableInBytes(geometry) is false or a span is short.
bool DecomposeMaskBytes(std::span<std::uint8_t> mask, PlaneGeometry geometry,
                        std::span<std::uint8_t> scratch);

// The decoder's decomposition straight from the picture's object mask
// (`picture_mask`: width x height bytes, row-major, 0 background) placed at
// the top left of the padded W x H plane (zeros around it), with every
// non-zero value taken as 1 when `two_valued`. Equal to DecomposeMask of
// that padded mask (as 32-bit values); the parts of the picture beyond W x H
// and bytes beyond the end of picture_mask are left out.
std::vector<std::int32_t> DecomposePictureMask(std::span<const std::uint8_t> picture_mask,
                                               int width, int height, PlaneGeometry geometry,
                                               bool two_valued);

// DecomposePictureMask as bytes (every value of the result fits a byte), for
// stages that read the decomposed mask as bytes.
std::vector<std::uint8_t> DecomposePictureMaskBytes(std::span<const std::uint8_t> picture_mask,
                                                    int width, int height, PlaneGeometry geometry,
                                                    bool two_valued);

// DecomposePictureMaskBytes into `out` (W x H bytes, every one written) with
// `scratch` (W x H bytes) as working space: no allocation when the geometry
// suits the byte form (DecomposableInBytes). Nothing is written when either
// span is shorter than W x H.
void DecomposePictureMaskInto(std::span<const std::uint8_t> picture_mask, int width, int height,
                              PlaneGeometry geometry, bool two_valued, std::span<std::uint8_t> out,
                              std::span<std::uint8_t> scratch);

}  // namespace portrait
