// BLE: the small Bluetooth LE central of the device-list plugin. It scans,
// keeps the discovered peripherals (each once, first discovery first) with
// their latest advertisement, connects one and reports to a BLEDelegate.
//
// It recognises a serial module by one of its services; no module service is
// configured in this application, so no serial characteristic is ever chosen
// and the serial data path stays inert.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/central_manager.h"
#include "platform/run_loop.h"

class BLEDelegate {
 public:
  virtual ~BLEDelegate() = default;
  virtual void bleDidConnect() {}
  virtual void bleDidDisconnect() {}
  virtual void bleDidUpdateRSSI(int rssi) { (void)rssi; }
  virtual void bleDidReceiveDataLength(const std::uint8_t* data, int length) { (void)data, (void)length; }
};

class BLE : public platform::ble::CentralManagerDelegate, public platform::ble::PeripheralDelegate {
 public:
  using PeripheralPtr = platform::ble::PeripheralPtr;

  // What the peripheral extension keeps of a peripheral's latest advertisement.
  struct AdvertisementExtension {
    std::optional<std::string> btsAdvertising;  // manufacturer data after the company code, as text
    std::optional<int> btsAdvertisementRSSI;
  };

  BLE();
  ~BLE() override;

  BLEDelegate* delegate() const { return delegate_; }
  void setDelegate(BLEDelegate* d) { delegate_ = d; }  // not owned

  void controlSetup();
  // Scans for `seconds` when powered on (0); -1 without scanning otherwise.
  int findBLEPeripherals(int seconds);
  void scanTimer();
  void connectPeripheral(const PeripheralPtr& peripheral);
  void readRSSI();
  bool isConnected() const;
  void read();
  void write(const std::vector<std::uint8_t>& data);
  void enableReadNotification(const PeripheralPtr& peripheral);
  // The process-wide copy of the latest peripheral list.
  static std::vector<PeripheralPtr> peripheralList();
  static int frameworkVersion() { return 512; }
  static const char* centralManagerStateToString(platform::ble::CentralState state);

  std::shared_ptr<platform::ble::CentralManager> CM() const { return cm_; }
  std::vector<PeripheralPtr>& peripherals() { return peripherals_; }
  void dropPeripherals();
  PeripheralPtr activePeripheral() const { return activePeripheral_; }
  AdvertisementExtension extension(const PeripheralPtr& p) const;
  // The peripheral extension's two values, kept per peripheral.
  void setBtsAdvertising(const PeripheralPtr& p, std::optional<std::string> text);
  void setBtsAdvertisementRSSI(const PeripheralPtr& p, std::optional<int> rssi);

  // ---- Service and characteristic utilities ----
  // Each logs which service or characteristic is missing on which peripheral
  // and does nothing more when one is missing.
  using Uuid = platform::ble::Uuid;
  platform::ble::ServicePtr findServiceFromUUIDP(const Uuid& uuid, const PeripheralPtr& p) const;
  platform::ble::CharacteristicPtr findCharacteristicFromUUIDService(
      const Uuid& uuid, const platform::ble::ServicePtr& service) const;
  void readValueCharacteristicUUIDP(const Uuid& service, const Uuid& characteristic, const PeripheralPtr& p);
  void writeValueCharacteristicUUIDPData(const Uuid& service, const Uuid& characteristic,
                                         const PeripheralPtr& p, const std::vector<std::uint8_t>& data);
  void notificationCharacteristicUUIDPOn(const Uuid& service, const Uuid& characteristic,
                                         const PeripheralPtr& p, bool on);
  // Discovers all services of the peripheral / all characteristics of each of its services.
  void getAllServicesFromPeripheral(const PeripheralPtr& p);
  void getAllCharacteristicsFromPeripheral(const PeripheralPtr& p);
  // True when the two peripheral identifiers are the same 16 bytes.
  static bool UUIDSAreEqualUUID2(const Uuid& a, const Uuid& b);
  // 1 when the two UUIDs have the same bytes in the same width, else 0.
  static int compareCBUUIDUUID2(const Uuid& a, const Uuid& b);
  // 1 when CBUUIDToInt of the UUID equals `value`, else 0.
  static int compareCBUUIDToIntUUID2(const Uuid& uuid, std::uint16_t value);
  // The UUID's first two bytes in its data form, most significant first (the
  // value of a 16-bit UUID).
  static std::uint16_t CBUUIDToInt(const Uuid& uuid);
  // The 16-bit UUID of `value`.
  static Uuid IntToCBUUID(std::uint16_t value);
  static std::string CBUUIDToString(const Uuid& uuid);
  // The bytes of each 16-bit half exchanged (a 16-bit value: its two bytes).
  static std::uint32_t swap(std::uint32_t value);
  void printKnownPeripherals() const;
  static void printPeripheralInfo(const PeripheralPtr& p);

  // Called with a notified value of the serial read characteristic: bounded
  // buffering and delivery as the serial module's data (inert here).
  void receiveSerialValue(const std::vector<std::uint8_t>& value);

  // ---- CentralManagerDelegate ----
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
      platform::ble::CentralManager& central, const PeripheralPtr& peripheral,
      const platform::ble::AdvertisementData& advertisementData, int rssi) override;
  void centralManagerDidConnectPeripheral(platform::ble::CentralManager& central,
                                          const PeripheralPtr& peripheral) override;
  void centralManagerDidDisconnectPeripheralError(platform::ble::CentralManager& central,
                                                  const PeripheralPtr& peripheral,
                                                  const platform::ble::OptionalError& error) override;
  void centralManagerDidFailToConnectPeripheralError(platform::ble::CentralManager& central,
                                                     const PeripheralPtr& peripheral,
                                                     const platform::ble::OptionalError& error) override;
  // ---- PeripheralDelegate ----
  void peripheralDidDiscoverServices(const PeripheralPtr& peripheral,
                                     const platform::ble::OptionalError& error) override;
  void peripheralDidDiscoverCharacteristicsForServiceError(
      const PeripheralPtr& peripheral, const platform::ble::ServicePtr& service,
      const platform::ble::OptionalError& error) override;
  void peripheralDidUpdateValueForCharacteristicError(
      const PeripheralPtr& peripheral, const platform::ble::CharacteristicPtr& characteristic,
      const platform::ble::OptionalError& error) override;
  void peripheralDidReadRSSIError(const PeripheralPtr& peripheral, int rssi,
                                  const platform::ble::OptionalError& error) override;

 private:
  void bts_setAdvertisementDataRSSI(const PeripheralPtr& p, const platform::ble::AdvertisementData& ad, int rssi);

  BLEDelegate* delegate_ = nullptr;
  std::shared_ptr<platform::ble::CentralManager> cm_;
  std::vector<PeripheralPtr> peripherals_;
  bool havePeripherals_ = false;
  PeripheralPtr activePeripheral_;
  platform::ble::CharacteristicPtr readCharacteristic_;   // never chosen here
  platform::ble::CharacteristicPtr writeCharacteristic_;  // never chosen here
  std::map<platform::ble::Uuid, AdvertisementExtension> extensions_;
  std::vector<platform::TimerId> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
