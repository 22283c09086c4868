/*
 * Answers the page's calls for listing, connecting and serial text on top of one BLE object,
 * created in onPluginStart, which the other methods need. Answers that depend on a scan are sent
 * from main run loop timers made by after(), while link events and received bytes arrive through
 * the delegate methods. Connect state is the trio of callback id, waiting flag and look-up timer,
 * which must change together. Text goes into buffer_, which the delimiter subscription, read,
 * readUntil and clear all consume, so text taken by one is gone for the others.
 */
#include "plugins/vel_bluetooth_serial.h"

#include <utility>

#include "platform/log.h"
#include "records/text.h"

ZIZAR_BRIDGE_PLUGIN(VELBluetoothSerial, {"list", &VELBluetoothSerial::list},
                    {"list_v2", &VELBluetoothSerial::list_v2}, {"isEnabled", &VELBluetoothSerial::isEnabled},
                    {"connect", &VELBluetoothSerial::connect}, {"disconnect", &VELBluetoothSerial::disconnect},
                    {"isConnected", &VELBluetoothSerial::isConnected}, {"write", &VELBluetoothSerial::write},
                    {"subscribe", &VELBluetoothSerial::subscribe},
                    {"unsubscribe", &VELBluetoothSerial::unsubscribe},
                    {"subscribeRaw", &VELBluetoothSerial::subscribeRaw},
                    {"unsubscribeRaw", &VELBluetoothSerial::unsubscribeRaw},
                    {"read", &VELBluetoothSerial::read}, {"readUntil", &VELBluetoothSerial::readUntil},
                    {"available", &VELBluetoothSerial::available}, {"clear", &VELBluetoothSerial::clear},
                    {"readRSSI", &VELBluetoothSerial::readRSSI})

namespace ble = platform::ble;
using bridge::BridgeResult;

namespace {
// Characters as the page counts them (UTF-16 code units).
std::size_t utf16Length(const std::string& s) { return records::utf8ToUtf16le(s).size() / 2; }
// Clamps to the text's end, so a count past it returns the whole string. Units are doubled because
// the converted bytes hold two per unit.
std::string utf16Prefix(const std::string& s, std::size_t units) {
  const records::Bytes u = records::utf8ToUtf16le(s);
  return records::utf16leToUtf8(records::ByteSpan(u).first(std::min(units * 2, u.size())));
}
std::string utf16Suffix(const std::string& s, std::size_t fromUnit) {
  const records::Bytes u = records::utf8ToUtf16le(s);
  return records::utf16leToUtf8(records::ByteSpan(u).subspan(std::min(fromUnit * 2, u.size())));
}
// Checks the sequence structure only: each lead byte must be followed by its full number of
// continuation bytes within n. Empty input counts as valid.
bool isValidUtf8(const std::uint8_t* d, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = d[i];
    // The lead byte's top bits give the length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A
    // stray continuation byte such as 0x80 matches no pattern and gives 0, which is rejected.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((d[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}
}  // namespace

VELBluetoothSerial::VELBluetoothSerial() = default;

// Pending timers and the BLE object both hold a way back to this plugin, so both are cut off
// before the members go away.
VELBluetoothSerial::~VELBluetoothSerial() {
  *alive_ = false;
  for (auto id : timers_) platform::RunLoop::main().cancelTimer(id);
  if (bleShield_) bleShield_->setDelegate(nullptr);
}

void VELBluetoothSerial::onPluginStart() {
  bridge::BridgePlugin::onPluginStart();
  bleShield_ = std::make_unique<BLE>();
  bleShield_->controlSetup();
  bleShield_->setDelegate(this);
  buffer_.clear();
}

// Runs fn once the delay has passed unless the plugin is gone by then. Callers may therefore
// capture this in fn. The returned id lets connect cancel its look-up.
platform::TimerId VELBluetoothSerial::after(double seconds, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  auto& loop = platform::RunLoop::main();
  // Ids the loop no longer knows are dropped here, so timers_ does not grow with each call the
  // page makes.
  std::erase_if(timers_, [&](platform::TimerId id) { return !loop.hasTimer(id); });
  timers_.push_back(loop.addTimer(platform::secondsF(seconds), [alive, fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) fn();
  }));
  return timers_.back();
}

