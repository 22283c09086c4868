/*
 * Plays a BLE serial module in front of an SR reader, with its link timing, credits and faults.
 * onWrite() queues the phone's data; timed connection events take packets from the queue, return
 * credits and hand finished writes to the reader behind the module, which answers through reply().
 * Vendor commands arrive on a characteristic of their own and are answered by events on it. mu_
 * guards the state, and the reader is called and notifications are sent after it is released.
 * epoch_ rises at each connect, disconnect and restart, so that a connection event scheduled
 * earlier does nothing.
 */
#include "sim/sr/sr_module.h"

#include <algorithm>
#include <set>

#include "platform/log.h"
#include "sim/radio/default_devices.h"
#include "platform/settings.h"

namespace {
// The module checks its own knobs (and warns about unknown ones) when a
// device is made.
const platform::SettingPrefixDeclaration kKnobsDeclared{"sim.sr."};
}  // namespace

namespace sim::sr {

using platform::ble::kPropertyNotify;
using platform::ble::kPropertyRead;
using platform::ble::kPropertyWrite;
using platform::ble::kPropertyWriteWithoutResponse;
using sim::radio::CharacteristicDecl;
using sim::radio::OptionalError;
using sim::radio::PeripheralConfig;
using sim::radio::ServiceDecl;
using sim::radio::Uuid;
using sim::radio::WriteRequest;
namespace uart = platform::ble::uart;
namespace devinfo = platform::ble::devinfo;

namespace {

constexpr const char* kPrefix = "sim.sr.";
constexpr std::size_t kViolationLimit = 256;
constexpr std::size_t kVendorLogLimit = 256;
// The connection-parameter record a module starts with.
Bytes initialConnectionParameter() { return {0x00, 0x08, 0x00, 0x10, 0x00, 0x00, 0x00, 0x32, 0x00}; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One knob: the device object's value, else the setting's (default and
// range registered). Each problem is warned about once.
class Knobs {
 public:
  Knobs(const nlohmann::json& spec, platform::Settings& settings) : spec_(spec), settings_(settings) {}

  // Asking for a key also registers its default and makes it known to warnUnknown(). A device
  // value out of range is not clamped: with "mtu" 600 on the device the setting applies, 185
  // unless it was changed.
  template <class T>
  T get(const std::string& key, T fallback, std::optional<platform::SettingRange> range = std::nullopt) {
    known_.insert(key);
    const std::string setting = kPrefix + key;
    if (range)
      settings_.registerDefault(setting, fallback, *range);
    else
      settings_.registerDefault(setting, fallback);
    if (spec_.is_object() && spec_.contains(key)) {
      const nlohmann::json& v = spec_.at(key);
      if (auto r = as<T>(v); r && (!range || range->contains(v))) return *r;
      settings_.warnOnce("sim sr: device key \"" + key + "\" is " + v.dump() + ", not " +
                         (range ? range->describe() : std::string("of its setting's type")) + "; \"" + setting +
                         "\" applies");
    }
    // checked() gives the default, after one warning, for a value of another
    // type or out of range.
    if (auto r = as<T>(settings_.checked(setting))) return *r;
    return fallback;
  }

  // Must run after the last get(): only keys already asked for count as known, and one read later
  // would be reported as unknown.
  void warnUnknown() const {
    // Besides the radio's keys, those the reader behind the module reads
    // (engine_reader.h): its identity card, its SIM card, its behaviour.
    static const std::set<std::string> common = {"family", "kind",     "name", "address", "identifier",
                                                 "manufacturerData", "rssi", "card", "simCard", "reader"};
    nlohmann::json all = settings_.redactedJson();
    if (all.is_object())
      for (auto it = all.begin(); it != all.end(); ++it)
        if (it.key().rfind(kPrefix, 0) == 0 && !known_.count(it.key().substr(std::string(kPrefix).size())))
          settings_.warnOnce("sim sr: unknown setting \"" + it.key() + "\" ignored");
    if (!spec_.is_object()) return;
    for (auto it = spec_.begin(); it != spec_.end(); ++it)
      if (!known_.count(it.key()) && !common.count(it.key()))
        settings_.warnOnce("sim sr: unknown device key \"" + it.key() + "\" ignored");
  }

 private:
  // Converts nothing: an integer knob refuses 4.0 and "4", while a floating-point knob also takes
  // the integer 30.
  template <class T>
  static std::optional<T> as(const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) return v.get<std::string>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_number()) return v.get<T>();
    } else {
      if (v.is_number_integer()) return v.get<T>();
    }
    return std::nullopt;
  }

