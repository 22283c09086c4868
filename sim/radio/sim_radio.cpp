/*
 * Simulates a Bluetooth LE radio and an accessory bus in memory, between the application's
 * backends and the virtual devices. Connection and GATT requests are posted to the run loop; there
 * they run under mu_, check the central's Link, let the peripheral apply a planned fault, and
 * answer through respond() and emit(). Notifications travel the other way, from notifyFrom() to
 * the subscribed centrals. Accessories use a simpler path: attach and detach raise events
 * directly, and openSession() hands out a SimChannel. mu_ is taken again by methods called while
 * it is held, so it must stay recursive, and a peripheral's or accessory's own lock is taken
 * inside it.
 */
#include "sim/radio/sim_radio.h"

#include <algorithm>

#include "platform/bluetooth/accessory.h"
#include "platform/log.h"
#include "sim/radio/sim_channel.h"

namespace sim::radio {

using platform::ble::BackendEvents;
using platform::ble::CentralState;
using platform::ble::makeATTError;
using platform::ble::makeError;

// One central's connection to one peripheral, stored under the peripheral's identifier. The entry
// appears as Connecting when the request is handled and can stay so indefinitely while the
// peripheral is away. Erasing it is what cancels, fails or drops the connection. Code that needs a
// working link has to check for Connected and not just that the entry exists.
struct SimRadio::Link {
  enum class State { Connecting, Connected } state = State::Connecting;
  std::uint64_t epoch = 0;  // tells this connection from later ones
  std::size_t mtu = 23;     // the ATT MTU agreed at connection
  // Handles this central has subscribed to on this connection. A new connection starts with none,
  // so the central must subscribe again after a reconnect.
  std::set<AttHandle> notifying;
};

// What the radio knows about one registered central. The sink is weak: when its owner is gone,
// events are dropped, but the entry itself stays until removeCentral().
struct SimRadio::Central {
  std::weak_ptr<BackendEvents> sink;
  bool scanning = false;
  std::vector<Uuid> filter;
  bool allowDuplicates = false;
  // Identifiers already delivered during the current scan, used while duplicates are off;
  // startScan() empties it.
  std::set<Uuid> reported;
  // 0 means that no timer is set.
  platform::TimerId advertTimer = 0;
  std::map<Uuid, Link> links;
};

SimRadio::SimRadio(platform::RunLoop& loop) : loop_(loop) {}

// Virtual devices can outlive the radio because tests and factories may share them, so their back
// pointers are cleared here. Work still queued on the loop finds alive_ false or expired and does
// nothing.
SimRadio::~SimRadio() {
  std::lock_guard lk(mu_);
  *alive_ = false;
  for (auto& [id, c] : centrals_)
    if (c->advertTimer) loop_.cancelTimer(c->advertTimer);
  for (auto& p : peripherals_) p->radio_ = nullptr;
  for (auto& a : accessories_) a->radio_ = nullptr;
}

void install(const std::shared_ptr<SimRadio>& radio) {
  platform::ble::setDefaultBackend(radio);
  platform::ea::setDefaultBackend(radio);
}

// ---- Plumbing ------------------------------------------------------------------------

void SimRadio::post(std::function<void()> fn) {
  // The callback keeps just a weak reference to alive_ and tests it before touching this, so it
  // may safely run after the radio is gone. fn then runs with mu_ held.
  loop_.post([this, alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    auto a = alive.lock();
    if (!a || !*a) return;
    std::lock_guard lk(mu_);
    fn();
  });
}

// A zero or negative delay still goes through the loop, so fn does not run inside the caller. Like
// post(), it runs fn under mu_ and drops it once the radio is gone.
void SimRadio::later(Duration delay, std::function<void()> fn) {
  if (delay <= Duration::zero()) {
    post(std::move(fn));
    return;
  }
  loop_.addTimer(delay, [this, alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    auto a = alive.lock();
    if (!a || !*a) return;
    std::lock_guard lk(mu_);
    fn();
  });
}

// Runs with mu_ held and calls the sink directly, on the current thread. A sink can call back into
// the radio from its event, so callers bring their own state up to date before they emit.
void SimRadio::emit(CentralId central, const std::function<void(BackendEvents&)>& fn) {
  auto it = centrals_.find(central);
  if (it == centrals_.end()) return;
  if (auto sink = it->second->sink.lock()) fn(*sink);
}

// Finds without creating, and returns pending links as well as connected ones. The pointer is good
// until the entry is erased, so delayed work looks the link up again instead of keeping it.
SimRadio::Link* SimRadio::link(CentralId central, const Uuid& peripheral) {
  auto it = centrals_.find(central);
  if (it == centrals_.end()) return nullptr;
  auto l = it->second->links.find(peripheral);
  return l == it->second->links.end() ? nullptr : &l->second;
}

bool SimRadio::linkUp(CentralId central, const Uuid& peripheral) const {
  std::lock_guard lk(mu_);
  auto it = centrals_.find(central);
  if (it == centrals_.end()) return false;
  auto l = it->second->links.find(peripheral);
  return l != it->second->links.end() && l->second.state == Link::State::Connected;
}

// Counts centrals, since several can be connected to the same peripheral at once; pending links do
// not count.
std::size_t SimRadio::connectionCount(const Uuid& peripheral) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, c] : centrals_) {
    auto l = c->links.find(peripheral);
    if (l != c->links.end() && l->second.state == Link::State::Connected) ++n;
  }
  return n;
}

