// What the tests use of the decoder's library beyond its callers' interface:
// the forms of the vectorised stages that can be chosen (the best target or
// the portable one), the line-by-line mask decomposition the byte form is
// compared with, and allocation failure on demand. Not for callers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/colour.h"
#include "portrait/mask.h"

namespace portrait {

// ---- Mask decomposition.

// The decomposition line by line as the format states it (also what
// DecomposeMask takes for masks and geometries the byte form does not
// serve); a `mask` shorter than W x H reads as zeros beyond its end.
std::vector<std::int32_t> DecomposeMaskPlain(std::span<const std::int32_t> mask,
                                             PlaneGeometry geometry);

// ---- Coefficient scan.

// The builds of the fast scan: the best the processor offers (BMI2 and
// LZCNT where it has them) or the baseline; the same results.
enum class ScanKernel { kBest, kBaseline };

// DecodeComponent on the build `kernel` names.
ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::int32_t> decomposed_mask,
                                      int pass, std::span<std::int32_t> coefficients,
                                      ScanKernel kernel);
ComponentDecodeResult DecodeComponent(std::span<const std::uint8_t> section,
                                      std::int64_t budget, int top_bitplane,
                                      PlaneGeometry geometry,
                                      std::span<const std::uint8_t> decomposed_mask,
                                      int pass, std::span<std::int32_t> coefficients,
                                      ScanKernel kernel);

// ---- Colour stage.

// The forms of the colour rows: the best target the processor runs or the
// portable one (portable_target.h). Both give the same bytes.
enum class ColourKernel { kBest, kBaseline };

// YccRowToBgr and ColourPlaneToBmp in the form `kernel` names.
void YccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                 const std::uint8_t* mask, int n, Rgb background, std::uint8_t* bgr,
                 ColourKernel kernel);
bool ColourPlaneToBmp(std::span<const std::uint8_t> y_plane, std::span<const std::uint8_t> cb_plane,
                      std::span<const std::uint8_t> cr_plane, int padded_width,
                      std::span<const std::uint8_t> picture_mask, Rgb background,
                      std::span<std::uint8_t> bmp, ColourKernel kernel);

// ---- Allocation failure.

// While it lives, the decoder's working-buffer allocations on this thread
// succeed `succeed_first` times, then the next one fails (std::bad_alloc,
// which the entry points turn into a refusal); later ones succeed again.
class ScopedScratchFailure {
 public:
  explicit ScopedScratchFailure(int succeed_first);
  ~ScopedScratchFailure();
  ScopedScratchFailure(const ScopedScratchFailure&) = delete;
  ScopedScratchFailure& operator=(const ScopedScratchFailure&) = delete;
  // Working-buffer allocations made on this thread since construction.
  int allocations() const;
};

}  // namespace portrait
