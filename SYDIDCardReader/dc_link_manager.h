// The DC reader link layer: DCLinkManager finds RUV/DC readers over
// Bluetooth LE (the transparent-UART service) and over External Accessory
// sessions, connects one at a time with its time-out, and moves bytes; each
// reader is a BlueToothDev (BlueToothDevV4 for LE, BlueToothDevV2 for an
// accessory). At creation the manager also opens the link to the DC
// decoding server (MySocket).
//
// Main thread only. Delegates are held without ownership: clear them before
// they go.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SYDIDCardReader/dc_protocol.h"
#include "platform/bluetooth/accessory.h"
#include "platform/bluetooth/central_manager.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"

class BlueToothDev;
class DCLinkManager;
using BlueToothDevPtr = std::shared_ptr<BlueToothDev>;
using LinkBytes = std::vector<std::uint8_t>;

// Errors of the link layer (the message travels in the domain).
namespace dclink {
inline constexpr const char* kTimeoutDomain = "设备连接超时";        // -100
inline constexpr const char* kSessionFailedDomain = "设备连接失败";  // -200
inline constexpr const char* kNoCharacteristicsDomain = "读写标识符未找到";  // 100
// Our own: an accessory's pending output grew past kMaxPendingWrite.
inline constexpr const char* kWriteOverflowDomain = "待写数据超出上限";
inline constexpr int kWriteOverflowCode = -201;
inline constexpr const char* kServiceUuid = "49535343-FE7D-4AE5-8FA9-9FAFD205E455";
inline constexpr const char* kReadCharacteristicUuid = "49535343-1E4D-4BD9-BA61-23C647249616";
inline constexpr const char* kWriteCharacteristicUuid = "49535343-8841-43F4-A8D4-ECBE34729BB3";
DCError toDCError(const platform::ble::Error& e);
}  // namespace dclink

class DCLinkDevDelegate {
 public:
  virtual ~DCLinkDevDelegate() = default;
  virtual void dcLinkDevDidDataRecv(BlueToothDev& dev, const LinkBytes& data) { (void)dev, (void)data; }
  virtual void dcLinkDevDidDataSend(BlueToothDev& dev, const DCError* error) { (void)dev, (void)error; }
};

class DCLinkManagerDelegate {
 public:
  virtual ~DCLinkManagerDelegate() = default;
  virtual void dcLinkManagerDidUpdateState(DCLinkManager& m, unsigned state) { (void)m, (void)state; }
  virtual void dcLinkManagerConnectedDeviceError(DCLinkManager& m, BlueToothDev& dev, const DCError* error) {
    (void)m, (void)dev, (void)error;
  }
  virtual void dcLinkManagerDisConnection(DCLinkManager& m, BlueToothDev& dev) { (void)m, (void)dev; }
};

class DCLinkManagerDiscoverDelegate {
 public:
  virtual ~DCLinkManagerDiscoverDelegate() = default;
  virtual void dcLinkManagerDiscoverDevice(DCLinkManager& m, const std::vector<BlueToothDevPtr>& devices) {
    (void)m, (void)devices;
  }
  virtual void dcLinkManagerDidConnectDeviceError(DCLinkManager& m, BlueToothDev& dev, const DCError* error) {
    (void)m, (void)dev, (void)error;
  }
};

class BlueToothDev : public std::enable_shared_from_this<BlueToothDev> {
 public:
  enum : unsigned { kStateIdle = 0, kStateConnecting = 1, kStateConnected = 2, kStateFailed = 3 };
  enum : unsigned { kTypeAccessory = 0, kTypeBLE = 1 };

  BlueToothDev(unsigned type, DCLinkManager* manager) : type_(type), manager_(manager) {}
  virtual ~BlueToothDev() = default;

  virtual std::string name() const { return {}; }
  virtual std::string uuid() const { return {}; }
  // Abstract: the base throws std::logic_error("no implemention").
  virtual void sendData(const LinkBytes& data);

  double rssi() const { return rssi_; }
  unsigned state() const { return state_; }
  void setState(unsigned s) { state_ = s; }
  unsigned type() const { return type_; }
  DCLinkManager* manager() const { return manager_; }
  void setManager(DCLinkManager* m) { manager_ = m; }
  DCLinkDevDelegate* delegate() const { return delegate_; }
  void setDelegate(DCLinkDevDelegate* d) { delegate_ = d; }

