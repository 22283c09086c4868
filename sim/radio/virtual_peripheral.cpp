/*
 * Simulates a Bluetooth LE peripheral: it builds a GATT table from the declared services, stores
 * characteristic values, and passes reads and writes to replaceable handlers. Outgoing actions
 * such as notifications and disconnects look up the attached radio and do nothing without one.
 * Scripted faults wait in a queue from which takeFault picks the one that applies to a step. State
 * that changes at run time is guarded by mu_, which the methods here release before they call a
 * handler or the radio.
 */
#include "sim/radio/virtual_peripheral.h"

#include <algorithm>
#include <cctype>

#include "sim/radio/sim_radio.h"

namespace sim::radio {
namespace {

// An identifier derived from the address, so the same virtual reader keeps
// its identifier from run to run: 5A1D0000-0000-4000-8000-<address digits>.
Uuid identifierFromAddress(const std::string& address) {
  // Separators are discarded before padding, so the grouping of the address is lost: "1:2:3"
  // becomes "123" and then "000000000123". Of more than 12 digits only the last 12 count, so
  // addresses that differ only before those share an identifier.
  std::string digits;
  for (char c : address)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
  while (digits.size() < 12) digits = "0" + digits;
  digits = digits.substr(digits.size() - 12);
  auto u = Uuid::fromString("5A1D0000-0000-4000-8000-" + digits);
  return u ? *u : Uuid();
}

}  // namespace

VirtualPeripheral::VirtualPeripheral(PeripheralConfig config) : config_(std::move(config)) {
  identifier_ = config_.identifier ? *config_.identifier : identifierFromAddress(config_.address);
  // Attribute handles: each service, then its characteristics, in declaration order.
  AttHandle next = 1;
  // A characteristic takes two handles and a service one. A first service with two characteristics
  // gets handle 1, its characteristics get 2 and 4, and the next service starts at 6.
  for (const auto& sd : config_.services) {
    Svc svc{next++, sd.uuid, sd.primary, {}};
    for (const auto& cd : sd.characteristics) {
      svc.chars.push_back(Char{next, cd.uuid, cd.properties, cd.value});
      next += 2;  // value and its configuration descriptor
    }
    gatt_.push_back(std::move(svc));
  }
}

VirtualPeripheral::~VirtualPeripheral() = default;

SimRadio* VirtualPeripheral::radio() const { return radio_.load(); }

std::optional<std::string> VirtualPeripheral::name() const {
  std::lock_guard lk(mu_);
  if (config_.name) return config_.name;
  return config_.advertisement.localName;
}

OptionalError VirtualPeripheral::onWrite(const WriteRequest& request) {
  WriteHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = writeHandler_;
  }
  // Storing comes before the handler, so a handler that calls value() sees the new bytes. They
  // stay stored even if the handler answers with an error.
  setValue(request.characteristic, request.value);
  if (handler) return handler(*this, request);
  return std::nullopt;
}

OptionalError VirtualPeripheral::onRead(CentralId central, const Uuid& characteristic, Bytes& value) {
  ReadHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = readHandler_;
  }
  if (handler) return handler(*this, central, characteristic, value);
  return std::nullopt;
}

void VirtualPeripheral::onConnect(CentralId) {}
void VirtualPeripheral::onDisconnect(CentralId) {}
void VirtualPeripheral::onNotifyChanged(CentralId, const Uuid&, bool) {}

void VirtualPeripheral::setWriteHandler(WriteHandler handler) {
  std::lock_guard lk(mu_);
  writeHandler_ = std::move(handler);
}

void VirtualPeripheral::setReadHandler(ReadHandler handler) {
  std::lock_guard lk(mu_);
  readHandler_ = std::move(handler);
}

