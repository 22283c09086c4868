// Registers the simulated DC reader families when the program starts. Every
// program that links this library keeps this object (see CMakeLists.txt).
#include "sim/dc/dc_readers.h"

extern "C" {
extern const int zizar_sim_dc_anchor;
const int zizar_sim_dc_anchor = 1;
}

namespace {
[[maybe_unused]] const bool kRegistered = [] {
  sim::dc::registerDcFamilies();
  return true;
}();
}  // namespace