  const nlohmann::json& spec_;
  platform::Settings& settings_;
  std::set<std::string> known_;
};

PeripheralConfig configFor(const ModuleSettings& s) {
  PeripheralConfig c;
  c.address = s.address;
  c.name = s.name;
  c.advertisement.localName = s.name;
  c.advertisement.serviceUuids = {uart::kService};
  c.mtu = s.mtu;
  ServiceDecl info{devinfo::kService, {}};
  info.characteristics = {
      {devinfo::kManufacturerName, kPropertyRead, text(s.manufacturer)},
      {devinfo::kModelNumber, kPropertyRead, text(s.modelNumber)},
      {devinfo::kSerialNumber, kPropertyRead, text(s.serialNumber)},
      {devinfo::kHardwareRevision, kPropertyRead, text(s.hardwareRevision)},
      {devinfo::kFirmwareRevision, kPropertyRead, text(s.firmwareRevision)},
      {devinfo::kSoftwareRevision, kPropertyRead, text(s.softwareRevision)},
      {devinfo::kSystemId, kPropertyRead, Bytes{0x01, 0x52, 0x53, 0x00, 0x00, 0x5A, 0x52, 0x01}},
      {devinfo::kCertificationData, kPropertyRead, Bytes{0xFE, 0x00}},
  };
  ServiceDecl service{uart::kService, {}};
  service.characteristics.push_back({uart::kNotifyCharacteristic, kPropertyNotify, {}});
  service.characteristics.push_back(
      {uart::kWriteCharacteristic, kPropertyWrite | kPropertyWriteWithoutResponse, {}});
  service.characteristics.push_back(
      {uart::kConnectionParameterCharacteristic, kPropertyRead | kPropertyWrite, initialConnectionParameter()});
  // Without this characteristic a phone has nowhere to send vendor commands, so it cannot ask for
  // credits with 0x24.
  if (!s.noAirPatch)
    service.characteristics.push_back({uart::kAirPatchCharacteristic, kPropertyWrite | kPropertyNotify, {}});
  c.services = {info, service};
  return c;
}

}  // namespace