// With a live link this only starts closing it: no scan begins and the peripheral list stays as it
// was. Otherwise the old list is dropped and a new scan starts.
void VELBluetoothSerial::scanForBLEPeripherals(int seconds) {
  const auto active = bleShield_->activePeripheral();
  if (active && active->state() == ble::PeripheralState::Connected) {
    bleShield_->CM()->cancelPeripheralConnection(active);
    return;
  }
  bleShield_->dropPeripherals();
  bleShield_->findBLEPeripherals(seconds);
}

// The identifier is repeated under three keys and also stands in for a missing name. The "rssi"
// key is left out when no advertisement value was recorded, so the page must treat it as optional.
nlohmann::json VELBluetoothSerial::getPeripheralList() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : bleShield_->peripherals()) {
    const std::string id = p->identifierString();
    nlohmann::json entry = {{"uuid", id}, {"id", id}, {"address", id}};
    const auto name = p->name();
    entry["name"] = name ? *name : id;
    if (const auto rssi = bleShield_->extension(p).btsAdvertisementRSSI) entry["rssi"] = *rssi;
    list.push_back(std::move(entry));
  }
  return list;
}

// ---- Device list ----

void VELBluetoothSerial::list(const bridge::BridgeCommand& command) {
  scanForBLEPeripherals(5);
  const std::string id = command.callbackId();
  // The wait equals the scan time, so the answer holds what was found during the scan. The id is
  // copied because the command is only a reference.
  after(5.0, [this, id] { sendResult(BridgeResult::ok(getPeripheralList()), id); });
}

void VELBluetoothSerial::list_v2(const bridge::BridgeCommand& command) {
  const nlohmann::json current = getPeripheralList();
  const std::string id = command.callbackId();
  // An absent or non-text argument yields an empty optional, which never equals "forceRefresh", so
  // a filled list is then answered from what is known after 0.1 s instead of 10 s.
  if (current.empty() || command.stringArgument(0) == std::optional<std::string>("forceRefresh")) {
    scanForBLEPeripherals(10);
    after(10.0, [this, id] { sendResult(BridgeResult::ok(getPeripheralList()), id); });
  } else {
    after(0.1, [this, id] { sendResult(BridgeResult::ok(getPeripheralList()), id); });
  }
}

// When the radio is not powered on, the error carries the central state as a number, not a
// message.
void VELBluetoothSerial::isEnabled(const bridge::BridgeCommand& command) {
  const std::string id = command.callbackId();
  after(0.2, [this, id] {
    const auto state = bleShield_->CM()->state();
    if (state == ble::CentralState::PoweredOn) {
      sendResult(BridgeResult::ok(), id);
    } else {
      sendResult(BridgeResult::error(static_cast<int>(state)), id);
    }
  });
}

// ---- Connection ----

void VELBluetoothSerial::connect(const bridge::BridgeCommand& command) {
  // Must come first: it settles the earlier call while connectCallbackId_ still belongs to it,
  // before the id is overwritten below.
  endWaitingConnect();
  const std::optional<std::string> uuid = command.stringArgument(0);
  // Missing, null and "" all mean that any device will do.
  const bool anyDevice = command.isAbsentOrNull(0) || (uuid && uuid->empty());
  if (anyDevice) {
    scanForBLEPeripherals(6);
    // Looks after 3 s of a 6 s scan, so the first device found is taken without waiting for the
    // scan to finish.
    connectLookup_ = after(3.0, [this] { connectToFirstDevice(); });
  } else {
    // A non-text identifier is looked up as the page would show it.
    const std::string text = uuid ? *uuid : command.describeArgument(0);
    // A known list is searched without a new scan, which would drop its entries; only an empty one
    // costs the 6 s wait.
    if (bleShield_->peripherals().empty()) {
      scanForBLEPeripherals(6);
      connectLookup_ = after(6.0, [this, text] { connectToUUID(text); });
    } else {
      connectLookup_ = after(0.0, [this, text] { connectToUUID(text); });
    }
  }
  connectCallbackId_ = command.callbackId();
  connectWaiting_ = true;
}

// Cancels the look-up and answers a connect still waiting. One that was already answered keeps its
// callback id, since a later drop is reported to it.
void VELBluetoothSerial::endWaitingConnect() {
  if (connectLookup_) platform::RunLoop::main().cancelTimer(connectLookup_);
  connectLookup_ = 0;
  if (!connectWaiting_) return;
  connectWaiting_ = false;
  sendResult(BridgeResult::error("Disconnected"), connectCallbackId_);
  connectCallbackId_.clear();
}