 protected:
  double rssi_ = 0;
  unsigned state_ = kStateIdle;
  unsigned type_;
  DCLinkManager* manager_;
  DCLinkDevDelegate* delegate_ = nullptr;
};

class BlueToothDevV4 : public BlueToothDev, public platform::ble::PeripheralDelegate {
 public:
  BlueToothDevV4(platform::ble::PeripheralPtr peripheral, DCLinkManager* manager);
  std::string name() const override;
  std::string uuid() const override;
  // One write whatever the length: unacknowledged when the write
  // characteristic allows writes without response or notifies, else
  // acknowledged. Without a write characteristic nothing is sent.
  void sendData(const LinkBytes& data) override;
  bool isEqualTo(const platform::ble::PeripheralPtr& p) const { return p && p == peripheral_; }

  const platform::ble::PeripheralPtr& peripheral() const { return peripheral_; }
  const platform::ble::CharacteristicPtr& writeCharacteristic() const { return writeCharacteristic_; }
  const platform::ble::CharacteristicPtr& readCharacteristic() const { return readCharacteristic_; }
  void dropCharacteristics() {
    writeCharacteristic_.reset();
    readCharacteristic_.reset();
  }

  void peripheralDidDiscoverServices(const platform::ble::PeripheralPtr& p,
                                     const platform::ble::OptionalError& error) override;
  void peripheralDidDiscoverCharacteristicsForServiceError(const platform::ble::PeripheralPtr& p,
                                                           const platform::ble::ServicePtr& service,
                                                           const platform::ble::OptionalError& error) override;
  void peripheralDidUpdateValueForCharacteristicError(const platform::ble::PeripheralPtr& p,
                                                      const platform::ble::CharacteristicPtr& c,
                                                      const platform::ble::OptionalError& error) override;
  void peripheralDidWriteValueForCharacteristicError(const platform::ble::PeripheralPtr& p,
                                                     const platform::ble::CharacteristicPtr& c,
                                                     const platform::ble::OptionalError& error) override;
  void peripheralDidUpdateNotificationStateForCharacteristicError(
      const platform::ble::PeripheralPtr& p, const platform::ble::CharacteristicPtr& c,
      const platform::ble::OptionalError& error) override;

 private:
  void failWith(const platform::ble::Error& error);
  platform::ble::PeripheralPtr peripheral_;
  platform::ble::CharacteristicPtr writeCharacteristic_;
  platform::ble::CharacteristicPtr readCharacteristic_;
};

class BlueToothDevV2 : public BlueToothDev, public platform::ea::StreamDelegate {
 public:
  // Bytes that may wait for the output stream; past this the device fails
  // as on a stream error (kWriteOverflowDomain, kWriteOverflowCode).
  static constexpr std::size_t kMaxPendingWrite = 64 * 1024;
  static constexpr std::size_t kReadChunk = 1024;

  BlueToothDevV2(platform::ea::AccessoryPtr accessory, DCLinkManager* manager);
  std::string name() const override;
  std::string uuid() const override;
  void sendData(const LinkBytes& data) override;

  const platform::ea::AccessoryPtr& accessory() const { return accessory_; }
  const std::shared_ptr<platform::ea::Session>& session() const { return session_; }
  // Keeps the session, makes this device its streams' delegate, schedules
  // them on loop and opens them.
  void openStreams(std::shared_ptr<platform::ea::Session> s, platform::RunLoop& loop);
  std::size_t pendingWriteBytes() const { return writeDatas_.size(); }
  // Takes both streams off their delegate and the run loop, closes them and
  // drops the session.
  void closeSession();

  void streamHandleEvent(platform::ea::Stream& stream, platform::ea::StreamEvent event) override;

 private:
  void writePending();
  void streamFailed(const DCError& error);
  platform::ea::AccessoryPtr accessory_;
  std::shared_ptr<platform::ea::Session> session_;
  std::deque<std::uint8_t> writeDatas_;
  std::shared_ptr<platform::RunLoop> loop_;
};

class DCLinkManager : public platform::ble::CentralManagerDelegate {
 public:
  enum : unsigned { kStateIdle = 0, kStateScanning = 1, kStateBluetoothOff = 2 };
  static constexpr platform::Duration kConnectTimeout = std::chrono::seconds(10);
  // Devices listed at most; later ones are not listed (logged).
  static constexpr std::size_t kMaxDevices = 64;