ModuleSettings moduleSettingsFromJson(const nlohmann::json& spec, platform::Settings& settings) {
  ModuleSettings s;
  Knobs k(spec, settings);
  if (spec.is_object()) {
    // The name and address do not go through Knobs: no setting stands behind them, and a value
    // that is not a string is passed over without a warning.
    if (auto it = spec.find("name"); it != spec.end() && it->is_string()) s.name = it->get<std::string>();
    if (auto it = spec.find("address"); it != spec.end() && it->is_string()) s.address = it->get<std::string>();
  }
  // Values inside the ranges that simulate a fault (no credits, a small MTU)
  // are kept; values outside are warned about and the default applies.
  using platform::SettingRange;
  // The ranges also matter to the arithmetic further down: an MTU of at least 23 keeps the divisor
  // mtu - 3 at 20 or more, and up to 255 credits fit the one byte that reports them.
  s.mtu = static_cast<std::size_t>(k.get<std::int64_t>("mtu", 185, SettingRange{23, 517, true}));
  s.credits = static_cast<unsigned>(k.get<std::int64_t>("credits", 8, SettingRange{0, 255, true}));
  s.connectionInterval = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double, std::milli>(
      k.get<double>("connectionIntervalMs", 7.5, SettingRange{7.5, 4000})));
  // Must not be zero: onWrite() divides by it, and event() would take nothing and schedule itself
  // again without end.
  s.packetsPerEvent = static_cast<unsigned>(k.get<std::int64_t>("packetsPerEvent", 4, SettingRange{1, 64, true}));
  s.manufacturer = k.get<std::string>("manufacturer", s.manufacturer);
  s.modelNumber = k.get<std::string>("modelNumber", s.modelNumber);
  s.serialNumber = k.get<std::string>("serialNumber", s.serialNumber);
  s.hardwareRevision = k.get<std::string>("hardwareRevision", s.hardwareRevision);
  s.firmwareRevision = k.get<std::string>("firmwareRevision", s.firmwareRevision);
  s.softwareRevision = k.get<std::string>("softwareRevision", s.softwareRevision);
  s.memoryValue = static_cast<std::uint16_t>(k.get<std::int64_t>("memoryValue", 0x0017, SettingRange{0, 65535, true}));
  s.connectionParameterBusyReads =
      static_cast<int>(k.get<std::int64_t>("connectionParameterBusyReads", 1, SettingRange{0, 1000, true}));
  s.noAirPatch = k.get<bool>("noAirPatch", false);
  s.silent = k.get<bool>("silent", false);
  // An unknown word is warned about and leaves the drop off; the empty string means no drop
  // without a warning.
  std::string drop = k.get<std::string>("dropAt", "");
  s.dropAt = drop == "discovery" ? DropAt::Discovery : drop == "burst" ? DropAt::Burst : DropAt::None;
  if (!drop.empty() && s.dropAt == DropAt::None) settings.warnOnce("sim sr: unknown dropAt \"" + drop + "\"");
  s.dropAfterBytes =
      static_cast<std::uint64_t>(k.get<std::int64_t>("dropAfterBytes", 0, SettingRange{0, 4294967295.0, true}));
  std::string garble = k.get<std::string>("garble", "");
  s.garble = garble == "status" ? Garble::Status
             : garble == "code"  ? Garble::Code
             : garble == "short" ? Garble::Short
             : garble == "long"  ? Garble::Long
                                 : Garble::None;
  if (!garble.empty() && s.garble == Garble::None) settings.warnOnce("sim sr: unknown garble \"" + garble + "\"");
  s.zeroCredits = k.get<bool>("zeroCredits", false);
  s.refuseCredits = k.get<bool>("refuseCredits", false);
  s.starveCredits = k.get<bool>("starveCredits", false);
  s.writeErrors = static_cast<int>(k.get<std::int64_t>("writeErrors", 0, SettingRange{0, 1000000, true}));
  s.eventsBeforeResponse = k.get<bool>("eventsBeforeResponse", false);
  s.expectSequence = k.get<bool>("expectSequence", false);
  k.warnUnknown();
  return s;
}

// ---- The module ------------------------------------------------------------------------------

SrModule::SrModule(ModuleSettings settings)
    : VirtualPeripheral(configFor(settings)),
      settings_(std::move(settings)),
      reader_(std::make_shared<ScriptedResponder>()) {
  {
    std::lock_guard lk(mu_);
    initialiseLocked();
  }
  if (settings_.eventsBeforeResponse) setNotifyBeforeWriteResponse(true);
  // Set here alone. The burst drop is kept in dropAfterBytes_ instead, which initialiseLocked()
  // sets again on a restart.
  if (settings_.dropAt == DropAt::Discovery) dropAt(sim::radio::Step::DiscoverCharacteristics);
}

// Puts the module's own state back to its settings; the caller holds mu_. The radio's side (name,
// advertisement, response delay) and the reader are left to restart().
void SrModule::initialiseLocked() {
  ++epoch_;  // a link's pending connection event finds another epoch and ends
  connectedAt_ = platform::clock().now();
  queue_.clear();
  ticking_ = false;
  creditsHeld_ = 0;
  creditMode_ = false;
  garble_ = settings_.garble;
  zeroCredits_ = settings_.zeroCredits;
  starveCredits_ = settings_.starveCredits;
  silent_ = settings_.silent;
  writeErrors_ = settings_.writeErrors;
  // Zero means "off" to event(), so a burst drop without a byte count becomes 1: the link goes at
  // the first event that completes a write with data.
  dropAfterBytes_ = settings_.dropAt == DropAt::Burst ? std::max<std::uint64_t>(1, settings_.dropAfterBytes) : 0;
  // Replaces the whole map, so values a phone wrote with command 0x09 are forgotten.
  memory_ = {{0xD97E, settings_.memoryValue}, {0x4833, settings_.memoryValue}};
  busyReadsLeft_ = 0;
  parameterReads_ = 0;
  connectionParameter_ = initialConnectionParameter();
  advertisedName_ = settings_.name;
  vendorCommands_.clear();
  violations_.clear();
  stats_ = {};
  sequence_ = 0;
}

