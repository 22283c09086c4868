/*
 * Drives a Bluetooth LE central from scan to connection and passes the outcome to a BLEDelegate.
 * controlSetup comes first, since scanning and connecting need the central it creates. Discoveries
 * fill the instance's list, and connecting leads through service and characteristic discovery to
 * bleDidConnect. Connection flags, the last RSSI, the serial buffer and a published copy of the
 * list are process-wide behind one mutex, while instance members have no lock. That mutex is
 * released before a delegate is called, so a delegate may call back into isConnected or
 * peripheralList.
 */
#include "plugins/vel_ble.h"

#include <algorithm>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace ble = platform::ble;

namespace {
// Process-wide state of BLE, as every instance shares it.
struct Shared {
  // Guards every other field here. It is not recursive, so code holding it must not call a method
  // that locks it again.
  std::mutex mu;
  std::vector<ble::PeripheralPtr> peripheralList;
  bool isConnected = false;
  bool done = false;  // the connection has been reported
  std::optional<int> lastRssi;
  std::array<std::uint8_t, 512> buffer{};
  std::size_t count = 0;
};
// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Shared& shared() {
  static Shared s;
  return s;
}
}  // namespace

BLE::BLE() = default;

BLE::~BLE() {
  *alive_ = false;
  // The timer callbacks hold a raw pointer to this object, so pending ones are cancelled, and the
  // cleared alive flag stops one that still runs.
  for (auto id : timers_) platform::RunLoop::main().cancelTimer(id);
  // CM() hands out shared ownership, so the central may outlive this object and must not keep a
  // pointer to it.
  if (cm_) cm_->setDelegate(nullptr);
  // The central goes with this object and its links with it: no connection
  // is left for the process-wide flags to describe.
  std::lock_guard lock(shared().mu);
  // The published peripheral list is left as it is and stays readable through the static
  // peripheralList().
  shared().isConnected = false;
  shared().done = false;
  shared().lastRssi.reset();
}

// Central callbacks are given the main queue. The central gets this object as a plain pointer,
// which the destructor takes back.
void BLE::controlSetup() { cm_ = ble::CentralManager::create(this, &platform::mainQueue()); }

int BLE::findBLEPeripherals(int seconds) {
  if (!cm_ || cm_->state() != ble::CentralState::PoweredOn) {
    platform::logInfo(std::string("BLE: CoreBluetooth not correctly initialized, state ") +
                      centralManagerStateToString(cm_ ? cm_->state() : ble::CentralState::Unknown));
    return -1;
  }
  std::weak_ptr<bool> alive = alive_;
  auto& loop = platform::RunLoop::main();
  // Forgets ids the run loop no longer holds, so repeated scans do not grow the list.
  std::erase_if(timers_, [&](platform::TimerId id) { return !loop.hasTimer(id); });
  // The callback keeps only a weak reference to the flag: once the object is gone the lock fails
  // or the flag reads false, and scanTimer is not called on a dead object.
  timers_.push_back(loop.addTimer(std::chrono::seconds(seconds), [this, alive] {
    if (auto a = alive.lock(); a && *a) scanTimer();
  }));
  cm_->scanForPeripheralsWithServicesOptions({}, {});
  return 0;
}

// Ends the scan and publishes what this instance has found. It is normally run by the timer from
// findBLEPeripherals, and the null check covers a direct call before controlSetup.
void BLE::scanTimer() {
  if (cm_) cm_->stopScan();
  std::lock_guard lock(shared().mu);
  shared().peripheralList = peripherals_;
}

// Returns a copy made under the lock, so the caller can walk it while a scan publishes a newer
// list.
std::vector<ble::PeripheralPtr> BLE::peripheralList() {
  std::lock_guard lock(shared().mu);
  return shared().peripheralList;
}

