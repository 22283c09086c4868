// Shape-adaptive inverse 5/3 lifting wavelet transform.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "portrait/mask.h"

namespace portrait {

inline constexpr double kHighScale = 1.41421;
inline constexpr double kLowScale = 0.7071;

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

// Inverse transform of one component: `coefficients` (W x H) receives the
// reconstructed samples clipped to 0-255 inside the 102 x 126 picture;
// `samples` (W x H) receives their low byte where object_mask > 0, else 0.
void InverseTransform(std::span<std::int32_t> coefficients,
                      std::span<const std::int32_t> object_mask,
                      PlaneGeometry geometry, std::span<std::uint8_t> samples);

// The two-valued mask (1 where object_mask > 0) decomposed over the levels:
// what InverseTransform starts from. Equal to DecomposeMask(object_mask) when
// the mask holds no value 2.
std::vector<std::int32_t> DecomposeObjectMask(std::span<const std::int32_t> object_mask,
                                              PlaneGeometry geometry);

// InverseTransform with the decomposed two-valued mask given, so the three
// components share one decomposition.
void InverseTransformDecomposed(std::span<std::int32_t> coefficients,
                                std::span<const std::int32_t> object_mask,
                                std::span<const std::int32_t> decomposed,
                                PlaneGeometry geometry, std::span<std::uint8_t> samples);

// The mask side of the 2-D inverse, worked out once from the decomposed
// two-valued mask and shared by the components (their masks are the same):
// for each level from L down to 1, every column and then every row whose mask
// is not all 0, with the runs of 1 of its rebuilt mask. A line whose mask is
// all 0 holds only zeros and is left out.
class InversePlan {
 public:
  InversePlan(std::span<const std::int32_t> decomposed, PlaneGeometry geometry);

  struct Run {
    std::uint16_t start;
    std::uint16_t length;
  };
  struct Line {
    bool vertical;           // a column (vertical direction) or a row
    std::uint16_t index;     // column x or row y
    std::uint16_t length;    // h values of a column, w values of a row
    std::uint32_t first_run; // runs [first_run, end_run) of `runs()`
    std::uint32_t end_run;
  };

  bool valid() const { return valid_; }
  PlaneGeometry geometry() const { return geometry_; }
  std::span<const std::int32_t> decomposed() const { return decomposed_; }
  std::span<const Line> lines() const { return lines_; }
  std::span<const Run> runs() const { return runs_; }

 private:
  bool valid_ = false;
  PlaneGeometry geometry_;
  std::vector<std::int32_t> decomposed_;  // W x H, where the working plane starts
  std::vector<Line> lines_;               // in the order the inverse runs them
  std::vector<Run> runs_;
};

// InverseTransformDecomposed with the plan given: the same result.
void InverseTransformPlanned(const InversePlan& plan, std::span<std::int32_t> coefficients,
                             std::span<const std::int32_t> object_mask,
                             std::span<std::uint8_t> samples);

}  // namespace portrait