void SrModule::restart(bool creditsGranted) {
  std::shared_ptr<ReaderBehind> reader;
  {
    std::lock_guard lk(mu_);
    initialiseLocked();
    // Leaves the phone's credits as a first 0x24 command would, but without sending an event. The
    // refuseCredits setting wins over the argument.
    if (creditsGranted && !settings_.refuseCredits) {
      creditMode_ = true;
      creditsHeld_ = settings_.credits;
    }
    reader = reader_;
  }
  clearWrites();
  setResponseDelay(platform::Duration::zero());
  auto ad = advertisement();
  ad.localName = settings_.name;
  setAdvertisement(ad);
  setName(settings_.name);
  // The reader sees a fresh link although nothing here drops the radio's one. mu_ is free by now,
  // since a reader may call back into methods such as grantCredits() that take it.
  reader->disconnected();
  reader->connected(*this);
}

SrModule::~SrModule() = default;

// A null reader is replaced by a ScriptedResponder, so reader_ can be called without a check. A
// reader set while a phone is connected gets no connected() call from here.
void SrModule::setReader(std::shared_ptr<ReaderBehind> reader) {
  std::lock_guard lk(mu_);
  reader_ = reader ? std::move(reader) : std::make_shared<ScriptedResponder>();
}
std::shared_ptr<ReaderBehind> SrModule::reader() const {
  std::lock_guard lk(mu_);
  return reader_;
}
// Null when the reader behind the module is of another kind.
std::shared_ptr<ScriptedResponder> SrModule::responder() const {
  std::lock_guard lk(mu_);
  return std::dynamic_pointer_cast<ScriptedResponder>(reader_);
}

void SrModule::setGarble(Garble garble) {
  std::lock_guard lk(mu_);
  garble_ = garble;
}
void SrModule::setZeroCredits(bool on) {
  std::lock_guard lk(mu_);
  zeroCredits_ = on;
}
void SrModule::setStarveCredits(bool on) {
  std::lock_guard lk(mu_);
  starveCredits_ = on;
}
void SrModule::setSilent(bool on) {
  std::lock_guard lk(mu_);
  silent_ = on;
}
void SrModule::setWriteErrors(int count) {
  std::lock_guard lk(mu_);
  writeErrors_ = count;
}
// Compared with all bytes taken since the statistics were last reset, not since this call: with
// 500 bytes already taken, a limit of 300 drops the link at the next event. Zero turns the drop
// off.
void SrModule::setDropAfterBytes(std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  dropAfterBytes_ = bytes;
}
void SrModule::setMemoryValue(std::uint16_t value) {
  std::lock_guard lk(mu_);
  memory_[0xD97E] = value;
  memory_[0x4833] = value;
}

int SrModule::connectionParameterReads() const {
  std::lock_guard lk(mu_);
  return parameterReads_;
}

std::vector<Violation> SrModule::violations() const {
  std::lock_guard lk(mu_);
  return {violations_.begin(), violations_.end()};
}
LinkStats SrModule::linkStats() const {
  std::lock_guard lk(mu_);
  return stats_;
}
// Also restarts the byte count that the drop limit in event() is compared with.
void SrModule::resetLinkStats() {
  std::lock_guard lk(mu_);
  stats_ = {};
}
unsigned SrModule::creditsHeldByPhone() const {
  std::lock_guard lk(mu_);
  return creditsHeld_;
}
std::size_t SrModule::queuedPackets() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}
// An address without a value reads as 0, as it does for command 0x08.
std::uint16_t SrModule::memory(std::uint16_t address) const {
  std::lock_guard lk(mu_);
  auto it = memory_.find(address);
  return it == memory_.end() ? 0 : it->second;
}
std::string SrModule::advertisedName() const {
  std::lock_guard lk(mu_);
  return advertisedName_;
}
std::vector<Bytes> SrModule::vendorCommands() const {
  std::lock_guard lk(mu_);
  return vendorCommands_;
}

