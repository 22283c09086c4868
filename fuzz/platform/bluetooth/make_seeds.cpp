// Makes the seeds of the radio-configuration harness (see fuzz/seed_files.h):
// the simulated radio's default device list and UUID texts.
#include "fuzz/seed_files.h"
#include "platform/bluetooth/uuid.h"
#include "sim/radio/default_devices.h"

int main(int argc, char** argv) {
  fuzzseeds::SeedFiles seeds(argc, argv);
  seeds.add("bluetooth_radio_config_fuzz", "default-devices", sim::radio::defaultDevices().dump(1));
  seeds.add("bluetooth_radio_config_fuzz", "service-uuid", platform::ble::uart::kService.toString());
  seeds.add("bluetooth_radio_config_fuzz", "short-uuid", "180A");
  return seeds.result();
}
