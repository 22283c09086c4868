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

// A context as a 64-bit word: Qe in bits 48-63, the row r = 2 state + MPS in
// bits 4-11 and the MPS again in bit 0. So the word masked with
// kWordRowMask is the byte offset of the context's pair in kQmStepWord.
inline constexpr int kWordQeShift = 48;
inline constexpr int kWordRowShift = 4;
inline constexpr std::uint64_t kWordRowMask = 0xFF0;
inline constexpr std::uint64_t kWordLowMask = 0xFFF;  // all but Qe; bits 12-47 are 0
// The word a context becomes: entry 2 r after the MPS path, 2 r + 1 after
// the LPS path (the MPS switched where the table says so).
extern const std::array<std::uint64_t, 4 * kQmTableRows> kQmStepWord;

}  // namespace portrait