void BLE::dropPeripherals() {
  peripherals_.clear();
  // Makes the next discovery start a new list. The process-wide copy keeps the old entries until
  // the next publication.
  havePeripherals_ = false;
  // Advertisement values of peripherals no longer listed go too (a discovery
  // sets them again), so advertisers coming and going never grow the map.
  std::erase_if(extensions_, [&](const auto& entry) {
    // The active peripheral keeps its advertisement values even though it left the list; with no
    // active peripheral every entry goes.
    return !activePeripheral_ || entry.first != activePeripheral_->identifier();
  });
}

void BLE::connectPeripheral(const PeripheralPtr& peripheral) {
  if (!cm_ || !peripheral) return;
  // Set before the link exists, so a non-null active peripheral does not mean connected;
  // isConnected() tells that.
  activePeripheral_ = peripheral;
  peripheral->setDelegate(this);
  cm_->connectPeripheralOptions(peripheral, ble::ConnectOptions{.notifyOnDisconnection = true});
}

void BLE::readRSSI() {
  if (activePeripheral_) activePeripheral_->readRSSI();
}

// Answers from the process-wide flag, which turns true only after characteristic discovery has
// finished, not when the link comes up.
bool BLE::isConnected() const {
  std::lock_guard lock(shared().mu);
  return shared().isConnected;
}

void BLE::read() {
  if (!activePeripheral_ || !readCharacteristic_) {
    platform::logInfo("BLE: no serial read characteristic");
    return;
  }
  // The value arrives later through peripheralDidUpdateValueForCharacteristicError, which accepts
  // it only for this same characteristic.
  activePeripheral_->readValueForCharacteristic(readCharacteristic_);
}

void BLE::write(const std::vector<std::uint8_t>& data) {
  if (!activePeripheral_ || !writeCharacteristic_) {
    platform::logInfo("BLE: no serial write characteristic");
    return;
  }
  activePeripheral_->writeValueForCharacteristicType(data, writeCharacteristic_, ble::WriteType::WithoutResponse);
}

void BLE::enableReadNotification(const PeripheralPtr& peripheral) {
  if (!peripheral || !readCharacteristic_) {
    platform::logInfo("BLE: could not find the serial read characteristic");
    return;
  }
  peripheral->setNotifyValueForCharacteristic(true, readCharacteristic_);
}

const char* BLE::centralManagerStateToString(ble::CentralState state) {
  switch (state) {
    case ble::CentralState::Unsupported: return "The platform/hardware doesn't support Bluetooth Low Energy.";
    case ble::CentralState::Unauthorized: return "The app is not authorized to use Bluetooth Low Energy.";
    case ble::CentralState::PoweredOff: return "Bluetooth is currently powered off.";
    case ble::CentralState::PoweredOn: return "Bluetooth is currently powered on and available to use.";
    case ble::CentralState::Resetting: return "The connection with the system service was momentarily lost, update imminent.";
    // Unknown shares the text after the switch with any value outside the enumeration. Having no
    // default label lets compilers warn when a state is added.
    case ble::CentralState::Unknown: break;
  }
  return "State unknown, update imminent.";
}

BLE::AdvertisementExtension BLE::extension(const PeripheralPtr& p) const {
  if (!p) return {};
  const auto it = extensions_.find(p->identifier());
  // Looks up with find, so asking about an unknown peripheral yields empty values and adds no
  // entry.
  return it == extensions_.end() ? AdvertisementExtension{} : it->second;
}

void BLE::setBtsAdvertising(const PeripheralPtr& p, std::optional<std::string> text) {
  // Creates the entry when there is none. An empty optional clears the text but leaves the entry
  // in place.
  if (p) extensions_[p->identifier()].btsAdvertising = std::move(text);
}

void BLE::setBtsAdvertisementRSSI(const PeripheralPtr& p, std::optional<int> rssi) {
  if (p) extensions_[p->identifier()].btsAdvertisementRSSI = rssi;
}