void SrModule::violation(const std::string& kind, const std::string& detail) {
  // mu_ held by the caller.
  if (violations_.size() >= kViolationLimit) violations_.pop_front();
  violations_.push_back({kind, detail});
  if (platform::logEnabled(platform::LogLevel::Warn)) platform::logWarn("sim sr: " + kind + ": " + detail);
}

// A new link starts with no credits, so the phone has to ask again. Faults, memory values,
// statistics and the position in the byte sequence carry over; restart() is what resets them.
void SrModule::onConnect(sim::radio::CentralId) {
  std::shared_ptr<ReaderBehind> reader;
  {
    std::lock_guard lk(mu_);
    ++epoch_;
    connectedAt_ = platform::clock().now();
    queue_.clear();
    ticking_ = false;
    creditsHeld_ = 0;
    creditMode_ = false;
    reader = reader_;
  }
  reader->connected(*this);
}

// Writes still queued are lost with the link and never reach the reader.
void SrModule::onDisconnect(sim::radio::CentralId) {
  std::shared_ptr<ReaderBehind> reader;
  {
    std::lock_guard lk(mu_);
    ++epoch_;
    queue_.clear();
    ticking_ = false;
    reader = reader_;
  }
  reader->disconnected();
}

// Connection events fall on whole intervals from the connection.
platform::TimePoint SrModule::nextEventLocked(platform::TimePoint now) const {
  // The result lies strictly after now. With an interval of 30 ms and 70 ms since the connection,
  // 70 / 30 gives 2, k is 3 and the event falls at 90 ms; at exactly 60 ms it is 90 ms too.
  auto interval = settings_.connectionInterval;
  auto since = now - connectedAt_;
  auto k = since / interval + 1;
  return connectedAt_ + k * interval;
}

// ticking_ allows one pending event per link. The timer holds a weak pointer, so it does not keep
// the module alive, and the epoch of its link, so that after a reconnect it cannot run beside the
// new link's timer.
void SrModule::ensureTickingLocked() {
  if (ticking_) return;
  ticking_ = true;
  auto now = platform::clock().now();
  auto at = nextEventLocked(now);
  std::weak_ptr<VirtualPeripheral> weak = weak_from_this();
  std::uint64_t epoch = epoch_;
  VirtualPeripheral::after(at - now, [weak, epoch] {
    if (auto self = std::static_pointer_cast<SrModule>(weak.lock())) self->event(epoch);
  });
}

