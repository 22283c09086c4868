// DCLinkManager: discovery, the device list, one connection at a time and its
// time-out, and the decoding-server link opened at start.
#include "SYDIDCardReader/dc_link_manager.h"

#include <algorithm>

#include "SYDIDCardReader/dc_link_settings.h"
#include "SYDIDCardReader/my_socket.h"
#include "platform/log.h"

using namespace platform;

namespace {
// The optional tells "not read yet" from "read, but nothing declared", which is stored as an empty
// string.
std::optional<std::string>& protocolNameSlot() {
  static std::optional<std::string> name;
  return name;
}
}  // namespace

const std::string& DCLinkManager::accessoryProtocolName() {
  auto& slot = protocolNameSlot();
  if (!slot) {
    const auto declared = ea::supportedExternalAccessoryProtocols();
    slot = declared.empty() ? std::string() : declared.back();
  }
  return *slot;
}

// Destroys the cached string, so a reference obtained earlier from accessoryProtocolName() must
// not be used afterwards.
void DCLinkManager::resetAccessoryProtocolNameForTesting() { protocolNameSlot().reset(); }

DCLinkManager::DCLinkManager(std::shared_ptr<ble::Backend> backend) {
  accessoryProtocolName();  // class set-up
  // Callbacks capture a raw this; the weak pointer expires with the manager's alive_ member and
  // lets a late callback return before touching it.
  std::weak_ptr<char> alive = alive_;
  disconnectObserver_ = NotificationCenter::defaultCenter().addObserver(
      ea::kAccessoryDidDisconnectNotification, [this, alive](const Notification& n) {
        if (alive.expired()) return;
        // The pointer form of any_cast yields null for another object type, so such a notification
        // is ignored.
        if (const auto* acc = std::any_cast<ea::AccessoryPtr>(&n.object)) _accessoryDidDisconnect(*acc);
      });
  ea::AccessoryManager::sharedAccessoryManager().registerForLocalNotifications();
  centerManager_ = ble::CentralManager::create(this, nullptr, std::move(backend));
  initSocket();
}

// Withdraws the manager from everything that holds a raw pointer to it. Devices are shared and may
// outlive it, so their back pointers are cleared too.
DCLinkManager::~DCLinkManager() {
  auto& center = NotificationCenter::defaultCenter();
  center.removeObserver(disconnectObserver_);
  if (connectObserver_) center.removeObserver(connectObserver_);
  ea::AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
  cancelTimer();
  if (centerManager_) {
    centerManager_->stopScan();
    centerManager_->setDelegate(nullptr);
  }
  for (auto& d : discoveredDevices_) d->setManager(nullptr);
  // The selected device needs its own step because a new scan empties the list without dropping
  // the selection.
  if (selectedDev_) selectedDev_->setManager(nullptr);
}

// The server link is a process-wide singleton that may already hold a socket, so it is closed
// first and then opened with the host and port set here.
void DCLinkManager::initSocket() {
  MySocket& link = MySocket::sharedInstance();
  link.setSocketHost(dc::serverHost());
  link.setSocketPort(dc::serverPort());
  if (link.socket()) link.socket()->setUserData(1);  // the close must not reconnect by itself
  link.doDisconnectSocket();
  if (link.socket()) link.socket()->setUserData(0);
  link.doConnectToHost();
}

// The central's power state overrides state_: a stored 1 (scanning) still reads as 2 while
// Bluetooth is not powered on.
unsigned DCLinkManager::state() const {
  if (!centerManager_ || centerManager_->state() != ble::CentralState::PoweredOn) return kStateBluetoothOff;
  return state_;
}

bool DCLinkManager::protocolMatches(const ea::AccessoryPtr& accessory) const {
  const std::string& name = accessoryProtocolName();
  // Without a declared protocol no accessory matches, so none is listed.
  if (!accessory || name.empty()) return false;
  const auto& ps = accessory->protocolStrings();
  return std::find(ps.begin(), ps.end(), name) != ps.end();
}

// Adds a device unless the list is full. On false the callers stay silent, so the discover
// delegate hears only of listed devices. The flag limits the warning to one per list;
// startScanWithOption resets it.
bool DCLinkManager::append(const BlueToothDevPtr& dev) {
  if (discoveredDevices_.size() >= kMaxDevices) {
    if (!devicesCapped_)
      logWarn("DCLinkManager: more than " + std::to_string(kMaxDevices) + " devices; later ones are not listed");
    devicesCapped_ = true;
    return false;
  }
  discoveredDevices_.push_back(dev);
  return true;
}

