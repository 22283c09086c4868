/*
 * Keeps two lists of data paths, those listed and those connected, in step with the callbacks of a
 * Bluetooth LE central manager handed in from outside. Discovery, restoration and the hand-over
 * all lead into listPeripheral, which makes one data path for a peripheral. A connect callback
 * then opens that path's session, and the path's own reports come back here and go on to the
 * delegate. The lists, the ready flag connect_, the manager and both delegate references share one
 * mutex; methods copy what they need under it and make their outward calls after releasing it.
 */
#include "SRIDCardReader/transport/is_control_manager.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace sr {

using platform::ble::CentralManager;
using platform::ble::CentralState;
using platform::ble::OptionalError;
using platform::ble::PeripheralPtr;

namespace {

// Number of looks at the credits before a disconnect goes ahead regardless. A pause follows each
// unsuccessful look, the last one included, so the longest wait is 11 x 100 ms.
constexpr int kDrainChecks = 11;
constexpr auto kDrainCheckInterval = std::chrono::milliseconds(100);

// Builds log text such as "(A, B)" for two entries and "()" for an empty list. An entry that is
// not a BLE data path appears as a fixed placeholder, because the cast gives null for it.
std::string listDescription(const std::vector<ISDataPathPtr>& list) {
  std::string out = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto p = std::dynamic_pointer_cast<ISBLEDataPath>(list[i]);
    out += (i ? ", " : "") + (p ? p->description() : std::string("<ISDataPath>"));
  }
  return out + ")";
}

}  // namespace

ISControlManager& ISControlManager::sharedInstance() {
  // Lives for the whole process (never destroyed, so no callback can outlive it).
  static ISControlManager* instance = new ISControlManager();
  return *instance;
}

void ISControlManager::setDelegate(ISControlManagerDelegate* delegate) {
  std::lock_guard lk(mu_);
  delegate_ = delegate;
}
void ISControlManager::setDeviceList(ISControlManagerDeviceList* deviceList) {
  std::lock_guard lk(mu_);
  deviceList_ = deviceList;
}
// The lock covers reading the pointer, not what the caller does with it afterwards; the caller
// gets no ownership.
ISControlManagerDelegate* ISControlManager::delegate() const {
  std::lock_guard lk(mu_);
  return delegate_.get();
}
ISControlManagerDeviceList* ISControlManager::deviceList() const {
  std::lock_guard lk(mu_);
  return deviceList_.get();
}

bool ISControlManager::isConnect() const {
  std::lock_guard lk(mu_);
  return connect_;
}
void ISControlManager::setConnect(bool connect) {
  std::lock_guard lk(mu_);
  connect_ = connect;
}
// Returns a copy, so a caller can walk it while callbacks change the real list. Loops in this
// class rely on that to call data paths without holding mu_.
std::vector<ISDataPathPtr> ISControlManager::connectedAccessory() const {
  std::lock_guard lk(mu_);
  return connectedAccessory_;
}
std::vector<ISDataPathPtr> ISControlManager::devices() const {
  std::lock_guard lk(mu_);
  return devices_;
}
std::shared_ptr<CentralManager> ISControlManager::manager() const {
  std::lock_guard lk(mu_);
  return manager_;
}

// The caller must hold mu_, which is not recursive, so this must not lock it again. Entries match
// by peripheral handle, not by name; a null peripheral matches nothing, and neither does an entry
// that is not a BLE data path.
std::shared_ptr<ISBLEDataPath> ISControlManager::findLocked(const std::vector<ISDataPathPtr>& list,
                                                            const PeripheralPtr& peripheral) const {
  for (const auto& d : list) {
    auto p = std::dynamic_pointer_cast<ISBLEDataPath>(d);
    if (p && peripheral && p->peripheral() == peripheral) return p;
  }
  return nullptr;
}

// Both lists are copied under one lock, so the receiver sees them as they stood at the same
// moment. The call follows the unlock because the receiver may ask this object for its lists
// again, which would deadlock on mu_ otherwise.
void ISControlManager::reportListsChanged() {
  std::vector<ISDataPathPtr> all, connected;
  platform::ble::WeakRef<ISControlManagerDeviceList> target;
  {
    std::lock_guard lk(mu_);
    all = devices_;
    connected = connectedAccessory_;
    target = deviceList_;
  }
  target.call([&](ISControlManagerDeviceList& d) { d.didGetDeviceListAndConnected(all, connected); });
}

// ---- The hand-over ---------------------------------------------------------------------