bool SimRadio::subscribed(CentralId central, const Uuid& peripheral, AttHandle handle) const {
  std::lock_guard lk(mu_);
  auto it = centrals_.find(central);
  if (it == centrals_.end()) return false;
  auto l = it->second->links.find(peripheral);
  return l != it->second->links.end() && l->second.notifying.count(handle) > 0;
}

std::shared_ptr<VirtualPeripheral> SimRadio::peripheralLocked(const Uuid& identifier) const {
  for (const auto& p : peripherals_)
    if (p->identifier() == identifier) return p;
  return nullptr;
}

// Delivers a peripheral's answer after its configured response delay, or at once when there is
// none. The epoch ties a delayed answer to the connection that asked. With a delay of 50 ms, a
// link lost at 20 ms and remade at 30 ms has a new epoch, so the old answer is discarded instead
// of reaching the new connection.
void SimRadio::respond(CentralId central, VirtualPeripheral& peripheral, std::function<void()> fn) {
  Duration delay;
  {
    std::lock_guard lk(peripheral.mu_);
    delay = peripheral.responseDelay_;
  }
  if (delay <= Duration::zero()) {
    fn();
    return;
  }
  Link* l = link(central, peripheral.identifier());
  if (!l) return;
  std::uint64_t epoch = l->epoch;
  Uuid id = peripheral.identifier();
  later(delay, [this, central, id, epoch, fn = std::move(fn)] {
    Link* now = link(central, id);
    if (now && now->state == Link::State::Connected && now->epoch == epoch) fn();
  });
}

// ---- The radio -------------------------------------------------------------------------

void SimRadio::setState(CentralState state) {
  std::lock_guard lk(mu_);
  if (state_ == state) return;
  // Set before the events go out, so a sink that asks for the state sees the new one.
  state_ = state;
  for (auto& [id, c] : centrals_) {
    CentralId cid = id;
    emit(cid, [state](BackendEvents& e) { e.stateChanged(state); });
  }
  // Switching on restores nothing: a central has to start its scan and its connections again.
  if (state == CentralState::PoweredOn) return;
  // Off: scans stop, pending connections fail, links drop.
  for (auto& [id, c] : centrals_) {
    CentralId cid = id;
    c->scanning = false;
    if (c->advertTimer) loop_.cancelTimer(c->advertTimer);
    c->advertTimer = 0;
    // The links are moved out before any event, so a sink that queries the radio already sees them
    // gone, and changes it makes do not disturb this loop.
    auto links = std::move(c->links);
    c->links.clear();
    for (auto& [pid, l] : links) {
      Uuid peripheral = pid;
      if (l.state == Link::State::Connecting) {
        emit(cid, [peripheral](BackendEvents& e) {
          e.connectFailed(peripheral, makeError(platform::ble::kErrorConnectionFailed,
                                                "Bluetooth was switched off"));
        });
      } else {
        // The peripheral hears of the disconnect before the central does, the same order as in
        // dropLink().
        if (auto p = peripheralLocked(peripheral)) p->onDisconnect(cid);
        emit(cid, [peripheral](BackendEvents& e) {
          e.disconnected(peripheral, makeError(platform::ble::kErrorPeripheralDisconnected,
                                               "Bluetooth was switched off"));
        });
      }
    }
  }
}

void SimRadio::setPoweredOn(bool on) { setState(on ? CentralState::PoweredOn : CentralState::PoweredOff); }

CentralState SimRadio::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void SimRadio::setAdvertisingInterval(Duration interval) {
  std::lock_guard lk(mu_);
  // A repeating timer needs a positive period, so zero or less becomes 1 ms. A scan that is
  // already running keeps the period its timer was created with.
  advertisingInterval_ = interval > Duration::zero() ? interval : std::chrono::milliseconds(1);
}

// ---- Devices ---------------------------------------------------------------------------

std::shared_ptr<VirtualPeripheral> SimRadio::addPeripheral(std::shared_ptr<VirtualPeripheral> peripheral) {
  std::lock_guard lk(mu_);
  // Links are keyed by identifier, so two peripherals with the same one could not be told apart.
  // The second is handed back to the caller but is not put on the air.
  if (peripheralLocked(peripheral->identifier())) {
    platform::logWarn("sim radio: a peripheral with identifier " + peripheral->identifierString() +
                      " is already on the air");
    return peripheral;
  }
  // The back pointer and the list entry come first, because the pending connections that
  // inRangeChanged() completes look the peripheral up in the list.
  peripheral->radio_ = this;
  peripherals_.push_back(peripheral);
  // Connections that were waiting for this identifier go ahead.
  inRangeChanged(*peripheral);
  return peripheral;
}

std::shared_ptr<VirtualPeripheral> SimRadio::addPeripheral(PeripheralConfig config) {
  return addPeripheral(std::make_shared<VirtualPeripheral>(std::move(config)));
}

void SimRadio::removePeripheral(const std::shared_ptr<VirtualPeripheral>& peripheral) {
  std::lock_guard lk(mu_);
  auto it = std::find(peripherals_.begin(), peripherals_.end(), peripheral);
  if (it == peripherals_.end()) return;
  // Links are dropped while the peripheral is still listed; dropLink() finds it there to call
  // onDisconnect(). Pending connections are left alone and wait for the identifier to come back.
  dropAllLinks(*peripheral, makeError(platform::ble::kErrorConnectionTimeout,
                                      "The connection has timed out unexpectedly."));
  peripheral->radio_ = nullptr;
  peripherals_.erase(it);
}

std::shared_ptr<VirtualPeripheral> SimRadio::findPeripheral(const Uuid& identifier) const {
  std::lock_guard lk(mu_);
  return peripheralLocked(identifier);
}