void DCLinkManager::startScanWithOption(const std::optional<ble::ScanOptions>& options) {
  // The list starts afresh even when a scan is already running; selectedDev_ is held separately
  // and survives.
  discoveredDevices_.clear();
  devicesCapped_ = false;
  if (state_ == kStateScanning) return;
  state_ = kStateScanning;
  std::weak_ptr<char> alive = alive_;
  // A Bluetooth power-off changes state_ but leaves this observer registered, so a non-zero id
  // must prevent a second registration, which would handle each connection twice.
  if (!connectObserver_)
    connectObserver_ = NotificationCenter::defaultCenter().addObserver(
        ea::kAccessoryDidConnectNotification, [this, alive](const Notification& n) {
          if (alive.expired()) return;
          if (const auto* acc = std::any_cast<ea::AccessoryPtr>(&n.object)) _accessoryDidConnect(*acc);
        });
  // Accessories connected before the scan raise no new connect notification, so they are collected
  // here.
  for (const auto& acc : ea::AccessoryManager::sharedAccessoryManager().connectedAccessories())
    if (protocolMatches(acc)) append(std::make_shared<BlueToothDevV2>(acc, this));
  // Posted so that the delegate is called after this method has returned, not from inside it.
  RunLoop::current().post([this, alive] {
    if (!alive.expired()) scannoti();
  });
  centerManager_->scanForPeripheralsWithServicesOptions({}, options.value_or(ble::ScanOptions{}));
}

// Passes the whole list at once, while later discoveries are announced one device at a time.
void DCLinkManager::scannoti() {
  if (!discoveredDevices_.empty() && discoverDelegate_)
    discoverDelegate_->dcLinkManagerDiscoverDevice(*this, discoveredDevices_);
}

void DCLinkManager::stopScan() {
  if (state_ == kStateIdle) return;
  state_ = kStateIdle;
  if (connectObserver_) NotificationCenter::defaultCenter().removeObserver(connectObserver_);
  // Zero means "not registered" and lets the next scan add the observer again.
  connectObserver_ = 0;
  centerManager_->stopScan();
}

// Looks up by peripheral identity. The type() test must precede the cast, since
// static_pointer_cast checks nothing at run time.
std::shared_ptr<BlueToothDevV4> DCLinkManager::findV4DevBy(const ble::PeripheralPtr& peripheral) const {
  for (const auto& d : discoveredDevices_)
    if (d->type() == BlueToothDev::kTypeBLE) {
      auto v4 = std::static_pointer_cast<BlueToothDevV4>(d);
      if (v4->isEqualTo(peripheral)) return v4;
    }
  return nullptr;
}

void DCLinkManager::doSendToServer2(const LinkBytes& data) { MySocket::sharedInstance().doSendDataTag(data, 0); }

void DCLinkManager::doSendToServer(const std::string& text) { MySocket::sharedInstance().doSendStrTag(text, 0); }

// ---- Discovery ---------------------------------------------------------------------

void DCLinkManager::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(ble::CentralManager&,
                                                                              const ble::PeripheralPtr& peripheral,
                                                                              const ble::AdvertisementData&, int) {
  logDebug("didDiscoverPeripheral");
  // A scan may report the same peripheral repeatedly; only its first sighting creates a device.
  if (findV4DevBy(peripheral)) return;
  auto dev = std::make_shared<BlueToothDevV4>(peripheral, this);
  if (!append(dev)) return;
  if (discoverDelegate_) discoverDelegate_->dcLinkManagerDiscoverDevice(*this, {dev});
}

void DCLinkManager::_accessoryDidConnect(const ea::AccessoryPtr& accessory) {
  logInfo("_accessoryDidConnect 00");
  if (!protocolMatches(accessory)) return;
  // An accessory already listed is recognised by its serial number, whereas the disconnect handler
  // pairs by connection ID.
  for (const auto& d : discoveredDevices_)
    if (d->type() == BlueToothDev::kTypeAccessory &&
        std::static_pointer_cast<BlueToothDevV2>(d)->accessory()->serialNumber() == accessory->serialNumber())
      return;
  auto dev = std::make_shared<BlueToothDevV2>(accessory, this);
  if (!append(dev)) return;
  if (discoverDelegate_) discoverDelegate_->dcLinkManagerDiscoverDevice(*this, {dev});
}

