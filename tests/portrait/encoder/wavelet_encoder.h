// Test-side forward wavelet: the mask decomposition (splits with the isolated
// sample rules R and C) and the shape-adaptive forward 5/3 lifting with the
// scaling that the decoder's inverse undoes.
#pragma once

#include <cstdint>
#include <vector>

namespace portrait_enc {

struct Geometry {
  int width = 0;   // padded W
  int height = 0;  // padded H
  int levels = 0;  // L
};

// Padded plane size for a header's shape mode and L, every step modulo 256.
Geometry PaddedGeometry(int shape_mode, int levels);

// Reading of rule C's last step ("then set out[j] = 1"): after every
// isolated sample of a column (kAlways), or only when out[j] was 0 or 0x80
// (kOnlyAfterMarker). They differ only where an isolated 1 follows a 2.
enum class RuleCReading { kAlways, kOnlyAfterMarker };

// The mask after L levels of decomposition (W x H, row-major).
std::vector<std::int32_t> DecomposeMaskEnc(const std::vector<std::int32_t>& mask, const Geometry& g,
                                           RuleCReading reading = RuleCReading::kAlways);

// Forward lifting of one run of `len` samples with parity p (p = 1: the run
// starts on a high-pass position), followed by the scaling the inverse
// undoes; lo and hi receive the run's low and high values.
void ForwardSegment(const std::int32_t* x, int len, int parity, std::vector<std::int32_t>& lo,
                    std::vector<std::int32_t>& hi);

// Forward transform of one W x H plane of samples over L levels, shaped by the
// object mask (> 0 inside): rows then columns on each level, runs of the
// decomposing mask as segments, isolated samples in the low band.
std::vector<std::int32_t> ForwardTransform(const std::vector<std::int32_t>& samples,
                                           const std::vector<std::int32_t>& object_mask,
                                           const Geometry& g);

// The decoder's rounding: v = sample x k, halves away from zero.
std::int32_t RoundScaledEnc(std::int32_t sample, double k);

}  // namespace portrait_enc
