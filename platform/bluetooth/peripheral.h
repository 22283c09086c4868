// A remote peripheral as one central sees it, with its services and
// characteristics. Objects are shared (std::shared_ptr); a central keeps one
// Peripheral per identifier for its whole life, so the same reader is the same
// object in every callback of that central. Another central has its own
// object for the same reader, with the same identifier.
//
// Every operation may be called from any thread and returns at once; its
// outcome arrives on the owning central's queue through the PeripheralDelegate.
// Operations on a peripheral that is not connected are ignored (logged), as
// the platform's central does; so are operations on characteristics of another
// peripheral.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/backend.h"
#include "platform/bluetooth/error.h"
#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"
#include "platform/bluetooth/weak_target.h"

namespace platform::ble {

class CentralManager;
class Peripheral;
class Service;
class Characteristic;
using PeripheralPtr = std::shared_ptr<Peripheral>;
using ServicePtr = std::shared_ptr<Service>;
using CharacteristicPtr = std::shared_ptr<Characteristic>;

// Callbacks of one peripheral; every operation is optional. They run on the
// owning central's queue.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class PeripheralDelegate : public WeakTarget {
 public:
  virtual void peripheralDidDiscoverServices(const PeripheralPtr& peripheral,
                                             const OptionalError& error) {}
  virtual void peripheralDidDiscoverCharacteristicsForServiceError(const PeripheralPtr& peripheral,
                                                                   const ServicePtr& service,
                                                                   const OptionalError& error) {}
  // A read response or a notification; the new value is characteristic->value().
  virtual void peripheralDidUpdateValueForCharacteristicError(
      const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic,
      const OptionalError& error) {}
  virtual void peripheralDidWriteValueForCharacteristicError(
      const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic,
      const OptionalError& error) {}
  virtual void peripheralDidUpdateNotificationStateForCharacteristicError(
      const PeripheralPtr& peripheral, const CharacteristicPtr& characteristic,
      const OptionalError& error) {}
  virtual void peripheralDidReadRSSIError(const PeripheralPtr& peripheral, int rssi,
                                          const OptionalError& error) {}
};
#pragma GCC diagnostic pop

class Characteristic {
 public:
  const Uuid& uuid() const { return uuid_; }
  std::uint32_t properties() const { return properties_; }
  // The value last read or notified (empty before).
  Bytes value() const;
  bool isNotifying() const;
  ServicePtr service() const { return service_.lock(); }
  AttHandle handle() const { return handle_; }

  Characteristic(AttHandle handle, Uuid uuid, std::uint32_t properties,
                 std::weak_ptr<Service> service);

 private:
  friend class Peripheral;
  friend class CentralManager;
  AttHandle handle_;
  Uuid uuid_;
  std::uint32_t properties_;
  std::weak_ptr<Service> service_;
  mutable std::mutex mu_;
  Bytes value_;
  bool notifying_ = false;
};

class Service {
 public:
  const Uuid& uuid() const { return uuid_; }
  bool isPrimary() const { return primary_; }
  // Characteristics found so far (empty until discovered).
  std::vector<CharacteristicPtr> characteristics() const;
  PeripheralPtr peripheral() const { return peripheral_.lock(); }
  AttHandle handle() const { return handle_; }

  Service(AttHandle handle, Uuid uuid, bool primary, std::weak_ptr<Peripheral> peripheral);

 private:
  friend class Peripheral;
  friend class CentralManager;
  AttHandle handle_;
  Uuid uuid_;
  bool primary_;
  std::weak_ptr<Peripheral> peripheral_;
  mutable std::mutex mu_;
  std::vector<CharacteristicPtr> characteristics_;
};

class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  // Stable for the process and the same in every central.
  const Uuid& identifier() const { return identifier_; }
  // The identifier as upper-case dashed UUID text.
  std::string identifierString() const { return identifier_.toLongString(); }
  // The device's name, when known.
  std::optional<std::string> name() const;
  PeripheralState state() const;
  // Signal strength of the latest advertisement or RSSI read, when any.
  std::optional<int> rssi() const;
  // The latest advertisement this central received from it.
  AdvertisementData advertisementData() const;
  // Services found so far on the current connection.
  std::vector<ServicePtr> services() const;

  PeripheralDelegate* delegate() const;
  void setDelegate(PeripheralDelegate* delegate);

  // An empty list discovers every service.
  void discoverServices(const std::vector<Uuid>& serviceUuids = {});
  void discoverCharacteristicsForService(const std::vector<Uuid>& characteristicUuids,
                                         const ServicePtr& service);
  void readValueForCharacteristic(const CharacteristicPtr& characteristic);
  // With response: answered by peripheralDidWriteValueForCharacteristicError.
  // Without response: no answer.
  void writeValueForCharacteristicType(const Bytes& data, const CharacteristicPtr& characteristic,
                                       WriteType type);
  void setNotifyValueForCharacteristic(bool enabled, const CharacteristicPtr& characteristic);
  void readRSSI();
  // The largest value one write of that type carries (ATT MTU - 3 without
  // response; 512 with response).
  std::size_t maximumWriteValueLengthForType(WriteType type) const;

  // The central this object belongs to (nullptr once it is gone).
  std::shared_ptr<CentralManager> central() const;

  // Made by the central.
  Peripheral(Uuid identifier, std::weak_ptr<CentralManager> central);

 private:
  friend class CentralManager;
  bool usable(const char* operation) const;
  bool isConnected() const;
  bool ownsCharacteristic(const CharacteristicPtr& characteristic) const;
  CharacteristicPtr findCharacteristic(AttHandle handle) const;
  ServicePtr findService(AttHandle handle) const;
  void mergeServices(const std::vector<ServiceInfo>& infos);
  void mergeCharacteristics(const ServicePtr& service, const std::vector<CharacteristicInfo>& infos);
  void resetConnection();
  WeakRef<PeripheralDelegate> delegateRef() const;
  std::shared_ptr<Backend> backendFor(CentralId* id) const;

  const Uuid identifier_;
  const std::weak_ptr<CentralManager> central_;
  mutable std::mutex mu_;
  std::optional<std::string> name_;
  PeripheralState state_ = PeripheralState::Disconnected;
  std::optional<int> rssi_;
  AdvertisementData advertisement_;
  std::size_t mtu_ = 23;
  std::vector<ServicePtr> services_;  // of the current connection
  std::vector<ServicePtr> known_;     // every service object made, reused by handle
  WeakRef<PeripheralDelegate> delegate_;
};

}  // namespace platform::ble
