// The vectorised steps of the coefficient scan's plan (written once on
// Highway, dispatched to the best target the processor runs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "portrait/mask.h"

namespace portrait {

// Per-position state bits of the coefficient scan.
inline constexpr std::uint8_t kInPass = 1;     // decomposed mask equals the pass
inline constexpr std::uint8_t kOutOfPass = 2;  // level >= 2, not in pass, some descendant in pass
inline constexpr std::uint8_t kSignificant = 4;

// state[i] = kInPass where mask[i] is `value`, else 0, for i below n.
void MarkPassBytes(const std::uint8_t* mask, std::uint8_t value, std::uint8_t* state,
                   std::size_t n);

// For levels 2 to L of the W x H state plane (holding only kInPass bits so
// far), adds kOutOfPass to every high-band position not in the pass whose
// four children are in the pass or carry kOutOfPass themselves, level by
// level upwards.
void ClassifyLevelsBytes(std::uint8_t* state, PlaneGeometry g);

}  // namespace portrait
