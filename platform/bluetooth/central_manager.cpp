/*
 * Runs a central in two directions. Requests check and update local state under a lock, then go to
 * the backend with the lock released. Events come back through Core, which copies their arguments
 * into a task on the central's queue; there a deliver method updates the peripheral, service or
 * characteristic and then calls the delegate. State, scan flag, delegate and the peripheral map
 * share mu_, while each peripheral and characteristic has its own mutex. Delegates are called with
 * none of these locks held, since their code may call straight back into the central.
 */
#include "platform/bluetooth/central_manager.h"

#include "platform/log.h"

namespace platform::ble {

// The central's event sink. The backend holds it weakly; each event is posted
// to the central's queue bound to a weak reference, so a central destroyed in
// the meantime receives nothing.
struct CentralManager::Core : BackendEvents {
  std::weak_ptr<CentralManager> owner;
  Queue* queue = nullptr;

  // Tasks outlive the backend's call, so the closures passed in capture their arguments by value.
  // Locking the weak reference also keeps the central alive until the task has finished, even if
  // the delegate drops the last outside reference during its callback.
  template <class F>
  void post(F&& f) {
    queue->async([weak = owner, f = std::forward<F>(f)]() mutable {
      if (auto cm = weak.lock()) f(*cm);
    });
  }

