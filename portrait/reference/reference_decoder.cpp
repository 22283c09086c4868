/*
 * Decodes one record into a bitmap by running the plain stages one after another. The prepared
 * record is read strictly in order: header, shape section, then for each pass a length followed by
 * three components, each a top bit plane byte and its section. The shape yields an object mask
 * whose values select the pass that decodes a position. Coefficients gather in three planes over
 * the passes, and only then are they inverted, coloured and written out, so a failing status
 * leaves the bitmap untouched.
 */
#include "portrait/reference/reference_decoder.h"

#include <algorithm>
#include <array>

#include "portrait/bmp.h"
#include "portrait/coefficients.h"
#include "portrait/colour.h"
#include "portrait/mask.h"
#include "portrait/qm_decoder.h"
#include "portrait/record.h"
#include "portrait/reference/plain_inverse.h"
#include "portrait/reference/plain_stages.h"
#include "portrait/test_hooks.h"

namespace portrait::reference {
namespace {

constexpr std::size_t kPixels = static_cast<std::size_t>(kPictureWidth) * kPictureHeight;

// The shape section: its length, then the values through the symbol models.
DecodeStatus PlainShape(PreparedRecord& record, int header_shape_mode, ShapeResult& shape) {
  // Starts from a fresh result so that nothing from an earlier use of `shape` survives.
  shape = ShapeResult{};
  if (header_shape_mode == 0) {
    shape.mask.assign(kPixels, 1);
    return DecodeStatus::kOk;
  }
  const std::uint32_t length = record.ReadU32();
  // The section may run past the record: the span is then shorter than `length`, but the read
  // position still moves by the full length, which places the first pass after it.
  QmDecoder decoder(record.ReadSection(length), length);
  if (DecodeStatus s = ContourShapeDecode(decoder, shape); s != DecodeStatus::kOk) return s;
  if (shape.shape_mode == 0) {
    shape.mask.assign(kPixels, 1);
    // Clearing the flag keeps DecodePortrait from returning kSeedRecords when the decoded shape
    // mode says the whole picture is the object.
    shape.seed_flag = 0;
  } else {
    shape.mask = PlainObjectMask(shape);
  }
  return DecodeStatus::kOk;
}

}  // namespace

std::vector<std::uint8_t> PlainObjectMask(const ShapeResult& shape) {
  // Without contours the whole picture is the object, so the mask is all 1 rather than empty.
  if (shape.contours.empty() || shape.shape_mode == 0) return std::vector<std::uint8_t>(kPixels, 1);
  std::vector<std::uint8_t> mask(kPixels, 0);
  for (const Contour& contour : shape.contours) {
    const FilledContour f = ContourFill(contour, 0xFF);
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const int px = f.min_x + x, py = f.min_y + y;
        // A contour's box may reach outside the picture; without this test a negative px would
        // mark a pixel at the end of the row above.
        if (px < 0 || px >= kPictureWidth || py < 0 || py >= kPictureHeight) continue;
        // Pixels are only ever set here, so overlapping contours merge and their order does not
        // matter.
        if (f.at(x, y) == 0xFF) mask[static_cast<std::size_t>(py) * kPictureWidth + px] = 1;
      }
    }
  }
  if (shape.shape_mode == 2) {
    // The copy is needed because the r = 0 step turns the 1s of the top row into 2s, after which
    // the test for 1 would fail on every later row.
    const std::vector<std::uint8_t> first_row(mask.begin(), mask.begin() + kPictureWidth);
    for (int r = 0; r < std::min(shape.region_rows, kPictureHeight); ++r) {
      for (int x = 0; x < kPictureWidth; ++x) {
        if (first_row[static_cast<std::size_t>(x)] == 1) {
          // The top row alone decides the columns, so a pixel that was 0 in row r becomes 2 as
          // well.
          mask[static_cast<std::size_t>(r) * kPictureWidth + x] = 2;
        }
      }
    }
  }
  return mask;
}