void ISControlManager::connectBtUsingCBManager(const PeripheralPtr& peripheral,
                                               const std::shared_ptr<CentralManager>& manager) {
  {
    // The state is reset before the delegate is set below. In the other order, a peripheral
    // reported by the new manager's running scan could be listed and then wiped by the clear.
    std::lock_guard lk(mu_);
    connect_ = false;
    connectedAccessory_.clear();  // the old data paths stay connected
    manager_ = manager;
    devices_.clear();
  }
  // From here on the manager's callbacks, its running scan's included, come here.
  if (manager) manager->setDelegate(this);
  // Without a peripheral the hand-over still counts: the manager is adopted, the lists are empty,
  // and entries come from its callbacks alone.
  if (!peripheral) return;
  // The data path made for this peripheral is connected, not the list's
  // first entry: a discovery reported meanwhile may have been listed first.
  if (auto path = listPeripheral(peripheral, peripheral->name())) connectDevice(path);
}

void ISControlManager::connectDevice(const ISDataPathPtr& dataPath) {
  auto path = std::dynamic_pointer_cast<ISBLEDataPath>(dataPath);
  // State 0 is the one state a connection is started from; disconnectDevice treats the same value
  // as nothing to disconnect.
  if (!path || path->state() != 0) return;
  // Marked before the request goes out, so that idleDevices counts the entry as busy and a full
  // list does not drop it while the link is being made.
  path->setConnecting(true);
  auto central = manager();
  if (!central) return;
  central->connectPeripheralOptions(path->peripheral(), platform::ble::ConnectOptions{
                                                            .notifyOnConnection = true,
                                                            .notifyOnDisconnection = true,
                                                            .notifyOnNotification = true});
}

std::vector<ISDataPathPtr> ISControlManager::idleDevices() const {
  // Asked outside the mutex: the data paths' state is their own.
  std::vector<ISDataPathPtr> all, connected;
  {
    std::lock_guard lk(mu_);
    // Below the limit nothing has to go, so no data path is asked for its state.
    if (devices_.size() < kDeviceLimit) return {};
    all = devices_;
    connected = connectedAccessory_;
  }
  std::vector<ISDataPathPtr> idle;
  for (const auto& d : all) {
    auto p = std::dynamic_pointer_cast<ISBLEDataPath>(d);
    // An entry counts as busy if it is connecting, has a state other than 0, is in the connected
    // list, or is not a BLE data path. The idle ones keep list order, which is oldest first
    // because new entries are appended.
    bool busy = !p || p->connecting() || p->state() != 0 ||
                std::find(connected.begin(), connected.end(), d) != connected.end();
    if (!busy) idle.push_back(d);
  }
  return idle;
}

// Runs under mu_ just before one entry is appended, so it trims to one below the limit. With 64
// listed, one idle entry goes and the new one makes 64 again; with 65, two go. If too few are
// idle, the busy entries stay and the list grows past 64.
void ISControlManager::trimDevicesLocked(const std::vector<ISDataPathPtr>& idle) {
  // Every peripheral in range is listed: past the limit the oldest idle ones go.
  for (const auto& d : idle) {
    if (devices_.size() < kDeviceLimit) return;
    // The idle list was gathered before the lock was taken, so each entry is looked up again: it
    // may have been removed or have become connected since.
    auto it = std::find(devices_.begin(), devices_.end(), d);
    if (it != devices_.end() &&
        std::find(connectedAccessory_.begin(), connectedAccessory_.end(), d) == connectedAccessory_.end())
      devices_.erase(it);
  }
}

void ISControlManager::addDiscoverPeripheralAdvName(const PeripheralPtr& peripheral,
                                                    const std::optional<std::string>& name) {
  listPeripheral(peripheral, name);
}

