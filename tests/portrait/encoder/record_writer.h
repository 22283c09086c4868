// Test-side record writer: lays out the header, the shape section and the
// coefficient passes the way the decoder reads them (pass length field and
// the fixed 85/8/7 budget split), XORs the coded bytes with the record mask
// and produces a 1024-byte stored portrait record. On top of it, a whole
// portrait encoder: RGB picture and object mask in, record out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/portrait/encoder/coefficient_encoder.h"
#include "tests/portrait/encoder/qm_encoder.h"
#include "tests/portrait/encoder/shape_encoder.h"
#include "tests/portrait/encoder/wavelet_encoder.h"

namespace portrait_enc {

using Plane = std::vector<std::int32_t>;

struct ComponentSection {
  int top_bitplane = 0;
  // The section as coded (dummy byte, data, padding); the writer pads it
  // further to the component's budget.
  std::vector<std::uint8_t> bytes;
};

struct RecordParts {
  int components = 3;  // header bits 7-6
  int header_shape_mode = 1;
  int levels = 3;
  // The shape section (read when header_shape_mode is not 0).
  std::vector<std::uint8_t> shape_section;
  // One entry per pass, each with `components` sections.
  std::vector<std::vector<ComponentSection>> passes;
  // Pass length fields to write instead of the smallest that fits (0: the
  // smallest); a shorter one cuts the sections to their budgets.
  std::vector<std::uint32_t> pass_lengths;
  // Stored bytes 3-5 and 7-9, which the decoder ignores.
  std::array<std::uint8_t, 6> ignored{0, 0, 0, 0, 0, 0};
};

// The smallest pass length n whose budgets hold every section (component c
// needs budget b_c - 1 >= its size); 0 when none up to the record size does.
std::uint32_t PassLengthFor(const std::vector<ComponentSection>& sections);

// Byte budgets of a pass length n: b0, b1, b2.
std::array<std::int64_t, 3> Budgets(std::uint32_t pass_length);

// The 1024 stored bytes, or nothing when the parts do not fit: every read of
// the decoder must stay inside the prepared record and every non-zero byte
// below its offset 1020.
std::optional<std::vector<std::uint8_t>> WriteRecord(const RecordParts& parts);

struct PortraitSpec {
  // 102 x 126 pixels, row-major, R G B.
  std::vector<std::array<std::uint8_t, 3>> rgb;
  // 102 x 126 row-major, non-zero = object; empty: a shape section without
  // contours, so the whole picture is object.
  std::vector<std::uint8_t> object;
  int header_shape_mode = 1;  // 1 or 2 (0 cannot be padded: no record)
  int region_rows = 0;        // K > 0: region flag 1, second pass
  int levels = 4;
  std::array<std::uint8_t, 3> background{0, 0, 0};
  std::array<std::uint8_t, 6> ignored{0, 0, 0, 0, 0, 0};
};

struct EncodedPortrait {
  std::vector<std::uint8_t> record;  // 1024 stored bytes
  Geometry geometry;
  int shape_mode = 0;                // after the shape stage: 0, 1 or 2
  std::vector<std::uint8_t> mask;    // 102 x 126, the mask the decoder rebuilds
  Plane padded_mask;                 // W x H
  Plane decomposed_mask;             // of the padded mask, both regions
  std::array<Plane, 3> coefficients; // what the passes carry (quantised)
  std::array<Plane, 3> samples;      // Y, Cb, Cr before the transform (W x H)
  std::array<int, 3> quant_shift{};  // low magnitude bits dropped, per component
};

// Converts, transforms, quantises each component as finely as the record
// allows and writes
// the record; nothing when even the coarsest quantisation does not fit.
std::optional<EncodedPortrait> EncodePortrait(const PortraitSpec& spec);

// JFIF forward conversion, rounded and clamped.
std::array<int, 3> RgbToYcc(const std::array<std::uint8_t, 3>& rgb);

}  // namespace portrait_enc
