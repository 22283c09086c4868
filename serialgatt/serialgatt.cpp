// SerialGATT: scan, connection chain, command sending and reply handling.
#include "serialgatt/serialgatt.h"

#include "SYDIDCardReader/dc_frame.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "serialgatt/serialgatt_exchange.h"

namespace ble = platform::ble;

namespace {
// Commands go to the write characteristic; replies and explicit reads use the notify
// characteristic of the same service.
const ble::Uuid& serviceUuid() { return ble::uart::kService; }
const ble::Uuid& writeUuid() { return ble::uart::kWriteCharacteristic; }
const ble::Uuid& notifyUuid() { return ble::uart::kNotifyCharacteristic; }
}  // namespace

// manager() hands out shared ownership, so the manager can outlive the driver; clearing its
// delegate keeps it from calling into a destroyed object.
SerialGATT::~SerialGATT() {
  if (manager_) manager_->setDelegate(nullptr);
}

// Until a manager exists, scans return -1 and connect does nothing. The reserve only sets
// capacity; the queue starts empty.
void SerialGATT::Init() {
  manager_ = ble::CentralManager::create(this, &platform::mainQueue());
  sendData_.reserve(serialgatt::kSendBufferSize);
}

std::int32_t SerialGATT::ScanDeviceList(float seconds) {
  if (!manager_ || manager_->state() != ble::CentralState::PoweredOn) {
    platform::logInfo("SerialGATT: Bluetooth is not powered on, no scan");
    return -1;
  }
  // The weak pointer lets the driver be destroyed while the timer is pending. It is empty if no
  // shared_ptr owns the driver, and the timer then stops nothing.
  std::weak_ptr<SerialGATT> weak = weak_from_this();
  platform::RunLoop::current().addTimer(platform::secondsF(seconds), [weak] {
    if (auto self = weak.lock()) self->scanTimer();
  });
  manager_->scanForPeripheralsWithServicesOptions({}, {});
  return 0;
}

void SerialGATT::stopScan() {
  if (manager_) manager_->stopScan();
}

void SerialGATT::scanTimer() { stopScan(); }

// The outcome arrives in the central callbacks. For a peripheral that is already connected nothing
// is started, so this call leads neither to a new active peripheral nor to recvConnectCallback.
void SerialGATT::connect(const PeripheralPtr& peripheral) {
  if (!manager_ || !peripheral) return;
  if (peripheral->state() != ble::PeripheralState::Connected)
    manager_->connectPeripheralOptions(peripheral, {});
}

// Unsent bytes are dropped so that they cannot precede the next command. The active peripheral
// stays set until the disconnect callback clears it.
void SerialGATT::disconnect(const PeripheralPtr& peripheral) {
  sendData_.clear();
  if (manager_ && peripheral) manager_->cancelPeripheralConnection(peripheral);
}

// The 10000 lands in the parameter that the sender ignores, so it sets no limit on the wait. The
// reply length does matter: the value callback recognises a card reply by it.
void SerialGATT::id2ReadCard() {
  sendVornelCmdAndParseResult(0, dc::kModuleIdCard, dc::kFuncReaderDecodedRead, 0, nullptr, 10000,
                              serialgatt::kCardReplyLength);
}

void SerialGATT::id2ShakeHand() {
  const std::uint8_t s = 0x53;
  sendVornelCmdAndParseResult(0, dc::kModuleSystem, dc::kFuncHandshake, 1, &s, 1000,
                              serialgatt::kShakeHandReplyLength);
}

// Sends one command: builds the frame, passes it through the queue piece by piece, then arms the
// reply length. Call it on the main thread: value callbacks are delivered on the main queue, so
// none can run between the first write and the arming.
void SerialGATT::sendVornelCmdAndParseResult(std::uint8_t encry, std::uint8_t module,
                                             std::uint8_t func, std::int64_t dataLength,
                                             const std::uint8_t* data, std::int64_t /*reserved*/,
                                             std::int64_t expectedLength) {
  auto& exchange = serialgatt::Exchange::shared();
  std::span<const std::uint8_t> payload;
  // A null pointer or a length of 0 or less gives a command without payload.
  if (dataLength > 0 && data != nullptr) payload = std::span(data, static_cast<std::size_t>(dataLength));
  const auto frame = exchange.buildFrame(encry, module, func, payload);
  // Returning here leaves the queue untouched and arms no new reply length.
  if (frame.empty()) {
    platform::logWarn("SerialGATT: command too long for the send buffer, not sent");
    return;
  }
  for (const auto chunk : serialgatt::writeChunks(frame)) {
    // Each piece is queued, written and removed before the next one. With an empty queue, a
    // 20-byte piece makes it 20 bytes long, the write sends those 20, and the removal empties it
    // again.
    sendData_.insert(sendData_.end(), chunk.begin(), chunk.end());
    _writeToBtDev(chunk.size());
  }
  exchange.arm(expectedLength);
}