void BLE::bts_setAdvertisementDataRSSI(const PeripheralPtr& p, const ble::AdvertisementData& ad, int rssi) {
  // Skips the two-byte company code: 5 bytes give a 3-character text and exactly 2 give an empty
  // one. With less data the earlier text stays, while the RSSI is still replaced.
  if (ad.manufacturerData && ad.manufacturerData->size() >= 2)
    setBtsAdvertising(p, std::string(ad.manufacturerData->begin() + 2, ad.manufacturerData->end()));
  setBtsAdvertisementRSSI(p, rssi);
}

// ---- Service and characteristic utilities ----

ble::ServicePtr BLE::findServiceFromUUIDP(const Uuid& uuid, const PeripheralPtr& p) const {
  if (!p) return nullptr;
  // The first match wins. The comparison returns 1 for equal and includes the width, so a 16-bit
  // UUID does not match the same UUID written in 128 bits.
  for (const auto& s : p->services())
    if (compareCBUUIDUUID2(s->uuid(), uuid)) return s;
  return nullptr;
}

ble::CharacteristicPtr BLE::findCharacteristicFromUUIDService(const Uuid& uuid,
                                                              const ble::ServicePtr& service) const {
  if (!service) return nullptr;
  for (const auto& c : service->characteristics())
    if (compareCBUUIDUUID2(c->uuid(), uuid)) return c;
  return nullptr;
}

namespace {
// The characteristic, or a log line naming what is missing on which peripheral.
ble::CharacteristicPtr locate(const BLE& self, const ble::Uuid& service, const ble::Uuid& characteristic,
                              const ble::PeripheralPtr& p) {
  if (!p) {
    platform::logInfo("BLE: no peripheral");
    return nullptr;
  }
  const auto s = self.findServiceFromUUIDP(service, p);
  if (!s) {
    platform::logInfo("BLE: could not find service with UUID " + service.toString() + " on peripheral " +
                      p->identifierString());
    return nullptr;
  }
  auto c = self.findCharacteristicFromUUIDService(characteristic, s);
  if (!c) {
    platform::logInfo("BLE: could not find characteristic with UUID " + characteristic.toString() +
                      " on service with UUID " + service.toString() + " on peripheral " +
                      p->identifierString());
  }
  // Null here has already been logged, so callers need only test the pointer.
  return c;
}
}  // namespace

void BLE::readValueCharacteristicUUIDP(const Uuid& service, const Uuid& characteristic, const PeripheralPtr& p) {
  if (const auto c = locate(*this, service, characteristic, p)) p->readValueForCharacteristic(c);
}

void BLE::writeValueCharacteristicUUIDPData(const Uuid& service, const Uuid& characteristic,
                                            const PeripheralPtr& p, const std::vector<std::uint8_t>& data) {
  const auto c = locate(*this, service, characteristic, p);
  if (!c) return;
  // A characteristic that offers both kinds of write is written without response; the acknowledged
  // write is used only when the property bit is missing.
  const auto type = (c->properties() & ble::kPropertyWriteWithoutResponse) ? ble::WriteType::WithoutResponse
                                                                            : ble::WriteType::WithResponse;
  p->writeValueForCharacteristicType(data, c, type);
}

void BLE::notificationCharacteristicUUIDPOn(const Uuid& service, const Uuid& characteristic,
                                            const PeripheralPtr& p, bool on) {
  if (const auto c = locate(*this, service, characteristic, p)) p->setNotifyValueForCharacteristic(on, c);
}

void BLE::getAllServicesFromPeripheral(const PeripheralPtr& p) {
  if (p) p->discoverServices({});
}

void BLE::getAllCharacteristicsFromPeripheral(const PeripheralPtr& p) {
  if (!p) return;
  // Walks the services known so far, so service discovery must have completed first; with none
  // known it requests nothing.
  for (const auto& s : p->services()) p->discoverCharacteristicsForService({}, s);
}

// Compares the full 16-byte forms, whereas compareCBUUIDUUID2 compares the data forms and so also
// their width.
bool BLE::UUIDSAreEqualUUID2(const Uuid& a, const Uuid& b) { return a.bytes128() == b.bytes128(); }