// The connect call's last answer: it is forgotten, so a later drop is not answered to it.
void VELBluetoothSerial::failConnect(const std::string& message) {
  // The id is taken out of the member before sending, so bleDidDisconnect finds it empty and stays
  // silent.
  const std::string id = std::exchange(connectCallbackId_, std::string());
  connectWaiting_ = false;
  sendResult(BridgeResult::error(message), id);
}

void VELBluetoothSerial::connectToFirstDevice() {
  // The timer has fired, so its id is forgotten and endWaitingConnect will not cancel it again.
  connectLookup_ = 0;
  const auto& list = bleShield_->peripherals();
  if (list.empty()) {
    failConnect("Did not find any BLE peripherals");
    return;
  }
  bleShield_->connectPeripheral(list.front());
}

void VELBluetoothSerial::connectToUUID(const std::string& uuid) {
  connectLookup_ = 0;
  for (const auto& p : bleShield_->peripherals()) {
    if (p->identifierString() == uuid) {
      bleShield_->connectPeripheral(p);
      return;
    }
  }
  // Reached only when no identifier matched exactly; on a match the answer comes later from
  // bleDidConnect or bleDidDisconnect.
  failConnect("Could not find peripheral " + uuid + ".");
}

void VELBluetoothSerial::disconnect(const bridge::BridgeCommand& command) {
  endWaitingConnect();
  // Also forgets a connect that had succeeded, so closing the link below sends it no
  // "Disconnected".
  connectCallbackId_.clear();
  const auto active = bleShield_->activePeripheral();
  if (active && active->state() == ble::PeripheralState::Connected)
    bleShield_->CM()->cancelPeripheralConnection(active);
  sendResult(BridgeResult::ok(), command.callbackId());
}

void VELBluetoothSerial::isConnected(const bridge::BridgeCommand& command) {
  if (bleShield_->isConnected()) {
    sendResult(BridgeResult::ok(), command.callbackId());
  } else {
    sendResult(BridgeResult::error("Not connected"), command.callbackId());
  }
}

void VELBluetoothSerial::bleDidConnect() {
  // An empty id means that the connect has failed or was ended by disconnect, so nobody is left to
  // tell.
  if (connectCallbackId_.empty()) return;
  connectWaiting_ = false;
  // The callback is kept open because bleDidDisconnect uses the same id to report the drop.
  sendResult(BridgeResult::ok().setKeepCallback(true), connectCallbackId_);
}

void VELBluetoothSerial::bleDidDisconnect() {
  if (connectCallbackId_.empty()) return;
  connectWaiting_ = false;
  sendResult(BridgeResult::error("Disconnected"), connectCallbackId_);
  connectCallbackId_.clear();
}

// ---- Serial ----

void VELBluetoothSerial::write(const bridge::BridgeCommand& command) {
  const nlohmann::json* data = command.argument(0);
  if (data == nullptr || data->is_null()) {
    sendResult(BridgeResult::error("data was null"), command.callbackId());
    return;
  }
  // Text is sent as its UTF-8 bytes, an array as one byte per integer element, and other values as
  // their described text.
  std::vector<std::uint8_t> bytes;
  if (data->is_string()) {
    const std::string s = data->get<std::string>();
    bytes.assign(s.begin(), s.end());
  } else if (data->is_array()) {
    for (const auto& v : *data)
      if (v.is_number_integer()) bytes.push_back(static_cast<std::uint8_t>(v.get<int>()));
  } else {
    const std::string s = command.describeArgument(0);
    bytes.assign(s.begin(), s.end());
  }
  bleShield_->write(bytes);
  sendResult(BridgeResult::ok(), command.callbackId());
}

// Success sends nothing at once; the id is kept and answered with each chunk. A new subscription
// replaces the former delimiter and id.
void VELBluetoothSerial::subscribe(const bridge::BridgeCommand& command) {
  const std::optional<std::string> delimiter = command.stringArgument(0);
  if (!delimiter) {
    sendResult(BridgeResult::error("delimiter was null"), command.callbackId());
    return;
  }
  delimiter_ = *delimiter;
  subscribeCallbackId_ = command.callbackId();
}