void DCLinkManager::_accessoryDidDisconnect(const ea::AccessoryPtr& accessory) {
  logInfo("_accessoryDidDisconnect 00");
  if (!protocolMatches(accessory)) return;
  for (auto it = discoveredDevices_.begin(); it != discoveredDevices_.end(); ++it) {
    if ((*it)->type() != BlueToothDev::kTypeAccessory) continue;
    auto dev = std::static_pointer_cast<BlueToothDevV2>(*it);
    if (dev->accessory()->connectionID() != accessory->connectionID()) continue;
    // Erasing invalidates the iterator, which is why the loop is left by return below and never
    // advanced after this.
    discoveredDevices_.erase(it);
    if (selectedDev_ && selectedDev_->type() == BlueToothDev::kTypeAccessory &&
        selectedDev_->uuid() == accessory->serialNumber()) {
      disConnect();
      selectedDev_.reset();
    }
    return;
  }
}

// A scan requested before power-on stays marked as scanning. One interrupted by power-off does not
// resume: state_ goes from 1 to 2, then to 0 when power returns, and must be started again by the
// caller.
void DCLinkManager::centralManagerDidUpdateState(ble::CentralManager& central) {
  if (central.state() != ble::CentralState::PoweredOn) state_ = kStateBluetoothOff;
  else if (state_ != kStateScanning) state_ = kStateIdle;
  if (delegate_) delegate_->dcLinkManagerDidUpdateState(*this, state());
}

// ---- Connecting ----------------------------------------------------------------------

void DCLinkManager::connect(const BlueToothDevPtr& dev) {
  if (!dev) return;
  stopScan();
  // Only a repeat during a pending attempt is ignored; a selected device that is connected or
  // failed goes through the steps again.
  if (dev == selectedDev_ && dev->state() == BlueToothDev::kStateConnecting) return;
  // One connection at a time: the previous device is closed and its disconnection reported before
  // the new one is selected.
  if (selectedDev_ && selectedDev_ != dev) disConnect();
  selectedDev_ = dev;
  dev->setManager(this);
  // Set before the attempt, because doConnectV2 may fail at once and must be able to overwrite it
  // with kStateFailed.
  dev->setState(BlueToothDev::kStateConnecting);
  if (dev->type() == BlueToothDev::kTypeBLE) doConnectV4(std::static_pointer_cast<BlueToothDevV4>(dev));
  else doConnectV2(std::static_pointer_cast<BlueToothDevV2>(dev));
}

void DCLinkManager::doConnectV4(const std::shared_ptr<BlueToothDevV4>& dev) {
  centerManager_->connectPeripheralOptions(dev->peripheral());
  // There is one timer for the whole manager, so an earlier attempt's timer must go before its id
  // is overwritten.
  cancelTimer();
  // The loop is kept so that cancelTimer() addresses the loop that owns the timer, whichever loop
  // is current by then.
  timerLoop_ = RunLoop::current().shared_from_this();
  std::weak_ptr<char> alive = alive_;
  timeout_ = timerLoop_->addTimer(kConnectTimeout, [this, alive] {
    if (!alive.expired()) handleTimeout();
  });
}

void DCLinkManager::doConnectV2(const std::shared_ptr<BlueToothDevV2>& dev) {
  auto session = ea::Session::create(dev->accessory(), accessoryProtocolName());
  if (!session) {
    dev->setState(BlueToothDev::kStateFailed);
    // The error lives on the stack, so the delegate must copy what it wants to keep. The failed
    // device remains selected.
    const DCError e{-200, dclink::kSessionFailedDomain};
    if (delegate_) delegate_->dcLinkManagerConnectedDeviceError(*this, *dev, &e);
    return;
  }
  // No time-out: an accessory whose streams never open stays connecting.
  dev->openStreams(std::move(session), RunLoop::current());
}

// May be called at any time: an id of zero means no timer is pending.
void DCLinkManager::cancelTimer() {
  if (timeout_ && timerLoop_) timerLoop_->cancelTimer(timeout_);
  timeout_ = 0;
}

void DCLinkManager::handleTimeout() {
  // The timer has already fired, so its id is forgotten first; the cancelTimer() in failConnection
  // then has nothing to cancel.
  timeout_ = 0;
  if (selectedDev_ && selectedDev_->type() == BlueToothDev::kTypeBLE)
    failConnection(std::static_pointer_cast<BlueToothDevV4>(selectedDev_)->peripheral(),
                   DCError{-100, dclink::kTimeoutDomain});
}

