// Feeds arbitrary text to the two parsers of outside input in the Bluetooth
// layer: UUID texts, and the settings' device list that builds the simulated
// radio. Neither may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bluetooth/uuid.h"
#include "platform/log.h"
#include "sim/radio/default_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::setLogLevel(platform::LogLevel::Off);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto u = platform::ble::Uuid::fromString(text)) {
    auto again = platform::ble::Uuid::fromString(u->toString());
    if (!again || *again != *u) __builtin_trap();  // the text form must read back
  }

  auto devices = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (devices.is_discarded()) return 0;
  auto radio = sim::radio::makeRadio(devices);
  for (const auto& p : radio->peripherals()) (void)p->identifierString();
  return 0;
}