void VELBluetoothSerial::unsubscribe(const bridge::BridgeCommand& command) {
  delimiter_.clear();
  subscribeCallbackId_.clear();
  sendResult(BridgeResult::ok(), command.callbackId());
}

void VELBluetoothSerial::subscribeRaw(const bridge::BridgeCommand& command) {
  subscribeBytesCallbackId_ = command.callbackId();
}

void VELBluetoothSerial::unsubscribeRaw(const bridge::BridgeCommand& command) {
  subscribeBytesCallbackId_.clear();
  sendResult(BridgeResult::ok(), command.callbackId());
}

void VELBluetoothSerial::read(const bridge::BridgeCommand& command) {
  // The buffered text except its last character; what is returned is removed.
  const std::size_t n = utf16Length(buffer_);
  std::string out;
  if (n > 0) {
    // With "abc" buffered, n is 3: "ab" is returned and "c" stays.
    out = utf16Prefix(buffer_, n - 1);
    buffer_ = utf16Suffix(buffer_, n - 1);
  }
  sendResult(BridgeResult::ok(out), command.callbackId());
}

// Returns text up to and including the delimiter: "ab;cd" with ";" gives "ab;" and leaves "cd".
// Without a match the answer is "" and the buffer is untouched.
void VELBluetoothSerial::readUntil(const bridge::BridgeCommand& command) {
  const std::optional<std::string> delimiter = command.stringArgument(0);
  std::string out;
  if (delimiter && !delimiter->empty()) {
    const auto at = buffer_.find(*delimiter);
    if (at != std::string::npos) {
      out = buffer_.substr(0, at + delimiter->size());
      buffer_.erase(0, at + delimiter->size());
    }
  }
  sendResult(BridgeResult::ok(out), command.callbackId());
}

void VELBluetoothSerial::available(const bridge::BridgeCommand& command) {
  sendResult(BridgeResult::ok(static_cast<int>(utf16Length(buffer_))), command.callbackId());
}

void VELBluetoothSerial::clear(const bridge::BridgeCommand&) {
  const std::size_t n = utf16Length(buffer_);
  if (n > 1) buffer_ = utf16Suffix(buffer_, n - 1);
}

void VELBluetoothSerial::readRSSI(const bridge::BridgeCommand& command) {
  rssiCallbackId_ = command.callbackId();
  bleShield_->readRSSI();
}

void VELBluetoothSerial::bleDidUpdateRSSI(int rssi) {
  // The callback stays open, so further updates reach the most recent readRSSI caller.
  sendResult(BridgeResult::ok(rssi).setKeepCallback(true), rssiCallbackId_);
}

void VELBluetoothSerial::bleDidReceiveDataLength(const std::uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  const auto n = static_cast<std::size_t>(length);
  if (isValidUtf8(data, n)) {
    // A packet that would pass the bound is dropped whole, never cut: with 65530 bytes held, 10
    // more are refused. The raw subscriber below still gets it.
    if (buffer_.size() + n > kMaxBuffer) {
      platform::logWarn("VELBluetoothSerial: serial buffer full, data dropped");
    } else {
      buffer_.append(reinterpret_cast<const char*>(data), n);
      sendDataToSubscriber();
    }
  } else {
    platform::logInfo("VELBluetoothSerial: received data that is not UTF-8 text");
  }
  if (!subscribeBytesCallbackId_.empty()) {
    sendResult(BridgeResult::ok(nlohmann::json(std::vector<std::uint8_t>(data, data + n))).setKeepCallback(true),
               subscribeBytesCallbackId_);
  }
}

void VELBluetoothSerial::sendDataToSubscriber() {
  // The empty delimiter must be stopped here: it would be found at 0 and erase nothing, so the
  // loop would never end.
  if (subscribeCallbackId_.empty() || delimiter_.empty()) return;
  for (auto at = buffer_.find(delimiter_); at != std::string::npos; at = buffer_.find(delimiter_)) {
    const std::string chunk = buffer_.substr(0, at + delimiter_.size());
    // Removed before sending, so each chunk goes out once. "a;b;c" with ";" sends "a;" and "b;",
    // and "c" waits for more data.
    buffer_.erase(0, at + delimiter_.size());
    sendResult(BridgeResult::ok(chunk).setKeepCallback(true), subscribeCallbackId_);
  }
}