void DCLinkManager::centralManagerDidConnectPeripheral(ble::CentralManager&, const ble::PeripheralPtr& peripheral) {
  // The ten seconds cover the LE connection alone; this class sets no timer for the service
  // discovery that follows.
  cancelTimer();
  if (!selectedDev_ || selectedDev_->type() != BlueToothDev::kTypeBLE) return;
  auto dev = std::static_pointer_cast<BlueToothDevV4>(selectedDev_);
  if (!dev->isEqualTo(peripheral)) return;
  // The device must be the delegate before discovery starts, since it handles the answers.
  peripheral->setDelegate(dev.get());
  peripheral->discoverServices({ble::uart::kService});
}

// Shared end of a time-out and a refused connection. A report about a peripheral other than the
// selected one changes no device and reaches no delegate.
void DCLinkManager::failConnection(const ble::PeripheralPtr& peripheral, const DCError& error) {
  cancelTimer();
  if (!selectedDev_ || selectedDev_->type() != BlueToothDev::kTypeBLE) return;
  auto dev = std::static_pointer_cast<BlueToothDevV4>(selectedDev_);
  if (!dev->isEqualTo(peripheral)) return;
  dev->setState(BlueToothDev::kStateFailed);
  if (delegate_) delegate_->dcLinkManagerConnectedDeviceError(*this, *dev, &error);
}

void DCLinkManager::centralManagerDidFailToConnectPeripheralError(ble::CentralManager&,
                                                                  const ble::PeripheralPtr& peripheral,
                                                                  const ble::OptionalError& error) {
  // The central may give no error; a general one with code -1 then stands in, so the delegate
  // receives a non-null error.
  failConnection(peripheral, error ? dclink::toDCError(*error) : DCError{-1, "connection failed"});
}

void DCLinkManager::centralManagerDidDisconnectPeripheralError(ble::CentralManager&,
                                                               const ble::PeripheralPtr& peripheral,
                                                               const ble::OptionalError&) {
  cancelTimer();
  // After disConnect() has cleared the selection, the central's later callback stops here, so the
  // delegate is not told a second time.
  if (!selectedDev_ || selectedDev_->type() != BlueToothDev::kTypeBLE) return;
  auto dev = std::static_pointer_cast<BlueToothDevV4>(selectedDev_);
  if (!dev->isEqualTo(peripheral)) return;
  dev->setState(BlueToothDev::kStateIdle);
  // Cleared before the delegate call, so the delegate may connect another device from inside it;
  // the local dev keeps this one alive meanwhile.
  selectedDev_.reset();
  if (delegate_) delegate_->dcLinkManagerDisConnection(*this, *dev);
}

void DCLinkManager::reportConnected(BlueToothDev& dev, const DCError* error) {
  if (delegate_) delegate_->dcLinkManagerConnectedDeviceError(*this, dev, error);
}

// Unlike reportConnected, this tells both delegates, the manager's first.
void DCLinkManager::reportStreamFailed(BlueToothDev& dev, const DCError& error) {
  if (delegate_) delegate_->dcLinkManagerConnectedDeviceError(*this, dev, &error);
  if (discoverDelegate_) discoverDelegate_->dcLinkManagerDidConnectDeviceError(*this, dev, &error);
}

// ---- Disconnecting ----------------------------------------------------------------

void DCLinkManager::disConnect() {
  if (!selectedDev_) return;
  // This copy keeps the device alive while callbacks run and the selection is cleared.
  BlueToothDevPtr dev = selectedDev_;
  if (dev->state() != BlueToothDev::kStateIdle) {
    // Marked idle before closing, so a nested disConnect() from a callback neither closes nor
    // reports again. A failed device is not idle and therefore is still closed and reported.
    dev->setState(BlueToothDev::kStateIdle);
    if (dev->type() == BlueToothDev::kTypeBLE) doDisconnectV4(std::static_pointer_cast<BlueToothDevV4>(dev));
    else doDisconnectV2(std::static_pointer_cast<BlueToothDevV2>(dev));
    if (delegate_) delegate_->dcLinkManagerDisConnection(*this, *dev);
  }
  selectedDev_.reset();
}

void DCLinkManager::doDisconnectV4(const std::shared_ptr<BlueToothDevV4>& dev) {
  // The disconnect may come while the connection is still pending, with its timer running.
  cancelTimer();
  dev->dropCharacteristics();
  // Detached before the cancel, so the peripheral no longer calls a device that is being let go.
  dev->peripheral()->setDelegate(nullptr);
  centerManager_->cancelPeripheralConnection(dev->peripheral());
}

void DCLinkManager::doDisconnectV2(const std::shared_ptr<BlueToothDevV2>& dev) { dev->closeSession(); }
