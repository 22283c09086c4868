/*
 * Plays the reader's end of a Bluetooth serial link. Bytes written by the client go through a DC
 * frame decoder, which calls back with the decoded module and function; a card read is then
 * answered after a delay by a timer that sends the prepared notifications. Faults are applied to a
 * correct reply just before it is cut into notifications, except the mid-reply disconnect, which
 * happens while sending. Card, fault, delay and command count are shared under one mutex, so they
 * may be changed while a client is connected. Readers are built from a device object combined with
 * the settings.
 */
#include "sim/serialgatt/serialgatt_reader.h"

#include "SYDIDCardReader/dc_frame.h"
#include "platform/log.h"
#include "records/security_module_response.h"
#include "sim/radio/default_devices.h"

namespace sim::serialgatt {

namespace ble = platform::ble;

namespace {
constexpr std::size_t kNotificationSize = 20;
// Offsets in the 1313-byte reply: data from 14 (reader status), the response from 15.
constexpr std::size_t kResponseAt = 15;

struct FaultName {
  Fault fault;
  const char* text;
};
// Both directions of the text conversion and the warning's list of names come from this table. A
// fault without a row would print as "none", and its text would be reported as unknown.
constexpr FaultName kFaultNames[] = {
    {Fault::None, "none"},          {Fault::NoCard, "noCard"},
    {Fault::Refused, "refused"},    {Fault::Short, "short"},
    {Fault::OverLong, "overLong"},  {Fault::BadCheckByte, "badCheckByte"},
    {Fault::Garbage, "garbage"},    {Fault::DropMidReply, "dropMidReply"},
    {Fault::Silence, "silence"},
};

// Rebuilds a reply's CRC after its data was changed.
void refreshCrc(Bytes& frame) {
  // The length at bytes 9 and 10, low byte first, counts from itself, so the CRC covers the length
  // field too and sits directly behind the counted bytes. The frame must still be whole and start
  // at index 0, so this has to run before anything is cut off or put in front.
  const std::size_t l = frame[9] | (frame[10] << 8);
  const std::uint16_t crc = DCProtocol::CalcCrc16PInDataNInLen(0, frame.data() + 9, static_cast<int>(l));
  frame[9 + l] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[10 + l] = static_cast<std::uint8_t>(crc >> 8);
}

std::vector<Bytes> chunks(const Bytes& bytes) {
  std::vector<Bytes> out;
  // The last piece takes what is left: 1313 bytes give 65 notifications of 20 bytes and one of 13,
  // and the 29-byte no-card reply gives 20 and 9.
  for (std::size_t at = 0; at < bytes.size(); at += kNotificationSize)
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + kNotificationSize)));
  return out;
}
}  // namespace

Fault faultFromText(const std::string& text) {
  for (const auto& f : kFaultNames)
    if (text == f.text) return f.fault;
  return Fault::None;
}

const char* toText(Fault fault) {
  for (const auto& f : kFaultNames)
    if (fault == f.fault) return f.text;
  return "none";
}

SerialGattReader::SerialGattReader(sim::radio::PeripheralConfig config, records::Id2Txt card, Fault fault)
    : VirtualPeripheral(std::move(config)), card_(std::move(card)), fault_(fault) {
  // Decoded commands come back through the private delegate base, a conversion that is possible
  // only inside this class.
  decoder_.setDelegate(this);
}

std::shared_ptr<SerialGattReader> SerialGattReader::make(const std::string& name,
                                                         const std::string& address, Fault fault) {
  return std::make_shared<SerialGattReader>(sim::radio::transparentUartReader(name, address),
                                            defaultCard(), fault);
}

