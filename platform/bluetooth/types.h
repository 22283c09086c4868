// Plain values of the Bluetooth LE central layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/uuid.h"

namespace platform::ble {

// The radio's state as a central sees it (the values the drivers compare
// against: 4 powered off, 5 powered on).
enum class CentralState : int {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};

enum class PeripheralState : int {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
};

// Characteristic property bits.
enum CharacteristicProperty : std::uint32_t {
  kPropertyBroadcast = 0x01,
  kPropertyRead = 0x02,
  kPropertyWriteWithoutResponse = 0x04,
  kPropertyWrite = 0x08,
  kPropertyNotify = 0x10,
  kPropertyIndicate = 0x20,
  kPropertyAuthenticatedSignedWrites = 0x40,
  kPropertyExtendedProperties = 0x80,
};

enum class WriteType : int {
  WithResponse = 0,
  WithoutResponse = 1,
};

// What one advertisement (with its scan response) carried.
struct AdvertisementData {
  std::optional<std::string> localName;          // the advertised local name
  std::optional<Bytes> manufacturerData;         // company code (2 bytes, little-endian) then data
  std::vector<Uuid> serviceUuids;                // advertised services
  std::optional<int> txPowerLevel;
  bool isConnectable = true;

  friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;
};

struct ScanOptions {
  // Report every advertisement instead of each peripheral once per scan.
  bool allowDuplicates = false;
};

struct ConnectOptions {
  bool notifyOnConnection = false;
  bool notifyOnDisconnection = false;
  bool notifyOnNotification = false;
};

const char* toString(CentralState state);

}  // namespace platform::ble