  void stateChanged(CentralState state) override {
    post([state](CentralManager& cm) { cm.deliverState(state); });
  }
  void discovered(const PeripheralInfo& info, const AdvertisementData& ad, int rssi) override {
    post([info, ad, rssi](CentralManager& cm) { cm.deliverDiscovery(info, ad, rssi); });
  }
  void connected(const Uuid& id, std::size_t mtu) override {
    post([id, mtu](CentralManager& cm) { cm.deliverConnected(id, mtu); });
  }
  void connectFailed(const Uuid& id, const Error& error) override {
    post([id, error](CentralManager& cm) { cm.deliverConnectFailed(id, error); });
  }
  void disconnected(const Uuid& id, const OptionalError& error) override {
    post([id, error](CentralManager& cm) { cm.deliverDisconnected(id, error); });
  }
  // Updates the stored value without telling the delegate. A change that arrives when the link is
  // not up is dropped, because deliverConnected sets the MTU of the next connection anyway.
  void mtuChanged(const Uuid& id, std::size_t mtu) override {
    post([id, mtu](CentralManager& cm) {
      auto p = cm.knownPeripheral(id);
      if (!p) return;
      std::lock_guard lk(p->mu_);
      if (p->state_ == PeripheralState::Connected) p->mtu_ = mtu;
    });
  }
  void servicesDiscovered(const Uuid& id, const std::vector<ServiceInfo>& services,
                          const OptionalError& error) override {
    post([id, services, error](CentralManager& cm) { cm.deliverServices(id, services, error); });
  }
  void characteristicsDiscovered(const Uuid& id, AttHandle service,
                                 const std::vector<CharacteristicInfo>& chars,
                                 const OptionalError& error) override {
    post([id, service, chars, error](CentralManager& cm) {
      cm.deliverCharacteristics(id, service, chars, error);
    });
  }
  void valueUpdated(const Uuid& id, AttHandle ch, const Bytes& value, bool notification,
                    const OptionalError& error) override {
    post([id, ch, value, notification, error](CentralManager& cm) {
      cm.deliverValue(id, ch, value, notification, error);
    });
  }
  void valueWritten(const Uuid& id, AttHandle ch, const OptionalError& error) override {
    post([id, ch, error](CentralManager& cm) { cm.deliverWritten(id, ch, error); });
  }
  void notifyStateChanged(const Uuid& id, AttHandle ch, bool enabled,
                          const OptionalError& error) override {
    post([id, ch, enabled, error](CentralManager& cm) { cm.deliverNotifyState(id, ch, enabled, error); });
  }
  void rssiRead(const Uuid& id, int rssi, const OptionalError& error) override {
    post([id, rssi, error](CentralManager& cm) { cm.deliverRssi(id, rssi, error); });
  }
};

// Construction takes two steps because Core needs a weak reference to the central, which exists
// only once a shared_ptr owns it. The owner, queue and delegate must all be set before addCentral,
// as the backend may raise its first event inside that call.
std::shared_ptr<CentralManager> CentralManager::create(CentralManagerDelegate* delegate, Queue* queue,
                                                       std::shared_ptr<Backend> backend) {
  if (!queue) queue = &mainQueue();
  if (!backend) backend = defaultBackend();
  std::shared_ptr<CentralManager> cm(new CentralManager(queue, std::move(backend)));
  cm->delegate_ = WeakRef<CentralManagerDelegate>(delegate);
  cm->core_ = std::make_shared<Core>();
  cm->core_->owner = cm;
  cm->core_->queue = queue;
  {
    // The backend may post the first state at once, and the delegate's answer
    // (a scan) reads the id on the central's queue: it waits for the id here.
    std::lock_guard<std::mutex> lk(cm->mu_);
    cm->id_ = cm->backend_->addCentral(cm->core_);
  }
  return cm;
}

CentralManager::CentralManager(Queue* queue, std::shared_ptr<Backend> backend)
    : queue_(queue), backend_(std::move(backend)) {}

CentralManager::~CentralManager() {
  // The id stays 0 until addCentral has returned, so a central that was never registered is not
  // removed. Events still queued find their weak reference expired by now and do nothing.
  if (backend_ && id_ != 0) backend_->removeCentral(id_);
  // Its links are gone: peripheral objects still held elsewhere must not
  // claim to be connected (or connecting).
  for (auto& [id, p] : peripherals_) p->resetConnection();
}

CentralState CentralManager::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

CentralManagerDelegate* CentralManager::delegate() const {
  std::lock_guard lk(mu_);
  return delegate_.get();
}

void CentralManager::setDelegate(CentralManagerDelegate* delegate) {
  std::lock_guard lk(mu_);
  delegate_ = WeakRef<CentralManagerDelegate>(delegate);
}

bool CentralManager::isScanning() const {
  std::lock_guard lk(mu_);
  return scanning_;
}

void CentralManager::scanForPeripheralsWithServicesOptions(const std::vector<Uuid>& serviceUuids,
                                                           const ScanOptions& options) {
  {
    std::lock_guard lk(mu_);
    if (state_ != CentralState::PoweredOn) {
      logWarn(std::string("bluetooth: scan ignored, the central is ") + toString(state_));
      return;
    }
    // Set before the backend starts: deliverDiscovery drops results while the flag is false, so a
    // result delivered very early would otherwise be lost.
    scanning_ = true;
  }
  backend_->startScan(id_, serviceUuids, options);
}

void CentralManager::stopScan() {
  {
    std::lock_guard lk(mu_);
    // Cleared before the backend is told, so discoveries already waiting on the queue are
    // discarded from here on. The request is forwarded even if no scan was running.
    scanning_ = false;
  }
  backend_->stopScan(id_);
}

bool CentralManager::owns(const PeripheralPtr& peripheral) const {
  // A null peripheral is not owned, and neither is one whose central is gone, since its expired
  // reference yields null.
  return peripheral && peripheral->central_.lock().get() == this;
}

void CentralManager::connectPeripheralOptions(const PeripheralPtr& peripheral,
                                              const ConnectOptions& options) {
  if (!owns(peripheral)) {
    logWarn("bluetooth: connect ignored, the peripheral belongs to another central");
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (state_ != CentralState::PoweredOn) {
      logWarn(std::string("bluetooth: connect ignored, the central is ") + toString(state_));
      return;
    }
  }
  {
    std::lock_guard lk(peripheral->mu_);
    // A peripheral that is already Connecting or Connected keeps its state, yet the request is
    // still forwarded. For example, connecting a Connected one leaves it Connected, and a repeated
    // connected event then reaches the delegate without disturbing its services.
    if (peripheral->state_ == PeripheralState::Disconnected ||
        peripheral->state_ == PeripheralState::Disconnecting)
      peripheral->state_ = PeripheralState::Connecting;
  }
  backend_->connect(id_, peripheral->identifier(), options);
}

void CentralManager::cancelPeripheralConnection(const PeripheralPtr& peripheral) {
  if (!owns(peripheral)) {
    logWarn("bluetooth: cancel ignored, the peripheral belongs to another central");
    return;
  }
  {
    std::lock_guard lk(peripheral->mu_);
    // With nothing to cancel, the backend is not asked and no disconnect callback follows. From
    // the other states the peripheral stays Disconnecting until deliverDisconnected resets it.
    if (peripheral->state_ == PeripheralState::Disconnected) return;
    peripheral->state_ = PeripheralState::Disconnecting;
  }
  backend_->cancelConnection(id_, peripheral->identifier());
}

std::vector<PeripheralPtr> CentralManager::retrieveConnectedPeripheralsWithServices(
    const std::vector<Uuid>& serviceUuids) {
  std::vector<PeripheralPtr> out;
  for (const auto& info : backend_->connectedPeripherals(serviceUuids)) {
    // Takes mu_ itself, so this loop must not hold it. It returns the existing object for a known
    // identifier, and a new one joins the map, so later events for it are recognised.
    auto p = peripheralFor(info.identifier);
    if (info.name) {
      std::lock_guard lk(p->mu_);
      p->name_ = info.name;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PeripheralPtr> CentralManager::retrievePeripheralsWithIdentifiers(
    const std::vector<Uuid>& identifiers) {
  std::vector<PeripheralPtr> out;
  std::lock_guard lk(mu_);
  // Unknown identifiers are skipped, so the result can be shorter than the request; order and
  // repeats are kept. Asking for A, B, A when only A is known gives A, A.
  for (const auto& id : identifiers) {
    auto it = peripherals_.find(id);
    if (it != peripherals_.end()) out.push_back(it->second);
  }
  return out;
}

PeripheralPtr CentralManager::peripheralFor(const Uuid& id) {
  std::lock_guard lk(mu_);
  // One object per identifier for the life of the central, so pointers held by callers keep
  // matching those in callbacks. The index operator inserts an empty slot for a new identifier,
  // which is filled before the lock is released.
  auto& slot = peripherals_[id];
  if (!slot) slot = std::make_shared<Peripheral>(id, weak_from_this());
  return slot;
}

PeripheralPtr CentralManager::knownPeripheral(const Uuid& id) const {
  std::lock_guard lk(mu_);
  auto it = peripherals_.find(id);
  return it == peripherals_.end() ? nullptr : it->second;
}

WeakRef<CentralManagerDelegate> CentralManager::delegateRef() const {
  // Returns a copy, so the caller can invoke the delegate after mu_ is released.
  std::lock_guard lk(mu_);
  return delegate_;
}

// ---- Delivery, on the central's queue ------------------------------------------

void CentralManager::deliverState(CentralState state) {
  {
    std::lock_guard lk(mu_);
    state_ = state;
    // Leaving PoweredOn ends the scan locally, so after power returns discoveries are dropped
    // until a new scan is requested.
    if (state != CentralState::PoweredOn) scanning_ = false;
  }
  delegateRef().call([&](CentralManagerDelegate& d) { d.centralManagerDidUpdateState(*this); });
}

void CentralManager::deliverDiscovery(const PeripheralInfo& info, const AdvertisementData& ad,
                                      int rssi) {
  {
    // An advertisement heard before stopScan but delivered after it is dropped.
    std::lock_guard lk(mu_);
    if (!scanning_) return;
  }
  auto p = peripheralFor(info.identifier);
  {
    std::lock_guard lk(p->mu_);
    // An advertisement without a name keeps the last known one, whereas signal strength and
    // advertisement data are replaced each time.
    if (info.name) p->name_ = info.name;
    p->rssi_ = rssi;
    p->advertisement_ = ad;
  }
  delegateRef().call([&](CentralManagerDelegate& d) {
    d.centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(*this, p, ad, rssi);
  });
}

void CentralManager::deliverConnected(const Uuid& id, std::size_t mtu) {
  auto p = knownPeripheral(id);
  if (!p) return;
  {
    std::lock_guard lk(p->mu_);
    // A connect request for a connected peripheral is answered again; its
    // services stay as they were.
    if (p->state_ != PeripheralState::Connected) p->services_.clear();
    // Coming from Connecting, the service list was just emptied, so the delegate has to discover
    // services again on the new link. State and MTU are set before the callback, which can
    // therefore rely on both.
    p->state_ = PeripheralState::Connected;
    p->mtu_ = mtu;
  }
  delegateRef().call([&](CentralManagerDelegate& d) { d.centralManagerDidConnectPeripheral(*this, p); });
}

void CentralManager::deliverConnectFailed(const Uuid& id, const Error& error) {
  auto p = knownPeripheral(id);
  if (!p) return;
  {
    std::lock_guard lk(p->mu_);
    p->state_ = PeripheralState::Disconnected;
  }
  OptionalError e = error;
  delegateRef().call([&](CentralManagerDelegate& d) {
    d.centralManagerDidFailToConnectPeripheralError(*this, p, e);
  });
}

void CentralManager::deliverDisconnected(const Uuid& id, const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p) return;
  // Reset first, so the delegate already sees the link as down and may ask to connect again from
  // inside the callback.
  p->resetConnection();
  delegateRef().call([&](CentralManagerDelegate& d) {
    d.centralManagerDidDisconnectPeripheralError(*this, p, error);
  });
}

void CentralManager::deliverServices(const Uuid& id, const std::vector<ServiceInfo>& infos,
                                     const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p || !p->isConnected()) return;
  // A failed discovery leaves the known services untouched; the delegate is still called, with the
  // error. Results arriving when the peripheral is not connected are dropped without a callback.
  if (!error) p->mergeServices(infos);
  auto d = p->delegateRef();
  d.call([&](PeripheralDelegate& pd) { pd.peripheralDidDiscoverServices(p, error); });
}

void CentralManager::deliverCharacteristics(const Uuid& id, AttHandle service,
                                            const std::vector<CharacteristicInfo>& infos,
                                            const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p || !p->isConnected()) return;
  // The event carries only a handle. If it matches no service now known for this peripheral, the
  // result is dropped, callback included.
  ServicePtr s = p->findService(service);
  if (!s) return;
  if (!error) p->mergeCharacteristics(s, infos);
  p->delegateRef().call([&](PeripheralDelegate& pd) {
    pd.peripheralDidDiscoverCharacteristicsForServiceError(p, s, error);
  });
}

void CentralManager::deliverValue(const Uuid& id, AttHandle ch, const Bytes& value, bool notification,
                                  const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p || !p->isConnected()) return;
  CharacteristicPtr c = p->findCharacteristic(ch);
  if (!c) return;
  // Read responses skip this check, so a read on an unsubscribed characteristic still gets its
  // answer.
  if (notification && !c->isNotifying()) return;  // unsubscribed meanwhile
  // On an error the previous value stays in place, so the delegate must check the error before
  // using the stored value. The lock ends before the callback, which may read that value.
  if (!error) {
    std::lock_guard lk(c->mu_);
    c->value_ = value;
  }
  p->delegateRef().call([&](PeripheralDelegate& pd) {
    pd.peripheralDidUpdateValueForCharacteristicError(p, c, error);
  });
}