void SrModule::event(std::uint64_t epoch) {
  Bytes delivered;
  std::vector<Bytes> events;
  bool drop = false;
  std::shared_ptr<ReaderBehind> reader;
  {
    std::lock_guard lk(mu_);
    if (epoch != epoch_) return;  // the link it served is gone
    // Cleared before the queue is looked at, or ensureTickingLocked() below would return at once
    // and the rest of the queue would stay where it is.
    ticking_ = false;
    unsigned budget = settings_.packetsPerEvent;
    unsigned unacknowledged = 0;
    bool took = false;
    // A write may span events, and its bytes count only once its last packet is taken. With 4
    // packets per event, a write of 6 gives 4 now and 2 at the next event, which then has 2 left
    // for the writes behind it.
    while (budget > 0 && !queue_.empty()) {
      Packet& p = queue_.front();
      unsigned take = std::min(p.left, budget);
      p.left -= take;
      budget -= take;
      stats_.packetsTaken += take;
      took = true;
      if (p.left > 0) break;
      delivered.insert(delivered.end(), p.bytes.begin(), p.bytes.end());
      stats_.bytesTaken += p.bytes.size();
      // Only writes without response cost a credit, so only they give one back.
      if (!p.acknowledged) ++unacknowledged;
      queue_.pop_front();
    }
    if (took) {
      auto now = platform::clock().now();
      if (stats_.busyEvents == 0) stats_.firstTake = now;
      stats_.lastTake = now;
      ++stats_.busyEvents;
    }
    if (unacknowledged > 0 && !starveCredits_ && !silent_) {
      std::uint8_t hi = static_cast<std::uint8_t>(settings_.mtu >> 8), lo = static_cast<std::uint8_t>(settings_.mtu);
      // Both events carry the status, the command code, the MTU (185 is 00 B9) and a credit count.
      // The zero one is an extra in front; the real credits still follow.
      if (zeroCredits_) events.push_back({0x00, 0x24, hi, lo, 0x00});
      events.push_back({0x00, 0x24, hi, lo, static_cast<std::uint8_t>(unacknowledged)});
      // Counted before the event is sent, so that a write the phone makes on receiving it already
      // finds its credit.
      creditsHeld_ += unacknowledged;
      stats_.creditsReturned += unacknowledged;
    }
    if (!queue_.empty()) ensureTickingLocked();
    // Checked once per event, so the limit can be overshot: with 1000 and four writes of 182 bytes
    // per event, 728 bytes pass and the link drops at 1456. Clearing the limit makes it drop once.
    if (dropAfterBytes_ > 0 && stats_.bytesTaken >= dropAfterBytes_) {
      drop = true;
      dropAfterBytes_ = 0;
    }
    reader = reader_;
  }
  if (!delivered.empty()) deliverToReader(delivered);
  // Credits go out before the drop, while the link is still up. The reader gets the bytes already
  // taken even when the link is then dropped.
  for (auto& e : events) sendEvent(std::move(e));
  if (drop) disconnect();
  if (!delivered.empty()) reader->received(delivered, *this);
}

// Passes nothing on: with expectSequence set it checks that the bytes count 0 to 250 and start
// again. As the period is 251, a lost block of 256 bytes is noticed, but a loss of exactly 251 is
// not.
void SrModule::deliverToReader(const Bytes& bytes) {
  std::lock_guard lk(mu_);
  if (!settings_.expectSequence) return;
  for (std::uint8_t b : bytes) {
    auto expected = static_cast<std::uint8_t>(sequence_ % 251);
    if (b != expected) {
      violation("bytes lost or out of order",
                platform::stringPrintf("byte %llu is %u, expected %u",
                                       static_cast<unsigned long long>(sequence_), b, expected));
      // One gap gives one violation: if 7 was expected and 9 came, 10 is expected next. Byte
      // numbers in later violations count on from this value.
      sequence_ = b;  // resynchronise on what arrived
    }
    ++sequence_;
  }
}

// Used for the answers to vendor commands only; credit events from event() and grantCredits() go
// out as they are. Those answers have 2 to 21 bytes, so the first two can be indexed and 24 is
// longer than any of them.
Bytes SrModule::garbled(Bytes e) const {
  switch (garble_) {
    case Garble::None:
      return e;
    case Garble::Status:
      e[0] = 0x01;
      return e;
    case Garble::Code:
      e[1] = static_cast<std::uint8_t>(e[1] + 1);
      return e;
    case Garble::Short:
      e.resize(e.size() > 2 ? e.size() - 1 : 1);
      return e;
    case Garble::Long:
      e.resize(24, 0xEE);
      return e;
  }
  return e;
}

void SrModule::sendEvent(Bytes event) { notify(uart::kAirPatchCharacteristic, event); }