std::shared_ptr<VirtualPeripheral> SimRadio::findPeripheralByName(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& p : peripherals_)
    if (p->name() == name) return p;
  return nullptr;
}

std::vector<std::shared_ptr<VirtualPeripheral>> SimRadio::peripherals() const {
  std::lock_guard lk(mu_);
  return peripherals_;
}

std::size_t SimRadio::centralCount() const {
  std::lock_guard lk(mu_);
  return centrals_.size();
}

std::vector<WriteViolation> SimRadio::writeViolations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

std::vector<WriteViolation> SimRadio::writeViolations(const Uuid& peripheral) const {
  std::lock_guard lk(mu_);
  std::vector<WriteViolation> out;
  for (const auto& v : violations_)
    if (v.peripheral == peripheral) out.push_back(v);
  return out;
}

void SimRadio::clearWriteViolations() {
  std::lock_guard lk(mu_);
  violations_.clear();
}

bool SimRadio::isScanning(CentralId central) const {
  std::lock_guard lk(mu_);
  auto it = centrals_.find(central);
  return it != centrals_.end() && it->second->scanning;
}

// ---- Centrals and scanning -------------------------------------------------------------

CentralId SimRadio::addCentral(std::weak_ptr<BackendEvents> events) {
  std::lock_guard lk(mu_);
  CentralId id = nextCentral_++;
  auto c = std::make_unique<Central>();
  c->sink = std::move(events);
  centrals_[id] = std::move(c);
  // A new central learns the state by event, after this call has returned. The state is read when
  // the event runs, so a change made in between is what gets reported.
  post([this, id] {
    CentralState s = state_;
    emit(id, [s](BackendEvents& e) { e.stateChanged(s); });
  });
  return id;
}

// The central itself gets no more events, and its pending connections vanish silently. The
// connected peripherals are noted before the entry is erased, since the erase destroys the links.
void SimRadio::removeCentral(CentralId central) {
  std::lock_guard lk(mu_);
  auto it = centrals_.find(central);
  if (it == centrals_.end()) return;
  if (it->second->advertTimer) loop_.cancelTimer(it->second->advertTimer);
  std::vector<Uuid> connected;
  for (auto& [pid, l] : it->second->links)
    if (l.state == Link::State::Connected) connected.push_back(pid);
  centrals_.erase(it);
  // The peripherals hear the link go, on the radio's loop.
  post([this, central, connected] {
    for (const auto& pid : connected)
      if (auto p = peripheralLocked(pid)) p->onDisconnect(central);
  });
}

// A connected peripheral falls silent for every central, not just for the one that holds the link,
// unless its configuration lets it advertise while connected.
bool SimRadio::advertising(VirtualPeripheral& p) const {
  if (!p.inRange()) return false;
  bool whileConnected;
  {
    std::lock_guard lk(p.mu_);
    whileConnected = p.config_.advertisesWhileConnected;
  }
  if (whileConnected) return true;
  for (const auto& [id, c] : centrals_) {
    auto l = c->links.find(p.identifier());
    if (l != c->links.end() && l->second.state == Link::State::Connected) return false;
  }
  return true;
}

void SimRadio::advertiseTo(CentralId central) {
  auto it = centrals_.find(central);
  // Checked again on each pass, because the scan may have been stopped or the radio switched off
  // after this call was queued.
  if (it == centrals_.end() || !it->second->scanning || state_ != CentralState::PoweredOn) return;
  Central& c = *it->second;
  // Works on a copy of the list, so a sink that adds or removes a peripheral from discovered()
  // does not invalidate the iteration.
  for (const auto& p : std::vector(peripherals_)) {
    if (!advertising(*p)) continue;
    platform::ble::AdvertisementData ad = p->advertisement();
    if (!c.filter.empty()) {
      // One service in common is enough. The filter looks at the advertised services and not at
      // the GATT table, so a service that is offered but not advertised does not match.
      bool match = std::any_of(c.filter.begin(), c.filter.end(), [&](const Uuid& u) {
        return std::find(ad.serviceUuids.begin(), ad.serviceUuids.end(), u) != ad.serviceUuids.end();
      });
      if (!match) continue;
    }
    // insert() reports false for an identifier seen earlier in this scan. The test follows the
    // filter, so a peripheral that did not match is not marked and can still be reported once its
    // advertisement does.
    if (!c.allowDuplicates && !c.reported.insert(p->identifier()).second) continue;
    platform::ble::PeripheralInfo info{p->identifier(), p->name()};
    int rssi = p->rssi();
    emit(central, [&](BackendEvents& e) { e.discovered(info, ad, rssi); });
  }
}

// Starting while a scan is running replaces it: new filter, new options, and peripherals reported
// before are reported again. While the radio is not powered on, the call is ignored without an
// event.
void SimRadio::startScan(CentralId central, const std::vector<Uuid>& services,
                         const platform::ble::ScanOptions& options) {
  std::lock_guard lk(mu_);
  auto it = centrals_.find(central);
  if (it == centrals_.end() || state_ != CentralState::PoweredOn) return;
  Central& c = *it->second;
  // Without this the previous timer would keep firing beside the new one, with nothing left that
  // holds its id.
  if (c.advertTimer) loop_.cancelTimer(c.advertTimer);
  c.scanning = true;
  c.filter = services;
  c.allowDuplicates = options.allowDuplicates;
  c.reported.clear();
  // The first advertisements arrive on the radio's next pass, then one per
  // peripheral every advertising interval.
  post([this, central] { advertiseTo(central); });
  // later() sets a single-shot timer, so the repeating one is set here directly and has to do the
  // alive_ test and the locking itself.
  c.advertTimer = loop_.addTimer(
      advertisingInterval_,
      [this, central, alive = std::weak_ptr<bool>(alive_)] {
        auto a = alive.lock();
        if (!a || !*a) return;
        std::lock_guard lk2(mu_);
        advertiseTo(central);
      },
      advertisingInterval_);
}

