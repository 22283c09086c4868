// The instruction targets of the decoder's vectorised stages. Each such stage
// is written once on Highway and built for every target Highway can reach on
// this architecture (SSSE3, SSE4, AVX2, AVX3 on x86; NEON on ARM; EMU128, the
// portable form, everywhere); at run time the best one the processor has is
// taken. All targets give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace portrait {

// The targets the stages are built for that this processor runs, as
// Highway's target bits, best first; EMU128 is always among them.
std::vector<std::int64_t> DispatchTargets();

// A target's name ("AVX2", "EMU128", ...).
std::string DispatchTargetName(std::int64_t target);

}  // namespace portrait