OptionalError SrModule::onWrite(const WriteRequest& w) {
  if (w.characteristic == uart::kWriteCharacteristic) {
    std::lock_guard lk(mu_);
    // A failed write returns before it is queued, so its bytes reach neither the reader nor the
    // sequence check.
    if (w.withResponse && writeErrors_ > 0) {
      --writeErrors_;
      return platform::ble::makeATTError(platform::ble::kATTErrorUnlikelyError, "The write failed.");
    }
    if (!w.withResponse) {
      // The breach is recorded, but the write is queued all the same and its bytes still arrive.
      if (creditsHeld_ == 0)
        violation("write without credit", platform::stringPrintf("%zu bytes", w.value.size()));
      else
        --creditsHeld_;
    }
    // Three bytes of each packet are the ATT header. With an MTU of 185 the payload is 182, so 400
    // bytes need (400 + 181) / 182 = 3 packets; an empty write still needs one.
    std::size_t payload = settings_.mtu - 3;
    unsigned packets = static_cast<unsigned>(std::max<std::size_t>(1, (w.value.size() + payload - 1) / payload));
    if (!w.withResponse) packets = 1;
    queue_.push_back(Packet{w.value, packets, packets, w.withResponse});
    ensureTickingLocked();
    if (w.withResponse) {
      // Answered at the event that takes its last packet.
      unsigned ahead = 0;
      // This write is already in the queue, so its own packets are counted too. With 6 packets in
      // all and 4 per event, 2 events are needed and the answer comes one interval after the next
      // event.
      for (const auto& p : queue_) ahead += p.left;
      unsigned events = (ahead + settings_.packetsPerEvent - 1) / settings_.packetsPerEvent;
      auto now = platform::clock().now();
      auto at = nextEventLocked(now) + (events - 1) * settings_.connectionInterval;
      setResponseDelay(at - now);
      std::weak_ptr<VirtualPeripheral> weak = weak_from_this();
      // The delay is meant for this write alone; left in place, it would hold up later ones as
      // well.
      VirtualPeripheral::after(platform::Duration::zero(), [weak] {
        if (auto self = weak.lock()) self->setResponseDelay(platform::Duration::zero());
      });
    }
    return std::nullopt;
  }
  if (w.characteristic == uart::kConnectionParameterCharacteristic) {
    std::lock_guard lk(mu_);
    if (w.value.size() != 9)
      return platform::ble::makeATTError(platform::ble::kATTErrorInvalidAttributeValueLength);
    // The first byte is the module's status byte, so what the phone wrote there is dropped.
    // onRead() fills it in.
    connectionParameter_ = w.value;
    connectionParameter_[0] = 0;
    busyReadsLeft_ = settings_.connectionParameterBusyReads;
    return std::nullopt;
  }
  if (w.characteristic != uart::kAirPatchCharacteristic) return std::nullopt;

  const Bytes& c = w.value;
  std::optional<Bytes> answer;
  std::optional<std::string> newName;
  {
    std::lock_guard lk(mu_);
    if (vendorCommands_.size() >= kVendorLogLimit) vendorCommands_.erase(vendorCommands_.begin());
    // Logged before the silent check, so a test can still see commands that got no answer.
    vendorCommands_.push_back(c);
    if (silent_ || c.empty()) return std::nullopt;
    switch (c[0]) {
      case 0x03:
        // An answer starts with a status, 0x00 for done or 0x01 for refused, followed by the
        // command's code.
        answer = Bytes{0x00, 0x03};
        break;
      case 0x24:
        if (settings_.refuseCredits) {
          answer = Bytes{0x01, 0x24};
        } else {
          creditMode_ = true;
          // Adds to what the phone holds, so asking twice on one link gives twice the credits.
          creditsHeld_ += settings_.credits;
          answer = Bytes{0x00, 0x24, static_cast<std::uint8_t>(settings_.mtu >> 8),
                         static_cast<std::uint8_t>(settings_.mtu), static_cast<std::uint8_t>(settings_.credits)};
        }
        break;
      case 0x08: {
        if (c.size() < 4) {
          answer = Bytes{0x01, 0x08};
          break;
        }
        std::uint16_t address = static_cast<std::uint16_t>(c[1] << 8 | c[2]);
        std::uint8_t length = std::min<std::uint8_t>(c[3], 16);
        auto it = memory_.find(address);
        std::uint16_t value = it == memory_.end() ? 0 : it->second;
        Bytes e{0x00, 0x08, c[1], c[2], length};
        // The 16-bit value is sent high byte first, right-aligned in the length asked for: 0x0017
        // read with length 4 gives 00 00 00 17, with length 1 just 17. The test on shift avoids
        // shifting an int by more bits than it has.
        for (int i = 0; i < length; ++i) {
          int shift = 8 * (length - 1 - i);
          e.push_back(shift < 16 ? static_cast<std::uint8_t>(value >> shift) : 0);
        }
        answer = e;
        break;
      }
      case 0x09: {
        if (c.size() < 4 || c.size() < 4u + c[3]) {
          answer = Bytes{0x01, 0x09};
          break;
        }
        std::uint16_t address = static_cast<std::uint16_t>(c[1] << 8 | c[2]);
        std::uint16_t value = 0;
        // At most the first two data bytes are kept, high byte first: 12 34 56 stores 0x1234, a
        // single 17 stores 0x0017 and a length of 0 stores 0.
        for (int i = 0; i < std::min<int>(c[3], 2); ++i) value = static_cast<std::uint16_t>(value << 8 | c[4 + i]);
        memory_[address] = value;
        answer = Bytes{0x00, 0x09};
        break;
      }
      case 0x0B: {
        if (c.size() != 20) {
          answer = Bytes{0x01, 0x0B};
          break;
        }
        std::string name;
        // The name field is 16 bytes long and ends early at a zero byte; a name of 16 characters
        // has no terminator.
        for (std::size_t i = 4; i < 20 && c[i] != 0; ++i) name.push_back(static_cast<char>(c[i]));
        advertisedName_ = name;
        newName = name;
        answer = Bytes{0x00, 0x0B};
        break;
      }
      default:
        answer = Bytes{0x01, c[0]};
        break;
    }
    if (answer) answer = garbled(*answer);
  }
  // Done without mu_ and before the answer, so the new name is already advertised when the phone
  // hears of success.
  if (newName) {
    auto ad = advertisement();
    ad.localName = *newName;
    setAdvertisement(ad);
    setName(*newName);
  }
  if (answer) sendEvent(*answer);
  return std::nullopt;
}

