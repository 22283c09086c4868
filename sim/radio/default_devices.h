// Ready-made virtual readers and the radio the application builds from its
// settings.
//
// Settings (platform::settings()):
//   "bluetooth.backend"      "sim" (default): the simulated radio; "none": no radio
//                            (centrals report Unsupported, no accessories).
//   "bluetooth.sim.devices"  array of device objects; default defaultDevices():
//                            one virtual reader per family.
// A device object: {"family": "sr"|"dc"|"serialgatt"|..., "kind": "ble" (default)
// or "accessory", "name", "address", "identifier", "manufacturerData" (hex),
// "rssi", "mtu"; "sr" readers also "serialNumber", "hardwareRevision" (default "ZSR-70"),
// "firmwareRevision" (default "1.00") for Device Information; accessories: "name", "serialNumber", "manufacturer",
// "modelNumber", "firmwareRevision", "hardwareRevision", "protocols" [..],
// "outputSpace"}.
//
// Reader behaviour is filled in per family by the engineers of each driver:
// register a factory before installFromSettings() runs, e.g. in sim/serialgatt:
//   sim::radio::registerPeripheralFamily("serialgatt", [](const nlohmann::json& spec) {
//     return std::make_shared<MySerialGattReader>(sim::radio::peripheralConfigFromJson(spec, "serialgatt"));
//   });
// A family without a registered factory gets a reader with only its
// advertisement and GATT table.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/settings.h"
#include "sim/radio/sim_radio.h"

namespace sim::radio {

// The Device Information texts of a simulated reader's Bluetooth module:
// fictitious names, as every simulated device carries.
inline constexpr const char* kSimModuleManufacturer = "Zizar Sim Radio";
inline constexpr const char* kSimModuleModel = "ZSR-70";

// The transparent-UART service: notify and write characteristics, and with
// vendor characteristics also the connection-parameter and air-patch ones
// (the SR readers' module).
ServiceDecl transparentUartService(bool withVendorCharacteristics = false);
// Device Information "180A" with manufacturer, model, serial number, hardware
// and firmware revision texts.
ServiceDecl deviceInformationService(const std::string& manufacturer, const std::string& model,
                                     const std::string& serial, const std::string& hardware,
                                     const std::string& firmware);
// A reader advertising name (local name and device name) and the
// transparent-UART service, with that service as its GATT table.
PeripheralConfig transparentUartReader(const std::string& name, const std::string& address,
                                       bool withVendorCharacteristics = false);

// The configuration a device object describes, with the family's GATT table
// ("sr": vendor characteristics and Device Information; others: plain).
PeripheralConfig peripheralConfigFromJson(const nlohmann::json& spec, const std::string& family);
AccessoryConfig accessoryConfigFromJson(const nlohmann::json& spec);

using PeripheralFactory = std::function<std::shared_ptr<VirtualPeripheral>(const nlohmann::json& spec)>;
using AccessoryFactory = std::function<std::shared_ptr<VirtualAccessory>(const nlohmann::json& spec)>;
void registerPeripheralFamily(const std::string& family, PeripheralFactory factory);
void registerAccessoryFamily(const std::string& family, AccessoryFactory factory);

// One virtual reader per family: SR, DC over Bluetooth LE, DC as an accessory
// (protocol platform::ea::kDefaultDcReaderProtocol) and Serial-GATT.
nlohmann::json defaultDevices();

// Builds a radio holding the devices described (throws nothing: a malformed
// entry is logged and skipped).
std::shared_ptr<SimRadio> makeRadio(const nlohmann::json& devices,
                                    platform::RunLoop& loop = platform::RunLoop::main());

// Reads the settings, builds the radio and installs it as the backend of new
// centrals and of the accessory manager. Returns it (nullptr for "none").
std::shared_ptr<SimRadio> installFromSettings(platform::Settings& settings = platform::settings());

}  // namespace sim::radio
