// ISControlManager: the process-wide transparent-UART Bluetooth LE central of
// the SR transport. It makes no central manager of its own: the caller hands
// over its manager and the reader peripheral (connectBtUsingCBManager), and
// from then on this object is that manager's delegate. It keeps one
// ISBLEDataPath per peripheral heard of, connects the reader, opens the data
// path's session when the link comes up, forwards written bytes to every
// connected data path and reports received bytes, readiness, write failures,
// disconnections and list changes upwards.
//
// Threads: connectBtUsingCBManager, writeData and disconnectDevice return at
// once and may be called from any thread; reports arrive on the queue of the
// manager in use. The lists and flags are guarded by a mutex that is never
// held while calling out (under it only a data path's peripheral is read).
//
// Tests start clean with connectBtUsingCBManager(nullptr, nullptr), which
// drops the manager and both lists, and clearList().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SRIDCardReader/transport/is_ble_data_path.h"
#include "SRIDCardReader/transport/is_data_path.h"
#include "platform/bluetooth/central_manager.h"

namespace sr {

// The data delegate; every operation is optional (the defaults do nothing).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class ISControlManagerDelegate : public platform::ble::WeakTarget {
 public:
  // A ready reader's session has closed.
  virtual void accessoryDidDisconnect(const ISDataPathPtr& dataPath) {}
  // Bytes received from the reader: all that had arrived since they were last taken.
  virtual void accessoryDidReadDataData(const ISDataPathPtr& dataPath, const Bytes& data) {}
  // Write progress, passed on from the data path.
  virtual void accessoryDidWriteDataBytesComplete(const ISDataPathPtr& dataPath, int bytes,
                                                  bool complete) {}
  // A write could not be made or failed.
  virtual void accessoryDidFailToWriteDataError(const ISDataPathPtr& dataPath, const Error& error) {}
  // The reader is ready for commands.
  virtual void readConnected(const ISDataPathPtr& dataPath) {}
};

// The device-list delegate: told whenever either list changes.
class ISControlManagerDeviceList : public platform::ble::WeakTarget {
 public:
  virtual void didGetDeviceListAndConnected(const std::vector<ISDataPathPtr>& devices,
                                            const std::vector<ISDataPathPtr>& connected) = 0;
};
#pragma GCC diagnostic pop

class ISControlManager : public platform::ble::CentralManagerDelegate, public ISDataPathDelegate {
 public:
  // The single instance, made on first use (thread-safe); there is no other.
  static ISControlManager& sharedInstance();

  // Held without ownership.
  void setDelegate(ISControlManagerDelegate* delegate);
  void setDeviceList(ISControlManagerDeviceList* deviceList);
  ISControlManagerDelegate* delegate() const;
  ISControlManagerDeviceList* deviceList() const;

  // The hand-over: takes over manager (its delegate and any scan it runs),
  // lists peripheral and connects it. manager may be null: nothing connects.
  void connectBtUsingCBManager(const platform::ble::PeripheralPtr& peripheral,
                               const std::shared_ptr<platform::ble::CentralManager>& manager);
  // Sends the bytes to every connected data path, in list order.
  void writeData(const Bytes& data);
  // Drains and disconnects (the link-down callback follows).
  void disconnectDevice(const ISDataPathPtr& dataPath);

  // Operations nothing in the system calls.
  void stopScaning();
  void scanDeviceList(int unused);
  void clearList();
  void disconnectAllDevices();
  void changeDeviceName(const std::string& name);
  void updateConnectionParameter();
  void writeDataWithAccessory(const Bytes& data, const ISDataPathPtr& dataPath);
  void cancelWriteData();
  bool isConnect() const;
  void setConnect(bool connect);
  std::vector<ISDataPathPtr> connectedAccessory() const;
  std::vector<ISDataPathPtr> devices() const;
  std::shared_ptr<platform::ble::CentralManager> manager() const;

  // At most this many peripherals are listed; past it the oldest entries that
  // are neither connecting nor connected make room.
  static constexpr std::size_t kDeviceLimit = 64;

  // Internal operations (public for tests).
  void connectDevice(const ISDataPathPtr& dataPath);
  void addDiscoverPeripheralAdvName(const platform::ble::PeripheralPtr& peripheral,
                                    const std::optional<std::string>& name);
  bool isLECapableHardware(platform::ble::CentralManager& central);

  // ---- platform::ble::CentralManagerDelegate -----------------------------------------
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void centralManagerWillRestoreState(
      platform::ble::CentralManager& central,
      const std::vector<platform::ble::PeripheralPtr>& restoredPeripherals) override;
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
      platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::AdvertisementData& advertisementData, int rssi) override;
  void centralManagerDidRetrievePeripherals(
      platform::ble::CentralManager& central,
      const std::vector<platform::ble::PeripheralPtr>& peripherals) override;
  void centralManagerDidConnectPeripheral(platform::ble::CentralManager& central,
                                          const platform::ble::PeripheralPtr& peripheral) override;
  void centralManagerDidDisconnectPeripheralError(platform::ble::CentralManager& central,
                                                  const platform::ble::PeripheralPtr& peripheral,
                                                  const platform::ble::OptionalError& error) override;
  void centralManagerDidFailToConnectPeripheralError(
      platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::OptionalError& error) override;

  // ---- ISDataPathDelegate ---------------------------------------------------------------
  void readConnected(const ISDataPathPtr& dataPath) override;
  void dataReceived(const ISDataPathPtr& dataPath) override;
  void accessoryDidDisconnect(const ISDataPathPtr& dataPath) override;
  void accessoryDidWriteDataBytesComplete(const ISDataPathPtr& dataPath, int bytes,
                                          bool complete) override;
  void accessoryDidFailToWriteDataError(const ISDataPathPtr& dataPath, const Error& error) override;

 private:
  ISControlManager() = default;
  void reportListsChanged();
  // Lists the peripheral (addDiscoverPeripheralAdvName) and answers its data path.
  std::shared_ptr<ISBLEDataPath> listPeripheral(const platform::ble::PeripheralPtr& peripheral,
                                                const std::optional<std::string>& name);
  std::shared_ptr<ISBLEDataPath> findLocked(const std::vector<ISDataPathPtr>& list,
                                            const platform::ble::PeripheralPtr& peripheral) const;
  std::vector<ISDataPathPtr> idleDevices() const;
  void trimDevicesLocked(const std::vector<ISDataPathPtr>& idle);

  mutable std::mutex mu_;
  std::vector<ISDataPathPtr> connectedAccessory_;
  std::shared_ptr<platform::ble::CentralManager> manager_;
  std::vector<ISDataPathPtr> devices_;
  bool connect_ = false;
  platform::ble::WeakRef<ISControlManagerDelegate> delegate_;
  platform::ble::WeakRef<ISControlManagerDeviceList> deviceList_;
};

}  // namespace sr