void SimRadio::stopScan(CentralId central) {
  std::lock_guard lk(mu_);
  auto it = centrals_.find(central);
  if (it == centrals_.end()) return;
  // Clearing the flag also silences a first pass that startScan() has posted and that has not yet
  // run.
  it->second->scanning = false;
  if (it->second->advertTimer) loop_.cancelTimer(it->second->advertTimer);
  it->second->advertTimer = 0;
}

// ---- Connections -----------------------------------------------------------------------

void SimRadio::connect(CentralId central, const Uuid& peripheral, const platform::ble::ConnectOptions&) {
  // The outcome arrives as connected or connectFailed, or not at all while the peripheral is away.
  // The connect options have no effect on this radio.
  post([this, central, peripheral] { handleConnect(central, peripheral); });
}

void SimRadio::handleConnect(CentralId central, const Uuid& pid) {
  auto cit = centrals_.find(central);
  if (cit == centrals_.end()) return;
  if (state_ != CentralState::PoweredOn) {
    emit(central, [pid](BackendEvents& e) {
      e.connectFailed(pid, makeError(platform::ble::kErrorConnectionFailed, "Bluetooth is off"));
    });
    return;
  }
  auto& links = cit->second->links;
  auto existing = links.find(pid);
  if (existing != links.end()) {
    if (existing->second.state == Link::State::Connected) {
      // Connecting a connected peripheral answers at once that it is connected.
      auto p = peripheralLocked(pid);
      std::size_t mtu = p ? p->mtu() : 23;
      emit(central, [pid, mtu](BackendEvents& e) { e.connected(pid, mtu); });
    }
    return;  // already pending
  }
  // The entry is made before the peripheral is looked up. For one that is not on the air yet, this
  // pending entry is what inRangeChanged() later finds and completes.
  Link& l = links[pid];
  l.epoch = nextEpoch_++;
  auto p = peripheralLocked(pid);
  if (!p) return;  // nothing with that identifier on the air: waits, like a real link
  auto fault = p->takeFault(Step::Connect, std::nullopt);
  if (fault && fault->action == FaultAction::Ignore) return;  // never completes
  Duration delay;
  {
    std::lock_guard lk(p->mu_);
    delay = p->connectDelay_;
  }
  // The epoch is copied for the delayed step, since the Link it belongs to may be erased before
  // that step runs.
  std::uint64_t epoch = l.epoch;
  auto finish = [this, central, pid, epoch, fault] {
    Link* now = link(central, pid);
    // During the delay the request may have been cancelled, replaced by a newer one, or completed
    // by inRangeChanged(). In these cases this step has nothing left to do.
    if (!now || now->epoch != epoch || now->state != Link::State::Connecting) return;
    if (fault && fault->action == FaultAction::Fail) {
      // Erasing the entry ends the attempt. Left in place, it would make the next connect request
      // count as already pending and get no answer.
      centrals_[central]->links.erase(pid);
      Error err = fault->error;
      emit(central, [pid, err](BackendEvents& e) { e.connectFailed(pid, err); });
      return;
    }
    auto p = peripheralLocked(pid);
    if (!p || !p->inRange()) return;  // waits until it is back in range
    completeConnect(central, pid);
    // A Drop fault lets the connection succeed first, so the central sees connected followed by
    // disconnected.
    if (fault && fault->action == FaultAction::Drop) dropLink(central, pid, fault->error);
  };
  if (delay > Duration::zero())
    later(delay, finish);
  else
    finish();
}

// Both the connect delay and a return into range can lead here for the same link. The first call
// changes the state and the second finds it no longer Connecting, so connected goes out once.
void SimRadio::completeConnect(CentralId central, const Uuid& pid) {
  Link* l = link(central, pid);
  auto p = peripheralLocked(pid);
  if (!l || !p || l->state != Link::State::Connecting) return;
  l->state = Link::State::Connected;
  l->notifying.clear();
  std::size_t mtu = p->mtu();
  // The MTU is kept with the link, so writeValue() checks lengths against what was agreed here
  // even if the peripheral's own setting changes later.
  l->mtu = mtu;
  p->onConnect(central);
  emit(central, [pid, mtu](BackendEvents& e) { e.connected(pid, mtu); });
}

// Ends a link in either state. The entry is erased before anyone is told, so callbacks already see
// the link as down. The peripheral hears of it just if it had been connected, whereas the central
// gets disconnected in both cases; an empty error marks an end the central asked for.
void SimRadio::dropLink(CentralId central, const Uuid& pid, const OptionalError& error) {
  auto cit = centrals_.find(central);
  if (cit == centrals_.end()) return;
  auto l = cit->second->links.find(pid);
  if (l == cit->second->links.end()) return;
  bool wasConnected = l->second.state == Link::State::Connected;
  cit->second->links.erase(l);
  if (wasConnected)
    if (auto p = peripheralLocked(pid)) p->onDisconnect(central);
  emit(central, [pid, error](BackendEvents& e) { e.disconnected(pid, error); });
}

void SimRadio::dropAllLinks(VirtualPeripheral& peripheral, const Error& error) {
  std::lock_guard lk(mu_);
  Uuid pid = peripheral.identifier();
  // The ids are collected first, because dropLink() calls out to the peripheral and the sinks,
  // which should not happen in the middle of walking centrals_. Pending links are not included.
  std::vector<CentralId> ids;
  for (auto& [id, c] : centrals_) {
    auto l = c->links.find(pid);
    if (l != c->links.end() && l->second.state == Link::State::Connected) ids.push_back(id);
  }
  for (CentralId id : ids) dropLink(id, pid, error);
}