void SerialGattReader::setCard(const records::Id2Txt& card) {
  std::lock_guard lock(stateMu_);
  card_ = card;
}
records::Id2Txt SerialGattReader::card() const {
  std::lock_guard lock(stateMu_);
  return card_;
}
void SerialGattReader::setFault(Fault fault) {
  std::lock_guard lock(stateMu_);
  fault_ = fault;
}
Fault SerialGattReader::fault() const {
  std::lock_guard lock(stateMu_);
  return fault_;
}
void SerialGattReader::setReadDuration(platform::Duration d) {
  std::lock_guard lock(stateMu_);
  readDuration_ = d;
}
int SerialGattReader::readCommands() const {
  std::lock_guard lock(stateMu_);
  return readCommands_;
}

sim::radio::OptionalError SerialGattReader::onWrite(const sim::radio::WriteRequest& request) {
  // The base class sees each write first, whatever the characteristic. Its result is dropped, so a
  // write is reported as accepted even when the bytes hold no known command.
  VirtualPeripheral::onWrite(request);
  if (request.characteristic == ble::uart::kWriteCharacteristic) decoder_.decode(request.value);
  return std::nullopt;
}

void SerialGattReader::dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>&, std::uint8_t module,
                                                       std::uint8_t func, const DCError*) {
  if (module == dc::kModuleIdCard && func == dc::kFuncReaderDecodedRead) {
    answerCardRead();
  } else if (module == dc::kModuleSystem && func == dc::kFuncHandshake) {
    // The handshake is answered at once, without the read delay and untouched by the fault
    // setting. With one data byte the frame is 18 bytes long and fits one notification.
    const Bytes reply = dc::encodeFrame(Bytes{0x00}, 0, module, func);
    notify(ble::uart::kNotifyCharacteristic, reply);
  }
}

std::vector<Bytes> SerialGattReader::replyNotifications() const {
  records::Id2Txt card;
  Fault fault;
  {
    // Card and fault are copied together so that the reply is built from one consistent pair,
    // without holding the lock during the encoding.
    std::lock_guard lock(stateMu_);
    card = card_;
    fault = fault_;
  }
  Bytes reply = cardReadReply(card);
  switch (fault) {
    case Fault::None:
    case Fault::DropMidReply:
      break;
    case Fault::Silence:
      return {};
    case Fault::NoCard:
      reply = noCardReply();
      break;
    case Fault::Refused: {
      // The order matters: the status byte changes first, then the check byte, an XOR over n + 1
      // bytes from response offset 5, and last the frame CRC, which covers both. The client thus
      // gets a well-formed frame and response whose only news is the refusal.
      reply[kResponseAt + 9] = 0x41;  // status 00 00 41 instead of 00 00 90
      const auto n = records::kSecurityModuleCardReadLength;
      reply[kResponseAt + 6 + n] =
          records::xorCheckByte(reply.data() + kResponseAt + 5, static_cast<int>(n) + 1);
      refreshCrc(reply);
      break;
    }
    case Fault::Short:
      // 1013 of the 1313 bytes remain. The length field still announces the full frame, so a
      // client waits for bytes that do not come.
      reply.resize(reply.size() - 300);
      break;
    case Fault::OverLong:
      reply.insert(reply.end(), {0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06});
      break;
    case Fault::BadCheckByte:
      // XOR with a nonzero value is certain to change the byte. With the CRC rebuilt, the frame
      // layer accepts the reply and the error shows up only in the response's own check.
      reply[kResponseAt + 6 + records::kSecurityModuleCardReadLength] ^= 0x5A;
      refreshCrc(reply);
      break;
    case Fault::Garbage:
      // The real frame now starts at index 7 of the first notification, so a client has to search
      // for the frame start.
      reply.insert(reply.begin(), {0x00, 0x13, 0xFF, 0x55, 0x55, 0x7E, 0x04});
      break;
  }
  return chunks(reply);
}

