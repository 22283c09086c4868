// The simulated radio: one process-wide air holding virtual peripherals and
// virtual accessories, serving every central and the accessory manager as
// their backend. Requests are handled on the radio's run loop (the main run
// loop by default), never inside the call that made them; scanning centrals
// hear each in-range peripheral's advertisement every advertising interval.
//
// Typical test:
//   auto radio = std::make_shared<sim::radio::SimRadio>();
//   auto reader = radio->addPeripheral(sim::radio::transparentUartReader("SS-01", "AA:BB:CC:00:00:01"));
//   auto central = platform::ble::CentralManager::create(&delegate, nullptr, radio);
//   platform::RunLoop::main().runFor(std::chrono::seconds(1));
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/bluetooth/accessory_backend.h"
#include "platform/bluetooth/backend.h"
#include "platform/run_loop.h"
#include "sim/radio/virtual_accessory.h"
#include "sim/radio/virtual_peripheral.h"

namespace sim::radio {

// A write the radio refused for its length, as a real link refuses it: a
// write without response longer than the link's ATT MTU - 3 is dropped (the
// platform gives no answer to it); a write with response longer than 512
// bytes (an attribute's largest value) is answered with
// CBATTErrorInvalidAttributeValueLength. Neither reaches the peripheral (nor
// its writes() log).
struct WriteViolation {
  CentralId central = 0;
  Uuid peripheral;
  Uuid characteristic;
  bool withResponse = false;
  std::size_t length = 0;  // bytes in the write
  std::size_t limit = 0;   // the most the write could carry
};

class SimRadio : public platform::ble::Backend,
                 public platform::ea::Backend,
                 public std::enable_shared_from_this<SimRadio> {
 public:
  explicit SimRadio(platform::RunLoop& loop = platform::RunLoop::main());
  ~SimRadio() override;

  platform::RunLoop& loop() const { return loop_; }

  // ---- The radio --------------------------------------------------------------
  // PoweredOff: every central hears the state, scans stop, pending
  // connections fail and links drop. PoweredOn: centrals hear the state.
  void setState(platform::ble::CentralState state);
  void setPoweredOn(bool on);
  platform::ble::CentralState state() const;
  void setAdvertisingInterval(Duration interval);  // default 200 ms

  // ---- Devices -----------------------------------------------------------------
  std::shared_ptr<VirtualPeripheral> addPeripheral(std::shared_ptr<VirtualPeripheral> peripheral);
  std::shared_ptr<VirtualPeripheral> addPeripheral(PeripheralConfig config);
  // Removes it from the air (links drop).
  void removePeripheral(const std::shared_ptr<VirtualPeripheral>& peripheral);
  std::shared_ptr<VirtualPeripheral> findPeripheral(const Uuid& identifier) const;
  std::shared_ptr<VirtualPeripheral> findPeripheralByName(const std::string& name) const;
  std::vector<std::shared_ptr<VirtualPeripheral>> peripherals() const;

  // Connects the accessory (the accessory manager posts its notification).
  std::shared_ptr<VirtualAccessory> attachAccessory(std::shared_ptr<VirtualAccessory> accessory);
  std::shared_ptr<VirtualAccessory> attachAccessory(AccessoryConfig config);
  void detachAccessory(const std::shared_ptr<VirtualAccessory>& accessory);
  std::vector<std::shared_ptr<VirtualAccessory>> accessories() const;

  // ---- Observation ---------------------------------------------------------------
  std::size_t centralCount() const;
  bool isScanning(CentralId central) const;

  // ---- Write length limits -----------------------------------------------------------
  // The largest value of a write with response (an attribute's largest value).
  static constexpr std::size_t kMaxAttributeValueLength = 512;
  // Writes refused for their length since the radio was made (or cleared), in
  // order; optionally only those to one peripheral. Bounded like a
  // peripheral's writes() log.
  std::vector<WriteViolation> writeViolations() const;
  std::vector<WriteViolation> writeViolations(const Uuid& peripheral) const;
  void clearWriteViolations();

  // ---- platform::ble::Backend ------------------------------------------------------
  CentralId addCentral(std::weak_ptr<platform::ble::BackendEvents> events) override;
  void removeCentral(CentralId central) override;
  void startScan(CentralId central, const std::vector<Uuid>& services,
                 const platform::ble::ScanOptions& options) override;
  void stopScan(CentralId central) override;
  void connect(CentralId central, const Uuid& peripheral,
               const platform::ble::ConnectOptions& options) override;
  void cancelConnection(CentralId central, const Uuid& peripheral) override;
  std::vector<platform::ble::PeripheralInfo> connectedPeripherals(
      const std::vector<Uuid>& services) override;
  void discoverServices(CentralId central, const Uuid& peripheral,
                        const std::vector<Uuid>& filter) override;
  void discoverCharacteristics(CentralId central, const Uuid& peripheral, AttHandle service,
                               const std::vector<Uuid>& filter) override;
  void readValue(CentralId central, const Uuid& peripheral, AttHandle characteristic) override;
  void writeValue(CentralId central, const Uuid& peripheral, AttHandle characteristic,
                  const Bytes& value, platform::ble::WriteType type) override;
  void setNotify(CentralId central, const Uuid& peripheral, AttHandle characteristic,
                 bool enabled) override;
  void readRssi(CentralId central, const Uuid& peripheral) override;

  // ---- platform::ea::Backend --------------------------------------------------------
  void setEvents(std::weak_ptr<platform::ea::BackendEvents> events) override;
  std::vector<platform::ea::AccessoryInfo> connectedAccessories() override;
  std::shared_ptr<platform::ea::Channel> openSession(unsigned connectionID,
                                                     const std::string& protocol) override;

 private:
  friend class VirtualPeripheral;
  friend class VirtualAccessory;
  friend class SimChannel;
  struct Central;
  struct Link;
  // Everything below runs with mu_ held.
  void post(std::function<void()> fn);         // runs fn on the loop, with mu_ held
  void later(Duration delay, std::function<void()> fn);
  void advertiseTo(CentralId central);
  void handleConnect(CentralId central, const Uuid& peripheral);
  void completeConnect(CentralId central, const Uuid& peripheral);
  void dropLink(CentralId central, const Uuid& peripheral, const OptionalError& error);
  void dropAllLinks(VirtualPeripheral& peripheral, const Error& error);
  void inRangeChanged(VirtualPeripheral& peripheral);
  int notifyFrom(VirtualPeripheral& peripheral, std::optional<CentralId> only, AttHandle handle,
                 const Bytes& value);
  int deliverNotification(VirtualPeripheral& peripheral, std::optional<CentralId> only,
                          AttHandle handle, const Bytes& value);
  // Runs fn now, or after the peripheral's response delay while the link lasts.
  void respond(CentralId central, VirtualPeripheral& peripheral, std::function<void()> fn);
  void emit(CentralId central, const std::function<void(platform::ble::BackendEvents&)>& fn);
  Link* link(CentralId central, const Uuid& peripheral);
  bool linkUp(CentralId central, const Uuid& peripheral) const;
  std::size_t connectionCount(const Uuid& peripheral) const;
  bool subscribed(CentralId central, const Uuid& peripheral, AttHandle handle) const;
  bool advertising(VirtualPeripheral& peripheral) const;
  std::shared_ptr<VirtualPeripheral> peripheralLocked(const Uuid& identifier) const;

  platform::RunLoop& loop_;
  mutable std::recursive_mutex mu_;
  platform::ble::CentralState state_ = platform::ble::CentralState::PoweredOn;
  Duration advertisingInterval_ = std::chrono::milliseconds(200);
  CentralId nextCentral_ = 1;
  std::map<CentralId, std::unique_ptr<Central>> centrals_;
  std::vector<std::shared_ptr<VirtualPeripheral>> peripherals_;
  std::vector<std::shared_ptr<VirtualAccessory>> accessories_;
  unsigned nextConnectionID_ = 1;
  std::weak_ptr<platform::ea::BackendEvents> eaEvents_;
  std::uint64_t nextEpoch_ = 1;
  // Notifications a write handler sends, held until its write is answered.
  struct PendingNotification {
    std::optional<CentralId> only;
    AttHandle handle;
    Bytes value;
  };
  struct Collecting {
    VirtualPeripheral* peripheral;
    std::vector<PendingNotification> notifications;
  };
  Collecting* collecting_ = nullptr;
  std::vector<WriteViolation> violations_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes radio the backend of new centrals and of the accessory manager.
void install(const std::shared_ptr<SimRadio>& radio);

}  // namespace sim::radio
