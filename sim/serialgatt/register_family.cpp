// Registers the simulated Serial-GATT reader family when the program starts,
// for programs that link this library whole (the application does).
#include "sim/serialgatt/serialgatt_reader.h"

namespace {
[[maybe_unused]] const bool kRegistered = [] {
  sim::serialgatt::registerSerialGattFamily();
  return true;
}();
}  // namespace
