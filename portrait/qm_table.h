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

}  // namespace portrait