OptionalError SrModule::onRead(sim::radio::CentralId, const Uuid& characteristic, Bytes& value) {
  if (characteristic != uart::kConnectionParameterCharacteristic) return std::nullopt;
  std::lock_guard lk(mu_);
  ++parameterReads_;
  value = connectionParameter_;
  // With busyReadsLeft_ at 1, the first read after a write shows 0x01 here and the second 0x00.
  value[0] = 0;
  if (busyReadsLeft_ > 0) {
    --busyReadsLeft_;
    value[0] = 0x01;  // the update is still under way
  }
  return std::nullopt;
}

// Lets the reader give credits unasked. The settings that refuse, withhold or silence credits
// elsewhere are not looked at here.
void SrModule::grantCredits(std::uint8_t credits) {
  {
    std::lock_guard lk(mu_);
    creditsHeld_ += credits;
    creditMode_ = true;
  }
  sendEvent({0x00, 0x24, static_cast<std::uint8_t>(settings_.mtu >> 8), static_cast<std::uint8_t>(settings_.mtu),
             credits});
}

// With an MTU of 185, a reply of 400 bytes goes out as 182, 182 and 36.
void SrModule::reply(const Bytes& bytes) {
  notifyInChunks(uart::kNotifyCharacteristic, bytes, settings_.mtu - 3);
}

// Unlike the module's own events this carries no epoch, so a reader's callback can still run after
// the link it was meant for has gone.
void SrModule::after(platform::Duration delay, std::function<void()> fn) {
  VirtualPeripheral::after(delay, std::move(fn));
}

std::shared_ptr<SrModule> makeSrModule(const nlohmann::json& spec) {
  auto module = std::make_shared<SrModule>(moduleSettingsFromJson(spec));
  // Without a factory, or when it returns null, the ScriptedResponder from the constructor stays.
  if (auto factory = readerFactory())
    if (auto reader = factory(spec)) module->setReader(reader);
  return module;
}

void registerSrFamily() {
  sim::radio::registerPeripheralFamily("sr", [](const nlohmann::json& spec) { return makeSrModule(spec); });
}

}  // namespace sim::sr
