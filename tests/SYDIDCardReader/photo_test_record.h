// A portrait record our decoder turns into a bitmap, made once with the
// portrait tests' encoder (a plain face-like picture).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/portrait/encoder/record_writer.h"

inline const std::vector<std::uint8_t>& photoTestRecord() {
  static const std::vector<std::uint8_t> record = [] {
    portrait_enc::PortraitSpec spec;
    spec.rgb.resize(102 * 126);
    for (int y = 0; y < 126; ++y) {
      for (int x = 0; x < 102; ++x) {
        const int dx = x - 51, dy = y - 60;
        const bool face = dx * dx * 5 + dy * dy * 3 < 40 * 40 * 4;
        spec.rgb[y * 102 + x] = face ? std::array<std::uint8_t, 3>{220, 180, 150}
                                     : std::array<std::uint8_t, 3>{40, 80, static_cast<std::uint8_t>(120 + y / 2)};
      }
    }
    auto encoded = portrait_enc::EncodePortrait(spec);
    return encoded ? encoded->record : std::vector<std::uint8_t>();
  }();
  return record;
}
