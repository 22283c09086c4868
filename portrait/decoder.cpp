// The whole decoding: record check, header, shape, coefficient passes,
// inverse transform, colour stage and bitmap. Everything lives in this call.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/colour.h"
#include "portrait/mask.h"
#include "portrait/portrait.h"
#include "portrait/record.h"
#include "portrait/scratch.h"
#include "portrait/shape.h"
#include "portrait/wavelet.h"

namespace portrait {

std::string_view DescribeStatus(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk:
      return "decoded";
    case DecodeStatus::kNotARecord:
      return "not a portrait record (bad signature)";
    case DecodeStatus::kUnsupportedHeader:
      return "unsupported portrait header (components, shape mode or levels)";
    case DecodeStatus::kSeedRecords:
      return "portrait background given by seed records, which cannot be decoded";
    case DecodeStatus::kShapeOutOfBounds:
      return "portrait shape exceeds the format's limits";
    case DecodeStatus::kBadPassLength:
      return "portrait coefficient pass length below 4";
    case DecodeStatus::kBadBitPlane:
      return "portrait top bit-plane above 30";
    case DecodeStatus::kBufferTooSmall:
      return "buffer too small";
    case DecodeStatus::kOutOfMemory:
      return "out of memory";
  }
  return "unknown status";
}

