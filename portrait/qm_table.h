// Probability estimation table of the QM-coder (ITU-T T.81 Table D.3).
#pragma once

#include <array>
#include <cstdint>

namespace portrait {

struct QmTableRow {
  std::uint32_t qe;          // 16-bit probability value
  std::uint32_t next_lps;    // Next_Index_LPS
  std::uint32_t next_mps;    // Next_Index_MPS
  std::uint32_t switch_mps;  // Switch_MPS
};

inline constexpr int kQmTableRows = 113;
extern const std::array<QmTableRow, kQmTableRows> kQmTable;

// A context's next (MPS flip, state, Qe) in the layout of QmContext (mps,
// state, qe): entry 2 s is the MPS path from state s, 2 s + 1 the LPS path,
// whose mps byte is Switch_MPS (the new MPS is the old one XOR it).
struct QmNextContext {
  std::uint8_t mps_flip;
  std::uint8_t state;
  std::uint16_t qe;
};
extern const std::array<QmNextContext, 2 * kQmTableRows> kQmNextContext;

}  // namespace portrait
