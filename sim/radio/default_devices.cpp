/*
 * Turns JSON device objects into virtual readers and accessories and puts them on a simulated
 * radio. A driver can register a factory for its family, kept in a map behind a mutex; makeRadio()
 * looks the factory up for each entry and falls back to a plain device built from the same JSON.
 * Registration has to come before the radio is built, since existing devices are not rebuilt.
 * installFromSettings() ties this together: it sets defaults, reads the chosen backend, and
 * installs either the finished radio or none.
 */
#include "sim/radio/default_devices.h"

#include <map>
#include <mutex>

#include "platform/bluetooth/accessory.h"
#include "platform/log.h"

namespace sim::radio {

using namespace platform::ble;

namespace {

std::mutex gFamiliesMu;
// The map is a function-local static, built on first use, so a registration made by a static
// initialiser in another object finds it ready whatever the initialisation order. Callers hold
// gFamiliesMu while they use the reference.
std::map<std::string, PeripheralFactory>& peripheralFamilies() {
  static std::map<std::string, PeripheralFactory> families;
  return families;
}
std::map<std::string, AccessoryFactory>& accessoryFamilies() {
  static std::map<std::string, AccessoryFactory> families;
  return families;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two digits make one byte: "4C" gives 4 * 16 + 12 = 76. An odd length or a non-hex character
// rejects the whole text, while an empty text gives an empty result and not nullopt.
std::optional<Bytes> hexBytes(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string stringOr(const nlohmann::json& spec, const char* key, const std::string& fallback) {
  auto it = spec.find(key);
  return it != spec.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A numeric key of a device object: its value inside range, else fallback
// after one warning.
template <class T>
T numberOr(const nlohmann::json& spec, const char* key, T fallback, const platform::SettingRange& range) {
  auto it = spec.find(key);
  if (it == spec.end()) return fallback;
  // The range check comes before the conversion, so a wrong type or an out-of-range number does
  // not reach get<T>().
  if (range.contains(*it)) return it->get<T>();
  platform::settings().warnOnce("sim radio: device \"" + stringOr(spec, "name", "") + "\" has \"" + key +
                                "\" " + it->dump() + ", not " + range.describe() + "; " + std::to_string(fallback) +
                                " is used instead");
  return fallback;
}

}  // namespace

ServiceDecl transparentUartService(bool withVendorCharacteristics) {
  ServiceDecl s{uart::kService, {}};
  s.characteristics.push_back({uart::kNotifyCharacteristic, kPropertyNotify, {}});
  s.characteristics.push_back(
      {uart::kWriteCharacteristic, kPropertyWrite | kPropertyWriteWithoutResponse, {}});
  // The two extra characteristics go after the notify and write pair, so that pair keeps its place
  // in both variants.
  if (withVendorCharacteristics) {
    s.characteristics.push_back({uart::kConnectionParameterCharacteristic, kPropertyRead | kPropertyWrite,
                                 Bytes{0x00, 0x08, 0x00, 0x10, 0x00, 0x00, 0x00, 0x32, 0x00}});
    s.characteristics.push_back({uart::kAirPatchCharacteristic, kPropertyWrite | kPropertyNotify, {}});
  }
  return s;
}

ServiceDecl deviceInformationService(const std::string& manufacturer, const std::string& model,
                                     const std::string& serial, const std::string& hardware,
                                     const std::string& firmware) {
  ServiceDecl s{devinfo::kService, {}};
  s.characteristics.push_back({devinfo::kManufacturerName, kPropertyRead, text(manufacturer)});
  s.characteristics.push_back({devinfo::kModelNumber, kPropertyRead, text(model)});
  s.characteristics.push_back({devinfo::kSerialNumber, kPropertyRead, text(serial)});
  s.characteristics.push_back({devinfo::kHardwareRevision, kPropertyRead, text(hardware)});
  s.characteristics.push_back({devinfo::kFirmwareRevision, kPropertyRead, text(firmware)});
  return s;
}

PeripheralConfig transparentUartReader(const std::string& name, const std::string& address,
                                       bool withVendorCharacteristics) {
  PeripheralConfig c;
  c.address = address;
  c.name = name;
  c.advertisement.localName = name;
  c.advertisement.serviceUuids = {uart::kService};
  c.services.push_back(transparentUartService(withVendorCharacteristics));
  return c;
}

// Missing or wrongly typed texts fall back silently, while numbers outside their range warn. For
// family "dc" without a name the reader is called "dc-reader". Objects that omit the address share
// one default address, so a list with several readers should set it.
PeripheralConfig peripheralConfigFromJson(const nlohmann::json& spec, const std::string& family) {
  std::string name = stringOr(spec, "name", family + "-reader");
  std::string address = stringOr(spec, "address", "5A:00:00:00:00:01");
  bool vendor = family == "sr";
  PeripheralConfig c = transparentUartReader(name, address, vendor);
  if (vendor) {
    // Device Information goes to the front, ahead of the UART service that transparentUartReader()
    // has already added.
    c.services.insert(c.services.begin(),
                      deviceInformationService(kSimModuleManufacturer, kSimModuleModel,
                                               stringOr(spec, "serialNumber", "0001"),
                                               stringOr(spec, "hardwareRevision", kSimModuleModel),
                                               stringOr(spec, "firmwareRevision", "1.00")));
  }
  // An identifier that does not parse leaves the one in the configuration unchanged.
  if (auto id = Uuid::fromString(stringOr(spec, "identifier", ""))) c.identifier = *id;
  // A missing key reaches hexBytes() as an empty text and comes back as an empty value, so the
  // emptiness test is what keeps the default.
  if (auto md = hexBytes(stringOr(spec, "manufacturerData", "")); md && !md->empty())
    c.advertisement.manufacturerData = *md;
  c.rssi = numberOr<int>(spec, "rssi", c.rssi, {-127, 20, true});
  // 23 is the smallest ATT MTU that Bluetooth LE allows, and it leaves 20 bytes for a write
  // without response.
  c.mtu = numberOr<std::size_t>(spec, "mtu", c.mtu, {23, 517, true});
  return c;
}

AccessoryConfig accessoryConfigFromJson(const nlohmann::json& spec) {
  AccessoryConfig c;
  c.name = stringOr(spec, "name", "accessory");
  c.manufacturer = stringOr(spec, "manufacturer", "");
  c.modelNumber = stringOr(spec, "modelNumber", "");
  c.serialNumber = stringOr(spec, "serialNumber", "");
  c.firmwareRevision = stringOr(spec, "firmwareRevision", "");
  c.hardwareRevision = stringOr(spec, "hardwareRevision", "");
  // Entries that are not texts are skipped. An accessory left without protocols still attaches,
  // but SimRadio::openSession() refuses it every session.
  if (auto it = spec.find("protocols"); it != spec.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) c.protocolStrings.push_back(p.get<std::string>());
  c.outputSpace = numberOr<std::size_t>(spec, "outputSpace", c.outputSpace, {0, 16777216, true});
  return c;
}

void registerPeripheralFamily(const std::string& family, PeripheralFactory factory) {
  std::lock_guard lk(gFamiliesMu);
  // Registering a family again replaces its factory, and the new one applies to radios made
  // afterwards.
  peripheralFamilies()[family] = std::move(factory);
}

void registerAccessoryFamily(const std::string& family, AccessoryFactory factory) {
  std::lock_guard lk(gFamiliesMu);
  accessoryFamilies()[family] = std::move(factory);
}

// The accessory entry needs its "kind", because makeRadio() treats an entry without one as a
// Bluetooth LE reader and looks in the other family map.
nlohmann::json defaultDevices() {
  return nlohmann::json::array({
      {{"family", "sr"}, {"name", "SR-Reader-0001"}, {"address", "5A:52:00:00:00:01"}},
      {{"family", "dc"}, {"name", "RUV-U53-0001"}, {"address", "5A:44:00:00:00:01"}},
      {{"family", "dc-accessory"},
       {"kind", "accessory"},
       {"name", "RUV-U53-EA"},
       {"manufacturer", "RUV"},
       {"modelNumber", "RUV-U53"},
       {"serialNumber", "RUV53EA00001"},
       {"firmwareRevision", "1.0"},
       {"hardwareRevision", "1.0"},
       {"protocols", {platform::ea::kDefaultDcReaderProtocol}}},
      {{"family", "serialgatt"}, {"name", "SS-Reader-0001"}, {"address", "5A:53:00:00:00:01"}},
  });
}

std::shared_ptr<SimRadio> makeRadio(const nlohmann::json& devices, platform::RunLoop& loop) {
  auto radio = std::make_shared<SimRadio>(loop);
  if (!devices.is_array()) {
    platform::logWarn("sim radio: the device list is not an array; the radio is empty");
    return radio;
  }
  for (const auto& spec : devices) {
    if (!spec.is_object()) {
      platform::logWarn("sim radio: skipped a device entry that is not an object");
      continue;
    }
    std::string family = stringOr(spec, "family", "");
    std::string kind = stringOr(spec, "kind", "ble");
    // The try block covers one entry, so an exception from a factory or the JSON library costs
    // that device and the loop goes on with the next.
    try {
      if (kind == "accessory") {
        AccessoryFactory factory;
        {
          // The factory is copied out and the lock released before it is called. A factory that
          // registers a family itself would otherwise deadlock on gFamiliesMu.
          std::lock_guard lk(gFamiliesMu);
          auto it = accessoryFamilies().find(family);
          if (it != accessoryFamilies().end()) factory = it->second;
        }
        auto acc = factory ? factory(spec) : std::make_shared<VirtualAccessory>(accessoryConfigFromJson(spec));
        if (acc) radio->attachAccessory(acc);
      } else {
        PeripheralFactory factory;
        {
          std::lock_guard lk(gFamiliesMu);
          auto it = peripheralFamilies().find(family);
          if (it != peripheralFamilies().end()) factory = it->second;
        }
        auto p = factory ? factory(spec)
                         : std::make_shared<VirtualPeripheral>(peripheralConfigFromJson(spec, family));
        // A factory may return null to leave its device out.
        if (p) radio->addPeripheral(p);
      }
    } catch (const std::exception& e) {
      platform::logWarn(std::string("sim radio: skipped a malformed device entry: ") + e.what());
    }
  }
  return radio;
}

std::shared_ptr<SimRadio> installFromSettings(platform::Settings& settings) {
  // The defaults are registered before the first read, so the device list read below is filled in
  // even when the settings file does not name it.
  settings.registerDefault("bluetooth.backend", "sim");
  settings.registerDefault("bluetooth.sim.devices", defaultDevices());
  std::string backend = settings.getString("bluetooth.backend", "sim");
  if (backend != "sim") {
    // Only the simulated radio is built: a value naming any other backend
    // (a real radio) runs with none, and says so.
    if (backend != "none")
      platform::logWarn("sim radio: bluetooth.backend \"" + backend +
                        "\" is not built (only \"sim\" and \"none\"): running with no Bluetooth radio");
    // Both backends are cleared, so that neither centrals nor the accessory manager keep a radio
    // installed earlier.
    platform::ble::setDefaultBackend(nullptr);
    platform::ea::setDefaultBackend(nullptr);
    return nullptr;
  }
  // The radio gets its devices before install() makes it the default, so new users find it already
  // populated.
  auto radio = makeRadio(settings.get("bluetooth.sim.devices"));
  install(radio);
  return radio;
}

}  // namespace sim::radio
