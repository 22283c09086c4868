// Test-side shape encoder: traces the outlines of a picture-sized object mask
// into chain codes, codes the shape section (background colour or seed
// records, contours, second region) and predicts the object mask the decoder
// will rebuild from it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tests/portrait/encoder/qm_encoder.h"

namespace portrait_enc {

inline constexpr int kPicW = 102;
inline constexpr int kPicH = 126;

inline constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

struct ChainContour {
  int x0 = 0;
  int y0 = 0;
  std::vector<std::uint8_t> codes;  // absolute directions 0-7
};

struct SeedValues {
  int a = 0;  // 9 bits
  int b = 0;  // 9 bits
  int c = 0;  // 16 bits, coded low byte first
  int d = 0;  // 8 bits
};

struct ShapeSpec {
  int seed_flag = 0;
  std::array<std::uint8_t, 3> background{};  // R, G, B (seed flag 0)
  std::array<SeedValues, 4> seeds{};          // seed flag 1
  std::vector<ChainContour> contours;
  int region_flag = 0;   // coded only when there is a contour
  int region_rows = 0;   // K, coded only when region_flag is 1
};

// Codes the section's values in the decoder's order. A contour of 0 codes
// carries no direction symbol; the first code is absolute, the others turns.
CodedSection EncodeShapeSection(const ShapeSpec& spec, std::uint8_t first_byte = 0);

// The further-code symbol that turns `from` into `to`.
int TurnSymbol(int from, int to);

// Outer outlines of the 8-connected objects of a 102 x 126 row-major mask
// (non-zero = object), in scan order of their top-left pixels. Each chain
// starts at the object's top-left pixel and runs clockwise (object on the
// right), so its last vertical step is upwards as the span fill needs; a
// single-pixel object gives a chain of 0 codes.
std::vector<ChainContour> TraceContours(const std::vector<std::uint8_t>& mask);

// The object mask a decoder builds from the contours: span fill and outline of
// each contour, union, then K second-region rows where row 0 is inside.
// 102 x 126 row-major, values 0, 1, 2; all 1 when there is no contour.
std::vector<std::uint8_t> PredictObjectMask(const std::vector<ChainContour>& contours,
                                            int shape_mode, int region_rows);

}  // namespace portrait_enc