  // init: the start-up (device list, accessory notifications, central
  // manager, decoding-server link). backend: the Bluetooth LE backend
  // (nullptr: the process default).
  explicit DCLinkManager(std::shared_ptr<platform::ble::Backend> backend = nullptr);
  ~DCLinkManager() override;
  DCLinkManager(const DCLinkManager&) = delete;
  DCLinkManager& operator=(const DCLinkManager&) = delete;

  void startScanWithOption(const std::optional<platform::ble::ScanOptions>& options);
  void stopScan();
  void connect(const BlueToothDevPtr& dev);
  void disConnect();
  // 0 idle, 1 scanning; 2 whenever Bluetooth is not powered on.
  unsigned state() const;
  void setState(unsigned s) { state_ = s; }
  std::shared_ptr<BlueToothDevV4> findV4DevBy(const platform::ble::PeripheralPtr& peripheral) const;
  void doSendToServer2(const LinkBytes& data);
  void doSendToServer(const std::string& text);

  const std::vector<BlueToothDevPtr>& discoveredDevices() const { return discoveredDevices_; }
  const BlueToothDevPtr& selectedDev() const { return selectedDev_; }
  void setSelectedDev(BlueToothDevPtr dev) { selectedDev_ = std::move(dev); }
  DCLinkManagerDelegate* delegate() const { return delegate_; }
  void setDelegate(DCLinkManagerDelegate* d) { delegate_ = d; }
  DCLinkManagerDiscoverDelegate* discoverDelegate() const { return discoverDelegate_; }
  void setDiscoverDelegate(DCLinkManagerDiscoverDelegate* d) { discoverDelegate_ = d; }
  const std::shared_ptr<platform::ble::CentralManager>& centerManager() const { return centerManager_; }
  platform::TimerId timeout() const { return timeout_; }

  // The accessory protocol the readers speak: the last entry of the
  // application's declared accessory protocols, read once; empty when none.
  static const std::string& accessoryProtocolName();
  static void resetAccessoryProtocolNameForTesting();

  // CoreBluetooth-style central callbacks.
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(platform::ble::CentralManager& central,
                                                                const platform::ble::PeripheralPtr& peripheral,
                                                                const platform::ble::AdvertisementData& ad,
                                                                int rssi) override;
  void centralManagerDidConnectPeripheral(platform::ble::CentralManager& central,
                                          const platform::ble::PeripheralPtr& peripheral) override;
  void centralManagerDidFailToConnectPeripheralError(platform::ble::CentralManager& central,
                                                     const platform::ble::PeripheralPtr& peripheral,
                                                     const platform::ble::OptionalError& error) override;
  void centralManagerDidDisconnectPeripheralError(platform::ble::CentralManager& central,
                                                  const platform::ble::PeripheralPtr& peripheral,
                                                  const platform::ble::OptionalError& error) override;
  // Accessory notifications and the connection timer.
  void _accessoryDidConnect(const platform::ea::AccessoryPtr& accessory);
  void _accessoryDidDisconnect(const platform::ea::AccessoryPtr& accessory);
  void handleTimeout();

  // Reports of the devices (they call these on their manager).
  void reportConnected(BlueToothDev& dev, const DCError* error);
  void reportStreamFailed(BlueToothDev& dev, const DCError& error);

 private:
  void initSocket();
  void scannoti();
  void doConnectV2(const std::shared_ptr<BlueToothDevV2>& dev);
  void doConnectV4(const std::shared_ptr<BlueToothDevV4>& dev);
  void doDisconnectV2(const std::shared_ptr<BlueToothDevV2>& dev);
  void doDisconnectV4(const std::shared_ptr<BlueToothDevV4>& dev);
  void failConnection(const platform::ble::PeripheralPtr& peripheral, const DCError& error);
  void cancelTimer();
  bool append(const BlueToothDevPtr& dev);
  bool protocolMatches(const platform::ea::AccessoryPtr& accessory) const;

  unsigned state_ = kStateIdle;
  std::vector<BlueToothDevPtr> discoveredDevices_;
  BlueToothDevPtr selectedDev_;
  DCLinkManagerDiscoverDelegate* discoverDelegate_ = nullptr;
  DCLinkManagerDelegate* delegate_ = nullptr;
  std::shared_ptr<platform::ble::CentralManager> centerManager_;
  platform::TimerId timeout_ = 0;
  std::shared_ptr<platform::RunLoop> timerLoop_;
  platform::NotificationCenter::ObserverId disconnectObserver_ = 0;
  platform::NotificationCenter::ObserverId connectObserver_ = 0;
  bool devicesCapped_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};