int VirtualPeripheral::notify(const Uuid& characteristic, const Bytes& value) {
  SimRadio* r = radio();
  if (!r) return 0;
  const Char* c;
  {
    std::lock_guard lk(mu_);
    // The lock covers only the search. setValue replaces a characteristic's value and leaves its
    // handle alone, so the handle can be read afterwards without holding mu_ during the radio
    // call.
    c = findChar(characteristic);
  }
  if (!c) return 0;
  // nullopt in place of a central addresses every subscribed one; notifyCentral passes a single
  // central instead.
  return r->notifyFrom(*this, std::nullopt, c->handle, value);
}

int VirtualPeripheral::notifyInChunks(const Uuid& characteristic, const Bytes& value, std::size_t chunk) {
  // With an MTU of 23 the chunk is 20 bytes, so a 45-byte value goes out as 20, 20 and 5.
  if (chunk == 0) chunk = mtu() - 3;
  int reached = 0;
  for (std::size_t at = 0; at < value.size(); at += chunk) {
    std::size_t n = std::min(chunk, value.size() - at);
    reached = notify(characteristic, Bytes(value.begin() + at, value.begin() + at + n));
  }
  // This is the count for the last chunk, not a sum over all of them. An empty value sends nothing
  // and gives 0.
  return reached;
}

bool VirtualPeripheral::notifyCentral(CentralId central, const Uuid& characteristic,
                                      const Bytes& value) {
  SimRadio* r = radio();
  if (!r) return false;
  const Char* c;
  {
    std::lock_guard lk(mu_);
    c = findChar(characteristic);
  }
  if (!c) return false;
  return r->notifyFrom(*this, central, c->handle, value) > 0;
}

void VirtualPeripheral::disconnect(const Error& error) {
  if (SimRadio* r = radio()) r->dropAllLinks(*this, error);
}

void VirtualPeripheral::after(Duration delay, std::function<void()> fn) {
  if (SimRadio* r = radio()) r->later(delay, std::move(fn));
}

void VirtualPeripheral::setAdvertisement(const platform::ble::AdvertisementData& advertisement) {
  std::lock_guard lk(mu_);
  config_.advertisement = advertisement;
}

platform::ble::AdvertisementData VirtualPeripheral::advertisement() const {
  std::lock_guard lk(mu_);
  return config_.advertisement;
}

void VirtualPeripheral::setName(std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  config_.name = std::move(name);
}

void VirtualPeripheral::setRssi(int rssi) {
  std::lock_guard lk(mu_);
  config_.rssi = rssi;
}

int VirtualPeripheral::rssi() const {
  std::lock_guard lk(mu_);
  return config_.rssi;
}

void VirtualPeripheral::setMtu(std::size_t mtu) {
  std::lock_guard lk(mu_);
  // 23 is the smallest ATT MTU that Bluetooth LE allows, and it leaves 20 bytes of notification
  // payload.
  config_.mtu = mtu < 23 ? 23 : mtu;
}

std::size_t VirtualPeripheral::mtu() const {
  std::lock_guard lk(mu_);
  return config_.mtu;
}

void VirtualPeripheral::setInRange(bool inRange) {
  {
    std::lock_guard lk(mu_);
    // Returning on an unchanged state means the radio is told only of real transitions. The lock
    // ends before that call.
    if (inRange_ == inRange) return;
    inRange_ = inRange;
  }
  if (SimRadio* r = radio()) r->inRangeChanged(*this);
}

bool VirtualPeripheral::inRange() const {
  std::lock_guard lk(mu_);
  return inRange_;
}

Bytes VirtualPeripheral::value(const Uuid& characteristic) const {
  std::lock_guard lk(mu_);
  const Char* c = findChar(characteristic);
  return c ? c->value : Bytes{};
}

void VirtualPeripheral::setValue(const Uuid& characteristic, const Bytes& value) {
  std::lock_guard lk(mu_);
  // Stops at the first match in declaration order, as findChar does, so with a duplicate UUID both
  // work on the same characteristic. An unknown UUID is ignored.
  for (auto& svc : gatt_)
    for (auto& c : svc.chars)
      if (c.uuid == characteristic) {
        c.value = value;
        return;
      }
}

