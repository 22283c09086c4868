// VELBluetoothSerial: the page plugin that lists the Bluetooth LE devices
// nearby (device list entries whose "uuid" the reader plugins take), plus a
// Bluetooth serial-port interface that connects and disconnects but, with no
// serial module recognised in this application, never carries data.
//
// One connect call owns the connection at a time. A connect (or disconnect)
// made while an earlier connect has not been answered yet ends that one at
// once with "Disconnected" and cancels its look-up; a connect answered with a
// failure is forgotten, so a later drop is never answered to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_plugin.h"
#include "plugins/vel_ble.h"

class VELBluetoothSerial : public bridge::BridgePlugin, public BLEDelegate {
 public:
  // Received serial text kept for the page at most (bytes); more is dropped.
  static constexpr std::size_t kMaxBuffer = 64 * 1024;

  VELBluetoothSerial();
  ~VELBluetoothSerial() override;
  void onPluginStart() override;

  // ---- Device list ----
  void list(const bridge::BridgeCommand& command);
  void list_v2(const bridge::BridgeCommand& command);
  void isEnabled(const bridge::BridgeCommand& command);
  // ---- Connection and serial ----
  void connect(const bridge::BridgeCommand& command);
  void disconnect(const bridge::BridgeCommand& command);
  void isConnected(const bridge::BridgeCommand& command);
  void write(const bridge::BridgeCommand& command);
  void subscribe(const bridge::BridgeCommand& command);
  void unsubscribe(const bridge::BridgeCommand& command);
  void subscribeRaw(const bridge::BridgeCommand& command);
  void unsubscribeRaw(const bridge::BridgeCommand& command);
  void read(const bridge::BridgeCommand& command);
  void readUntil(const bridge::BridgeCommand& command);
  void available(const bridge::BridgeCommand& command);
  void clear(const bridge::BridgeCommand& command);
  void readRSSI(const bridge::BridgeCommand& command);

  // ---- BLEDelegate ----
  void bleDidConnect() override;
  void bleDidDisconnect() override;
  void bleDidUpdateRSSI(int rssi) override;
  void bleDidReceiveDataLength(const std::uint8_t* data, int length) override;

  // The device list entries of BLE's list, first discovery first.
  nlohmann::json getPeripheralList() const;
  BLE* bleShield() const { return bleShield_.get(); }
  const std::string& buffer() const { return buffer_; }

 private:
  void scanForBLEPeripherals(int seconds);
  platform::TimerId after(double seconds, std::function<void()> fn);
  // An unanswered connect ends with "Disconnected" and its look-up is cancelled.
  void endWaitingConnect();
  void failConnect(const std::string& message);
  void connectToFirstDevice();
  void connectToUUID(const std::string& uuid);
  void sendDataToSubscriber();

  std::unique_ptr<BLE> bleShield_;
  std::string connectCallbackId_;
  bool connectWaiting_ = false;        // the connect call has had no answer yet
  platform::TimerId connectLookup_ = 0;  // its pending look-up
  std::string subscribeCallbackId_;
  std::string subscribeBytesCallbackId_;
  std::string rssiCallbackId_;
  std::string buffer_;
  std::string delimiter_;
  std::vector<platform::TimerId> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