// The write sends everything queued, not just count bytes, so the two agree only if the queue was
// empty before the piece was added. The bytes are removed even when no characteristic was found;
// nothing is kept for a retry.
void SerialGATT::_writeToBtDev(std::size_t count) {
  writeValueCharacteristicUUIDPData(serviceUuid(), writeUuid(), activePeripheral_, sendData_);
  // The min keeps the erase inside the queue when count exceeds its size.
  sendData_.erase(sendData_.begin(), sendData_.begin() + static_cast<std::ptrdiff_t>(std::min(count, sendData_.size())));
}

// ---- GATT helpers ----

ble::ServicePtr SerialGATT::findServiceFromUUIDExP(const Uuid& uuid, const PeripheralPtr& p) {
  if (!p) return nullptr;
  for (const auto& s : p->services())
    if (compareCBUUIDUUID2(s->uuid(), uuid)) return s;
  return nullptr;
}

ble::CharacteristicPtr SerialGATT::findCharacteristicFromUUIDExService(
    const Uuid& uuid, const ble::ServicePtr& service) {
  if (!service) return nullptr;
  for (const auto& c : service->characteristics())
    if (compareCBUUIDUUID2(c->uuid(), uuid)) return c;
  return nullptr;
}

// A prefix test: if a holds 2 bytes and b holds 16 that start with the same 2, the result is 1,
// but with the arguments swapped it is 0. An empty a matches everything.
int SerialGATT::compareCBUUIDUUID2(const Uuid& a, const Uuid& b) {
  const auto da = a.data();
  const auto db = b.data();
  if (db.size() < da.size()) return 0;
  return std::equal(da.begin(), da.end(), db.begin()) ? 1 : 0;
}

namespace {
// Finds the characteristic or logs which part is missing on which peripheral.
ble::CharacteristicPtr locate(const ble::Uuid& service, const ble::Uuid& characteristic,
                              const ble::PeripheralPtr& p) {
  // Each failure is logged here and returned as null, so the write, read and notify helpers simply
  // do nothing on null.
  if (!p) {
    platform::logInfo("SerialGATT: no active peripheral");
    return nullptr;
  }
  const auto s = SerialGATT::findServiceFromUUIDExP(service, p);
  if (!s) {
    platform::logInfo("SerialGATT: could not find service " + service.toString() + " on peripheral " +
                      p->identifierString());
    return nullptr;
  }
  auto c = SerialGATT::findCharacteristicFromUUIDExService(characteristic, s);
  if (!c) {
    platform::logInfo("SerialGATT: could not find characteristic " + characteristic.toString() +
                      " with service " + service.toString() + " on peripheral " + p->identifierString());
  }
  return c;
}
}  // namespace

void SerialGATT::writeValueCharacteristicUUIDPData(const Uuid& service, const Uuid& characteristic,
                                                   const PeripheralPtr& p,
                                                   const std::vector<std::uint8_t>& data) {
  const auto c = locate(service, characteristic, p);
  if (!c) return;
  // The properties are bit flags. An unacknowledged write is preferred where the characteristic
  // offers it; otherwise the acknowledged kind is used.
  const auto type = (c->properties() & ble::kPropertyWriteWithoutResponse)
                        ? ble::WriteType::WithoutResponse
                        : ble::WriteType::WithResponse;
  p->writeValueForCharacteristicType(data, c, type);
}

void SerialGATT::readValueCharacteristicUUIDP(const Uuid& service, const Uuid& characteristic,
                                              const PeripheralPtr& p) {
  if (const auto c = locate(service, characteristic, p)) p->readValueForCharacteristic(c);
}

// Only requests the change; its result arrives in
// peripheralDidUpdateNotificationStateForCharacteristicError.
void SerialGATT::notificationCharacteristicUUIDPOn(const Uuid& service, const Uuid& characteristic,
                                                   const PeripheralPtr& p, bool on) {
  if (const auto c = locate(service, characteristic, p)) p->setNotifyValueForCharacteristic(on, c);
}

// Needs the services to be discovered already, as it walks the peripheral's current list. Each
// service is asked separately and answered by its own callback.
void SerialGATT::getAllCharacteristicsFromKeyfob(const PeripheralPtr& p) {
  if (!p) return;
  for (const auto& s : p->services()) p->discoverCharacteristicsForService({}, s);
}

// Bypasses the send queue: data is written in one piece, and no reply length is armed.
void SerialGATT::writeData(const PeripheralPtr& p, const std::vector<std::uint8_t>& data) {
  writeValueCharacteristicUUIDPData(serviceUuid(), writeUuid(), p, data);
}

void SerialGATT::_readFromBtDev() {
  readValueCharacteristicUUIDP(serviceUuid(), notifyUuid(), activePeripheral_);
}

void SerialGATT::notifyOn(const PeripheralPtr& p, bool on) {
  notificationCharacteristicUUIDPOn(serviceUuid(), notifyUuid(), p, on);
}

// ---- Central callbacks ----

void SerialGATT::centralManagerDidUpdateState(ble::CentralManager&) {}