namespace {

DecodeStatus DecodeWith(std::span<const std::uint8_t> record, std::span<std::uint8_t> bmp) {
  if (record.size() < kRecordSize || bmp.size() < kBmpSize) return DecodeStatus::kBufferTooSmall;
  if (!CheckRecord(record)) return DecodeStatus::kNotARecord;

  // From here on only the prepared copy is read, so `record` and `bmp` may
  // share storage.
  PreparedRecord prepared(record.first(kRecordSize));
  const Header header = ReadHeader(prepared);
  if (DecodeStatus s = CheckHeader(header); s != DecodeStatus::kOk) return s;
  const PaddedSize padded =
      ComputePaddedSize(header.width, header.height, header.shape_mode, header.levels);
  const PlaneGeometry geometry{padded.width, padded.height, header.levels};
  const std::size_t n = static_cast<std::size_t>(padded.width) * padded.height;

  ShapeResult shape;
  if (DecodeStatus s = ShapeStage(prepared, header.shape_mode, shape); s != DecodeStatus::kOk) {
    return s;
  }
  if (shape.seed_flag == 1) return DecodeStatus::kSeedRecords;

  // The coefficient scan and the inverse transform decompose the same mask
  // unless a second region (value 2) is present; both are worked out from
  // the picture's byte mask (shape.mask, the padded object mask's top left),
  // as bytes.
  // One unfilled block holds both decomposed masks and the decomposition's
  // scratch plane; each is written before it is read.
  const bool two_regions = std::memchr(shape.mask.data(), 2, shape.mask.size()) != nullptr;
  const std::unique_ptr<std::uint8_t[]> mask_block =
      AllocateScratch<std::uint8_t>(3 * n);
  const std::span<std::uint8_t> decomposed(mask_block.get(), n);
  const std::span<std::uint8_t> scratch(mask_block.get() + 2 * n, n);
  DecomposePictureMaskInto(shape.mask, kPictureWidth, kPictureHeight, geometry, false, decomposed,
                           scratch);
  // The inverse's two-valued mask where it differs.
  std::span<std::uint8_t> decomposed_object;
  if (two_regions) {
    decomposed_object = std::span<std::uint8_t>(mask_block.get() + n, n);
    DecomposePictureMaskInto(shape.mask, kPictureWidth, kPictureHeight, geometry, true,
                             decomposed_object, scratch);
  }
  // The three coefficient planes, unfilled: CoefficientPasses zeroes each
  // before its component (three blocks: one block of three planes measured
  // slower).
  std::array<std::unique_ptr<std::int32_t[]>, 3> plane_values;
  std::array<std::span<std::int32_t>, 3> planes;
  for (std::size_t c = 0; c < 3; ++c) {
    plane_values[c] = AllocateScratch<std::int32_t>(n);
    planes[c] = std::span<std::int32_t>(plane_values[c].get(), n);
  }
  const int passes = shape.shape_mode == 2 ? 2 : 1;
  // The largest top bit-plane of each component bounds its coefficients.
  std::array<int, 3> tops{};
  if (DecodeStatus s = CoefficientPasses(prepared, geometry, decomposed, passes,
                                         header.components, planes, &tops);
      s != DecodeStatus::kOk) {
    return s;
  }

  // The inverse transform's mask side is the same for the three components.
  // Only the masking form (two regions) reads the plan's `inside`.
  const InversePlan inverse_plan(
      std::span<const std::uint8_t>(two_regions ? decomposed_object : decomposed), geometry,
      two_regions ? InversePlan::Inside::kKeep : InversePlan::Inside::kSkip);
  // Sample planes in one block; InverseTransformPicture writes the picture's
  // positions, all the colour stage reads (the plan is valid for every
  // geometry that gets here; zeros otherwise).
  const std::unique_ptr<std::uint8_t[]> sample_values =
      AllocateScratch<std::uint8_t>(3 * n);
  if (!inverse_plan.valid()) std::fill(sample_values.get(), sample_values.get() + 3 * n, 0);
  std::array<std::span<std::uint8_t>, 3> samples;
  for (int c = 0; c < 3; ++c) {
    samples[static_cast<std::size_t>(c)] =
        std::span<std::uint8_t>(sample_values.get() + static_cast<std::size_t>(c) * n, n);
    // With one region the scan's mask is the plan's, so the coefficients are
    // 0 outside it already (and not needed afterwards).
    if (two_regions) {
      InverseTransformPicture(inverse_plan, planes[static_cast<std::size_t>(c)],
                              samples[static_cast<std::size_t>(c)]);
    } else {
      InverseTransformPictureMasked(inverse_plan, planes[static_cast<std::size_t>(c)],
                                    tops[static_cast<std::size_t>(c)],
                                    samples[static_cast<std::size_t>(c)]);
    }
  }

  // The colour stage writes the bitmap's rows itself (the same bytes as
  // ColourPlaneOutput followed by BmpWrite); shape.mask is the object mask of
  // the picture.
  const Rgb background{shape.background[0], shape.background[1], shape.background[2]};
  if (!ColourPlaneToBmp(samples[0], samples[1], samples[2], padded.width, shape.mask, background,
                        bmp.first(kBmpSize))) {
    return DecodeStatus::kBufferTooSmall;  // not reached: every size is checked above
  }
  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus DecodePortrait(std::span<const std::uint8_t> record, std::span<std::uint8_t> bmp) {
  // Every allocation happens before the bitmap's first byte is written, so a
  // refusal here leaves `bmp` untouched as any other refusal does.
  try {
    return DecodeWith(record, bmp);
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
}

std::int32_t GetBmpByBuff(const std::uint8_t* input, std::uint8_t* output) {
  if (input == nullptr || output == nullptr) return 0;
  const DecodeStatus status = DecodePortrait(std::span<const std::uint8_t>(input + 1, kRecordSize),
                                             std::span<std::uint8_t>(output, kBmpSize));
  return status == DecodeStatus::kOk ? static_cast<std::int32_t>(kBmpSize) : 0;
}

std::int32_t PortraitRecordToBmp(std::uint8_t* record, std::size_t size) {
  if (record == nullptr || size < kBmpSize) return 0;
  const DecodeStatus status = DecodePortrait(std::span<const std::uint8_t>(record, kRecordSize),
                                             std::span<std::uint8_t>(record, kBmpSize));
  return status == DecodeStatus::kOk ? static_cast<std::int32_t>(kBmpSize) : 0;
}

}  // namespace portrait