// Finds or makes the data path for a peripheral. The new path is set up outside the mutex, so the
// list is searched twice: once to avoid needless work, and again under the lock that also appends,
// which keeps two threads from listing the same peripheral twice. A null peripheral gives null.
std::shared_ptr<ISBLEDataPath> ISControlManager::listPeripheral(const PeripheralPtr& peripheral,
                                                                const std::optional<std::string>& name) {
  if (!peripheral) return nullptr;
  std::shared_ptr<ISBLEDataPath> known;
  {
    std::lock_guard lk(mu_);
    known = findLocked(devices_, peripheral);
  }
  if (known) {
    known->setPeripheralWithAdvName(peripheral, name);  // a new name, no list report
    return known;
  }
  auto path = ISBLEDataPath::create();
  path->setPeripheralWithAdvName(peripheral, name);
  // A peripheral can already be connected when first heard of, for instance when it is restored.
  // It then goes straight into the connected list, and its delegate is set before other threads
  // can find the path.
  bool connected = peripheral->state() == platform::ble::PeripheralState::Connected;
  if (connected) path->setDelegate(this);
  auto idle = idleDevices();
  {
    std::lock_guard lk(mu_);
    // Listed meanwhile by another thread: that data path is the one.
    if (auto listed = findLocked(devices_, peripheral)) return listed;
    // Trimming comes before the append, so the new entry cannot be among those removed.
    trimDevicesLocked(idle);
    devices_.push_back(path);
    if (connected) {
      connectedAccessory_.push_back(path);
      // accessoryDidDisconnect drops its report while this flag is false, so a path listed as
      // connected needs it set for its disconnection to be passed on.
      connect_ = true;
    }
  }
  reportListsChanged();
  return path;
}

// More than a query: when the state is powered on, it also starts a scan without a service filter.
// The result tells whether that scan was requested.
bool ISControlManager::isLECapableHardware(CentralManager& central) {
  if (central.state() != CentralState::PoweredOn) return false;
  platform::logInfo("Bluetooth power on");
  central.scanForPeripheralsWithServicesOptions({}, {});
  return true;
}

// ---- Central-manager callbacks -------------------------------------------------------------

void ISControlManager::centralManagerDidUpdateState(CentralManager& central) {
  // The result is not needed here. A state other than powered on leaves the lists and the flag as
  // they are.
  isLECapableHardware(central);
}

void ISControlManager::centralManagerWillRestoreState(CentralManager&,
                                                      const std::vector<PeripheralPtr>& restored) {
  // A null entry is passed on without a name, and listPeripheral ignores it.
  for (const auto& p : restored) addDiscoverPeripheralAdvName(p, p ? p->name() : std::nullopt);
}

void ISControlManager::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
    CentralManager&, const PeripheralPtr& peripheral, const platform::ble::AdvertisementData& ad, int) {
  // A peripheral that keeps advertising comes through here repeatedly; once listed, it has just
  // its name updated.
  addDiscoverPeripheralAdvName(peripheral, ad.localName);
}

void ISControlManager::centralManagerDidRetrievePeripherals(CentralManager&,
                                                            const std::vector<PeripheralPtr>& peripherals) {
  std::string list;
  // The separator depends on the text so far, so identifiers A and B give "A, B" with no leading
  // comma. The result is logged; neither list changes.
  for (const auto& p : peripherals) list += (list.empty() ? "" : ", ") + p->identifierString();
  platform::logInfo(platform::stringPrintf("Retrieved peripheral: %d - (%s)",
                                           static_cast<int>(peripherals.size()), list.c_str()));
}

void ISControlManager::centralManagerDidConnectPeripheral(CentralManager&, const PeripheralPtr& peripheral) {
  std::shared_ptr<ISBLEDataPath> path;
  std::vector<ISDataPathPtr> all;
  {
    std::lock_guard lk(mu_);
    path = findLocked(devices_, peripheral);
    all = devices_;
  }
  platform::logInfo(platform::stringPrintf("[CBController] didConnectPeripheral, uuid=%s %s",
                                           peripheral->identifierString().c_str(),
                                           listDescription(all).c_str()));
  // A peripheral that is not listed, such as one dropped by clearList, is logged but gets no
  // session.
  if (!path) return;
  // The delegate is set before the session opens, so that reports caused by opening it arrive
  // here. connect_ is not touched: it becomes true when the path reports readConnected.
  path->setDelegate(this);
  path->openSession();
  path->setCanSendData(true);
  {
    std::lock_guard lk(mu_);
    // The path may be in the list already if its peripheral was connected when listed. A second
    // entry would make writeData send the same bytes to it twice.
    if (std::find(connectedAccessory_.begin(), connectedAccessory_.end(), path) == connectedAccessory_.end())
      connectedAccessory_.push_back(path);
  }
  reportListsChanged();
}

