// Registers the simulated SR module as the radio's "sr" family when the
// program starts. The library asks the linker to keep this object (see
// CMakeLists.txt), however it is linked.
#include "sim/sr/sr_module.h"

extern "C" {
extern const int zizar_sim_sr_anchor;
const int zizar_sim_sr_anchor = 1;
}

namespace {
[[maybe_unused]] const bool kRegistered = [] {
  sim::sr::registerSrFamily();
  return true;
}();
}  // namespace