int BLE::compareCBUUIDUUID2(const Uuid& a, const Uuid& b) { return a.data() == b.data() ? 1 : 0; }

int BLE::compareCBUUIDToIntUUID2(const Uuid& uuid, std::uint16_t value) {
  return CBUUIDToInt(uuid) == value ? 1 : 0;
}

std::uint16_t BLE::CBUUIDToInt(const Uuid& uuid) {
  const auto d = uuid.data();
  // Guards the two reads below; shorter data yields 0. Bytes 0x18 0x0A give 0x180A.
  if (d.size() < 2) return 0;
  return static_cast<std::uint16_t>(d[0] << 8 | d[1]);
}

ble::Uuid BLE::IntToCBUUID(std::uint16_t value) { return Uuid::from16(value); }

std::string BLE::CBUUIDToString(const Uuid& uuid) { return uuid.toString(); }

std::uint32_t BLE::swap(std::uint32_t value) {
  // Each mask picks alternate bytes and the shifts exchange neighbours: 0x11223344 becomes
  // 0x22114433, and 0x0000180A becomes 0x00000A18. The two halves keep their places, so this is
  // not a full 32-bit byte reversal.
  return ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu);
}

void BLE::printKnownPeripherals() const {
  platform::logDebug("BLE: " + std::to_string(peripherals_.size()) + " known peripherals");
  for (const auto& p : peripherals_) printPeripheralInfo(p);
}

void BLE::printPeripheralInfo(const PeripheralPtr& p) {
  if (!p) return;
  const auto rssi = p->rssi();
  platform::logDebug("BLE peripheral: UUID " + p->identifierString() + " RSSI " +
                     (rssi ? std::to_string(*rssi) : std::string("-")) + " name " + p->name().value_or("") +
                     " connected " + (p->state() == ble::PeripheralState::Connected ? "yes" : "no"));
}

// ---- Central callbacks ----

void BLE::centralManagerDidUpdateState(ble::CentralManager& central) {
  // The state is only logged. Power-on starts no scan, so the caller has to call
  // findBLEPeripherals once the central is ready.
  platform::logInfo(std::string("BLE: ") + centralManagerStateToString(central.state()));
}

void BLE::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(ble::CentralManager&,
                                                                   const PeripheralPtr& peripheral,
                                                                   const ble::AdvertisementData& ad,
                                                                   int rssi) {
  if (!peripheral) return;
  // Runs before the list is searched, so a repeated discovery also refreshes the text and RSSI.
  bts_setAdvertisementDataRSSI(peripheral, ad, rssi);
  if (!havePeripherals_) {
    peripherals_.assign(1, peripheral);
    havePeripherals_ = true;
    return;
  }
  for (auto& known : peripherals_) {
    if (known->identifierString() == peripheral->identifierString()) {
      // Takes the newest object for the same identifier but keeps its position, so list order
      // stays that of first discovery.
      known = peripheral;
      return;
    }
  }
  peripherals_.push_back(peripheral);
  std::lock_guard lock(shared().mu);
  shared().peripheralList = peripherals_;
}

// Takes whichever peripheral connected as the active one and starts service discovery.
// bleDidConnect follows only after the characteristics are known.
void BLE::centralManagerDidConnectPeripheral(ble::CentralManager&, const PeripheralPtr& peripheral) {
  if (!peripheral) return;
  activePeripheral_ = peripheral;
  peripheral->setDelegate(this);
  peripheral->discoverServices({});
}

void BLE::centralManagerDidDisconnectPeripheralError(ble::CentralManager&, const PeripheralPtr&,
                                                     const ble::OptionalError&) {
  {
    std::lock_guard lock(shared().mu);
    shared().isConnected = false;
    // Lets the next connection be reported again.
    shared().done = false;
  }
  if (delegate_) delegate_->bleDidDisconnect();
}