void ISControlManager::centralManagerDidDisconnectPeripheralError(CentralManager&,
                                                                 const PeripheralPtr& peripheral,
                                                                 const OptionalError& error) {
  platform::logInfo(platform::stringPrintf(
      "[CBController] didDisonnectPeripheral uuid = %s, error msg:%d, %s, %s",
      peripheral->identifierString().c_str(), error ? static_cast<int>(error->code) : 0,
      error ? error->domain.c_str() : "(null)", error ? error->description.c_str() : "(null)"));
  std::shared_ptr<ISBLEDataPath> path;
  {
    std::lock_guard lk(mu_);
    // The connected list is searched, not devices_, so a peripheral that was not counted as
    // connected ends here. A path that is found stays in devices_ and can be connected again.
    path = findLocked(connectedAccessory_, peripheral);
  }
  if (!path) return;
  path->setConnecting(false);
  platform::logInfo("didDisconnectPeripheral call closeSession");
  // mu_ must be free at this point, because the report that comes back locks it.
  path->closeSession();  // reports accessoryDidDisconnect back here
  {
    std::lock_guard lk(mu_);
    // accessoryDidDisconnect may have removed the path already, hence the check against end. It
    // returns early while connect_ is false, and in that case the entry is removed here.
    auto it = std::find(connectedAccessory_.begin(), connectedAccessory_.end(), path);
    if (it != connectedAccessory_.end()) connectedAccessory_.erase(it);
  }
  reportListsChanged();
}

void ISControlManager::centralManagerDidFailToConnectPeripheralError(CentralManager&,
                                                                    const PeripheralPtr& peripheral,
                                                                    const OptionalError& error) {
  platform::logInfo(platform::stringPrintf("[CBController] Fail to connect to peripheral: %s with error = %s",
                                           peripheral->identifierString().c_str(),
                                           error ? error->domain.c_str() : "(null)"));
  std::shared_ptr<ISBLEDataPath> path, listed;
  {
    std::lock_guard lk(mu_);
    path = findLocked(connectedAccessory_, peripheral);
    // The search cannot come up empty: path was found in this same list under the same lock.
    if (path) connectedAccessory_.erase(std::find(connectedAccessory_.begin(), connectedAccessory_.end(), path));
    listed = findLocked(devices_, peripheral);
  }
  if (path) path->setConnecting(false);
  // The attempt is over: the listed entry may make room again when the list is full.
  if (listed) listed->setConnecting(false);
  // The data delegate is not told of a failed attempt; this list report is the one notice sent
  // upwards.
  reportListsChanged();
}

// ---- Data-path reports -----------------------------------------------------------------------

void ISControlManager::readConnected(const ISDataPathPtr& dataPath) {
  platform::ble::WeakRef<ISControlManagerDelegate> target;
  {
    std::lock_guard lk(mu_);
    // Set before the delegate is called, so isConnect already answers true inside its
    // readConnected.
    connect_ = true;
    target = delegate_;
  }
  target.call([&](ISControlManagerDelegate& d) { d.readConnected(dataPath); });
}

void ISControlManager::dataReceived(const ISDataPathPtr& dataPath) {
  // The count is taken first and exactly that many bytes are requested. A count of zero, or a read
  // that yields nothing, produces no report, so the delegate is not called without data.
  unsigned n = dataPath->readBytesAvailable();
  if (n == 0) return;
  auto bytes = dataPath->readData(n);
  if (!bytes) return;
  // The lambda limits the lock to copying the reference, so the delegate can call back into this
  // object, for example to write a reply.
  auto target = [this] {
    std::lock_guard lk(mu_);
    return delegate_;
  }();
  target.call([&](ISControlManagerDelegate& d) { d.accessoryDidReadDataData(dataPath, *bytes); });
}

void ISControlManager::accessoryDidDisconnect(const ISDataPathPtr& dataPath) {
  platform::logInfo("accessoryDidDisconnect");
  platform::ble::WeakRef<ISControlManagerDelegate> target;
  {
    std::lock_guard lk(mu_);
    // A reader that drops before it was reported ready is not reported.
    if (!connect_) return;
    auto it = std::find(connectedAccessory_.begin(), connectedAccessory_.end(), dataPath);
    if (it != connectedAccessory_.end()) connectedAccessory_.erase(it);
    // The flag covers all readers together. With two connected, the first to drop leaves it true;
    // the second empties the list and clears it, yet is still reported because the flag was tested
    // beforehand.
    if (connectedAccessory_.empty()) connect_ = false;
    target = delegate_;
  }
  target.call([&](ISControlManagerDelegate& d) { d.accessoryDidDisconnect(dataPath); });
}