void SerialGattReader::answerCardRead() {
  platform::Duration delay;
  Fault fault;
  {
    // The lock must end with this block: replyNotifications locks the same mutex, which is not
    // recursive. The command is counted here, so it counts even when the fault is silence.
    std::lock_guard lock(stateMu_);
    ++readCommands_;
    delay = readDuration_;
    fault = fault_;
  }
  // The timer must not keep the reader alive, so it holds a weak pointer and does nothing once the
  // reader is gone. The reply is built now, so a setCard during the delay affects the next read,
  // not this one.
  std::weak_ptr<VirtualPeripheral> weak = weak_from_this();
  auto notifications = replyNotifications();
  after(delay, [weak, notifications = std::move(notifications), fault] {
    auto self = weak.lock();
    if (!self) return;
    // A full card reply of 66 notifications stops after 33, that is after 660 bytes, and then the
    // link drops.
    const std::size_t stopAt = fault == Fault::DropMidReply ? notifications.size() / 2 : notifications.size();
    for (std::size_t k = 0; k < stopAt; ++k) self->notify(ble::uart::kNotifyCharacteristic, notifications[k]);
    if (fault == Fault::DropMidReply) self->disconnect();
  });
}

namespace {

// The fault a text names; an unknown or wrong-typed value is warned about and
// gives no fault.
Fault faultSetting(const nlohmann::json& value, const std::string& where) {
  if (value.is_null()) return Fault::None;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // faultFromText gives None both for "none" and for an unknown text, so the name is looked up
    // first to tell the two apart.
    bool known = false;
    for (const auto& f : kFaultNames) known = known || text == f.text;
    if (known) return faultFromText(text);
  }
  std::string names;
  for (const auto& f : kFaultNames) names += std::string(names.empty() ? "" : ", ") + f.text;
  platform::logWarn(where + ": unknown fault " + value.dump() + "; no fault is simulated (faults: " + names + ")");
  return Fault::None;
}

// Warns about settings under "serialgatt.sim." that nothing reads.
void warnUnknownSettings(const platform::Settings& settings) {
  const nlohmann::json all = settings.redactedJson();
  if (!all.is_object()) return;
  const std::string prefix = "serialgatt.sim.";
  for (const auto& [key, value] : all.items()) {
    // rfind with position 0 tests whether the key starts with the prefix. Keys whose value is null
    // count as not set.
    if (key.rfind(prefix, 0) != 0 || value.is_null()) continue;
    if (key != kCardSetting && key != kFaultSetting)
      platform::logWarn("settings: unknown key \"" + key + "\" ignored (simulated Serial-GATT readers read \"" +
                        kCardSetting + "\" and \"" + kFaultSetting + "\")");
  }
}

}  // namespace

std::shared_ptr<SerialGattReader> readerFromSpec(const nlohmann::json& spec, platform::Settings& settings) {
  warnUnknownSettings(settings);
  nlohmann::json card = settings.get(kCardSetting);
  std::string cardWhere = kCardSetting;
  nlohmann::json fault = settings.get(kFaultSetting);
  std::string faultWhere = kFaultSetting;
  if (spec.is_object()) {
    const std::string name = spec.contains("name") ? spec["name"].dump() : std::string("(no name)");
    // The device's card replaces the settings' card as a whole, without merging: a device giving
    // just a name takes its other fields from the default card, not from the settings. The origin
    // text changes along with the value so that warnings point at the right place.
    if (spec.contains("card")) {
      card = spec["card"];
      cardWhere = "serialgatt device " + name + " \"card\"";
    }
    if (spec.contains("fault")) {
      fault = spec["fault"];
      faultWhere = "serialgatt device " + name + " \"fault\"";
    }
  }
  return std::make_shared<SerialGattReader>(sim::radio::peripheralConfigFromJson(spec, "serialgatt"),
                                            cardFromJson(card, cardWhere), faultSetting(fault, faultWhere));
}

void registerSerialGattFamily() {
  // The settings are read when a radio is built, never at registration
  // (which may run before the program has chosen its settings file).
  static const bool registered = [] {
    // The initialiser of a function-local static runs once, even with concurrent callers, so
    // repeated calls do not register the family again.
    sim::radio::registerPeripheralFamily(
        "serialgatt", [](const nlohmann::json& spec) { return readerFromSpec(spec, platform::settings()); });
    return true;
  }();
  (void)registered;
}

}  // namespace sim::serialgatt
