// What the tests (and the plain pipeline of portrait/reference/) use of the
// decoder's library beyond its callers' interface: the forms of the
// vectorised stages that can be chosen (the best target or the portable
// one), the stages' steps and whole-plane forms they compare one by one with
// the plain ones, the QM decoder's registers, and allocation failure on
// demand. Defined beside the code the decoder runs. Not for callers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/colour.h"
#include "portrait/mask.h"
#include "portrait/qm_decoder.h"
#include "portrait/shape.h"
#include "portrait/wavelet.h"

namespace portrait {

// ---- Mask decomposition.

// Decomposes a W x H row-major mask over L levels (splits plus the markers of
// rules R and C); returns the decomposed mask. Masks whose values all lie in
// 0-255 on a plane whose sides are divisible by 2^L (every mask the decoder
// makes) go through DecomposeMaskBytes, the others line by line.
std::vector<std::int32_t> DecomposeMask(std::span<const std::int32_t> mask,
                                        PlaneGeometry geometry);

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

// The decomposition line by line as the format states it (also what
// DecomposeMask takes for masks and geometries the byte form does not
// serve); a `mask` shorter than W x H reads as zeros beyond its end.
std::vector<std::int32_t> DecomposeMaskPlain(std::span<const std::int32_t> mask,
                                             PlaneGeometry geometry);

// ---- Coefficient scan.

// One coefficient pass over a prepared record positioned at the pass length
// field: reads the length, then for each component its top bit-plane and its
// section. `planes[c]` are W x H coefficient planes.
DecodeStatus CoefficientPass(PreparedRecord& record, PlaneGeometry geometry,
                             std::span<const std::int32_t> decomposed_mask,
                             int pass, int components,
                             std::array<std::vector<std::int32_t>, 3>& planes);
// The same on the decomposed mask as bytes, which the scan plan reads faster.
DecodeStatus CoefficientPass(PreparedRecord& record, PlaneGeometry geometry,
                             std::span<const std::uint8_t> decomposed_mask,
                             int pass, int components,
                             std::array<std::vector<std::int32_t>, 3>& planes);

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

// One row of the colour stage before the edge mean, in bitmap order: pixel x
// of n (n >= 1) is B, G, R at bgr[3x .. 3x+2], YccToRgb(y[x], cb[x], cr[x])
// where mask[x] is not 0, else `background`; bgr[3n] and bgr[3n+1] are set to
// 0 (a bitmap row's padding), so bgr holds at least 3n + 2 bytes.
void YccRowToBgr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                 const std::uint8_t* mask, int n, Rgb background, std::uint8_t* bgr);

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

// ---- Shape stage.

// Builds the picture-sized mask from the contours (union of the filled
// contours, then the second-region rows). The contours must lie inside the
// picture.
std::vector<std::uint8_t> BuildObjectMask(const std::vector<Contour>& contours,
                                          int shape_mode, int region_rows);

// The padded 32-bit object mask from the picture's mask (`picture_mask`,
// 102 x 126 bytes): `out` (padded.width x padded.height values) receives the
// picture's values at the top left and 0 elsewhere, each value written once.
void WritePaddedMask(std::span<const std::uint8_t> picture_mask, PaddedSize padded,
                     std::span<std::int32_t> out);

// ---- Inverse transform: its steps, and the whole inverse from a 32-bit
// mask (the decoder runs InverseTransformPicture or
// InverseTransformPictureMasked, wavelet.h).

// sample x k rounded half away from zero (IEEE double, no fused multiply-add).
// Results beyond the 32-bit range saturate.
std::int32_t RoundScaled(std::int32_t sample, double k);

// Segment inverse of one run of `len` samples with parity p (p = 1: out[0] is
// a high-pass position). lo/hi are scaled in place; writes out[0 .. len-1].
// lo holds at least the run's low values, hi its high values.
void InverseLifting53(std::int32_t* out, std::int32_t* lo, std::int32_t* hi,
                      int parity, int len);

// 1-D inverse of n (even) values with their decomposed mask, in place:
// rebuilds the mask and the samples of every run of 1s; others become 0.
void Inverse1D(std::span<std::int32_t> values, std::span<std::int32_t> mask,
               bool vertical);

// Inverse transform of one component through the fast steps (an InversePlan
// made for this component alone; reference::PlainInverse is the plain form):
// `coefficients` (W x H) receives the reconstructed samples clipped to 0-255
// inside the 102 x 126 picture; `samples` (W x H) receives their low byte
// where object_mask > 0, else 0.
void FastInverseTransform(std::span<std::int32_t> coefficients,
                          std::span<const std::int32_t> object_mask, PlaneGeometry geometry,
                          std::span<std::uint8_t> samples);

// The two-valued mask (1 where object_mask > 0) decomposed over the levels:
// what FastInverseTransform starts from. Equal to DecomposeMask(object_mask) when
// the mask holds no value 2.
std::vector<std::int32_t> DecomposeObjectMask(std::span<const std::int32_t> object_mask,
                                              PlaneGeometry geometry);

// FastInverseTransform with the decomposed two-valued mask given, so the three
// components share one decomposition.
void InverseTransformDecomposed(std::span<std::int32_t> coefficients,
                                std::span<const std::int32_t> object_mask,
                                std::span<const std::int32_t> decomposed,
                                PlaneGeometry geometry, std::span<std::uint8_t> samples);

// InverseTransformDecomposed with the plan given: the same result.
void InverseTransformPlanned(const InversePlan& plan, std::span<std::int32_t> coefficients,
                             std::span<const std::int32_t> object_mask,
                             std::span<std::uint8_t> samples);

// ---- QM decoders' registers A, C and CT.

struct QmRegisters {
  static std::uint32_t a(const QmDecoder& d) { return d.a_; }
  static std::uint32_t c(const QmDecoder& d) { return d.c_; }
  static std::uint32_t ct(const QmDecoder& d) { return d.ct_; }
  static std::uint32_t a(const QmWideDecoder& d) {
    return d.r_.a == 0 ? 0x10000u : static_cast<std::uint32_t>(d.r_.a >> 48);
  }
  static std::uint32_t ct(const QmWideDecoder& d) {
    return static_cast<std::uint32_t>((8 - d.shifts() % 8) % 8);
  }
  static std::uint32_t c(const QmWideDecoder& d) {
    // QmDecoder's C holds the top 16 + CT bits; the wide C has more loaded below.
    const std::uint32_t top = static_cast<std::uint32_t>(d.r_.c >> 32);
    return top & (0xFFFFFFFFu << (16 - ct(d)));
  }
};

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