void ISControlManager::accessoryDidWriteDataBytesComplete(const ISDataPathPtr& dataPath, int bytes,
                                                          bool complete) {
  // Progress is handed on unchanged; the lock again ends before the delegate runs.
  auto target = [this] {
    std::lock_guard lk(mu_);
    return delegate_;
  }();
  target.call([&](ISControlManagerDelegate& d) { d.accessoryDidWriteDataBytesComplete(dataPath, bytes, complete); });
}

void ISControlManager::accessoryDidFailToWriteDataError(const ISDataPathPtr& dataPath, const Error& error) {
  auto target = [this] {
    std::lock_guard lk(mu_);
    return delegate_;
  }();
  target.call([&](ISControlManagerDelegate& d) { d.accessoryDidFailToWriteDataError(dataPath, error); });
}

// ---- Writing and disconnecting -----------------------------------------------------------------

void ISControlManager::writeData(const Bytes& data) {
  // Works on a copy of the list, so a data path that reports progress or failure during the write
  // can take mu_ here.
  for (const auto& path : connectedAccessory()) path->writeData(data);
}

void ISControlManager::writeDataWithAccessory(const Bytes& data, const ISDataPathPtr& dataPath) {
  if (dataPath) dataPath->writeData(data);
}

void ISControlManager::cancelWriteData() {
  for (const auto& path : connectedAccessory()) path->cancelWriteData();
}

void ISControlManager::disconnectDevice(const ISDataPathPtr& dataPath) {
  auto path = std::dynamic_pointer_cast<ISBLEDataPath>(dataPath);
  // Leaves quietly for a path that is not a BLE data path or has no connection to end.
  if (!path || path->state() == 0) return;
  // New writes are shut off before pending ones are cancelled; otherwise a write arriving in
  // between could keep the transmitter busy.
  path->setCanSendData(false);  // later writes are dropped
  path->cancelWriteData();
  // Manager and peripheral are fetched now and kept for the delayed case, so a hand-over during
  // the wait does not send the cancel to the new manager.
  auto central = manager();
  auto peripheral = path->peripheral();
  if (path->transmit().canDisconnect()) {
    if (central) central->cancelPeripheralConnection(peripheral);
    return;
  }
  // Credits are still out: give the module up to 1.1 s to return them.
  auto temp = platform::makeSerialQueue("temp");
  // The wait sleeps, so it runs on its own queue and the caller returns at once. The captured
  // shared pointers keep the path and manager alive until it is over.
  temp->async([path, central, peripheral] {
    platform::logInfo("[CBController] disconnectDevice : Wait for data clear");
    // Looks at 0, 100, and so on up to 1000 ms, leaving as soon as the credits are back. If they
    // are not, the loop ends after 1100 ms and the disconnect proceeds anyway.
    for (int check = 0; check < kDrainChecks; ++check) {
      if (path->transmit().canDisconnect()) break;
      platform::clock().sleepFor(kDrainCheckInterval);
    }
    platform::mainQueue().async([central, peripheral] {
      if (central) central->cancelPeripheralConnection(peripheral);
    });
  });
}

void ISControlManager::disconnectAllDevices() {
  for (const auto& path : connectedAccessory()) disconnectDevice(path);
  // Locked after the loop, not before: disconnectDevice calls manager(), which takes the same
  // mutex. The entries in devices_ stay listed.
  std::lock_guard lk(mu_);
  connectedAccessory_.clear();
}

// ---- Operations nothing in the system calls ---------------------------------------------------

void ISControlManager::stopScaning() {
  if (auto central = manager()) central->stopScan();
}

void ISControlManager::scanDeviceList(int) {
  // Cleared before scanning, so the list fills with what is heard from then on.
  clearList();
  if (auto central = manager()) central->scanForPeripheralsWithServicesOptions({}, {});
}

// Drops this object's references without disconnecting anything, changing connect_ or sending a
// list report.
void ISControlManager::clearList() {
  std::lock_guard lk(mu_);
  devices_.clear();
  connectedAccessory_.clear();
}

void ISControlManager::changeDeviceName(const std::string& name) {
  // Goes through the whole device list, connected or not, whereas updateConnectionParameter below
  // takes the connected paths.
  for (const auto& d : devices())
    if (auto p = std::dynamic_pointer_cast<ISBLEDataPath>(d)) p->changePeripheralName(name);
}

void ISControlManager::updateConnectionParameter() {
  for (const auto& d : connectedAccessory())
    if (auto p = std::dynamic_pointer_cast<ISBLEDataPath>(d)) p->checkIsAllowUpdateConnectionParameter();
}

}  // namespace sr