void SerialGATT::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
    ble::CentralManager&, const PeripheralPtr& peripheral, const ble::AdvertisementData&, int) {
  if (!peripheral) return;
  // An unset list means that nothing was discovered yet. A list set through setPeripherals, even
  // an empty one, ends that state, so the next nameless peripheral is ignored.
  if (!peripherals_) {
    // The first discovery of a driver is reported even without a name.
    peripherals_.emplace(1, peripheral);
    if (delegate_) delegate_->peripheralFound(peripheral);
    return;
  }
  const auto name = peripheral->name();
  // This comes before the lookup, so a nameless sighting does not refresh a known entry either.
  if (!name || name->empty()) return;
  for (auto& known : *peripherals_) {
    // Readers are matched by identifier, not by object. A repeat sighting swaps in the newest
    // object and is not reported again.
    if (known && known->identifier().bytes128() == peripheral->identifier().bytes128()) {
      known = peripheral;
      return;
    }
  }
  peripherals_->push_back(peripheral);
  if (delegate_) delegate_->peripheralFound(peripheral);
}

// Starts the chain that makes the link usable: services, then characteristics, then notifications,
// then recvConnectCallback. The delegate is set before discovery so that the results reach this
// driver.
void SerialGATT::centralManagerDidConnectPeripheral(ble::CentralManager&,
                                                    const PeripheralPtr& peripheral) {
  activePeripheral_ = peripheral;
  peripheral->setDelegate(this);
  peripheral->discoverServices({});
}

void SerialGATT::centralManagerDidFailToConnectPeripheralError(ble::CentralManager&,
                                                               const PeripheralPtr& peripheral,
                                                               const ble::OptionalError& error) {
  // name() may be empty, hence the check before it is dereferenced. The failure is only logged;
  // the delegate gets no callback.
  platform::logInfo("SerialGATT: failed to connect " +
                    (peripheral && peripheral->name() ? *peripheral->name() : std::string("(no name)")) +
                    ": " + (error ? error->description : std::string()));
}

void SerialGATT::centralManagerDidDisconnectPeripheralError(ble::CentralManager&,
                                                            const PeripheralPtr&,
                                                            const ble::OptionalError&) {
  // Remembered before the reset, and the reset comes before the callback, so a delegate that asks
  // for the active peripheral there gets null.
  const bool wasActive = activePeripheral_ != nullptr;
  activePeripheral_ = nullptr;
  if (wasActive && delegate_) delegate_->recvDisconnectCallback();
}

// ---- Peripheral callbacks ----

void SerialGATT::peripheralDidDiscoverServices(const PeripheralPtr& peripheral,
                                               const ble::OptionalError& error) {
  // An error ends the connection chain here, and recvConnectCallback is not reached.
  if (error) {
    platform::logInfo("SerialGATT: service discovery failed: " + error->description);
    return;
  }
  getAllCharacteristicsFromKeyfob(peripheral);
}

void SerialGATT::peripheralDidDiscoverCharacteristicsForServiceError(
    const PeripheralPtr& peripheral, const ble::ServicePtr& service, const ble::OptionalError& error) {
  if (error) {
    platform::logInfo("SerialGATT: characteristic discovery failed: " + error->description);
    return;
  }
  // Runs once per service; only the UART service leads on to the notification request.
  if (service && service->uuid() == serviceUuid())
    notificationCharacteristicUUIDPOn(serviceUuid(), notifyUuid(), peripheral, true);
}

void SerialGATT::peripheralDidUpdateNotificationStateForCharacteristicError(
    const PeripheralPtr&, const ble::CharacteristicPtr&, const ble::OptionalError& error) {
  if (error) {
    platform::logInfo("SerialGATT: switching notifications on failed: " + error->description);
    return;
  }
  // Readiness is reported here rather than on connecting, because replies arrive as notifications
  // and would be missed before this point.
  if (delegate_) delegate_->recvConnectCallback();
}

void SerialGATT::peripheralDidUpdateValueForCharacteristicError(
    const PeripheralPtr&, const ble::CharacteristicPtr& characteristic, const ble::OptionalError& error) {
  if (error) {
    platform::logInfo("SerialGATT: value update failed: " + error->description);
    return;
  }
  if (!characteristic) return;
  auto& exchange = serialgatt::Exchange::shared();
  // When receive returns false, the delegate hears nothing about this value.
  if (!exchange.receive(characteristic->value())) return;
  const auto reply = exchange.received();
  // The armed length alone tells which command is being answered. The two lengths must therefore
  // differ, and a command with another length needs its own branch, or its reply is dropped. The
  // branch is chosen before the delegate runs, so a command sent from the callback cannot change
  // it.
  if (exchange.expectedLength() == serialgatt::kShakeHandReplyLength) {
    const bool ok = serialgatt::recvVornelCheck(reply) == serialgatt::kCheckGood;
    if (delegate_) delegate_->recvShakeHandCallback(ok);
  } else if (exchange.expectedLength() == serialgatt::kCardReplyLength) {
    // Unlike the handshake, a card reply has no separate success flag; the delegate reads failure
    // from the dictionary itself.
    const records::TextDictionary d = serialgatt::cardReplyDictionary(reply);
    if (delegate_) delegate_->recvReadCardCallback(d);
  }
}