void SimRadio::inRangeChanged(VirtualPeripheral& peripheral) {
  std::lock_guard lk(mu_);
  Uuid pid = peripheral.identifier();
  if (!peripheral.inRange()) {
    dropAllLinks(peripheral, makeError(platform::ble::kErrorConnectionTimeout,
                                       "The connection has timed out unexpectedly."));
    return;
  }
  // Back in range (or newly on the air): pending connections complete.
  Duration delay;
  {
    std::lock_guard pl(peripheral.mu_);
    delay = peripheral.connectDelay_;
  }
  for (auto& [id, c] : centrals_) {
    auto l = c->links.find(pid);
    if (l == c->links.end() || l->second.state != Link::State::Connecting) continue;
    CentralId cid = id;
    std::uint64_t epoch = l->second.epoch;
    // Goes through later() even without a delay, so addPeripheral() returns before any of these
    // connections complete. The epoch test discards a request that was cancelled and made anew in
    // the meantime.
    later(delay, [this, cid, pid, epoch] {
      Link* now = link(cid, pid);
      if (now && now->epoch == epoch) completeConnect(cid, pid);
    });
  }
}

// Serves pending and established connections alike, and reports disconnected without an error for
// both. If there is no link, no event follows.
void SimRadio::cancelConnection(CentralId central, const Uuid& peripheral) {
  post([this, central, peripheral] {
    Link* l = link(central, peripheral);
    if (!l) return;
    dropLink(central, peripheral, std::nullopt);
  });
}

// Covers peripherals connected to any central on this radio, not just the one asking. The services
// are matched against the GATT table, not the advertisement, and an empty list accepts every
// connected peripheral.
std::vector<platform::ble::PeripheralInfo> SimRadio::connectedPeripherals(const std::vector<Uuid>& services) {
  std::lock_guard lk(mu_);
  std::vector<platform::ble::PeripheralInfo> out;
  for (const auto& p : peripherals_) {
    bool connected = false;
    for (const auto& [id, c] : centrals_) {
      auto l = c->links.find(p->identifier());
      if (l != c->links.end() && l->second.state == Link::State::Connected) connected = true;
    }
    if (!connected) continue;
    bool offers = services.empty();
    for (const auto& svc : p->gatt_)
      if (std::find(services.begin(), services.end(), svc.uuid) != services.end()) offers = true;
    if (offers) out.push_back({p->identifier(), p->name()});
  }
  return out;
}

// ---- GATT ------------------------------------------------------------------------------

void SimRadio::discoverServices(CentralId central, const Uuid& pid, const std::vector<Uuid>& filter) {
  post([this, central, pid, filter] {
    // The link is tested when the request runs, not when it is made. A request whose link is down
    // by then gets no answer; the disconnected event has already told the central. The other GATT
    // requests begin the same way.
    if (!linkUp(central, pid)) return;
    auto p = peripheralLocked(pid);
    if (!p) return;
    auto fault = p->takeFault(Step::DiscoverServices, std::nullopt);
    // The pattern the discovery steps share: Drop ends the link, Ignore leaves the central without
    // an answer, and what remains is answered with the fault's error after the response delay.
    if (fault) {
      if (fault->action == FaultAction::Drop) return dropLink(central, pid, fault->error);
      if (fault->action == FaultAction::Ignore) return;
      Error err = fault->error;
      return respond(central, *p, [this, central, pid, err] {
        emit(central, [&](BackendEvents& e) { e.servicesDiscovered(pid, {}, err); });
      });
    }
    std::vector<platform::ble::ServiceInfo> found;
    for (const auto& svc : p->gatt_)
      if (filter.empty() || std::find(filter.begin(), filter.end(), svc.uuid) != filter.end())
        found.push_back({svc.handle, svc.uuid, svc.primary});
    respond(central, *p, [this, central, pid, found] {
      emit(central, [&](BackendEvents& e) { e.servicesDiscovered(pid, found, std::nullopt); });
    });
  });
}

void SimRadio::discoverCharacteristics(CentralId central, const Uuid& pid, AttHandle service,
                                       const std::vector<Uuid>& filter) {
  post([this, central, pid, service, filter] {
    if (!linkUp(central, pid)) return;
    auto p = peripheralLocked(pid);
    if (!p) return;
    auto fault = p->takeFault(Step::DiscoverCharacteristics, std::nullopt);
    if (fault) {
      if (fault->action == FaultAction::Drop) return dropLink(central, pid, fault->error);
      if (fault->action == FaultAction::Ignore) return;
      Error err = fault->error;
      return respond(central, *p, [this, central, pid, service, err] {
        emit(central, [&](BackendEvents& e) { e.characteristicsDiscovered(pid, service, {}, err); });
      });
    }
    std::vector<platform::ble::CharacteristicInfo> found;
    OptionalError err;
    auto svc = std::find_if(p->gatt_.begin(), p->gatt_.end(),
                            [&](const VirtualPeripheral::Svc& s) { return s.handle == service; });
    // An unknown service handle is answered with an error, while a service without matching
    // characteristics gives an empty list and no error.
    if (svc == p->gatt_.end()) {
      err = makeATTError(platform::ble::kATTErrorUnlikelyError, "No such service");
    } else {
      std::lock_guard pl(p->mu_);
      for (const auto& c : svc->chars)
        if (filter.empty() || std::find(filter.begin(), filter.end(), c.uuid) != filter.end())
          found.push_back({c.handle, c.uuid, c.properties});
    }
    respond(central, *p, [this, central, pid, service, found, err] {
      emit(central, [&](BackendEvents& e) { e.characteristicsDiscovered(pid, service, found, err); });
    });
  });
}

