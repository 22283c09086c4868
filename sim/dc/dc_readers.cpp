/*
 * Puts the shared reader core behind two transports, a Bluetooth LE peripheral and an accessory,
 * and registers both with the simulated radio. When the radio builds a device, knobs merges the
 * settings with the device object, and the result sets up the reader, its delay and its SIM card.
 * App writes then go to the core, at once or after the delay, and the core's replies return
 * through callbacks bound to the transport. dcSimCardsReadBack later walks a radio's devices and
 * reports the SIM card of each reader built here.
 */
#include "sim/dc/dc_readers.h"

#include "platform/bluetooth/accessory.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sim/radio/default_devices.h"
#include "sim/serialgatt/card_reply.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kCardDeclared{"dc.sim.card", nullptr};
const platform::SettingDeclaration kFaultDeclared{"dc.sim.fault", "none"};
// One range serves both the declared setting and the device key of the same meaning, so the two
// accept the same values.
constexpr platform::SettingRange kAnswerDelayRange{0, 60000};
const platform::SettingDeclaration kAnswerDelayDeclared{"dc.sim.answerDelayMs", 0, kAnswerDelayRange};
}  // namespace

namespace sim::dc {

using namespace platform::ble;

// Starts from the general transparent-UART reader and changes only the MTU and, on request, the
// characteristics.
sim::radio::PeripheralConfig dcReaderConfig(const std::string& name, const std::string& address,
                                            bool notifyOnly) {
  auto c = sim::radio::transparentUartReader(name, address);
  c.mtu = kDefaultMtu;
  if (notifyOnly) {
    // Only the first service is edited, so the UART service has to come first in the table.
    auto& chars = c.services.front().characteristics;
    // The notify characteristic stays, so an app can still find the service and subscribe but has
    // nothing to write to.
    std::erase_if(chars, [](const sim::radio::CharacteristicDecl& d) { return d.uuid == uart::kWriteCharacteristic; });
  }
  return c;
}

// Both callbacks capture this. That holds because the core is a member and cannot outlive the
// reader, and the base they call into is built before it.
DcBleReader::DcBleReader(sim::radio::PeripheralConfig config, records::Id2Txt card, Fault fault)
    : VirtualPeripheral(std::move(config)),
      core_(std::move(card), fault,
            [this](const Bytes& frame) { notifyInChunks(uart::kNotifyCharacteristic, frame); },
            [this] { disconnect(); }) {}

std::shared_ptr<DcBleReader> DcBleReader::make(const std::string& name, const std::string& address,
                                               Fault fault) {
  return std::make_shared<DcBleReader>(dcReaderConfig(name, address, fault == Fault::NotifyOnly),
                                       sim::serialgatt::defaultCard(), fault);
}

sim::radio::OptionalError DcBleReader::onWrite(const sim::radio::WriteRequest& request) {
  // A write to another characteristic is accepted without error and has no effect on the core.
  if (request.characteristic != uart::kWriteCharacteristic) return std::nullopt;
  // Read once per write, so a delay changed from another thread applies from the next write on and
  // cannot alter this one halfway.
  const platform::Duration delay = answerDelay_;
  if (delay <= platform::Duration::zero()) {
    core_.feed(request.value);
    return std::nullopt;
  }
  // The pending action holds only a weak pointer, so a reader released during the delay is not
  // kept alive and the bytes are dropped. The value is copied because the request is a reference
  // that may be gone by then.
  std::weak_ptr<VirtualPeripheral> self = weak_from_this();
  after(delay, [self, value = request.value] {
    if (auto p = self.lock()) static_cast<DcBleReader&>(*p).core_.feed(value);
  });
  return std::nullopt;
}

namespace {
// Applied to the configuration before the base class is constructed, so the accessory has closed
// streams from the beginning.
sim::radio::AccessoryConfig withFault(sim::radio::AccessoryConfig c, Fault fault) {
  if (fault == Fault::NeverOpen) c.streamsOpen = false;
  return c;
}
}  // namespace

// The same core as over Bluetooth LE, but a dropped link appears to the app as a stream error
// instead of a disconnect.
DcAccessoryReader::DcAccessoryReader(sim::radio::AccessoryConfig config, records::Id2Txt card, Fault fault)
    : VirtualAccessory(withFault(std::move(config), fault)),
      core_(std::move(card), fault, [this](const Bytes& frame) { send(frame); },
            [this] { failStreams(makeError(kErrorPeripheralDisconnected, "The accessory went away")); }) {}

std::shared_ptr<DcAccessoryReader> DcAccessoryReader::make(const std::string& name, const std::string& serial,
                                                           Fault fault) {
  sim::radio::AccessoryConfig c;
  c.name = name;
  c.manufacturer = "RUV";
  c.modelNumber = "RUV-U53";
  c.serialNumber = serial;
  c.firmwareRevision = "1.0";
  c.hardwareRevision = "1.0";
  const auto declared = platform::ea::supportedExternalAccessoryProtocols();
  // When the application declares no protocols the list stays empty, since back() on an empty list
  // would be undefined.
  if (!declared.empty()) c.protocolStrings = {declared.back()};
  return std::make_shared<DcAccessoryReader>(c, sim::serialgatt::defaultCard(), fault);
}

void DcAccessoryReader::onBytesFromApp(const std::vector<std::uint8_t>& bytes) {
  const platform::Duration delay = answerDelay_;
  if (delay <= platform::Duration::zero()) {
    core_.feed(bytes);
    return;
  }
  // As with the LE reader, a delayed write does not extend the accessory's life; the lambda owns
  // its copy of the bytes.
  std::weak_ptr<VirtualAccessory> self = weak_from_this();
  after(delay, [self, bytes] {
    if (auto p = self.lock()) static_cast<DcAccessoryReader&>(*p).core_.feed(bytes);
  });
}

namespace {
// The choices for one device after settings and device object have been merged.
struct Knobs {
  records::Id2Txt card;
  Fault fault;
  platform::Duration answerDelay;
  nlohmann::json simCard;  // the device object's "simCard", over "dc.sim.simCard"
};
// Settings are read first and then overridden key by key, so a device object that names only
// "fault" keeps the card and delay from the settings. A spec that is not an object changes
// nothing.
Knobs knobs(const nlohmann::json& spec) {
  auto& settings = platform::settings();
  nlohmann::json card = settings.get("dc.sim.card");
  std::string fault = settings.getString("dc.sim.fault", "none");
  double delayMs = settings.getDouble("dc.sim.answerDelayMs", 0);
  if (spec.is_object()) {
    // The device's card replaces the configured one as a whole; fields it leaves out are not
    // filled in from "dc.sim.card".
    if (spec.contains("card")) card = spec["card"];
    // A fault that is not a string is passed over and the setting stands, while an unknown string
    // goes on to faultFromText, which logs it and gives None.
    if (spec.contains("fault") && spec["fault"].is_string()) fault = spec["fault"].get<std::string>();
    if (spec.contains("answerDelayMs")) {
      const auto& v = spec["answerDelayMs"];
      // A value of 70000 lies outside 0 to 60000, so it is reported and the delay from the
      // settings stays in force.
      if (kAnswerDelayRange.contains(v))
        delayMs = v.get<double>();
      else
        settings.warnOnce("sim DC reader: device key \"answerDelayMs\" is " + v.dump() + ", not " +
                          kAnswerDelayRange.describe() + "; \"dc.sim.answerDelayMs\" applies");
    }
  }
  // Null when the device object has no "simCard" key.
  nlohmann::json simCard = spec.is_object() && spec.contains("simCard") ? spec["simCard"] : nlohmann::json();
  // The delay changes from milliseconds to seconds here: 250 becomes 0.25.
  return {sim::serialgatt::cardFromJson(card), faultFromText(fault), platform::secondsF(delayMs / 1000.0),
          std::move(simCard)};
}
}  // namespace

void registerDcFamilies() {
  // The settings are read when a radio is built, never at registration.
  static const bool registered = [] {
    sim::radio::registerPeripheralFamily("dc", [](const nlohmann::json& spec) {
      const Knobs k = knobs(spec);
      auto config = sim::radio::peripheralConfigFromJson(spec, "dc");
      auto dc = dcReaderConfig(config.name.value_or("dc-reader"), config.address, k.fault == Fault::NotifyOnly);
      // Only the service table is taken from the DC configuration; the name, address and other
      // values from the device object remain.
      config.services = dc.services;
      // The DC default replaces the general one unless the device object names an MTU itself.
      if (!(spec.is_object() && spec.contains("mtu"))) config.mtu = kDefaultMtu;
      auto reader = std::make_shared<DcBleReader>(config, k.card, k.fault);
      reader->setAnswerDelay(k.answerDelay);
      reader->core().simCard().applyJson(k.simCard, "simCard of \"" + config.name.value_or("dc-reader") + "\"");
      return reader;
    });
    sim::radio::registerAccessoryFamily("dc-accessory", [](const nlohmann::json& spec) {
      const Knobs k = knobs(spec);
      auto config = sim::radio::accessoryConfigFromJson(spec);
      // The fallback applies only when the device object brought no protocols of its own.
      if (config.protocolStrings.empty()) {
        const auto declared = platform::ea::supportedExternalAccessoryProtocols();
        if (!declared.empty()) config.protocolStrings = {declared.back()};
      }
      auto reader = std::make_shared<DcAccessoryReader>(config, k.card, k.fault);
      reader->setAnswerDelay(k.answerDelay);
      reader->core().simCard().applyJson(k.simCard, "simCard of \"" + config.name + "\"");
      return reader;
    });
    return true;
  }();
  (void)registered;
}

nlohmann::ordered_json dcSimCardsReadBack(const sim::radio::SimRadio& radio) {
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  auto add = [&](const std::string& name, const std::string& id, DcReaderCore& core) {
    const SimCardState s = core.simCard().state();
    cards.push_back({{"name", name},
                     {"id", id},
                     {"iccid", s.iccid},
                     {"issued", s.issued},
                     {"imsi", s.imsi},
                     {"smsCentre", s.smsCentre},
                     {"commands", core.simCard().commandsReceived()}});
  };
  // The cast filters the radio's devices: peripherals of other families give null and are left
  // out.
  for (const auto& p : radio.peripherals())
    if (auto r = std::dynamic_pointer_cast<DcBleReader>(p)) add(r->name().value_or(""), r->identifierString(), r->core());
  for (const auto& a : radio.accessories())
    if (auto r = std::dynamic_pointer_cast<DcAccessoryReader>(a)) add(r->config().name, r->config().serialNumber, r->core());
  // The key is present even when the radio has no DC reader; its value is then an empty array.
  return {{"dcSimCards", cards}};
}

}  // namespace sim::dc
