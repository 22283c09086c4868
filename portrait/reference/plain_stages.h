// The plain forms of the decoder's stages that live in the reference library
// (the plain 2-D inverse is in plain_inverse.h).
#pragma once

#include <cstdint>
#include <span>

#include "portrait/coefficients.h"

namespace portrait::reference {

// DecodeComponent as first written: positions classified one at a time, the
// scan on the plain QmDecoder. The same results as DecodeComponent.
ComponentDecodeResult DecodeComponentPlain(std::span<const std::uint8_t> section,
                                           std::int64_t budget, int top_bitplane,
                                           PlaneGeometry geometry,
                                           std::span<const std::int32_t> decomposed_mask,
                                           int pass, std::span<std::int32_t> coefficients);

}  // namespace portrait::reference