void BLE::centralManagerDidFailToConnectPeripheralError(ble::CentralManager&, const PeripheralPtr& p,
                                                        const ble::OptionalError& error) {
  // A failed connection reaches only the log, as BLEDelegate has no call for it.
  platform::logInfo("BLE: failed to connect " + (p ? p->identifierString() : std::string()) + ": " +
                    (error ? error->description : std::string()));
}

// ---- Peripheral callbacks ----

void BLE::peripheralDidDiscoverServices(const PeripheralPtr& peripheral, const ble::OptionalError& error) {
  if (error) {
    platform::logInfo("BLE: service discovery failed");
    return;
  }
  // Each request is answered by its own characteristics callback, which is where the connection is
  // finally reported.
  for (const auto& s : peripheral->services()) peripheral->discoverCharacteristicsForService({}, s);
}

void BLE::peripheralDidDiscoverCharacteristicsForServiceError(const PeripheralPtr& peripheral,
                                                              const ble::ServicePtr& service,
                                                              const ble::OptionalError& error) {
  if (error || !service) {
    platform::logInfo("BLE: characteristic discovery failed");
    return;
  }
  const auto services = peripheral->services();
  // Only the answer for the last listed service, with characteristics in it, counts as the end of
  // discovery. With three services, the answers for the first two return here.
  if (services.empty() || services.back() != service || service->characteristics().empty()) return;
  // No serial module service is configured, so no serial characteristic is chosen.
  enableReadNotification(peripheral);
  bool report = false;
  {
    std::lock_guard lock(shared().mu);
    // Finishing discovery again on the same connection sets isConnected once more but does not
    // repeat bleDidConnect, until a disconnection or the destructor clears the flag.
    if (!shared().done) {
      shared().done = true;
      report = true;
    }
    shared().isConnected = true;
  }
  if (report && delegate_) delegate_->bleDidConnect();
}

void BLE::peripheralDidUpdateValueForCharacteristicError(const PeripheralPtr&,
                                                         const ble::CharacteristicPtr& characteristic,
                                                         const ble::OptionalError& error) {
  if (error || !characteristic || characteristic != readCharacteristic_) return;
  receiveSerialValue(characteristic->value());
}

// Joins chunks into one delivery. A 20-byte chunk means more may follow, so it is held until 64
// bytes are reached; a shorter one ends the message. Chunks of 20, 20 and 5 deliver 45 bytes at
// the third, and four of 20 deliver 80 at the fourth. An empty value delivers whatever is held.
void BLE::receiveSerialValue(const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> deliver;
  {
    std::lock_guard lock(shared().mu);
    Shared& s = shared();
    if (value.size() > 20) return;  // other lengths are dropped
    // Drops the held bytes rather than overrun. Held data is at most 60 bytes and a chunk 20, so
    // this matters only if those limits are raised.
    if (s.count + value.size() > s.buffer.size()) s.count = 0;  // never past the buffer
    std::copy(value.begin(), value.end(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.count));
    s.count += value.size();
    if (value.size() == 20 && s.count < 64) return;
    // Copied out so that the delegate can run without the lock while the shared buffer is reused.
    deliver.assign(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.count));
    s.count = 0;
  }
  // The pointer is valid only during this call, so a delegate that needs the bytes later must copy
  // them.
  if (delegate_) delegate_->bleDidReceiveDataLength(deliver.data(), static_cast<int>(deliver.size()));
}

void BLE::peripheralDidReadRSSIError(const PeripheralPtr&, int rssi, const ble::OptionalError& error) {
  if (error) return;
  {
    std::lock_guard lock(shared().mu);
    // Reports changes only: readings of -60, -60 and -58 cause two calls. An empty lastRssi equals
    // no number, so the first reading while connected gets through.
    if (!shared().isConnected || shared().lastRssi == rssi) return;
    shared().lastRssi = rssi;
  }
  if (delegate_) delegate_->bleDidUpdateRSSI(rssi);
}
