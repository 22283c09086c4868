// SerialGATT: the driver of a Serial-GATT identity-card reader, a reader that
// decodes the card itself. It scans and reports each new reader, connects the
// one its user picks, switches on notifications of the transparent-UART
// service, sends DC reader frames in 20-byte writes and hands the decoded card
// to its BTSmartSensorDelegate as an id2 dictionary.
//
// Everything runs on the main thread: the central manager is created on the
// main queue, and the scan timer runs on the calling thread's run loop.
// Create it with std::make_shared (the scan timer holds it weakly).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bluetooth/central_manager.h"
#include "platform/bluetooth/peripheral.h"
#include "records/id2_info.h"
#include "serialgatt/bt_smart_sensor_delegate.h"
#include "serialgatt/serialgatt_checks.h"

class SerialGATT : public platform::ble::CentralManagerDelegate,
                   public platform::ble::PeripheralDelegate,
                   public std::enable_shared_from_this<SerialGATT> {
 public:
  using PeripheralPtr = platform::ble::PeripheralPtr;
  using Uuid = platform::ble::Uuid;

  SerialGATT() = default;
  ~SerialGATT() override;

  // Creates the central manager (main queue) and the send queue.
  void Init();

  // Scans for every peripheral for `seconds` when Bluetooth is powered on
  // (0); otherwise starts nothing (-1).
  std::int32_t ScanDeviceList(float seconds);
  void stopScan();
  void scanTimer();
  // Connects unless already connected.
  void connect(const PeripheralPtr& peripheral);
  // Empties the send queue and cancels the peripheral's connection.
  void disconnect(const PeripheralPtr& peripheral);

  // The reader-side card read (module 0x0A, func 4), answered by
  // recvReadCardCallback with the 1313-byte reply decoded.
  void id2ReadCard();
  // The handshake (module 0, func 1, "S"), answered by recvShakeHandCallback.
  void id2ShakeHand();

  PeripheralPtr activePeripheral() const { return activePeripheral_; }
  void setActivePeripheral(PeripheralPtr p) { activePeripheral_ = std::move(p); }
  BTSmartSensorDelegate* delegate() const { return delegate_; }
  // Not owned.
  void setDelegate(BTSmartSensorDelegate* d) { delegate_ = d; }
  // Readers discovered so far (empty before the first discovery).
  std::vector<PeripheralPtr> peripherals() const { return peripherals_.value_or(std::vector<PeripheralPtr>{}); }
  void setPeripherals(std::vector<PeripheralPtr> list) { peripherals_ = std::move(list); }
  std::shared_ptr<platform::ble::CentralManager> manager() const { return manager_; }
  void setManager(std::shared_ptr<platform::ble::CentralManager> m) { manager_ = std::move(m); }

  // Builds the frame, writes it in pieces of at most 20 bytes and arms the
  // reply length. `reserved` is not used.
  void sendVornelCmdAndParseResult(std::uint8_t encry, std::uint8_t module, std::uint8_t func,
                                   std::int64_t dataLength, const std::uint8_t* data,
                                   std::int64_t reserved, std::int64_t expectedLength);
  // Writes the whole send queue to the write characteristic of the active
  // peripheral, then removes the first `count` bytes from the queue.
  void _writeToBtDev(std::size_t count);
  std::size_t sendQueueSize() const { return sendData_.size(); }

  // GATT helpers: find the service and characteristic, then act; a missing
  // one is only logged.
  void writeValueCharacteristicUUIDPData(const Uuid& service, const Uuid& characteristic,
                                         const PeripheralPtr& p, const std::vector<std::uint8_t>& data);
  void readValueCharacteristicUUIDP(const Uuid& service, const Uuid& characteristic,
                                    const PeripheralPtr& p);
  void notificationCharacteristicUUIDPOn(const Uuid& service, const Uuid& characteristic,
                                         const PeripheralPtr& p, bool on);
  static platform::ble::ServicePtr findServiceFromUUIDExP(const Uuid& uuid, const PeripheralPtr& p);
  static platform::ble::CharacteristicPtr findCharacteristicFromUUIDExService(
      const Uuid& uuid, const platform::ble::ServicePtr& service);
  // 1 when the two UUIDs' bytes are equal over the length of the first, else 0.
  static int compareCBUUIDUUID2(const Uuid& a, const Uuid& b);
  void getAllCharacteristicsFromKeyfob(const PeripheralPtr& p);
  void writeData(const PeripheralPtr& p, const std::vector<std::uint8_t>& data);  // write:data:
  void _readFromBtDev();
  void notifyOn(const PeripheralPtr& p, bool on);

  // Reply checks and conversions.
  static std::int64_t recvVornelCheck(const std::uint8_t* bytes, std::int64_t length);
  static std::int64_t recvId2Check(const std::uint8_t* bytes, std::int64_t length);
  static std::int64_t recvTelcomCheck(const std::uint8_t* bytes, std::int64_t length);
  static std::int64_t recvCheck(const std::uint8_t* bytes, std::int64_t length);
  static bool checkId2Data(const std::uint8_t* bytes, std::int64_t count);
  static std::optional<records::TextDictionary> createId2Dictionary(const records::Id2Info& info);
  static std::string createId2infoXML(const records::Id2Info& info);
  static std::string bytesToHexString(const std::uint8_t* bytes, std::int64_t count);
  static std::vector<std::uint8_t> hexStringToBytes(const std::string& text);
  static std::uint16_t swap(std::uint16_t value);
  // The bitmap of a portrait record: input holds the record from its second
  // byte, output at least 38862 bytes. A 1024-byte input (the portrait field
  // of an id2Info) is read with the id2Info's second flag (0) as its last
  // byte; 1025 bytes or more are read as they are; shorter inputs give 0.
  // Returns the bitmap length, or 0 with output untouched.
  static std::int64_t id2GetBmpBuff(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
  static std::string CBUUIDToString(const std::optional<Uuid>& uuid);
  static std::string UUIDToString(const std::optional<Uuid>& uuid);
  static void printPeripheralInfo(const PeripheralPtr& p);

  // ---- CentralManagerDelegate ----
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
      platform::ble::CentralManager& central, const PeripheralPtr& peripheral,
      const platform::ble::AdvertisementData& advertisementData, int rssi) override;
  void centralManagerDidConnectPeripheral(platform::ble::CentralManager& central,
                                          const PeripheralPtr& peripheral) override;
  void centralManagerDidFailToConnectPeripheralError(platform::ble::CentralManager& central,
                                                     const PeripheralPtr& peripheral,
                                                     const platform::ble::OptionalError& error) override;
  void centralManagerDidDisconnectPeripheralError(platform::ble::CentralManager& central,
                                                  const PeripheralPtr& peripheral,
                                                  const platform::ble::OptionalError& error) override;
  // ---- PeripheralDelegate ----
  void peripheralDidDiscoverServices(const PeripheralPtr& peripheral,
                                     const platform::ble::OptionalError& error) override;
  void peripheralDidDiscoverCharacteristicsForServiceError(
      const PeripheralPtr& peripheral, const platform::ble::ServicePtr& service,
      const platform::ble::OptionalError& error) override;
  void peripheralDidUpdateNotificationStateForCharacteristicError(
      const PeripheralPtr& peripheral, const platform::ble::CharacteristicPtr& characteristic,
      const platform::ble::OptionalError& error) override;
  void peripheralDidUpdateValueForCharacteristicError(
      const PeripheralPtr& peripheral, const platform::ble::CharacteristicPtr& characteristic,
      const platform::ble::OptionalError& error) override;

 private:
  BTSmartSensorDelegate* delegate_ = nullptr;
  std::optional<std::vector<PeripheralPtr>> peripherals_;
  std::shared_ptr<platform::ble::CentralManager> manager_;
  PeripheralPtr activePeripheral_;
  std::vector<std::uint8_t> sendData_;
};
