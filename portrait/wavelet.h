// Shape-adaptive inverse 5/3 lifting wavelet transform.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "portrait/mask.h"

namespace portrait {

inline constexpr double kHighScale = 1.41421;
inline constexpr double kLowScale = 0.7071;

// The mask side of the 2-D inverse, worked out once from the decomposed
// two-valued mask and shared by the components (their masks are the same).
// For each level from L down to 1 it holds one flag byte per output position
// of the column step and of the row step (see kIn .. kShort): which positions
// lie in a run of 1 of the rebuilt mask and which of their neighbours belong
// to the same run. The planes are W and H divisible by 2^L, as the decoder's
// padded sizes are; another geometry gives an invalid plan. The plan also
// keeps the working planes of InverseTransformPlanned, so that the components
// reuse them: one plan serves one thread at a time.
class InversePlan {
 public:
  InversePlan(std::span<const std::int32_t> decomposed, PlaneGeometry geometry);
  // Whether the plan makes `inside()`, which only the forms that mask the
  // coefficients read (all but InverseTransformPictureMasked).
  enum class Inside { kKeep, kSkip };
  // The same plan from the decomposed mask as bytes (DecomposePictureMaskBytes).
  // With Inside::kSkip, inside() is empty and the plan serves
  // InverseTransformPictureMasked only (the other forms leave their outputs
  // as they are, as for an invalid plan).
  InversePlan(std::span<const std::uint8_t> decomposed, PlaneGeometry geometry,
              Inside inside = Inside::kKeep);

  // Flags of an output position of a 1-D step.
  static constexpr std::uint8_t kIn = 1;     // in a run of 1
  static constexpr std::uint8_t kLeft = 2;   // the previous position is in the same run
  static constexpr std::uint8_t kRight = 4;  // the next position is in the same run
  static constexpr std::uint8_t kShort = 8;  // the run is 1 or 2 long

  // The flags of one step of level l (w = W >> (l - 1), h = H >> (l - 1)).
  // Column step: h rows of `stride` bytes, byte x of row q for output row q
  //   of column x (x < w).
  // Row step: h rows of `stride` bytes; in row y, byte k is output position
  //   2k and byte odd + k is output position 2k + 1 (k < w / 2).
  // A row whose `any` byte is 0 has only zero flags and is not written
  // (`zero` stands for it).
  struct Step {
    const std::uint8_t* flags;
    const std::uint8_t* any;  // per row of flags: 1 if any of its flags is not 0
    std::size_t stride;
    std::size_t odd;
    const std::uint8_t* zero;  // a row of `stride` zero flags
  };
  Step column_step(int level) const;
  Step row_step(int level) const;

  bool valid() const { return valid_; }
  PlaneGeometry geometry() const { return geometry_; }
  // 1 where the decomposed mask is above 0 (the working plane's start), else 0
  // (empty for an invalid plan or one made with Inside::kSkip).
  std::span<const std::uint8_t> inside() const {
    return {inside_, inside_ != nullptr
                         ? static_cast<std::size_t>(geometry_.width) * geometry_.height
                         : 0};
  }

 private:
  struct Offsets {
    std::size_t column, column_stride, row, row_stride, row_odd, column_any, row_any;
  };
  bool valid_ = false;
  PlaneGeometry geometry_;
  bool Fits(std::size_t size) const;  // the geometry is served, the mask long enough
  // fill(m, inside, n) writes the clamped mask and, unless inside is null,
  // inside_.
  template <typename Fill>
  void Build(Fill fill, bool keep_inside);
  // The flag rows, `inside` and the `any` bytes share one block (one
  // allocation per plan).
  std::unique_ptr<std::uint8_t[]> store_;
  std::uint8_t* inside_ = nullptr;       // W x H, or null
  std::uint8_t* flags_ = nullptr;        // every step's flag rows
  const std::uint8_t* zero_ = nullptr;   // a row of zero flags, after the flag rows
  std::uint8_t* any_ = nullptr;          // every step's rows: any flag not 0
  std::array<Offsets, 16> levels_{};     // index l - 1
  friend struct InverseAccess;
  // The two working planes R and T, W x H each, written by every use before
  // they are read.
  std::unique_ptr<std::int32_t[]> work_;
};

// The decoder's form of InverseTransformPlanned: `samples` (row stride W)
// receives, at the picture's positions (x below 102 and W, y below 126 and
// H), the reconstructed samples clipped to 0-255, the values
// InverseTransformPlanned leaves in the coefficient plane there. In the
// picture's rows the bytes past its last column may be written too; the rows
// below it and the coefficients are left as they are. The colour stage reads
// no more than the picture's positions.
void InverseTransformPicture(const InversePlan& plan, std::span<const std::int32_t> coefficients,
                             std::span<std::uint8_t> samples);

// InverseTransformPicture for coefficients that are already 0 wherever
// plan.inside() is 0, as the coefficient scan leaves them when the plan was
// made from the scan's own decomposed mask (the scan writes a value other
// than 0 only where that mask is 1), and whose magnitudes are all below
// 2^(top_bitplane + 1) (top_bitplane 0 to 30: the component's top bit-plane,
// above which the scan sets no bit). Masking them would change nothing, so
// the pass is skipped, the bound is taken from top_bitplane instead of the
// values, and the coefficient plane serves as a working plane: its values are
// overwritten. The same samples as InverseTransformPicture.
void InverseTransformPictureMasked(const InversePlan& plan, std::span<std::int32_t> coefficients,
                                   int top_bitplane, std::span<std::uint8_t> samples);

}  // namespace portrait
