// Zerotree bit-plane decoding of the wavelet coefficient planes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "portrait/mask.h"
#include "portrait/portrait.h"
#include "portrait/record.h"

namespace portrait {

inline constexpr int kMaxTopBitPlane = 30;

// Visit-plane symbols.
inline constexpr std::uint8_t kVisitPositive = 0;
inline constexpr std::uint8_t kVisitNegative = 1;
inline constexpr std::uint8_t kVisitZeroRoot = 2;      // LL band: insignificant
inline constexpr std::uint8_t kVisitIsolatedZero = 3;
inline constexpr std::uint8_t kVisitOutOfPassRoot = 4;
inline constexpr std::uint8_t kVisitOutOfPass = 5;
inline constexpr std::uint8_t kVisitNone = 0xFF;

// Byte budgets of a pass with length field n (counting its own 4 bytes):
// m = n - 4, b0 = 85 m / 100 + 10, b1 = 8 m / 100 + 10, b2 = m - b0 - b1 + 30.
struct Budgets {
  std::int64_t b[3] = {0, 0, 0};
};
Budgets ComputeBudgets(std::int64_t pass_length);

struct ComponentDecodeResult {
  bool exhausted = false;   // stopped because the budget ran out
  int last_bitplane = -1;   // bit-plane during which decoding ended
  std::uint64_t consumed = 0;  // decoder count at the end
};

// Decodes one component of one pass. `section` holds the component's coded
// bytes (after its top bit-plane byte) as far as they exist, `budget` is the
// section length (the decoder's limit, also the exhaustion bound),
// `top_bitplane` is T0 (0 .. kMaxTopBitPlane), `decomposed_mask` the W x H
// decomposed mask, `pass` 1 or 2. Writes into `coefficients` (W x H), which
// keeps what earlier passes left.
ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::int32_t> decomposed_mask,
                                      int pass, std::span<std::int32_t> coefficients);
// The same on the decomposed mask as bytes (DecomposePictureMaskBytes).
ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::uint8_t> decomposed_mask,
                                      int pass, std::span<std::int32_t> coefficients);

// Passes 1 to `passes` in order (CoefficientPass for each), on one set of
// working arrays: the decoder's form. `planes[c]` are W x H coefficient
// planes (kBufferTooSmall when fewer or shorter), set to zero here right
// before component c's first pass, so they need no filling beforehand.
// `tops`, when given, receives each component's largest top bit-plane T0 over
// the passes read (0 for a component not read): the scan sets only bits T0
// down to 0, so every magnitude left in plane c is below 2^(T0 + 1).
DecodeStatus CoefficientPasses(PreparedRecord& record, PlaneGeometry geometry,
                               std::span<const std::uint8_t> decomposed_mask, int passes,
                               int components, std::span<const std::span<std::int32_t>> planes,
                               std::array<int, 3>* tops = nullptr);

}  // namespace portrait
