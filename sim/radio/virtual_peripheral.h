// A virtual Bluetooth LE peripheral on the simulated radio: it declares its
// advertisement, its GATT table and its MTU, decides what a write does
// (override onWrite or set a write handler) and sends notifications. Faults
// and orderings are scripted per step.
//
// Threading: every handler runs on the radio's run loop (the main run loop
// unless the radio was made with another). The public methods are
// thread-safe; events they cause reach the centrals through the radio.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bluetooth/backend.h"
#include "platform/bluetooth/error.h"
#include "platform/bluetooth/types.h"
#include "platform/bluetooth/uuid.h"
#include "platform/clock.h"

namespace sim::radio {

using platform::Duration;
using platform::ble::AttHandle;
using platform::ble::Bytes;
using platform::ble::CentralId;
using platform::ble::Error;
using platform::ble::OptionalError;
using platform::ble::Uuid;

class SimRadio;

struct CharacteristicDecl {
  Uuid uuid;
  std::uint32_t properties = 0;  // platform::ble::CharacteristicProperty bits
  Bytes value;                   // initial value (answered to reads)
};

struct ServiceDecl {
  Uuid uuid;
  std::vector<CharacteristicDecl> characteristics;
  bool primary = true;
};

struct PeripheralConfig {
  // Text "AA:BB:CC:DD:EE:FF"; the identifier is derived from it unless given.
  std::string address;
  std::optional<Uuid> identifier;
  std::optional<std::string> name;  // the device name (defaults to the advertised local name)
  platform::ble::AdvertisementData advertisement;
  std::vector<ServiceDecl> services;
  std::size_t mtu = 23;  // ATT MTU after connection
  int rssi = -60;
  bool advertisesWhileConnected = false;
};

// The steps a fault can be scripted at.
enum class Step {
  Connect,                  // a connection request
  DiscoverServices,
  DiscoverCharacteristics,
  SetNotify,                // switching notifications on or off
  Read,
  Write,                    // a write with response
  WriteWithoutResponse,
  Notification,             // a notification the peripheral sends
  ReadRssi,
};

// What happens at the step instead of the normal answer.
enum class FaultAction {
  Fail,    // answer with the error (Connect: the connection fails)
  Drop,    // the link goes down instead of answering (error: the disconnect reason)
  Ignore,  // no answer at all (Connect: never completes; a notification is lost)
};

struct Fault {
  Fault(Step step, FaultAction action,
        Error error = platform::ble::makeATTError(platform::ble::kATTErrorUnlikelyError),
        int skip = 0, std::optional<Uuid> characteristic = std::nullopt)
      : step(step), action(action), error(std::move(error)), skip(skip),
        characteristic(characteristic) {}
  Step step;
  FaultAction action;
  Error error;  // Fail: the answer's error; Drop: the disconnect reason
  int skip;     // let this many occurrences of the step pass first
  std::optional<Uuid> characteristic;  // only at this characteristic (steps on characteristics)
};

struct WriteRequest {
  CentralId central = 0;
  Uuid service;
  Uuid characteristic;
  Bytes value;
  bool withResponse = true;
};

class VirtualPeripheral : public std::enable_shared_from_this<VirtualPeripheral> {
 public:
  explicit VirtualPeripheral(PeripheralConfig config);
  virtual ~VirtualPeripheral();

  const Uuid& identifier() const { return identifier_; }
  std::string identifierString() const { return identifier_.toLongString(); }
  const std::string& address() const { return config_.address; }
  std::optional<std::string> name() const;

  // ---- Behaviour: override, or set handlers ----------------------------------
  // A write arrived (with or without response). The answer to a write with
  // response is the returned error (nullopt: success). The default stores the
  // value and calls the write handler.
  virtual OptionalError onWrite(const WriteRequest& request);
  // A read arrived; fill value (preset: the stored value). Default: the read handler.
  virtual OptionalError onRead(CentralId central, const Uuid& characteristic, Bytes& value);
  virtual void onConnect(CentralId central);
  virtual void onDisconnect(CentralId central);
  virtual void onNotifyChanged(CentralId central, const Uuid& characteristic, bool enabled);

  using WriteHandler = std::function<OptionalError(VirtualPeripheral&, const WriteRequest&)>;
  using ReadHandler = std::function<OptionalError(VirtualPeripheral&, CentralId, const Uuid&, Bytes&)>;
  void setWriteHandler(WriteHandler handler);
  void setReadHandler(ReadHandler handler);