void VirtualPeripheral::script(const Fault& fault) {
  std::lock_guard lk(mu_);
  faults_.push_back(fault);
}

void VirtualPeripheral::failConnect(const Error& error) {
  script(Fault{Step::Connect, FaultAction::Fail, error});
}

void VirtualPeripheral::neverCompleteConnect() { script(Fault{Step::Connect, FaultAction::Ignore}); }

void VirtualPeripheral::dropAt(Step step, int skip) {
  script(Fault{Step(step), FaultAction::Drop,
               platform::ble::makeError(platform::ble::kErrorConnectionTimeout,
                                        "The connection has timed out unexpectedly."),
               skip});
}

void VirtualPeripheral::failAt(Step step, const Error& error, int skip) {
  script(Fault{step, FaultAction::Fail, error, skip});
}

void VirtualPeripheral::clearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void VirtualPeripheral::setNotifyBeforeWriteResponse(bool before) {
  std::lock_guard lk(mu_);
  notifyBeforeResponse_ = before;
}

void VirtualPeripheral::setConnectDelay(Duration delay) {
  std::lock_guard lk(mu_);
  connectDelay_ = delay;
}

void VirtualPeripheral::setResponseDelay(Duration delay) {
  std::lock_guard lk(mu_);
  responseDelay_ = delay;
}

bool VirtualPeripheral::isConnectedTo(CentralId central) const {
  SimRadio* r = radio();
  // Link state is kept by the radio and looked up by identifier, so a detached peripheral counts
  // as unconnected.
  return r && r->linkUp(central, identifier_);
}

std::size_t VirtualPeripheral::connectionCount() const {
  SimRadio* r = radio();
  return r ? r->connectionCount(identifier_) : 0;
}

bool VirtualPeripheral::isNotifying(CentralId central, const Uuid& characteristic) const {
  SimRadio* r = radio();
  const Char* c;
  {
    std::lock_guard lk(mu_);
    c = findChar(characteristic);
  }
  return r && c && r->subscribed(central, identifier_, c->handle);
}

std::vector<WriteRequest> VirtualPeripheral::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

void VirtualPeripheral::clearWrites() {
  std::lock_guard lk(mu_);
  writes_.clear();
}

// Hold mu_ while searching by UUID. Where services repeat a UUID, the first declared wins; the
// overload taking a handle can tell them apart, because the constructor gives each characteristic
// its own.
const VirtualPeripheral::Char* VirtualPeripheral::findChar(const Uuid& uuid) const {
  for (const auto& svc : gatt_)
    for (const auto& c : svc.chars)
      if (c.uuid == uuid) return &c;
  return nullptr;
}

const VirtualPeripheral::Char* VirtualPeripheral::findChar(AttHandle handle) const {
  for (const auto& svc : gatt_)
    for (const auto& c : svc.chars)
      if (c.handle == handle) return &c;
  return nullptr;
}

const VirtualPeripheral::Svc* VirtualPeripheral::serviceOf(AttHandle characteristic) const {
  for (const auto& svc : gatt_)
    for (const auto& c : svc.chars)
      if (c.handle == characteristic) return &svc;
  return nullptr;
}

// Finds the earliest fault that fits the step and removes it once it fires, so each fault acts
// once. A fault naming a characteristic does not match a step that supplies none, while a fault
// naming none matches any.
std::optional<Fault> VirtualPeripheral::takeFault(Step step, const std::optional<Uuid>& characteristic) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->step != step) continue;
    if (it->characteristic && (!characteristic || *it->characteristic != *characteristic)) continue;
    // A skipped occurrence ends the search, so later faults for the same step neither fire nor
    // count down yet. With one fault of skip 1 followed by one of skip 0, the first occurrence
    // passes, the second gets the first fault and the third gets the other.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Fault f = *it;
    faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace sim::radio
