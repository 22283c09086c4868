// The plain decoding pipeline: every stage in the form written straight from
// its steps (the numbers through the symbol model, each contour filled on its
// own, the line-by-line mask decomposition, the scan on the plain QM decoder,
// the plain 2-D inverse, the colour stage on RGB rows, then the bitmap
// writer). Slow, and the reference the decoder is compared with, byte for
// byte and status for status.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "portrait/portrait.h"
#include "portrait/shape.h"

namespace portrait::reference {

// The picture-sized object mask from the decoded contours (union of each
// contour's own fill, then the second-region rows).
std::vector<std::uint8_t> PlainObjectMask(const ShapeResult& shape);

// DecodePortrait through the plain stages: the same status, and for kOk the
// same bitmap in bmp (kBmpSize bytes); bmp is not written otherwise.
DecodeStatus DecodePortrait(std::span<const std::uint8_t> record, std::span<std::uint8_t> bmp);

}  // namespace portrait::reference
