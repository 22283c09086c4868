// Shape section: background colour or seed records, chain-coded contours,
// their rasterisation and the object mask.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "portrait/portrait.h"
#include "portrait/qm_decoder.h"
#include "portrait/record.h"

namespace portrait {

inline constexpr int kMaxContours = 20;
inline constexpr int kMaxContourCodes = 2000;

// Direction steps, x to the right, y downwards.
inline constexpr std::array<int, 8> kDirectionDx = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr std::array<int, 8> kDirectionDy = {0, 1, 1, 1, 0, -1, -1, -1};
// Turn for a further-code symbol s: kTurnMap[s] - 4.
inline constexpr std::array<int, 8> kTurnMap = {4, 3, 5, 2, 6, 1, 7, 0};

struct Contour {
  int x0 = 0;
  int y0 = 0;
  std::vector<std::uint8_t> codes;  // absolute directions 0-7
};

// A contour rasterised into its bounding box.
struct FilledContour {
  int min_x = 0;
  int min_y = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> image;  // width x height, row-major
  std::uint8_t at(int x, int y) const { return image[static_cast<std::size_t>(y) * width + x]; }
};

// XOR span fill of one contour with value v, then the outline set to v.
// A chain of more than kMaxContourCodes codes gives an empty result (width
// and height 0); shorter chains may leave the picture (the box follows them).
FilledContour ContourFill(const Contour& contour, std::uint8_t v);

struct SeedRecord {
  int a = 0;  // 9-bit
  int b = 0;  // 9-bit
  int c = 0;  // 16-bit (low byte first)
  int d = 0;  // 8-bit
};

struct ShapeResult {
  int shape_mode = 0;  // 0 no contour, 1 one region, 2 with second region
  int seed_flag = 0;
  std::array<std::uint8_t, 3> background{};  // R, G, B
  std::array<SeedRecord, 4> seeds{};
  int region_rows = 0;  // K (shape mode 2)
  std::vector<Contour> contours;
  // Picture-sized (102 x 126, row-major) mask: 0 background, 1 object,
  // 2 object of the second region.
  std::vector<std::uint8_t> mask;
};

// A direction symbol of the 8-symbol model `directions`: the same three
// decisions in the same contexts as decoder.DecodeSymbol(directions), with the
// tree's walk written out.
int DecodeDirection(QmDecoder& decoder, SymbolModel& directions);

// Decodes the section's values in order and builds the object mask. Stops
// with kShapeOutOfBounds as soon as a value exceeds the format's limits.
DecodeStatus ContourShapeDecode(QmDecoder& decoder, ShapeResult& result);

// The shape stage on a prepared record positioned after the header: reads the
// section when header_shape_mode is not 0. Fills `result` (mask all 1 and
// shape mode 0 when there is no contour) and `object_mask`, the padded
// (padded.width x padded.height) 32-bit mask, 0 outside the picture.
DecodeStatus ShapeStage(PreparedRecord& record, int header_shape_mode,
                        PaddedSize padded, ShapeResult& result,
                        std::vector<std::int32_t>& object_mask);

// The shape stage without the padded mask: fills `result` only.
DecodeStatus ShapeStage(PreparedRecord& record, int header_shape_mode, ShapeResult& result);

}  // namespace portrait