void CentralManager::deliverWritten(const Uuid& id, AttHandle ch, const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p || !p->isConnected()) return;
  CharacteristicPtr c = p->findCharacteristic(ch);
  if (!c) return;
  p->delegateRef().call([&](PeripheralDelegate& pd) {
    pd.peripheralDidWriteValueForCharacteristicError(p, c, error);
  });
}

void CentralManager::deliverNotifyState(const Uuid& id, AttHandle ch, bool enabled,
                                        const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p || !p->isConnected()) return;
  CharacteristicPtr c = p->findCharacteristic(ch);
  if (!c) return;
  // The flag changes only on the backend's confirmation, not when the request is made.
  // deliverValue tests it, so a notification delivered ahead of this event is dropped and one
  // delivered after it passes. A failed change keeps the old setting.
  if (!error) {
    std::lock_guard lk(c->mu_);
    c->notifying_ = enabled;
  }
  p->delegateRef().call([&](PeripheralDelegate& pd) {
    pd.peripheralDidUpdateNotificationStateForCharacteristicError(p, c, error);
  });
}

void CentralManager::deliverRssi(const Uuid& id, int rssi, const OptionalError& error) {
  auto p = knownPeripheral(id);
  if (!p || !p->isConnected()) return;
  // On an error the stored strength is kept, though the delegate still receives the number that
  // came with the event.
  if (!error) {
    std::lock_guard lk(p->mu_);
    p->rssi_ = rssi;
  }
  p->delegateRef().call([&](PeripheralDelegate& pd) { pd.peripheralDidReadRSSIError(p, rssi, error); });
}

}  // namespace platform::ble