DecodeStatus DecodePortrait(std::span<const std::uint8_t> record, std::span<std::uint8_t> bmp) {
  // CheckRecord also refuses a short span, so testing the size first is what makes it
  // kBufferTooSmall instead of kNotARecord.
  if (record.size() < kRecordSize || bmp.size() < kBmpSize) return DecodeStatus::kBufferTooSmall;
  if (!CheckRecord(record)) return DecodeStatus::kNotARecord;
  PreparedRecord prepared(record.first(kRecordSize));
  const Header header = ReadHeader(prepared);
  if (DecodeStatus s = CheckHeader(header); s != DecodeStatus::kOk) return s;
  const PaddedSize padded =
      ComputePaddedSize(header.width, header.height, header.shape_mode, header.levels);
  const PlaneGeometry g{padded.width, padded.height, header.levels};
  const std::size_t n = static_cast<std::size_t>(padded.width) * padded.height;

  ShapeResult shape;
  if (DecodeStatus s = PlainShape(prepared, header.shape_mode, shape); s != DecodeStatus::kOk) {
    return s;
  }
  if (shape.seed_flag == 1) return DecodeStatus::kSeedRecords;
  // The plane may be larger than the picture and has its own row stride; the padding stays 0,
  // outside the object.
  std::vector<std::int32_t> object_mask(n, 0);
  for (int y = 0; y < std::min(kPictureHeight, padded.height); ++y) {
    for (int x = 0; x < std::min(kPictureWidth, padded.width); ++x) {
      object_mask[static_cast<std::size_t>(y) * padded.width + x] =
          shape.mask[static_cast<std::size_t>(y) * kPictureWidth + x];
    }
  }

  // The coefficient passes.
  const std::vector<std::int32_t> decomposed = DecomposeMaskPlain(object_mask, g);
  std::array<std::vector<std::int32_t>, 3> planes;
  // Cleared once, not per pass: each pass decodes only positions whose decomposed mask value
  // equals its number, so pass 2 adds to the results of pass 1.
  for (auto& p : planes) p.assign(n, 0);
  const int passes = shape.shape_mode == 2 ? 2 : 1;
  for (int pass = 1; pass <= passes; ++pass) {
    const std::uint32_t length = prepared.ReadU32();
    if (length < 4) return DecodeStatus::kBadPassLength;
    const Budgets budgets = ComputeBudgets(length);
    for (std::size_t c = 0; c < 3; ++c) {
      const int top = prepared.ReadU8();
      if (top > kMaxTopBitPlane) return DecodeStatus::kBadBitPlane;
      const std::int64_t budget = budgets.b[c] - 1;
      // A budget of 0 or less takes an empty section here, while DecodeComponentPlain receives the
      // signed value and treats it as no limit.
      const std::span<const std::uint8_t> section =
          prepared.ReadSection(budget > 0 ? static_cast<std::uint64_t>(budget) : 0);
      // The result is ignored on purpose of the format's flow: running out of budget just ends the
      // component with the coefficients found so far, and ReadSection has already moved to the
      // next one.
      DecodeComponentPlain(section, budget, top, g, decomposed, pass, planes[c]);
    }
  }

  // The inverse transform of each component from the two-valued mask.
  std::vector<std::int32_t> two_valued(n);
  // The inverse treats both regions as one object, so values 1 and 2 are merged before the mask is
  // decomposed again.
  for (std::size_t i = 0; i < n; ++i) two_valued[i] = object_mask[i] > 0 ? 1 : 0;
  const std::vector<std::int32_t> decomposed_object = DecomposeMaskPlain(two_valued, g);
  std::array<std::vector<std::uint8_t>, 3> samples;
  for (std::size_t c = 0; c < 3; ++c) {
    samples[c].assign(n, 0);
    PlainInverse(planes[c], decomposed_object, object_mask, g, samples[c]);
  }

  // Colour stage, then the bitmap.
  std::vector<std::uint8_t> rgb(kPixels * 3);
  const Rgb background{shape.background[0], shape.background[1], shape.background[2]};
  ColourPlaneOutput(samples[0], samples[1], samples[2], padded.width, object_mask, background, rgb);
  BmpWrite(kPictureWidth, kPictureHeight, rgb, bmp.first(kBmpSize));
  return DecodeStatus::kOk;
}

}  // namespace portrait::reference
