/*
 * Builds a stored portrait record from a picture and an object mask. EncodePortrait codes the
 * shape, rebuilds the mask the decoder will see, transforms the three colour components under that
 * mask, and then repeats quantising, coding and WriteRecord with coarser steps until the record
 * fits. WriteRecord lays out an unmasked image first and copies it into the stored form at the
 * end. Budgets ties both together: it fixes how many bytes each component gets for a given pass
 * length.
 */
#include "tests/portrait/encoder/record_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "portrait/portrait.h"

namespace portrait_enc {

namespace {

// Least significant byte first.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Rounds the magnitude to the nearest multiple of 2^shift, ties away from zero, so both signs
// behave alike: with shift 2, 5 becomes 4 and -6 becomes -8. Rounding up can raise the top
// bit-plane (7 becomes 8 with shift 1), so that has to be found after this step.
std::int32_t Quantise(std::int32_t v, int shift) {
  if (shift == 0 || v == 0) return v;
  const std::int32_t m = ((std::abs(v) + (1 << (shift - 1))) >> shift) << shift;
  return v < 0 ? -m : m;
}

}  // namespace

std::array<std::int64_t, 3> Budgets(std::uint32_t pass_length) {
  const std::int64_t m = static_cast<std::int64_t>(pass_length) - 4;
  const std::int64_t b0 = m * 85 / 100 + 10;
  const std::int64_t b1 = m * 8 / 100 + 10;
  // The last budget takes what the two divisions round off, so the three add up to m + 30. For m =
  // 1000 they are 860, 90 and 80.
  return {b0, b1, m - b0 - b1 + 30};
}

std::uint32_t PassLengthFor(const std::vector<ComponentSection>& sections) {
  // Tries the lengths one by one because the third budget does not grow steadily: it is 12 for m =
  // 12 but 11 for m = 13. A binary search could miss the smallest fit.
  for (std::uint32_t m = 0; m <= 1024; ++m) {
    const auto b = Budgets(m + 4);
    bool fits = true;
    for (std::size_t c = 0; c < sections.size() && c < 3; ++c) {
      fits = fits && b[c] - 1 >= static_cast<std::int64_t>(sections[c].bytes.size());
    }
    if (fits) return m + 4;
  }
  return 0;
}

std::optional<std::vector<std::uint8_t>> WriteRecord(const RecordParts& parts) {
  // The last byte packs three fields: 3 components, shape mode 1 and 4 levels give 0xD4.
  std::vector<std::uint8_t> p = {0x57, 0x4C, 0x66, 0x00, 0x7E, 0x00,
                                 static_cast<std::uint8_t>((parts.components & 3) << 6 |
                                                           (parts.header_shape_mode & 3) << 4 |
                                                           (parts.levels & 15))};
  if (parts.header_shape_mode != 0) {
    PutU32(p, static_cast<std::uint32_t>(parts.shape_section.size()));
    p.insert(p.end(), parts.shape_section.begin(), parts.shape_section.end());
  }
  for (std::size_t k = 0; k < parts.passes.size(); ++k) {
    const std::vector<ComponentSection>& pass = parts.passes[k];
    const std::uint32_t n = k < parts.pass_lengths.size() && parts.pass_lengths[k] != 0 ? parts.pass_lengths[k]
                                                                                       : PassLengthFor(pass);
    // Also catches the 0 that PassLengthFor returns when no length fits.
    if (n < 4) return std::nullopt;
    const auto b = Budgets(n);
    PutU32(p, n);
    for (std::size_t c = 0; c < pass.size() && c < 3; ++c) {
      p.push_back(static_cast<std::uint8_t>(pass[c].top_bitplane));
      std::vector<std::uint8_t> section = pass[c].bytes;
      // Pads or cuts the section. With the bit-plane byte before it, the component fills exactly
      // b[c] bytes, so the next one starts at a position that follows from n alone.
      section.resize(static_cast<std::size_t>(b[c] - 1), 0);
      p.insert(p.end(), section.begin(), section.end());
    }
  }
  if (p.size() > portrait::kRecordSize) return std::nullopt;
  p.resize(portrait::kRecordSize, 0);
  for (std::size_t i = 1020; i < p.size(); ++i) {
    if (p[i] != 0) return std::nullopt;  // the decoder zeroes these
  }

  std::vector<std::uint8_t> stored(portrait::kRecordSize, 0);
  stored[0] = 0x57;
  stored[1] = 0x4C;
  stored[2] = 0x66;
  stored[3] = parts.ignored[0];
  stored[4] = parts.ignored[1];
  stored[5] = parts.ignored[2];
  stored[6] = 0x32;
  stored[7] = parts.ignored[3];
  stored[8] = parts.ignored[4];
  stored[9] = parts.ignored[5];
  // Prepared bytes 6 to 1019 land at stored bytes 10 to 1023. The last four prepared bytes have no
  // place in the record, hence the zero check above.
  for (std::size_t i = 0; i < 1014; ++i) stored[10 + i] = p[6 + i] ^ portrait::kRecordMask;
  return stored;
}

std::array<int, 3> RgbToYcc(const std::array<std::uint8_t, 3>& rgb) {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  const double v[3] = {0.299 * r + 0.587 * g + 0.114 * b,
                       128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
                       128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
  std::array<int, 3> out{};
  // The clamp is needed: pure blue gives Cb = 255.5, which rounds to 256.
  for (int k = 0; k < 3; ++k) out[k] = std::clamp(static_cast<int>(std::lround(v[k])), 0, 255);
  return out;
}

// spec.rgb must hold kPicW x kPicH pixels, as it is indexed without a check.
std::optional<EncodedPortrait> EncodePortrait(const PortraitSpec& spec) {
  EncodedPortrait out;
  const int header_mode = spec.header_shape_mode;
  const Geometry g = PaddedGeometry(header_mode, spec.levels);
  if (header_mode == 0 || g.width < kPicW || g.height < kPicH) return std::nullopt;
  out.geometry = g;
  const std::size_t W = static_cast<std::size_t>(g.width);

  RecordParts parts;
  parts.header_shape_mode = header_mode;
  parts.levels = spec.levels;
  parts.ignored = spec.ignored;
  {
    ShapeSpec shape;
    shape.background = spec.background;
    if (!spec.object.empty()) shape.contours = TraceContours(spec.object);
    shape.region_flag = spec.region_rows > 0 ? 1 : 0;
    shape.region_rows = spec.region_rows;
    parts.shape_section = EncodeShapeSection(shape).bytes;
    out.shape_mode = shape.contours.empty() ? 0 : (shape.region_flag ? 2 : 1);
    // From here on the mask rebuilt from the contours is used instead of spec.object, so the
    // transform works on the same pixels as the decoder. The two can differ, for example where an
    // object has a hole.
    out.mask = PredictObjectMask(shape.contours, out.shape_mode, spec.region_rows);
  }

  out.padded_mask.assign(W * static_cast<std::size_t>(g.height), 0);
  for (int c = 0; c < 3; ++c) out.samples[c].assign(out.padded_mask.size(), 0);
  for (int y = 0; y < kPicH; ++y) {
    for (int x = 0; x < kPicW; ++x) {
      const std::size_t pic = static_cast<std::size_t>(y) * kPicW + x;
      const std::size_t pad = static_cast<std::size_t>(y) * W + x;
      out.padded_mask[pad] = out.mask[pic];
      const std::array<int, 3> ycc = RgbToYcc(spec.rgb[pic]);
      for (int c = 0; c < 3; ++c) out.samples[c][pad] = ycc[c];
    }
  }
  out.decomposed_mask = DecomposeMaskEnc(out.padded_mask, g);
  std::array<Plane, 3> transformed;
  for (int c = 0; c < 3; ++c) transformed[c] = ForwardTransform(out.samples[c], out.padded_mask, g);

  const int passes = out.shape_mode == 2 ? 2 : 1;
  // Each component starts lossless; while the record overflows, the one
  // that asks for the longest pass gets one more bit dropped. The budget
  // split is fixed (85/8/7), so two-colour pictures squeeze the colour
  // differences first.
  std::array<int, 3> shifts{0, 0, 0};
  // Sections per component and pass, recoded only when that component's
  // quantisation changes.
  std::array<std::vector<ComponentSection>, 3> coded;
  std::array<std::uint32_t, 3> longest{0, 0, 0};
  // -1 differs from any real shift, so the first round codes all three components.
  std::array<int, 3> coded_shift{-1, -1, -1};
  while (shifts[0] <= 16 && shifts[1] <= 16 && shifts[2] <= 16) {
    for (int c = 0; c < 3; ++c) {
      if (coded_shift[c] == shifts[c]) continue;
      coded_shift[c] = shifts[c];
      out.coefficients[c].assign(transformed[c].size(), 0);
      for (std::size_t i = 0; i < transformed[c].size(); ++i) {
        const std::int32_t d = out.decomposed_mask[i];
        // Positions outside the coded passes keep the 0 assigned above.
        if (d >= 1 && d <= passes) out.coefficients[c][i] = Quantise(transformed[c][i], shifts[c]);
      }
      coded[c].clear();
      longest[c] = 0;
      for (int pass = 1; pass <= passes; ++pass) {
        const ComponentCode code = EncodeComponent(out.coefficients[c], g, out.decomposed_mask, pass);
        coded[c].push_back({code.top_bitplane, code.section.bytes});
        // Asks for the pass length this component would need by itself. The empty sections in the
        // other two slots fit any budget.
        std::vector<ComponentSection> alone(3);
        alone[static_cast<std::size_t>(c)] = coded[c].back();
        const std::uint32_t n = PassLengthFor(alone);
        // A section that fits no length counts as the longest, so its component is coarsened
        // first.
        longest[c] = std::max(longest[c], n == 0 ? 0xFFFFFFFFu : n);
      }
    }
    parts.passes.clear();
    for (int pass = 0; pass < passes; ++pass) {
      parts.passes.push_back({coded[0][static_cast<std::size_t>(pass)], coded[1][static_cast<std::size_t>(pass)],
                              coded[2][static_cast<std::size_t>(pass)]});
    }
    if (auto record = WriteRecord(parts)) {
      out.record = std::move(*record);
      out.quant_shift = shifts;
      return out;
    }
    // On a tie the first component wins, which is Y before Cb and Cr.
    const auto worst = std::max_element(longest.begin(), longest.end()) - longest.begin();
    ++shifts[static_cast<std::size_t>(worst)];
  }
  return std::nullopt;
}

}  // namespace portrait_enc
