// Registers the simulated Serial-GATT reader family when the program starts.
// Every program that links this library keeps this object: the library asks
// the linker for the anchor below (see CMakeLists.txt), so the registration
// does not depend on how the library is linked.
#include "sim/serialgatt/serialgatt_reader.h"

extern "C" {
extern const int zizar_sim_serialgatt_anchor;
const int zizar_sim_serialgatt_anchor = 1;
}

namespace {
[[maybe_unused]] const bool kRegistered = [] {
  sim::serialgatt::registerSerialGattFamily();
  return true;
}();
}  // namespace