void SimRadio::readValue(CentralId central, const Uuid& pid, AttHandle handle) {
  post([this, central, pid, handle] {
    if (!linkUp(central, pid)) return;
    auto p = peripheralLocked(pid);
    if (!p) return;
    const VirtualPeripheral::Char* c = p->findChar(handle);
    if (!c) return;
    Uuid uuid = c->uuid;
    // A planned fault is taken before the property check, so it applies, and is used up, even on a
    // characteristic that cannot be read.
    auto fault = p->takeFault(Step::Read, uuid);
    OptionalError err;
    Bytes value;
    if (fault) {
      if (fault->action == FaultAction::Drop) return dropLink(central, pid, fault->error);
      if (fault->action == FaultAction::Ignore) return;
      err = fault->error;
    } else if (!(c->properties & platform::ble::kPropertyRead)) {
      err = makeATTError(platform::ble::kATTErrorReadNotPermitted, "Reading is not permitted.");
    } else {
      value = p->value(uuid);
      err = p->onRead(central, uuid, value);
    }
    respond(central, *p, [this, central, pid, handle, value, err] {
      // The false marks this value as the answer to a read; deliverNotification() passes true for
      // the same event.
      emit(central, [&](BackendEvents& e) { e.valueUpdated(pid, handle, value, false, err); });
    });
  });
}

void SimRadio::writeValue(CentralId central, const Uuid& pid, AttHandle handle, const Bytes& value,
                          platform::ble::WriteType type) {
  post([this, central, pid, handle, value, type] {
    if (!linkUp(central, pid)) return;
    auto p = peripheralLocked(pid);
    if (!p) return;
    const VirtualPeripheral::Char* c = p->findChar(handle);
    if (!c) return;
    const bool withResponse = type == platform::ble::WriteType::WithResponse;
    Uuid uuid = c->uuid;
    std::uint32_t props = c->properties;
    // The link's length limits come before anything the peripheral does.
    const Link* l = link(central, pid);
    // A write without response must fit one packet, and ATT uses 3 bytes of it for opcode and
    // handle: an MTU of 23 leaves 20 bytes and one of 185 leaves 182. A write with response may be
    // longer, up to the attribute limit.
    const std::size_t limit =
        withResponse ? kMaxAttributeValueLength : (l && l->mtu > 3 ? l->mtu - 3 : 0);
    // At the limit the older half of the log is discarded in one go, which keeps the newest
    // entries and avoids shifting the list on each further violation.
    if (value.size() > limit) {
      if (violations_.size() >= VirtualPeripheral::kWriteLogLimit)
        violations_.erase(violations_.begin(), violations_.begin() + VirtualPeripheral::kWriteLogLimit / 2);
      violations_.push_back({central, pid, uuid, withResponse, value.size(), limit});
      platform::logWarn("sim radio: a write " + std::string(withResponse ? "with" : "without") +
                        " response of " + std::to_string(value.size()) + " bytes to " + uuid.toString() +
                        " exceeds the link's " + std::to_string(limit) + "; " +
                        (withResponse ? "refused" : "dropped"));
      if (!withResponse) return;  // the platform gives no answer
      Error err = makeATTError(platform::ble::kATTErrorInvalidAttributeValueLength,
                               "The value's length is invalid.");
      return respond(central, *p, [this, central, pid, handle, err] {
        emit(central, [&](BackendEvents& e) { e.valueWritten(pid, handle, err); });
      });
    }
    // The two kinds of write have separate fault steps, so a test can lose one kind without
    // touching the other.
    auto fault = p->takeFault(withResponse ? Step::Write : Step::WriteWithoutResponse, uuid);
    if (fault && fault->action == FaultAction::Drop) return dropLink(central, pid, fault->error);
    if (!withResponse) {
      if (fault) return;  // lost
      if (!(props & platform::ble::kPropertyWriteWithoutResponse)) return;  // the stack drops it
    }
    if (fault && fault->action == FaultAction::Fail) {
      Error err = fault->error;
      return respond(central, *p, [this, central, pid, handle, err] {
        emit(central, [&](BackendEvents& e) { e.valueWritten(pid, handle, err); });
      });
    }
    if (withResponse && !(props & platform::ble::kPropertyWrite)) {
      Error err = makeATTError(platform::ble::kATTErrorWriteNotPermitted, "Writing is not permitted.");
      return respond(central, *p, [this, central, pid, handle, err] {
        emit(central, [&](BackendEvents& e) { e.valueWritten(pid, handle, err); });
      });
    }
    const VirtualPeripheral::Svc* svc = p->serviceOf(handle);
    WriteRequest request{central, svc ? svc->uuid : Uuid(), uuid, value, withResponse};
    {
      // The write is logged before the handler sees it, so it appears in the log even when
      // onWrite() returns an error. Writes refused, failed or lost above are not logged.
      std::lock_guard pl(p->mu_);
      if (p->writes_.size() >= VirtualPeripheral::kWriteLogLimit)
        p->writes_.erase(p->writes_.begin(),
                         p->writes_.begin() + VirtualPeripheral::kWriteLogLimit / 2);
      p->writes_.push_back(request);
    }
    // Notifications the handler sends are held until the answer is due.
    Collecting collect{p.get(), {}};
    // The previous collector is restored after the handler. collect lives on this stack frame, so
    // collecting_ must not point to it once the frame ends.
    Collecting* outer = collecting_;
    collecting_ = &collect;
    OptionalError err = p->onWrite(request);
    collecting_ = outer;
    bool before;
    {
      std::lock_guard pl(p->mu_);
      before = p->notifyBeforeResponse_;
    }
    // An Ignore fault on a write with response loses the answer and not the write: the handler has
    // run and its notifications still go out, but the central hears no valueWritten.
    bool answer = withResponse && !(fault && fault->action == FaultAction::Ignore);
    auto notes = std::move(collect.notifications);
    auto vp = p;
    // The answer and the held notifications share one delayed step, so their relative order is
    // fixed by notifyBeforeResponse_ and not by timers. vp keeps the peripheral alive until then.
    respond(central, *p, [this, central, pid, handle, err, answer, before, notes, vp] {
      auto sendNotes = [&] {
        for (const auto& n : notes) deliverNotification(*vp, n.only, n.handle, n.value);
      };
      if (before) sendNotes();
      if (answer) emit(central, [&](BackendEvents& e) { e.valueWritten(pid, handle, err); });
      if (!before) sendNotes();
    });
  });
}

