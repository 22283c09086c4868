// The radio beneath the central layer. CentralManager and Peripheral speak
// only to a Backend; the simulated radio (sim/radio) is one, a backend on a
// real Bluetooth stack would be another. The layer owns the guarantees the
// drivers rely on (every callback posted to the central's queue, in order,
// never inside the call that caused it; state kept per central; callbacks of
// a destroyed central or delegate dropped), so a backend only moves requests
// and events.
//
// Contract for a backend:
//  - Every request returns at once; its outcome comes later as an event.
//  - Requests may arrive on any thread; events may be raised on any thread,
//    but for one central in the order they happen.
//  - Events go to the BackendEvents registered for the central; the backend
//    holds it weakly and stops raising events for a removed central.
//  - After disconnected() for a peripheral, no GATT event of that connection
//    follows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth/error.h"
#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"

namespace platform::ble {

using CentralId = std::uint64_t;   // 0 is never valid
using AttHandle = std::uint32_t;   // identifies a service or characteristic within a peripheral

struct ServiceInfo {
  AttHandle handle = 0;
  Uuid uuid;
  bool isPrimary = true;
};

struct CharacteristicInfo {
  AttHandle handle = 0;
  Uuid uuid;
  std::uint32_t properties = 0;  // CharacteristicProperty bits
};

struct PeripheralInfo {
  Uuid identifier;
  std::optional<std::string> name;
};

// Implemented by the layer, one per central. Thread-safe.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  virtual void stateChanged(CentralState state) = 0;
  virtual void discovered(const PeripheralInfo& peripheral, const AdvertisementData& advertisement,
                          int rssi) = 0;
  // The link is up; mtu is the negotiated ATT MTU (23 when nothing was negotiated).
  virtual void connected(const Uuid& peripheral, std::size_t mtu) = 0;
  virtual void connectFailed(const Uuid& peripheral, const Error& error) = 0;
  // The link went down: error is empty after a cancel by this central.
  virtual void disconnected(const Uuid& peripheral, const OptionalError& error) = 0;
  virtual void mtuChanged(const Uuid& peripheral, std::size_t mtu) = 0;
  virtual void servicesDiscovered(const Uuid& peripheral, const std::vector<ServiceInfo>& services,
                                  const OptionalError& error) = 0;
  virtual void characteristicsDiscovered(const Uuid& peripheral, AttHandle service,
                                         const std::vector<CharacteristicInfo>& characteristics,
                                         const OptionalError& error) = 0;
  // A read response (notification false) or a notification/indication (true).
  virtual void valueUpdated(const Uuid& peripheral, AttHandle characteristic, const Bytes& value,
                            bool notification, const OptionalError& error) = 0;
  // The response to a write with response.
  virtual void valueWritten(const Uuid& peripheral, AttHandle characteristic,
                            const OptionalError& error) = 0;
  virtual void notifyStateChanged(const Uuid& peripheral, AttHandle characteristic, bool enabled,
                                  const OptionalError& error) = 0;
  virtual void rssiRead(const Uuid& peripheral, int rssi, const OptionalError& error) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Registers a central; the backend raises stateChanged with the radio's
  // state soon after (asynchronously).
  virtual CentralId addCentral(std::weak_ptr<BackendEvents> events) = 0;
  // Stops the central's scan and drops its links; no further events for it.
  virtual void removeCentral(CentralId central) = 0;

  // An empty services list scans for every peripheral.
  virtual void startScan(CentralId central, const std::vector<Uuid>& services,
                         const ScanOptions& options) = 0;
  virtual void stopScan(CentralId central) = 0;
  virtual void connect(CentralId central, const Uuid& peripheral, const ConnectOptions& options) = 0;
  // Ends a link or withdraws a pending connection; answered with disconnected().
  virtual void cancelConnection(CentralId central, const Uuid& peripheral) = 0;
  // Peripherals connected to the system (by any central) that offer one of
  // the services. Synchronous.
  virtual std::vector<PeripheralInfo> connectedPeripherals(const std::vector<Uuid>& services) = 0;

  // An empty filter discovers everything.
  virtual void discoverServices(CentralId central, const Uuid& peripheral,
                                const std::vector<Uuid>& filter) = 0;
  virtual void discoverCharacteristics(CentralId central, const Uuid& peripheral, AttHandle service,
                                       const std::vector<Uuid>& filter) = 0;
  virtual void readValue(CentralId central, const Uuid& peripheral, AttHandle characteristic) = 0;
  virtual void writeValue(CentralId central, const Uuid& peripheral, AttHandle characteristic,
                          const Bytes& value, WriteType type) = 0;
  virtual void setNotify(CentralId central, const Uuid& peripheral, AttHandle characteristic,
                         bool enabled) = 0;
  virtual void readRssi(CentralId central, const Uuid& peripheral) = 0;
};

// The backend new centrals use. Until one is installed it is a radio that
// reports Unsupported (2) and finds nothing.
std::shared_ptr<Backend> defaultBackend();
// Installs the backend for centrals created from now on (nullptr: none).
void setDefaultBackend(std::shared_ptr<Backend> backend);

}  // namespace platform::ble
