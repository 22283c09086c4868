// Test-side coefficient encoder: codes one component of one pass in the
// decoder's scan order (dominant pass over the LL band and the HL, LH, HH
// bands from the coarsest level, zerotree and out-of-pass symbols,
// refinement in list order, stable reordering of the significant list), and
// mirrors what the decoder reconstructs after any number of symbols.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/portrait/encoder/qm_encoder.h"
#include "tests/portrait/encoder/wavelet_encoder.h"

namespace portrait_enc {

// Reading of the zerotree walk for the coarsest high bands: the ancestors
// (y >> k, x >> k) stop at level L (kStopAtLevelL), or take one more step
// into the LL band (kIntoLL).
enum class ZerotreeWalk { kStopAtLevelL, kIntoLL };

struct ScanOptions {
  ZerotreeWalk walk = ZerotreeWalk::kStopAtLevelL;
  // Stop before symbol number max_symbols (0-based), as the decoder does
  // when that symbol exhausts its budget; -1 codes everything.
  std::int64_t max_symbols = -1;
  // Choose zerotree roots (2 and 4) whenever the subtree allows; false always
  // sends 3 and 5, a valid but longer coding.
  bool use_zerotrees = true;
};

struct ComponentCode {
  int top_bitplane = 0;
  CodedSection section;
  // What the decoder holds after the coded symbols: W x H, values at the
  // positions of this pass, 0 elsewhere.
  std::vector<std::int32_t> reconstruction;
  std::int64_t symbols = 0;
};

// Top bit-plane of the coefficients at positions whose decomposed mask is
// `pass` (0 when they are all 0).
int TopBitplane(const std::vector<std::int32_t>& coefficients,
                const std::vector<std::int32_t>& decomposed_mask, int pass);

// Codes the positions whose decomposed mask equals `pass`; top_bitplane -1
// takes TopBitplane. The coefficients must fit below 2^(top_bitplane + 1).
ComponentCode EncodeComponent(const std::vector<std::int32_t>& coefficients, const Geometry& g,
                              const std::vector<std::int32_t>& decomposed_mask, int pass,
                              int top_bitplane = -1, const ScanOptions& options = {});

}  // namespace portrait_enc