void SimRadio::setNotify(CentralId central, const Uuid& pid, AttHandle handle, bool enabled) {
  post([this, central, pid, handle, enabled] {
    if (!linkUp(central, pid)) return;
    auto p = peripheralLocked(pid);
    if (!p) return;
    const VirtualPeripheral::Char* c = p->findChar(handle);
    if (!c) return;
    Uuid uuid = c->uuid;
    auto fault = p->takeFault(Step::SetNotify, uuid);
    OptionalError err;
    if (fault) {
      if (fault->action == FaultAction::Drop) return dropLink(central, pid, fault->error);
      if (fault->action == FaultAction::Ignore) return;
      err = fault->error;
    } else if (!(c->properties & (platform::ble::kPropertyNotify | platform::ble::kPropertyIndicate))) {
      err = makeATTError(platform::ble::kATTErrorRequestNotSupported, "The request is not supported.");
    }
    // The subscription changes when the central hears the answer, and the
    // peripheral learns of it after that, so a notification it sends at once
    // follows the answer instead of reaching a central that would drop it.
    auto vp = p;
    respond(central, *p, [this, central, pid, handle, uuid, enabled, err, vp] {
      // After an error the subscription stays as it was. The event still carries the requested
      // value of enabled, so a receiver has to look at the error first.
      if (!err) {
        if (Link* l = link(central, pid)) {
          if (enabled)
            l->notifying.insert(handle);
          else
            l->notifying.erase(handle);
        }
      }
      emit(central, [&](BackendEvents& e) { e.notifyStateChanged(pid, handle, enabled, err); });
      if (!err) vp->onNotifyChanged(central, uuid, enabled);
    });
  });
}

void SimRadio::readRssi(CentralId central, const Uuid& pid) {
  post([this, central, pid] {
    if (!linkUp(central, pid)) return;
    auto p = peripheralLocked(pid);
    if (!p) return;
    auto fault = p->takeFault(Step::ReadRssi, std::nullopt);
    OptionalError err;
    if (fault) {
      if (fault->action == FaultAction::Drop) return dropLink(central, pid, fault->error);
      if (fault->action == FaultAction::Ignore) return;
      // The error goes out together with the current signal strength, so here too the receiver has
      // to check the error.
      err = fault->error;
    }
    int rssi = p->rssi();
    respond(central, *p, [this, central, pid, rssi, err] {
      emit(central, [&](BackendEvents& e) { e.rssiRead(pid, rssi, err); });
    });
  });
}

int SimRadio::notifyFrom(VirtualPeripheral& peripheral, std::optional<CentralId> only, AttHandle handle,
                         const Bytes& value) {
  std::lock_guard lk(mu_);
  // Holds back just the peripheral whose write handler is running. A notification that another
  // peripheral sends in the meantime is delivered at once.
  if (collecting_ && collecting_->peripheral == &peripheral) {
    collecting_->notifications.push_back({only, handle, value});
    // Answers how many subscribers will receive it.
    int n = 0;
    for (const auto& [id, c] : centrals_) {
      if (only && id != *only) continue;
      auto l = c->links.find(peripheral.identifier());
      if (l != c->links.end() && l->second.state == Link::State::Connected &&
          l->second.notifying.count(handle))
        ++n;
    }
    // This is the count at the time of sending. The targets are worked out again on delivery, so a
    // central that unsubscribes during the response delay is counted here but receives nothing.
    return n;
  }
  return deliverNotification(peripheral, only, handle, value);
}

int SimRadio::deliverNotification(VirtualPeripheral& peripheral, std::optional<CentralId> only,
                                  AttHandle handle, const Bytes& value) {
  const VirtualPeripheral::Char* c = peripheral.findChar(handle);
  if (!c) return 0;
  Uuid pid = peripheral.identifier();
  // The targets are gathered before anyone is called, because a Drop fault erases links and sinks
  // may change them.
  std::vector<CentralId> targets;
  for (const auto& [id, cen] : centrals_) {
    if (only && id != *only) continue;
    auto l = cen->links.find(pid);
    if (l != cen->links.end() && l->second.state == Link::State::Connected &&
        l->second.notifying.count(handle))
      targets.push_back(id);
  }
  // Returning before takeFault() saves a planned fault for a notification that somebody would
  // receive.
  if (targets.empty()) return 0;
  // One fault covers the whole notification, however many centrals are subscribed: with three
  // subscribers, a Drop fault ends three links.
  auto fault = peripheral.takeFault(Step::Notification, c->uuid);
  if (fault) {
    if (fault->action == FaultAction::Ignore) return 0;
    if (fault->action == FaultAction::Drop) {
      for (CentralId id : targets) dropLink(id, pid, fault->error);
      return 0;
    }
    Error err = fault->error;
    for (CentralId id : targets)
      emit(id, [&](BackendEvents& e) { e.valueUpdated(pid, handle, {}, true, err); });
    // A failed notification still counts its receivers, since each got an event, with an empty
    // value and the error.
    return static_cast<int>(targets.size());
  }
  for (CentralId id : targets)
    emit(id, [&](BackendEvents& e) { e.valueUpdated(pid, handle, value, true, std::nullopt); });
  return static_cast<int>(targets.size());
}

}  // namespace sim::radio

