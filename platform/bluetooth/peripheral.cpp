/*
 * Holds the client-side picture of a remote device's GATT tree and turns calls on it into backend
 * requests. A request method passes usable, then an ownership check if it takes a service or
 * characteristic, and reaches the backend through backendFor with the owning central's id; it does
 * not wait for an outcome. Discovery results enter through mergeServices and mergeCharacteristics,
 * while resetConnection empties the current service list but leaves the objects in known_ for the
 * next connection. Peripheral, Service and Characteristic each have their own mutex; where this
 * code holds several, it locks in the order peripheral, service, characteristic.
 */
#include "platform/bluetooth/peripheral.h"

#include <algorithm>

#include "platform/bluetooth/central_manager.h"
#include "platform/log.h"

namespace platform::ble {

// ---- Characteristic / Service ----------------------------------------------------

Characteristic::Characteristic(AttHandle handle, Uuid uuid, std::uint32_t properties,
                               std::weak_ptr<Service> service)
    : handle_(handle), uuid_(uuid), properties_(properties), service_(std::move(service)) {}

// Returns a copy made under the lock, so a later update cannot change the bytes while the caller
// reads them.
Bytes Characteristic::value() const {
  std::lock_guard lk(mu_);
  return value_;
}

bool Characteristic::isNotifying() const {
  std::lock_guard lk(mu_);
  return notifying_;
}

Service::Service(AttHandle handle, Uuid uuid, bool primary, std::weak_ptr<Peripheral> peripheral)
    : handle_(handle), uuid_(uuid), primary_(primary), peripheral_(std::move(peripheral)) {}

// The copied list shares its Characteristic objects with the service, but characteristics merged
// later do not appear in it.
std::vector<CharacteristicPtr> Service::characteristics() const {
  std::lock_guard lk(mu_);
  return characteristics_;
}

// ---- Peripheral ------------------------------------------------------------------

Peripheral::Peripheral(Uuid identifier, std::weak_ptr<CentralManager> central)
    : identifier_(identifier), central_(std::move(central)) {}

std::optional<std::string> Peripheral::name() const {
  std::lock_guard lk(mu_);
  return name_;
}

PeripheralState Peripheral::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::optional<int> Peripheral::rssi() const {
  std::lock_guard lk(mu_);
  return rssi_;
}

AdvertisementData Peripheral::advertisementData() const {
  std::lock_guard lk(mu_);
  return advertisement_;
}

std::vector<ServicePtr> Peripheral::services() const {
  std::lock_guard lk(mu_);
  return services_;
}

PeripheralDelegate* Peripheral::delegate() const {
  std::lock_guard lk(mu_);
  return delegate_.get();
}

void Peripheral::setDelegate(PeripheralDelegate* delegate) {
  std::lock_guard lk(mu_);
  delegate_ = WeakRef<PeripheralDelegate>(delegate);
}

WeakRef<PeripheralDelegate> Peripheral::delegateRef() const {
  std::lock_guard lk(mu_);
  return delegate_;
}

std::shared_ptr<CentralManager> Peripheral::central() const { return central_.lock(); }

bool Peripheral::isConnected() const {
  std::lock_guard lk(mu_);
  return state_ == PeripheralState::Connected;
}

std::size_t Peripheral::maximumWriteValueLengthForType(WriteType type) const {
  if (type == WriteType::WithResponse) return 512;
  std::lock_guard lk(mu_);
  // The test keeps the unsigned subtraction from wrapping: an MTU of 3 or less gives 0. The
  // initial mtu_ of 23 gives 20 bytes.
  return mtu_ > 3 ? mtu_ - 3 : 0;
}

// Locks mu_ through isConnected, and the mutex is not recursive, so the caller must not hold mu_.
// Connecting and Disconnecting also count as not connected.
bool Peripheral::usable(const char* operation) const {
  if (isConnected()) return true;
  logWarn(std::string("bluetooth: ") + operation + " ignored, the peripheral " +
          identifierString() + " is not connected");
  return false;
}

// Follows the weak links from the characteristic up to its service and peripheral; a null argument
// or an expired link gives false. The comparison is by object, so a characteristic from another
// central's Peripheral for the same device is refused too.
bool Peripheral::ownsCharacteristic(const CharacteristicPtr& characteristic) const {
  if (!characteristic) return false;
  auto s = characteristic->service();
  return s && s->peripheral().get() == this;
}

// Sets *id only while the central exists; otherwise it returns nullptr and the callers drop the
// request without logging. The returned shared_ptr keeps the backend alive during the call even if
// the central goes away meanwhile.
std::shared_ptr<Backend> Peripheral::backendFor(CentralId* id) const {
  auto cm = central_.lock();
  if (!cm) return nullptr;
  *id = cm->id_;
  return cm->backend_;
}

// Looks only at the current connection's list, so a service known from an earlier connection is
// not found until mergeServices lists it again.
ServicePtr Peripheral::findService(AttHandle handle) const {
  std::lock_guard lk(mu_);
  for (const auto& s : services_)
    if (s->handle_ == handle) return s;
  return nullptr;
}

CharacteristicPtr Peripheral::findCharacteristic(AttHandle handle) const {
  // services() locks mu_ and returns a copy, so mu_ is free again before a service's lock is
  // taken. The caller must not hold mu_.
  for (const auto& s : services()) {
    std::lock_guard lk(s->mu_);
    for (const auto& c : s->characteristics_)
      if (c->handle_ == handle) return c;
  }
  return nullptr;
}

void Peripheral::mergeServices(const std::vector<ServiceInfo>& infos) {
  std::lock_guard lk(mu_);
  for (const auto& info : infos) {
    // Results add up within a connection: a second discovery that reports handles 1 and 5 when 1
    // is listed appends only 5.
    bool listed = std::any_of(services_.begin(), services_.end(),
                              [&](const ServicePtr& s) { return s->handle_ == info.handle; });
    if (listed) continue;
    // The same attribute keeps the same object across connections.
    ServicePtr s;
    for (const auto& k : known_)
      if (k->handle_ == info.handle && k->uuid_ == info.uuid) s = k;
    if (!s) {
      // The service gets a weak back link because known_ owns it; a strong one would form a cycle
      // and neither object would be freed.
      s = std::make_shared<Service>(info.handle, info.uuid, info.isPrimary, weak_from_this());
      known_.push_back(s);
    }
    services_.push_back(s);
  }
}

void Peripheral::mergeCharacteristics(const ServicePtr& service,
                                      const std::vector<CharacteristicInfo>& infos) {
  std::lock_guard lk(service->mu_);
  for (const auto& info : infos) {
    bool listed = std::any_of(service->characteristics_.begin(), service->characteristics_.end(),
                              [&](const CharacteristicPtr& c) { return c->handle_ == info.handle; });
    if (listed) continue;
    service->characteristics_.push_back(
        std::make_shared<Characteristic>(info.handle, info.uuid, info.properties, service));
  }
}

void Peripheral::resetConnection() {
  std::lock_guard lk(mu_);
  state_ = PeripheralState::Disconnected;
  // Goes through known_, which also holds each service that mergeServices listed. The
  // characteristics keep their objects and last values; only the notifying flag is cleared.
  for (const auto& s : known_) {
    std::lock_guard sl(s->mu_);
    for (const auto& c : s->characteristics_) {
      std::lock_guard cl(c->mu_);
      c->notifying_ = false;
    }
  }
  services_.clear();
}

void Peripheral::discoverServices(const std::vector<Uuid>& serviceUuids) {
  if (!usable("discoverServices")) return;
  CentralId id = 0;
  if (auto b = backendFor(&id)) b->discoverServices(id, identifier_, serviceUuids);
}

void Peripheral::discoverCharacteristicsForService(const std::vector<Uuid>& characteristicUuids,
                                                   const ServicePtr& service) {
  if (!usable("discoverCharacteristics")) return;
  if (!service || service->peripheral().get() != this) {
    logWarn("bluetooth: discoverCharacteristics ignored, the service is not this peripheral's");
    return;
  }
  CentralId id = 0;
  if (auto b = backendFor(&id))
    b->discoverCharacteristics(id, identifier_, service->handle(), characteristicUuids);
}

void Peripheral::readValueForCharacteristic(const CharacteristicPtr& characteristic) {
  if (!usable("readValue")) return;
  if (!ownsCharacteristic(characteristic)) {
    logWarn("bluetooth: readValue ignored, the characteristic is not this peripheral's");
    return;
  }
  CentralId id = 0;
  if (auto b = backendFor(&id)) b->readValue(id, identifier_, characteristic->handle());
}

void Peripheral::writeValueForCharacteristicType(const Bytes& data,
                                                 const CharacteristicPtr& characteristic,
                                                 WriteType type) {
  if (!usable("writeValue")) return;
  if (!ownsCharacteristic(characteristic)) {
    logWarn("bluetooth: writeValue ignored, the characteristic is not this peripheral's");
    return;
  }
  CentralId id = 0;
  if (auto b = backendFor(&id)) b->writeValue(id, identifier_, characteristic->handle(), data, type);
}

void Peripheral::setNotifyValueForCharacteristic(bool enabled,
                                                 const CharacteristicPtr& characteristic) {
  if (!usable("setNotifyValue")) return;
  if (!ownsCharacteristic(characteristic)) {
    logWarn("bluetooth: setNotifyValue ignored, the characteristic is not this peripheral's");
    return;
  }
  CentralId id = 0;
  if (auto b = backendFor(&id)) b->setNotify(id, identifier_, characteristic->handle(), enabled);
}

void Peripheral::readRSSI() {
  if (!usable("readRSSI")) return;
  CentralId id = 0;
  if (auto b = backendFor(&id)) b->readRssi(id, identifier_);
}

}  // namespace platform::ble