  // ---- Acting as the peripheral ----------------------------------------------
  // Notifies every connected central that switched notifications on for the
  // characteristic (the first with that UUID). Answers how many received it.
  // Called inside onWrite, the notification follows the write response unless
  // setNotifyBeforeWriteResponse(true).
  int notify(const Uuid& characteristic, const Bytes& value);
  // Sends value as consecutive notifications of at most `chunk` bytes
  // (0: the MTU's payload, mtu - 3), as a reader's module splits a long reply.
  int notifyInChunks(const Uuid& characteristic, const Bytes& value, std::size_t chunk = 0);
  // Notifies one central only.
  bool notifyCentral(CentralId central, const Uuid& characteristic, const Bytes& value);
  // The link to every central goes down (error: the reason they see).
  void disconnect(const Error& error = platform::ble::makeError(
                      platform::ble::kErrorPeripheralDisconnected, "The peripheral disconnected"));
  // Runs fn on the radio's loop after delay (virtual readers' own timing).
  void after(Duration delay, std::function<void()> fn);

  // ---- Declarations that may change at run time ------------------------------
  void setAdvertisement(const platform::ble::AdvertisementData& advertisement);
  platform::ble::AdvertisementData advertisement() const;
  void setName(std::optional<std::string> name);
  void setRssi(int rssi);
  int rssi() const;
  void setMtu(std::size_t mtu);  // takes effect at the next connection
  std::size_t mtu() const;
  // Out of range: stops advertising, links drop (connection time-out), and
  // pending connections wait until it is back in range.
  void setInRange(bool inRange);
  bool inRange() const;
  // The stored value of a characteristic (what reads answer).
  Bytes value(const Uuid& characteristic) const;
  void setValue(const Uuid& characteristic, const Bytes& value);

  // ---- Scripted faults and orderings -----------------------------------------
  void script(const Fault& fault);  // faults are consumed in the order scripted
  void failConnect(const Error& error = platform::ble::makeError(
                       platform::ble::kErrorConnectionFailed, "The connection failed"));
  void neverCompleteConnect();
  void dropAt(Step step, int skip = 0);
  void failAt(Step step, const Error& error, int skip = 0);
  void clearFaults();
  // Notifications sent inside onWrite go out before the write response.
  void setNotifyBeforeWriteResponse(bool before);
  // Delay between a request reaching the peripheral and its answer
  // (connection and GATT requests alike); 0: the radio's next pass.
  void setConnectDelay(Duration delay);
  void setResponseDelay(Duration delay);

  // ---- Observation (tests) ---------------------------------------------------
  bool isConnectedTo(CentralId central) const;
  std::size_t connectionCount() const;
  bool isNotifying(CentralId central, const Uuid& characteristic) const;
  // The writes received, in order. The log is bounded (a long-running
  // application must not grow it forever): past kWriteLogLimit entries its
  // older half is dropped.
  static constexpr std::size_t kWriteLogLimit = 4096;
  std::vector<WriteRequest> writes() const;
  void clearWrites();

  SimRadio* radio() const;

 private:
  friend class SimRadio;
  struct Char {
    AttHandle handle;
    Uuid uuid;
    std::uint32_t properties;
    Bytes value;
  };
  struct Svc {
    AttHandle handle;
    Uuid uuid;
    bool primary;
    std::vector<Char> chars;
  };
  const Char* findChar(const Uuid& uuid) const;
  const Char* findChar(AttHandle handle) const;
  const Svc* serviceOf(AttHandle characteristic) const;
  std::optional<Fault> takeFault(Step step, const std::optional<Uuid>& characteristic);

  PeripheralConfig config_;
  Uuid identifier_;
  std::vector<Svc> gatt_;
  mutable std::recursive_mutex mu_;
  std::deque<Fault> faults_;
  bool inRange_ = true;
  bool notifyBeforeResponse_ = false;
  Duration connectDelay_{0};
  Duration responseDelay_{0};
  std::vector<WriteRequest> writes_;
  WriteHandler writeHandler_;
  ReadHandler readHandler_;
  std::atomic<SimRadio*> radio_{nullptr};  // set while on the air
};

}  // namespace sim::radio