// ---- Accessories -------------------------------------------------------------------------

namespace sim::radio {

namespace {
// Copies the configuration into the form the accessory manager uses. The connection id is passed
// separately because it belongs to one attachment and not to the configuration.
platform::ea::AccessoryInfo infoOf(const VirtualAccessory& a, unsigned connectionID) {
  const auto& c = a.config();
  return platform::ea::AccessoryInfo{connectionID, c.name, c.manufacturer, c.modelNumber,
                                     c.serialNumber, c.firmwareRevision, c.hardwareRevision,
                                     c.protocolStrings};
}
}  // namespace

std::shared_ptr<VirtualAccessory> SimRadio::attachAccessory(std::shared_ptr<VirtualAccessory> accessory) {
  std::lock_guard lk(mu_);
  // The same object attached twice keeps its connection id and raises no second event.
  if (std::find(accessories_.begin(), accessories_.end(), accessory) != accessories_.end())
    return accessory;
  // Each attachment gets a new id, so an id the application kept from before a detach does not
  // open a session on the accessory after it returns.
  unsigned id = nextConnectionID_++;
  {
    std::lock_guard al(accessory->mu_);
    accessory->connectionID_ = id;
    accessory->channel_.reset();
  }
  accessory->radio_ = this;
  // Listed before the event, so a receiver that asks for the connected accessories or opens a
  // session at once finds it.
  accessories_.push_back(accessory);
  if (auto e = eaEvents_.lock()) e->accessoryConnected(infoOf(*accessory, id));
  return accessory;
}

std::shared_ptr<VirtualAccessory> SimRadio::attachAccessory(AccessoryConfig config) {
  return attachAccessory(std::make_shared<VirtualAccessory>(std::move(config)));
}

void SimRadio::detachAccessory(const std::shared_ptr<VirtualAccessory>& accessory) {
  std::lock_guard lk(mu_);
  auto it = std::find(accessories_.begin(), accessories_.end(), accessory);
  if (it == accessories_.end()) return;
  accessories_.erase(it);
  unsigned id;
  std::shared_ptr<SimChannel> ch;
  {
    std::lock_guard al(accessory->mu_);
    // The id is read before it is cleared, because the disconnect event below has to name the
    // attachment that ended.
    id = accessory->connectionID_;
    accessory->connectionID_ = 0;
    ch = accessory->channel_;
  }
  // The channel is ended after the accessory's lock is released and before the manager hears of
  // the disconnect, so the session's end comes first.
  if (ch) ch->end();
  if (auto e = eaEvents_.lock()) e->accessoryDisconnected(id);
}

std::vector<std::shared_ptr<VirtualAccessory>> SimRadio::accessories() const {
  std::lock_guard lk(mu_);
  return accessories_;
}

void SimRadio::setEvents(std::weak_ptr<platform::ea::BackendEvents> events) {
  std::lock_guard lk(mu_);
  eaEvents_ = std::move(events);
}

std::vector<platform::ea::AccessoryInfo> SimRadio::connectedAccessories() {
  std::lock_guard lk(mu_);
  std::vector<platform::ea::AccessoryInfo> out;
  for (const auto& a : accessories_) out.push_back(infoOf(*a, a->connectionID()));
  return out;
}

std::shared_ptr<platform::ea::Channel> SimRadio::openSession(unsigned connectionID,
                                                             const std::string& protocol) {
  std::lock_guard lk(mu_);
  for (const auto& a : accessories_) {
    if (a->connectionID() != connectionID) continue;
    const auto& protocols = a->config().protocolStrings;
    // Tested before refuseNext_, so a request for a protocol the accessory does not offer leaves a
    // planned refusal in place.
    if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end()) return nullptr;
    std::shared_ptr<SimChannel> ch;
    {
      std::lock_guard al(a->mu_);
      // Refuses a single request: the flag is cleared as it is used, and the next attempt can
      // succeed.
      if (a->refuseNext_) {
        a->refuseNext_ = false;
        return nullptr;
      }
      if (a->channel_ && a->channel_->isOpen()) return nullptr;  // one session per accessory
      // The channel refers to radio and accessory weakly, so a session the application holds on to
      // does not keep either alive.
      ch = std::make_shared<SimChannel>(weak_from_this(), a, protocol, a->config_.outputSpace,
                                        a->config_.inputCapacity, a->config_.autoTake);
      ch->setStreamsOpen(a->config_.streamsOpen);
      a->channel_ = ch;
      a->protocol_ = protocol;
    }
    std::weak_ptr<VirtualAccessory> weak = a;
    // The accessory is told through the loop and not inside this call. The weak reference lets it
    // go away before then, in which case the call is skipped.
    later(Duration::zero(), [weak, protocol] {
      if (auto acc = weak.lock()) acc->onSessionOpened(protocol);
    });
    return ch;
  }
  return nullptr;
}

}  // namespace sim::radio
