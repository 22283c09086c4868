// The Bluetooth LE central: created with a delegate and a queue, it reports
// the radio's state, scans, connects and disconnects peripherals. Several
// centrals may exist at once; they share the radio (the backend).
//
// Guarantees:
//  - Every delegate callback (central and peripheral) runs on the central's
//    queue, in the order the radio produced the events, and never inside the
//    call that caused it (also when that call is made on the queue).
//  - The state is Unknown at creation and reported by
//    centralManagerDidUpdateState soon after, asynchronously.
//  - The delegate may be replaced at any time, from any thread; callbacks not
//    yet delivered go to the delegate current at delivery. Delegates are not
//    owned; a destroyed delegate receives nothing.
//  - Destroying the central (dropping the last shared_ptr) cancels its scan,
//    its links and every callback not yet delivered.
//  - Calls are thread-safe. As on the platform, scanning and connecting while
//    the state is not PoweredOn are ignored (logged); a power-off stops the
//    scan, fails pending connections and disconnects links.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bluetooth/backend.h"
#include "platform/bluetooth/peripheral.h"
#include "platform/bluetooth/types.h"
#include "platform/bluetooth/weak_target.h"
#include "platform/dispatch.h"

namespace platform::ble {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class CentralManagerDelegate : public WeakTarget {
 public:
  virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
  virtual void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
      CentralManager& central, const PeripheralPtr& peripheral,
      const AdvertisementData& advertisementData, int rssi) {}
  virtual void centralManagerDidConnectPeripheral(CentralManager& central,
                                                  const PeripheralPtr& peripheral) {}
  virtual void centralManagerDidFailToConnectPeripheralError(CentralManager& central,
                                                             const PeripheralPtr& peripheral,
                                                             const OptionalError& error) {}
  virtual void centralManagerDidDisconnectPeripheralError(CentralManager& central,
                                                          const PeripheralPtr& peripheral,
                                                          const OptionalError& error) {}
  // Declared for delegates that implement the platform's full interface; this
  // layer never sends them: there is no state restoration across launches, and
  // retrieval answers synchronously (retrieve... below).
  virtual void centralManagerWillRestoreState(CentralManager& central,
                                              const std::vector<PeripheralPtr>& restoredPeripherals) {}
  virtual void centralManagerDidRetrievePeripherals(CentralManager& central,
                                                    const std::vector<PeripheralPtr>& peripherals) {}
};
#pragma GCC diagnostic pop

class CentralManager : public std::enable_shared_from_this<CentralManager> {
 public:
  // queue nullptr: the main queue. backend nullptr: defaultBackend(). The
  // caller keeps a serial queue alive as long as the central.
  static std::shared_ptr<CentralManager> create(CentralManagerDelegate* delegate,
                                                Queue* queue = nullptr,
                                                std::shared_ptr<Backend> backend = nullptr);
  ~CentralManager();
  CentralManager(const CentralManager&) = delete;
  CentralManager& operator=(const CentralManager&) = delete;

  CentralState state() const;
  CentralManagerDelegate* delegate() const;
  void setDelegate(CentralManagerDelegate* delegate);
  Queue& queue() const { return *queue_; }

  // An empty list scans for every peripheral. A new scan replaces the running one.
  void scanForPeripheralsWithServicesOptions(const std::vector<Uuid>& serviceUuids = {},
                                             const ScanOptions& options = {});
  void stopScan();
  bool isScanning() const;

  // Completes with centralManagerDidConnectPeripheral or
  // centralManagerDidFailToConnectPeripheralError; there is no time-out.
  void connectPeripheralOptions(const PeripheralPtr& peripheral, const ConnectOptions& options = {});
  // Ends a link or withdraws a pending connection; completes with
  // centralManagerDidDisconnectPeripheralError (no error).
  void cancelPeripheralConnection(const PeripheralPtr& peripheral);

  // Peripherals connected to the system that offer one of the services (this
  // central's objects for them; connect them before use).
  std::vector<PeripheralPtr> retrieveConnectedPeripheralsWithServices(
      const std::vector<Uuid>& serviceUuids);
  // This central's peripherals with the given identifiers, among those it knows.
  std::vector<PeripheralPtr> retrievePeripheralsWithIdentifiers(const std::vector<Uuid>& identifiers);

  struct Core;  // internal

 private:
  friend class Peripheral;
  CentralManager(Queue* queue, std::shared_ptr<Backend> backend);
  PeripheralPtr peripheralFor(const Uuid& id);
  PeripheralPtr knownPeripheral(const Uuid& id) const;
  bool owns(const PeripheralPtr& peripheral) const;
  WeakRef<CentralManagerDelegate> delegateRef() const;
  void deliverState(CentralState state);
  void deliverDiscovery(const PeripheralInfo& info, const AdvertisementData& ad, int rssi);
  void deliverConnected(const Uuid& id, std::size_t mtu);
  void deliverConnectFailed(const Uuid& id, const Error& error);
  void deliverDisconnected(const Uuid& id, const OptionalError& error);
  void deliverServices(const Uuid& id, const std::vector<ServiceInfo>& infos, const OptionalError& error);
  void deliverCharacteristics(const Uuid& id, AttHandle service,
                              const std::vector<CharacteristicInfo>& infos, const OptionalError& error);
  void deliverValue(const Uuid& id, AttHandle ch, const Bytes& value, bool notification,
                    const OptionalError& error);
  void deliverWritten(const Uuid& id, AttHandle ch, const OptionalError& error);
  void deliverNotifyState(const Uuid& id, AttHandle ch, bool enabled, const OptionalError& error);
  void deliverRssi(const Uuid& id, int rssi, const OptionalError& error);

  Queue* queue_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Core> core_;  // event sink registered with the backend
  CentralId id_ = 0;

  mutable std::mutex mu_;
  CentralState state_ = CentralState::Unknown;
  bool scanning_ = false;
  WeakRef<CentralManagerDelegate> delegate_;
  std::map<Uuid, PeripheralPtr> peripherals_;
};

}  // namespace platform::ble
