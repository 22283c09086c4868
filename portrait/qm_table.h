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

// A context's next state as a context word (Qe in bits 48-63, the state in
// bits 8-15, the MPS in bit 0): entry 2 s is the MPS path from state s,
// 2 s + 1 the LPS path, whose bit 0 is Switch_MPS (the new MPS is the old one
// XOR it).
inline constexpr int kWordStateShift = 8;
inline constexpr int kWordQeShift = 48;
extern const std::array<std::uint64_t, 2 * kQmTableRows> kQmNextWord;

}  // namespace portrait
